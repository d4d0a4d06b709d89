// Work posted from threads the io_context does not own, which may come after
// it is gone.
#include "api/upstream/loop_gate.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;

TEST(loopGate, postsWhileItsContextLivesAndKeepsTheWorkOnceItIsGone) {
  auto io = std::make_unique<asio::io_context>();
  const auto executor = io->get_executor();
  const auto gate = loopGate::of(*io);
  EXPECT_EQ(gate, loopGate::of(*io)) << "one gate per context";

  int ran = 0;
  auto first = [&ran] { ++ran; };
  EXPECT_TRUE(gate->post(executor, first));
  io->run();
  EXPECT_EQ(ran, 1);

  io.reset(); // the executor now names freed memory; the gate must not touch it
  auto kept = std::make_shared<int>(0);
  auto late = [kept, &ran] { ++ran; };
  EXPECT_FALSE(gate->post(executor, late));
  EXPECT_EQ(kept.use_count(), 2) << "the caller still holds what it would have posted";
  EXPECT_EQ(ran, 1);
}

// Handlers still queued when the context goes are destroyed with it; a post
// from their destructors, as a closing request does, is refused too.
TEST(loopGate, isClosedBeforeQueuedHandlersAreDestroyed) {
  auto io = std::make_unique<asio::io_context>();
  const auto gate = loopGate::of(*io);
  const auto executor = io->get_executor();
  struct postsWhenDestroyed {
    std::shared_ptr<loopGate> gate;
    asio::io_context::executor_type executor;
    bool* refused;
    ~postsWhenDestroyed() {
      auto nothing = [] {};
      if (gate) *refused = !gate->post(executor, nothing);
    }
  };
  bool refused = false;
  auto queued = [p = std::make_shared<postsWhenDestroyed>(postsWhenDestroyed{gate, executor, &refused})] {};
  ASSERT_TRUE(gate->post(executor, queued));
  io.reset();
  EXPECT_TRUE(refused);
}

} // namespace
} // namespace quenvar::api
