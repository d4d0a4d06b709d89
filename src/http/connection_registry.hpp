#pragma once
// The server's live connections, as a graceful shutdown sees them. A
// connection joins when it is accepted and leaves when it has closed; both
// take the registry's lock, once per connection. What a request does in
// between is read from each connection's atomic state, without the lock.
#include "http/connection_state.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quenvar::http {

// Whole seconds of the steady clock: a new connection's age is counted in these.
std::int64_t steadySecond();

class trackedConnection {
public:
  connectionState state;
  std::int64_t acceptedSecond = 0;

  // Cancels the read the connection waits in. Called by the stopper only
  // between a successful claim and the release.
  virtual void interruptWait() = 0;

protected:
  trackedConnection() = default;
  ~trackedConnection() = default;

private:
  friend class connectionRegistry;
  trackedConnection* prev_ = nullptr;
  trackedConnection* next_ = nullptr;
};

class connectionRegistry {
public:
  // A new connection that has not sent its first head may hold a shutdown
  // for this long; it goes at the first pass where its age in whole seconds
  // exceeds it.
  static constexpr std::int64_t freshGraceSeconds = 5;

  void add(trackedConnection& c);
  // After remove() the stopper no longer reaches c.
  void remove(trackedConnection& c);

  // Once set, replies ask the caller to close and connections end after
  // their current request.
  void beginDraining() { draining_.store(true, std::memory_order_relaxed); }
  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  const std::atomic<bool>* drainingFlag() const { return &draining_; }

  // Closes every idle connection and every new one older than the grace;
  // returns how many other connections are left.
  std::size_t closeIdle(std::int64_t nowSecond);

  // Waits for `d`; false, at once, when stopWaiting() has been called.
  bool pause(std::chrono::microseconds d);
  // Waits until no connection is left or stopWaiting() has been called;
  // true when none is left. Only removals while draining wake it.
  bool waitUntilEmpty();
  // Serving has ended: the connections left will never end by themselves.
  void stopWaiting();

  bool empty() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  trackedConnection* head_ = nullptr;
  bool stopWaiting_ = false;
  std::atomic<bool> draining_{false};
};

} // namespace quenvar::http
