#pragma once
// Service mode: what the process does when the service control manager
// started it.
#include "service/service_server.hpp"
#include "service/win32_seam.hpp"

#include <memory>

namespace quenvar::service {

// Opens the event source "Quenvar" (and returns at once, reporting nothing,
// if it cannot), writes the start event, runs the service until it has
// stopped and reports a failure of registration or dispatch as an error
// event. The event source is closed before it returns. The server it ran,
// stopped and with all its threads returned, is handed back for the caller
// to end (null when none was made).
std::unique_ptr<serviceServer> runService(win32Seam& seam, serverFactory makeServer);

} // namespace quenvar::service
