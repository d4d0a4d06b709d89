#pragma once
// Blocking name lookups on a small pool of threads of their own, so a lookup
// whose name server never answers holds one of those threads and nothing
// else: no io thread, and no other lookup. The pool never has more threads
// than its bound; lookups past it wait their turn. A caller that stops
// waiting withdraws: a lookup nobody waits for any more is dropped before it
// starts, and its answer is dropped when it comes late. Lookups of one name
// with the system's resolver that are waiting or under way at once share one
// run. Thread-safe.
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

class lookupPool {
public:
  // Address literals for a host name; empty when there are none. Blocks.
  using resolver = std::function<std::vector<std::string>(const std::string& host)>;
  // Receives the answer on a pool thread, with the pool's lock held: it must
  // only hand the answer on (post it to an executor) and never call back into
  // the pool.
  using delivery = std::function<void(std::vector<std::string> addresses)>;

  // The waiting of one caller; withdraws when destroyed. After it is gone,
  // its delivery is never called again.
  class ticket {
  public:
    ticket() = default;
    ticket(lookupPool* pool, std::uint64_t id) : pool_(pool), id_(id) {}
    ticket(ticket&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), id_(other.id_) {}
    ticket& operator=(ticket&&) = delete;
    ~ticket() {
      if (pool_) pool_->withdraw(id_);
    }

  private:
    lookupPool* pool_ = nullptr;
    std::uint64_t id_ = 0;
  };

  explicit lookupPool(std::size_t maxThreads, resolver system);
  // Joins the threads, so every lookup under way must be able to end: a
  // thread blocked in a lookup cannot be stopped. The program's pool is never
  // destroyed (see sharedLookups).
  ~lookupPool();
  lookupPool(const lookupPool&) = delete;
  lookupPool& operator=(const lookupPool&) = delete;

  // Looks host up with how, or with the system's resolver when how is empty.
  [[nodiscard]] ticket submit(const std::string& host, resolver how, delivery deliver);

  std::size_t threads() const;

private:
  struct job {
    std::string host;
    resolver how;
    std::map<std::uint64_t, delivery> waiters;
    bool started = false;
  };

  void withdraw(std::uint64_t id);
  void work();
  // With the lock held.
  void startThreadIfNeeded();

  const std::size_t maxThreads_;
  const resolver system_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<job>> queue_;
  std::map<std::string, std::shared_ptr<job>> sharedRuns_; // system lookups by host, queued or running
  std::map<std::uint64_t, std::shared_ptr<job>> byWaiter_;
  std::uint64_t nextId_ = 1;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process's pools of system lookups. The upstream's own host names are
// looked up on a lane of their own (4 threads), so page hosts whose name
// servers never answer can fill theirs (16 threads) without holding up the
// envelope and analysis calls.
lookupPool& upstreamLookups();
lookupPool& pageLookups();
// Other blocking work a connection waits for, such as checking a peer's
// certificate chain where that may fetch over the network (4 threads).
lookupPool& certificateChecks();

// The system's resolver (hosts file, name servers, as the system is set up):
// the addresses of host as literals. Blocks.
std::vector<std::string> systemAddresses(const std::string& host);

} // namespace quenvar::api
