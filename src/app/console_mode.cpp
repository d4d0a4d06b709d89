#include "app/console_mode.hpp"

#include "api/cors_handler.hpp"
#include "http/default_mux.hpp"
#include "http/server.hpp"
#include "platform/console_output.hpp"

#include <thread>

namespace quenvar::app {

namespace {

void serveConsole() {
  platform::writeConsoleLine("Server started on port 22345.");
  const http::netError ended = http::listenAndServe(apiPort, {});
  platform::writeConsoleLine({"Server error: ", ended.text()});
}

} // namespace

int runConsoleMode() {
  // The first line is written before the server task exists, so it always
  // comes before the second.
  platform::writeConsoleLine("Server starting on port 22345...");
  http::defaultServeMux().handle("/", api::buildCorsHandler());
  std::thread serverTask(serveConsole);
  serverTask.join();
  // Nothing is left to serve: end with a failure status a supervisor sees.
  return 1;
}

} // namespace quenvar::app
