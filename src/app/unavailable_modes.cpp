#include "app/unavailable_modes.hpp"

#include "platform/console_output.hpp"

namespace quenvar::app {

int runService() {
  platform::writeConsoleLine("quenvar: service mode is not available in this build");
  return 2;
}

} // namespace quenvar::app
