#pragma once
#include <boost/system/result.hpp>

namespace quenvar::platform {

// Whether the service control manager started this process. Callers treat a
// failure as "no".
boost::system::result<bool> startedByServiceManager();

} // namespace quenvar::platform
