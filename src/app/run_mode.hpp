#pragma once
// Which of the three modes a start runs in, decided once.
#include <boost/system/result.hpp>

#include <string>
#include <vector>

namespace quenvar::app {

enum class runMode { service, launcher, console };

// The service test comes first, so a service start never looks at the
// command line; a failed test counts as "not a service". Only element 1 of
// the arguments is examined. A child of the launcher, which has "--daemon"
// as its argument too, serves instead of launching again.
runMode selectRunMode(const boost::system::result<bool>& startedByServiceManager,
                      const std::vector<std::string>& args, bool startedByLauncher);

} // namespace quenvar::app
