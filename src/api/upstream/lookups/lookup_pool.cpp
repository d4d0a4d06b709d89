#include "api/upstream/lookups/lookup_pool.hpp"

namespace quenvar::api {

namespace {

// On a pool thread nothing may escape: a resolver that throws (out of
// memory, or a test's own) answers "no addresses".
std::vector<std::string> answerOf(const lookupPool::resolver& how, const std::string& host) noexcept {
  try {
    return how(host);
  } catch (...) {
    return {};
  }
}

} // namespace

lookupPool::lookupPool(std::size_t maxThreads, resolver system)
    : maxThreads_(maxThreads), system_(std::move(system)) {}

lookupPool::~lookupPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

lookupPool::ticket lookupPool::submit(const std::string& host, resolver how, delivery deliver) {
  std::lock_guard guard(lock_);
  const auto id = nextId_++;
  const bool system = !how;
  std::shared_ptr<job> run;
  if (system) {
    if (const auto found = sharedRuns_.find(host); found != sharedRuns_.end()) run = found->second;
  }
  if (!run) {
    run = std::make_shared<job>();
    run->host = host;
    run->how = system ? system_ : std::move(how);
    if (system) sharedRuns_[host] = run;
    queue_.push_back(run);
    startThreadIfNeeded();
    wake_.notify_one();
  }
  run->waiters.emplace(id, std::move(deliver));
  byWaiter_.emplace(id, run);
  return ticket(this, id);
}

std::size_t lookupPool::threads() const {
  std::lock_guard guard(lock_);
  return threads_.size();
}

void lookupPool::withdraw(std::uint64_t id) {
  std::lock_guard guard(lock_);
  const auto found = byWaiter_.find(id);
  if (found == byWaiter_.end()) return;
  const auto run = found->second;
  byWaiter_.erase(found);
  run->waiters.erase(id);
  if (!run->waiters.empty() || run->started) return;
  // Nobody waits for it and it has not started: it never will.
  std::erase(queue_, run);
  if (const auto shared = sharedRuns_.find(run->host); shared != sharedRuns_.end() && shared->second == run)
    sharedRuns_.erase(shared);
}

void lookupPool::startThreadIfNeeded() {
  if (idle_ >= queue_.size() || threads_.size() >= maxThreads_) return;
  threads_.emplace_back([this] { work(); });
}

void lookupPool::work() {
  std::unique_lock guard(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    const auto run = queue_.front();
    queue_.pop_front();
    run->started = true;
    guard.unlock();
    auto addresses = answerOf(run->how, run->host);
    guard.lock();
    if (const auto shared = sharedRuns_.find(run->host); shared != sharedRuns_.end() && shared->second == run)
      sharedRuns_.erase(shared);
    // Whoever still waits gets the answer; whoever withdrew is gone from the map.
    for (auto& [id, deliver] : run->waiters) {
      byWaiter_.erase(id);
      deliver(addresses);
    }
    run->waiters.clear();
  }
}

// Never destroyed: a thread may be blocked in a lookup at exit.
lookupPool& upstreamLookups() {
  static auto* const pool = new lookupPool(4, systemAddresses);
  return *pool;
}

lookupPool& pageLookups() {
  static auto* const pool = new lookupPool(16, systemAddresses);
  return *pool;
}

lookupPool& certificateChecks() {
  static auto* const pool = new lookupPool(4, systemAddresses);
  return *pool;
}

} // namespace quenvar::api
