#include "app/unavailable_modes.hpp"

#ifndef _WIN32

#include "platform/console_output.hpp"

namespace quenvar::app {

int runService() {
  platform::writeConsoleLine("quenvar: service mode is not available in this build");
  return 2;
}

} // namespace quenvar::app

#endif
