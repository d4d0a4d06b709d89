#include "app/console_mode.hpp"
#include "app/daemon_launcher.hpp"
#include "app/launch_marker.hpp"
#include "app/run_mode.hpp"
#include "app/unavailable_modes.hpp"
#include "platform/service_test.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace quenvar;
  // Only "--daemon" is ever compared, so the arguments' code page is of no
  // concern here.
  const std::vector<std::string> args(argv, argv + argc);
  switch (app::selectRunMode(platform::startedByServiceManager(), args, app::startedByLauncher())) {
  case app::runMode::service:
    return app::runService();
  case app::runMode::launcher:
    return app::daemonize(args);
  case app::runMode::console:
    return app::runConsoleMode();
  }
  return 0;
}
