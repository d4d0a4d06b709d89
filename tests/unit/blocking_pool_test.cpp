// The pool that runs blocking work (name lookups, certificate checks): how
// many threads it takes, and what happens to work nobody waits for any more.
#include "api/upstream/blocking/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace quenvar::api {
namespace {

using namespace std::chrono_literals;

// A resolver that blocks every lookup until released, and counts them.
class heldWork {
public:
  // The returned function keeps a pointer to this object, so the object has to outlive the pool.
  // The tests declare it before the pool, which makes it the later one to be destroyed.
  blockingPool::work work() {
    return [this](const std::string& host) {
      std::unique_lock guard(lock_);
      ++started_;
      // A set of hosts: two runs for the same host at once would count as one, so the test of the
      // bound uses four different names.
      running_.insert(host);
      mostAtOnce_ = std::max(mostAtOnce_, running_.size());
      changed_.notify_all();
      // Waiting gives up the lock, so other lookups can enter and be counted. Once released the
      // flag stays set, and later lookups pass straight through.
      changed_.wait(guard, [this] { return released_; });
      running_.erase(host);
      return std::vector<std::string>{"192.0.2.1"};
    };
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  // Gives false after five seconds, so a pool that starts too few lookups fails the test instead
  // of hanging it.
  bool waitForStarted(std::size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 5s, [&] { return started_ >= count; });
  }
  std::size_t started() {
    std::lock_guard guard(lock_);
    return started_;
  }
  std::size_t mostAtOnce() {
    std::lock_guard guard(lock_);
    return mostAtOnce_;
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::string> running_;
  std::size_t started_ = 0, mostAtOnce_ = 0;
  bool released_ = false;
};

struct answers {
  std::atomic<int> count{0};
  blockingPool::delivery counter() {
    return [this](std::vector<std::string>) { ++count; };
  }
  // Polls, since nothing signals a new answer; the check after the loop catches one that came
  // during the last sleep.
  bool waitFor(int n) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;)
      if (count >= n) return true;
      else std::this_thread::sleep_for(1ms);
    return count >= n;
  }
};

TEST(blockingPool, runsNoMoreLookupsAtOnceThanItsBoundAndAnswersTheRestInTurn) {
  heldWork held;
  answers got;
  blockingPool pool(2, held.work());
  std::vector<blockingPool::ticket> tickets;
  // The tickets are kept because destroying one withdraws its lookup.
  for (const char* host : {"a.test", "b.test", "c.test", "d.test"}) tickets.push_back(pool.submit(host, {}, got.counter()));
  ASSERT_TRUE(held.waitForStarted(2));
  std::this_thread::sleep_for(50ms); // room for a third thread, were there one
  EXPECT_EQ(held.started(), 2u);
  EXPECT_EQ(pool.threads(), 2u);
  held.release();
  EXPECT_TRUE(got.waitFor(4));
  EXPECT_EQ(held.mostAtOnce(), 2u);
}

TEST(blockingPool, aLookupNobodyWaitsForIsDroppedOrItsAnswerIs) {
  heldWork held;
  answers got;
  blockingPool pool(1, held.work());
  auto running = pool.submit("running.test", {}, got.counter());
  // The pool's only thread is now busy, so the next lookup is certain to be still queued when its
  // ticket goes.
  ASSERT_TRUE(held.waitForStarted(1));
  { auto queued = pool.submit("queued.test", {}, got.counter()); } // withdrawn before it starts
  { auto late = std::move(running); } // withdrawn while under way
  auto kept = pool.submit("kept.test", {}, got.counter());
  held.release();
  EXPECT_TRUE(got.waitFor(1));
  // Leaves time for an unwanted second answer to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.count, 1) << "only the lookup still waited for is answered";
  // The two starts are running.test and kept.test.
  EXPECT_EQ(held.started(), 2u) << "the withdrawn queued lookup never ran";
}

// Four threads leave room for the third request to run while the shared lookup is blocked. Its own
// work bypasses the held resolver, so three answers come from just one counted run.
TEST(blockingPool, waitersOfOneKeyShareOneRunOfThePoolsOwnWorkButNotOfWorkOfTheirOwn) {
  heldWork held;
  answers got;
  blockingPool pool(4, held.work());
  auto first = pool.submit("same.test", {}, got.counter());
  auto second = pool.submit("same.test", {}, got.counter());
  auto own = pool.submit("same.test", [](const std::string&) { return std::vector<std::string>{"192.0.2.9"}; },
                         got.counter());
  ASSERT_TRUE(got.waitFor(1)); // the resolver of its own answers at once
  ASSERT_TRUE(held.waitForStarted(1));
  held.release();
  EXPECT_TRUE(got.waitFor(3));
  EXPECT_EQ(held.started(), 1u);
}

} // namespace
} // namespace quenvar::api
