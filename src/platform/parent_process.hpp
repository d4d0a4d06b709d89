#pragma once
#include <boost/system/result.hpp>

namespace quenvar::platform {

// The process ID of this process's parent, and of this process.
boost::system::result<unsigned long> parentProcessId();
unsigned long currentProcessId();

} // namespace quenvar::platform
