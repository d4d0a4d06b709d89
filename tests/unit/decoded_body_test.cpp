// A body that its transport hands over still coded and unchecked: the
// length it announced, its gzip layers, unreadable codings and the budget.
#include "api/upstream/content_codings.hpp"
#include "api/upstream/decoded_body.hpp"
#include "api/upstream/upstream_error.hpp"
#include "support/gzip_codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <array>
#include <deque>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

TEST(contentCodings, gzipUnderEitherNameStacksAndAnythingElseIsUnreadable) {
  struct row {
    headerFields fields;
    bool readable;
    int layers;
  };
  const row rows[] = {
      {{}, true, 0},
      {{{"Content-Encoding", "identity"}}, true, 0},
      {{{"content-encoding", "GZIP"}}, true, 1},
      {{{"Content-Encoding", "x-gzip"}}, true, 1},
      {{{"Content-Encoding", "gzip, identity ,x-gzip"}}, true, 2},
      {{{"Content-Encoding", "gzip"}, {"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, true, 2},
      {{{"Content-Encoding", "gzip,,"}}, true, 1},
      {{{"Content-Encoding", "gzip,gzip,gzip,gzip,gzip"}}, true, 5},
      {{{"Content-Encoding", "gzip,gzip,gzip,gzip,gzip,gzip"}}, false, 0},
      {{{"Content-Encoding", "deflate"}}, false, 0},
      {{{"Content-Encoding", "br"}}, false, 0},
      {{{"Content-Encoding", "gzip, compress"}}, false, 0},
      {{{"Content-Encoding", "gzipx"}}, false, 0},
  };
  for (const auto& r : rows) {
    const auto codings = readContentCodings(r.fields);
    SCOPED_TRACE(r.fields.empty() ? std::string("none") : r.fields.front().second);
    EXPECT_EQ(codings.readable, r.readable);
    EXPECT_EQ(codings.gzipLayers, r.layers);
  }
}

TEST(announcedLength, onlyABodyThatIsNotChunkedMustHaveIt) {
  const headerFields length{{"Content-Length", "12"}};
  EXPECT_EQ(announcedLength(200, length), 12u);
  EXPECT_EQ(announcedLength(500, length), 12u);
  EXPECT_FALSE(announcedLength(204, length));
  EXPECT_FALSE(announcedLength(304, length));
  EXPECT_FALSE(announcedLength(200, {{"Content-Length", "12"}, {"Transfer-Encoding", "chunked"}}));
  EXPECT_FALSE(announcedLength(200, {}));
}

// Hands out scripted pieces, then the end or a failure, and notes closing.
class scriptedSource final : public codedSource {
public:
  scriptedSource(std::deque<std::string> pieces, int* closes) : pieces_(std::move(pieces)), closes_(closes) {}
  asio::awaitable<boost::system::result<std::string_view>> readSome() override {
    if (pieces_.empty()) co_return std::string_view();
    current_ = std::move(pieces_.front());
    pieces_.pop_front();
    co_return std::string_view(current_);
  }
  void close() override { ++*closes_; }

private:
  std::deque<std::string> pieces_;
  std::string current_;
  int* closes_;
};

struct readOutcome {
  std::string bytes;
  boost::system::error_code error; // empty: the end came
};

struct bodyUnderTest {
  bodyUnderTest(std::deque<std::string> pieces, bodyFraming framing)
      : body(std::make_unique<scriptedSource>(std::move(pieces), &closes), std::move(framing)) {}

  // Reads pieces of size `piece` until the end, a failure or `limit` bytes.
  readOutcome readAll(std::size_t piece = 4096, std::size_t limit = SIZE_MAX) {
    auto run = [&]() -> asio::awaitable<readOutcome> {
      readOutcome out;
      std::vector<char> buffer(piece);
      while (out.bytes.size() < limit) {
        const auto n = co_await body.read(buffer);
        if (!n) {
          out.error = n.error();
          co_return out;
        }
        if (*n == 0) co_return out;
        out.bytes.append(buffer.data(), *n);
      }
      co_return out;
    };
    auto done = asio::co_spawn(io, run(), asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }

  asio::io_context io;
  int closes = 0;
  decodedBody body;
};

bodyFraming framing(std::optional<std::uint64_t> length, int gzipLayers = 0) {
  return {{true, gzipLayers}, length, clock::now() + std::chrono::hours(1)};
}

TEST(decodedBody, aBodyShorterOrLongerThanItsLengthFailsToRead) {
  struct row {
    std::deque<std::string> pieces;
    std::optional<std::uint64_t> length;
    boost::system::error_code error;
  };
  const boost::system::error_code fine;
  const boost::system::error_code broken = upstreamError::readFailed;
  const row rows[] = {
      {{"<html>", "</html>"}, 13, fine},
      {{"<html>", "</ht"}, 13, broken}, // the connection closed early: WinHTTP says "end"
      {{}, 0, fine},
      {{}, 5, broken},
      {{"<html></html>!"}, 13, broken},
      {{"as long as it goes"}, std::nullopt, fine},
  };
  for (const auto& r : rows) {
    bodyUnderTest t(r.pieces, framing(r.length));
    const auto got = t.readAll();
    EXPECT_EQ(got.error, r.error) << (r.pieces.empty() ? "" : r.pieces.front()) << " / " << r.length.value_or(0);
    EXPECT_GE(t.closes, 1) << "the transfer is stopped either way";
  }
}

TEST(decodedBody, gzipLayersAreAllUndoneAndTheLengthCountsCodedBytes) {
  const std::string page = "<html>" + std::string(5000, 'p') + "</html>";
  const std::string once = test::gzip(page);
  const std::string twice = test::gzip(once);
  bodyUnderTest t({twice.substr(0, 10), twice.substr(10)}, framing(twice.size(), 2));
  const auto got = t.readAll(7);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.bytes, page);

  // Cut inside the member: whole as far as the length goes, short as gzip.
  bodyUnderTest cut({once.substr(0, once.size() - 4)}, framing(once.size() - 4, 1));
  EXPECT_EQ(cut.readAll().error, make_error_code(upstreamError::badReply));

  bodyUnderTest corrupt({"not gzip at all"}, framing(std::nullopt, 1));
  EXPECT_EQ(corrupt.readAll().error, make_error_code(upstreamError::badReply));
}

TEST(decodedBody, aCodingNeverAskedForIsUnreadable) {
  bodyFraming unreadable = framing(3);
  unreadable.codings = {false, 0};
  bodyUnderTest t({"abc"}, std::move(unreadable));
  const auto got = t.readAll();
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(got.error, make_error_code(upstreamError::badReply));
}

// Bytes already received and decoded are not handed out once the budget is
// spent, unless the reader has already been given the end.
TEST(decodedBody, theBudgetCutsOffBytesAlreadyDecoded) {
  auto now = clock::now();
  bodyFraming f = framing(std::nullopt);
  f.deadline = now + std::chrono::seconds(10);
  f.now = [&now] { return now; };
  bodyUnderTest t({std::string(100, 'a')}, f);
  EXPECT_EQ(t.readAll(10, 10).bytes, std::string(10, 'a'));
  now += std::chrono::seconds(10);
  const auto after = t.readAll(10, 10);
  EXPECT_EQ(after.bytes, "");
  EXPECT_EQ(after.error, make_error_code(upstreamError::timedOut));

  now -= std::chrono::seconds(10);
  bodyUnderTest whole({"abc"}, f);
  EXPECT_EQ(whole.readAll().bytes, "abc");
  now += std::chrono::seconds(10);
  EXPECT_FALSE(whole.readAll().error) << "read to its end before the budget ran out";
}

} // namespace
} // namespace quenvar::api
