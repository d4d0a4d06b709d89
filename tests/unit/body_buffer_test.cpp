// The buffer between an upstream transfer and the handler reading it.
#include "api/upstream/body_buffer.hpp"
#include "api/upstream/upstream_error.hpp"

#include <gtest/gtest.h>

#include <array>

namespace quenvar::api {
namespace {

// Reads three bytes at a time, "hello" as "hel" and "lo". It stops alike on a wait, an error or
// the end, so a test that cares which one it was takes once more.
std::string takeAll(bodyBuffer& b) {
  std::string out;
  std::array<char, 3> piece;
  for (;;) {
    const auto t = b.take(piece);
    if (t.wait || t.error || t.size == 0) return out;
    out.append(piece.data(), t.size);
  }
}

TEST(bodyBuffer, handsOutHeldBytesBeforeTheEndOrTheError) {
  bodyBuffer b(100);
  std::array<char, 8> piece;
  EXPECT_TRUE(b.take(piece).wait);
  ASSERT_TRUE(b.append("hello"));
  // The error is set before anything is read, yet the bytes already held must come out first.
  b.finish(upstreamError::readFailed);
  EXPECT_EQ(takeAll(b), "hello");
  const auto last = b.take(piece);
  EXPECT_FALSE(last.wait);
  EXPECT_EQ(last.error, make_error_code(upstreamError::readFailed));
}

TEST(bodyBuffer, refusesWhenFullAndWantsResumingOnceThreeQuartersAreFree) {
  bodyBuffer b(8);
  ASSERT_TRUE(b.append("12345678"));
  EXPECT_FALSE(b.append("9"));
  std::array<char, 4> piece;
  b.take(piece); // 4 left: not yet
  EXPECT_FALSE(b.resumeWanted());
  b.take(std::span<char>(piece).first(2)); // 2 left
  EXPECT_TRUE(b.resumeWanted());
  // Asking clears the wish, so the upstream transfer is resumed once for the refused append.
  EXPECT_FALSE(b.resumeWanted()) << "only once per refusal";
}

// The first buffer is finished but unread, so the cut replaces its end with the error. In the
// second, takeAll has already received the end, so the late cut reports false and changes nothing.
TEST(bodyBuffer, aCutDropsUnreadBytesButNotAnEndAlreadyTaken) {
  bodyBuffer cut(100);
  cut.append("unread");
  cut.finish({});
  EXPECT_TRUE(cut.cutShort(upstreamError::timedOut));
  std::array<char, 8> piece;
  EXPECT_EQ(cut.take(piece).error, make_error_code(upstreamError::timedOut));

  bodyBuffer done(100);
  done.append("read");
  done.finish({});
  EXPECT_EQ(takeAll(done), "read");
  EXPECT_FALSE(done.cutShort(upstreamError::timedOut));
  const auto end = done.take(piece);
  EXPECT_FALSE(end.error);
  EXPECT_EQ(end.size, 0u);
}

} // namespace
} // namespace quenvar::api
