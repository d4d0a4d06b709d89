#pragma once
// Blocking work (a name lookup, a certificate chain that may fetch a root)
// on a small pool of threads of its own, so work that never ends holds one of
// those threads and nothing else: no io thread, and no other pool's work. The
// pool never has more threads than its bound; work past it waits its turn. A
// caller that stops waiting withdraws: work nobody waits for any more is
// dropped before it starts, and its answer is dropped when it comes late. Runs
// of the pool's own work for one key that are waiting or under way at once
// are shared. Thread-safe.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenvar::api {

class blockingPool {
public:
  // The answer for key (address literals for a host name, a verdict for a
  // certificate); empty when there is none. Blocks.
  using work = std::function<std::vector<std::string>(const std::string& key)>;
  // Receives the answer on a pool thread, with the pool's lock held: it must
  // only hand the answer on (post it to an executor) and never call back into
  // the pool.
  using delivery = std::function<void(std::vector<std::string> addresses)>;

  // The waiting of one caller; withdraws when destroyed. After it is gone,
  // its delivery is never called again.
  class ticket {
  public:
    ticket() = default;
    ticket(blockingPool* pool, std::uint64_t id) : pool_(pool), id_(id) {}
    ticket(ticket&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), id_(other.id_) {}
    ticket& operator=(ticket&&) = delete;
    ~ticket() {
      if (pool_) pool_->withdraw(id_);
    }

  private:
    blockingPool* pool_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // shared is the pool's own work, whose runs for one key are shared.
  explicit blockingPool(std::size_t maxThreads, work shared);
  // Joins the threads, so all work under way must be able to end: a thread
  // blocked in it cannot be stopped. The program's pools are never destroyed.
  ~blockingPool();
  blockingPool(const blockingPool&) = delete;
  blockingPool& operator=(const blockingPool&) = delete;

  // Runs how for key, or the pool's own work when how is empty.
  [[nodiscard]] ticket submit(const std::string& key, work how, delivery deliver);

  std::size_t threads() const;

private:
  struct task {
    std::string key;
    work how;
    std::map<std::uint64_t, delivery> waiters;
    bool started = false;
  };

  void withdraw(std::uint64_t id);
  void serve();
  // With the lock held.
  void startThreadIfNeeded();

  const std::size_t maxThreads_;
  const work shared_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<task>> queue_;
  std::map<std::string, std::shared_ptr<task>> sharedRuns_; // runs of the pool's own work by key, queued or running
  std::map<std::uint64_t, std::shared_ptr<task>> byWaiter_;
  std::uint64_t nextId_ = 1;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

} // namespace quenvar::api
