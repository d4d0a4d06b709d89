#pragma once
// The system's own wording of an error, in UTF-8. On Windows, for codes the
// system reports, the text of FormatMessageW (US English first, then the
// default language) with only the trailing line break removed, or
// "winapi error #N" when the system has none; elsewhere the usual message.
#include <boost/system/error_code.hpp>

#include <string>

namespace quenvar::platform {

std::string systemMessage(const boost::system::error_code& code);

} // namespace quenvar::platform
