/*
 * Widens the POSIX process IDs to unsigned long; getppid cannot fail, so the result holds a value.
 */
#include "platform/parent_process.hpp"

#include <unistd.h>

namespace quenvar::platform {

boost::system::result<unsigned long> parentProcessId() { return static_cast<unsigned long>(::getppid()); }
unsigned long currentProcessId() { return static_cast<unsigned long>(::getpid()); }

} // namespace quenvar::platform
