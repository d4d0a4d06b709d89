#include "app/console_mode.hpp"
#include "app/daemon_launcher.hpp"
#include "app/launch_marker.hpp"
#include "app/run_mode.hpp"
#include "app/unavailable_modes.hpp"
#include "platform/service_test.hpp"

#ifdef _WIN32
#include "service/api_server.hpp"
#include "service/run_service.hpp"
#include "platform/utf8_arguments.hpp"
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
  // The stopped status is reported and the process ends on return, so the
  // stopped server's event loop is left to the process's end rather than
  // torn down: under Wine, joining its timer thread after the stop kept the
  // process from ending.
  (void)service::runService(service::windowsSeam(), service::apiServerFactory(app::apiPort)).release();
  return 0;
#else
  return quenvar::app::runService();
#endif
}

int run(const std::vector<std::string>& args) {
  using namespace quenvar;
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

} // namespace

#ifdef _WIN32
// The wide entry (linked with -municode): the arguments reach the program as
// UTF-8 from any folder, whatever the ANSI code page.
int wmain(int argc, wchar_t** argv) { return run(quenvar::platform::utf8Arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
