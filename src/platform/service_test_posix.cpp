#include "platform/service_test.hpp"

namespace quenvar::platform {

// There is no service control manager here.
boost::system::result<bool> startedByServiceManager() { return false; }

} // namespace quenvar::platform
