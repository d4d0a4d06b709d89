/*
 * Returns the message of the error's own category unchanged.
 */
#include "platform/system_message.hpp"

namespace quenvar::platform {

std::string systemMessage(const boost::system::error_code& code) { return code.message(); }

} // namespace quenvar::platform
