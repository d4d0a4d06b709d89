/*
 * Runs blocking work on threads started on demand, up to maxThreads_, and hands each answer to
 * everyone waiting for it. submit queues a task or joins a shared one with the same key, serve
 * runs it with lock_ released, and withdraw removes one waiter. All bookkeeping is guarded by
 * lock_.
 */
#include "api/upstream/blocking/blocking_pool.hpp"

namespace quenvar::api {

namespace {

// On a pool thread nothing may escape: work that throws (out of memory, or a
// test's own) answers nothing.
std::vector<std::string> answerOf(const blockingPool::work& how, const std::string& key) noexcept {
  try {
    return how(key);
  } catch (...) {
    return {};
  }
}

} // namespace

blockingPool::blockingPool(std::size_t maxThreads, work shared)
    : maxThreads_(maxThreads), shared_(std::move(shared)) {}

blockingPool::~blockingPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  // Queued tasks are dropped, but a task already running finishes and delivers before its thread
  // can be joined.
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

blockingPool::ticket blockingPool::submit(const std::string& key, work how, delivery deliver) {
  std::lock_guard guard(lock_);
  const auto id = nextId_++;
  // Read before how is moved from. Only calls without their own work share a run by key.
  const bool own = !how;
  std::shared_ptr<task> run;
  if (own) {
    // The run may have started already: it stays listed until its answer is back, so a late caller
    // still gets that answer.
    if (const auto found = sharedRuns_.find(key); found != sharedRuns_.end()) run = found->second;
  }
  if (!run) {
    run = std::make_shared<task>();
    run->key = key;
    run->how = own ? shared_ : std::move(how);
    if (own) sharedRuns_[key] = run;
    queue_.push_back(run);
    startThreadIfNeeded();
    wake_.notify_one();
  }
  run->waiters.emplace(id, std::move(deliver));
  byWaiter_.emplace(id, run);
  return ticket(this, id);
}

std::size_t blockingPool::threads() const {
  std::lock_guard guard(lock_);
  return threads_.size();
}

void blockingPool::withdraw(std::uint64_t id) {
  std::lock_guard guard(lock_);
  const auto found = byWaiter_.find(id);
  if (found == byWaiter_.end()) return;
  const auto run = found->second;
  byWaiter_.erase(found);
  run->waiters.erase(id);
  // A started run goes on without waiters and can still be joined.
  if (!run->waiters.empty() || run->started) return;
  // Nobody waits for it and it has not started: it never will.
  std::erase(queue_, run);
  // A task with its own work may have the same key as a shared run, which must stay listed.
  if (const auto shared = sharedRuns_.find(run->key); shared != sharedRuns_.end() && shared->second == run)
    sharedRuns_.erase(shared);
}

void blockingPool::startThreadIfNeeded() {
  // An idle thread may already be due a queued task, so the counts are compared: one idle thread
  // and two queued tasks start another.
  if (idle_ >= queue_.size() || threads_.size() >= maxThreads_) return;
  threads_.emplace_back([this] { serve(); });
}

void blockingPool::serve() {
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
    auto addresses = answerOf(run->how, run->key);
    guard.lock();
    if (const auto shared = sharedRuns_.find(run->key); shared != sharedRuns_.end() && shared->second == run)
      sharedRuns_.erase(shared);
    // Whoever still waits gets the answer; whoever withdrew is gone from the map.
    for (auto& [id, deliver] : run->waiters) {
      byWaiter_.erase(id);
      // Called with lock_ held, so a withdrawal from another thread comes wholly before or after
      // the delivery.
      deliver(addresses);
    }
    run->waiters.clear();
  }
}

} // namespace quenvar::api
