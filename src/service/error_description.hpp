#pragma once
// How the service host words a Windows error code in its events.
#include "service/win32_seam.hpp"

#include <cstdint>
#include <string>

namespace quenvar::service {

// The system's message for the code, asked in US English and then in the
// default language, without its trailing line breaks; "winapi error #N"
// when the system has none.
std::string describeError(win32Seam& seam, std::uint32_t code);

} // namespace quenvar::service
