#pragma once
// A stand-in for the HTTP server in unit tests of the service host. Its
// servers serve nothing: listenAndServe waits for the shutdown, or fails at
// once when told to. The test may hold a request "in progress", which a
// shutdown then waits for, as the graceful shutdown does.
#include "service/service_server.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quenvar::service {

class fakeServers {
public:
  // Makes the servers; each shares this object's state.
  serverFactory factory() const;

  // Serving ends at once with this failure instead of waiting.
  void failServing(std::string description);
  void holdRequest();
  void finishRequest();

  int created() const;
  bool shutdownBegun() const;
  bool waitForShutdown(std::chrono::milliseconds timeout) const;

private:
  struct state {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::optional<std::string> failure;
    int created = 0;
    bool serving = false;
    bool shutdownBegun = false;
    bool requestInProgress = false;
  };
  class server;

  std::shared_ptr<state> state_ = std::make_shared<state>();
};

} // namespace quenvar::service
