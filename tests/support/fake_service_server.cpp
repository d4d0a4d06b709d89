/*
 * Simulates servers that block in listenAndServe until another thread calls shutdown. The fixture
 * and each server its factory makes share one state, guarded by one mutex, with one condition
 * variable that announces changes. A test can thus take a host through start, a request in
 * progress and shutdown without opening a socket.
 */
#include "support/fake_service_server.hpp"

namespace quenvar::service {

class fakeServers::server final : public serviceServer {
public:
  explicit server(std::shared_ptr<state> s) : s_(std::move(s)) {}

  servingEnd listenAndServe() override {
    std::unique_lock guard(s_->lock);
    // shutdownBegun is never reset, so a server started after a shutdown returns success at once,
    // even when a failure is set.
    if (s_->shutdownBegun) return {true, {}};
    if (s_->failure) return {false, *s_->failure};
    s_->serving = true;
    s_->changed.wait(guard, [&] { return s_->shutdownBegun; });
    s_->serving = false;
    s_->changed.notify_all();
    return {true, {}};
  }

  void shutdown() override {
    std::unique_lock guard(s_->lock);
    s_->shutdownBegun = true;
    // Wakes listenAndServe and waitForShutdown. The wait below gives up the lock, which lets
    // listenAndServe clear serving and finishRequest clear the held request.
    s_->changed.notify_all();
    s_->changed.wait(guard, [&] { return !s_->serving && !s_->requestInProgress; });
  }

private:
  std::shared_ptr<state> s_;
};

serverFactory fakeServers::factory() const {
  return [s = state_]() -> std::unique_ptr<serviceServer> {
    {
      std::lock_guard guard(s->lock);
      ++s->created;
    }
    return std::make_unique<server>(s);
  };
}

void fakeServers::failServing(std::string description) {
  std::lock_guard guard(state_->lock);
  state_->failure = std::move(description);
}

void fakeServers::holdRequest() {
  std::lock_guard guard(state_->lock);
  state_->requestInProgress = true;
}

void fakeServers::finishRequest() {
  std::lock_guard guard(state_->lock);
  state_->requestInProgress = false;
  state_->changed.notify_all();
}

int fakeServers::created() const {
  std::lock_guard guard(state_->lock);
  return state_->created;
}

bool fakeServers::shutdownBegun() const {
  std::lock_guard guard(state_->lock);
  return state_->shutdownBegun;
}

bool fakeServers::waitForShutdown(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, timeout, [&] { return state_->shutdownBegun; });
}

} // namespace quenvar::service
