#include "app/console_mode.hpp"
#include "app/daemon_launcher.hpp"
#include "app/launch_marker.hpp"
#include "app/run_mode.hpp"
#include "app/unavailable_modes.hpp"
#include "platform/service_test.hpp"

#ifdef _WIN32
#include "service/api_server.hpp"
#include "service/run_service.hpp"
#include "service/windows_seam.hpp"
#endif

#include <string>
#include <vector>

namespace {

// Service mode runs the service host against Windows itself; the process
// ends with status 0 whatever happened in it.
int runServiceMode() {
#ifdef _WIN32
  using namespace quenvar;
  service::runService(service::windowsSeam(), service::apiServerFactory(app::apiPort));
  return 0;
#else
  return quenvar::app::runService();
#endif
}

} // namespace

int main(int argc, char** argv) {
  using namespace quenvar;
  // Only "--daemon" is ever compared, so the arguments' code page is of no
  // concern here.
  const std::vector<std::string> args(argv, argv + argc);
  switch (app::selectRunMode(platform::startedByServiceManager(), args, app::startedByLauncher())) {
  case app::runMode::service:
    return runServiceMode();
  case app::runMode::launcher:
    return app::daemonize(args);
  case app::runMode::console:
    return app::runConsoleMode();
  }
  return 0;
}
