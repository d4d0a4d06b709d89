/*
 * Applies the parent check to a fresh snapshot of the real process list.
 */
#include "platform/service_test.hpp"

#include "platform/process_list.hpp"

namespace quenvar::platform {

boost::system::result<bool> startedByServiceManager() { return startedByServiceManager(systemProcessList()); }

} // namespace quenvar::platform
