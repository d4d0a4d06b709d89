#include "app/run_mode.hpp"

namespace quenvar::app {

runMode selectRunMode(const boost::system::result<bool>& startedByServiceManager,
                      const std::vector<std::string>& args, bool startedByLauncher) {
  if (startedByServiceManager.has_value() && *startedByServiceManager) return runMode::service;
  if (args.size() > 1 && args[1] == "--daemon" && !startedByLauncher) return runMode::launcher;
  return runMode::console;
}

} // namespace quenvar::app
