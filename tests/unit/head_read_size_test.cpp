#include "http/head_read_size.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

namespace quenvar::http {
namespace {

// A head arriving one byte per read, as a slow caller sends it.
TEST(HeadReadSize, ByteAtATimeHeadGrowsTheBufferGeometrically) {
  boost::beast::flat_buffer buffer(1 << 20);
  int growths = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::size_t before = buffer.capacity();
    const std::size_t size = nextHeadReadSize(buffer.capacity(), buffer.size(), buffer.max_size());
    ASSERT_GT(size, 0u);
    buffer.prepare(size);
    buffer.commit(1);
    if (buffer.capacity() != before) ++growths;
  }
  EXPECT_LE(growths, 12);
  EXPECT_LE(buffer.capacity(), 2 * 100000u + 512);
}

TEST(HeadReadSize, UsesTheRoomLeftAndStopsAtTheLimit) {
  EXPECT_EQ(nextHeadReadSize(0, 0, 1 << 20), 512u);      // a new connection's first read
  EXPECT_EQ(nextHeadReadSize(4096, 100, 1 << 20), 3996u); // the room left, no new buffer
  EXPECT_EQ(nextHeadReadSize(200000, 0, 1 << 20), headReadChunk);
  EXPECT_EQ(nextHeadReadSize(3000, 2990, 1 << 20), 2990u); // a sliver left: grow by the size
  EXPECT_EQ(nextHeadReadSize(1 << 20, (1 << 20) - 10, 1 << 20), 10u);
  EXPECT_EQ(nextHeadReadSize(1 << 20, 1 << 20, 1 << 20), 0u);
}

} // namespace
} // namespace quenvar::http
