#include "http/connection_registry.hpp"

namespace quenvar::http {

std::int64_t steadySecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void connectionRegistry::add(trackedConnection& c) {
  std::lock_guard lock(mutex_);
  c.prev_ = nullptr;
  c.next_ = head_;
  if (head_) head_->prev_ = &c;
  head_ = &c;
}

void connectionRegistry::remove(trackedConnection& c) {
  std::lock_guard lock(mutex_);
  if (c.prev_) c.prev_->next_ = c.next_;
  else if (head_ == &c) head_ = c.next_;
  else return; // never added
  if (c.next_) c.next_->prev_ = c.prev_;
  c.prev_ = c.next_ = nullptr;
  if (!head_ && draining()) changed_.notify_all();
}

std::size_t connectionRegistry::closeIdle(std::int64_t nowSecond) {
  std::lock_guard lock(mutex_);
  std::size_t left = 0;
  for (auto* c = head_; c; c = c->next_) {
    const bool freshMayGo = nowSecond - c->acceptedSecond > freshGraceSeconds;
    if (c->state.claim(freshMayGo)) {
      // Under the lock, so the connection cannot leave the registry and
      // free itself between the claim and the release.
      c->interruptWait();
      c->state.release();
    } else if (!c->state.leaving()) {
      ++left;
    }
  }
  return left;
}

bool connectionRegistry::pause(std::chrono::microseconds d) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, d, [this] { return stopWaiting_; });
  return !stopWaiting_;
}

bool connectionRegistry::waitUntilEmpty() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopWaiting_ || !head_; });
  return !head_;
}

void connectionRegistry::stopWaiting() {
  std::lock_guard lock(mutex_);
  stopWaiting_ = true;
  changed_.notify_all();
}

bool connectionRegistry::empty() const {
  std::lock_guard lock(mutex_);
  return !head_;
}

} // namespace quenvar::http
