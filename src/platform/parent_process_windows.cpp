/*
 * Finds the parent by searching the system's process list, which is taken anew at each call.
 */
#include "platform/parent_process.hpp"

#include "platform/process_list.hpp"

#include <windows.h>

namespace quenvar::platform {

boost::system::result<unsigned long> parentProcessId() { return parentProcessId(systemProcessList()); }

unsigned long currentProcessId() { return GetCurrentProcessId(); }

} // namespace quenvar::platform
