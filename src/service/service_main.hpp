#pragma once
#include "service/company_service.hpp"

#include <string>
#include <vector>

namespace quenvar::service {

// The ServiceMain of "Quenvar", on the thread the dispatcher starts for it:
// registers the control handler (and returns at once, reporting nothing, if
// that fails), starts Execute on a task of its own, relays until Execute
// returns or a status report fails, reports SERVICE_STOPPED with the exit
// record, and returns once Execute has.
void serviceMain(win32Seam& seam, companyService& service, const std::vector<std::u16string>& args);

} // namespace quenvar::service
