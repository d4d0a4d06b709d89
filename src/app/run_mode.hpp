#pragma once
// Which of the three modes a start runs in, decided once.
#include <boost/system/result.hpp>

#include <string>
#include <vector>

namespace quenvar::app {

enum class runMode { service, launcher, console };

// The service test comes first, so a service start never looks at the
// command line; a failed test counts as "not a service". Only element 1 of
// the arguments is examined.
runMode selectRunMode(const boost::system::result<bool>& startedByServiceManager,
                      const std::vector<std::string>& args);

} // namespace quenvar::app
