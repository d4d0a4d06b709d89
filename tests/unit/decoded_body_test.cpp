// A body that its transport hands over still coded and unchecked: the
// length it announced, its gzip layers, unreadable codings and the budget.
#include "api/analysis_chain.hpp"
#include "api/upstream/body/content_codings.hpp"
#include "api/upstream/body/decoded_body.hpp"
#include "api/upstream/upstream_error.hpp"
#include "support/gzip_codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

  template <class T>
  T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }

  // Reads pieces of size `piece` until the end, a failure or `limit` bytes.
  readOutcome readAll(std::size_t piece = 4096, std::size_t limit = SIZE_MAX) {
    auto reads = [&]() -> asio::awaitable<readOutcome> {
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
    return run(reads());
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
      {{"<html>", "</ht"}, 13, broken}, // the connection closed early, read as the end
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

// Pieces of the size a reader hands over.
std::deque<std::string> transportPieces(const std::string& coded) {
  constexpr std::size_t piece = 16 * 1024;
  std::deque<std::string> out;
  for (std::size_t at = 0; at < coded.size(); at += piece) out.push_back(coded.substr(at, piece));
  return out;
}

std::string underMoreLayers(std::string coded, int more) {
  for (int i = 0; i < more; ++i) coded = test::gzip(coded);
  return coded;
}

// Numbered lines: they compress, yet a piece lost, doubled or put in the
// wrong place on its way through the layers shows.
std::string numberedLines(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "line " + std::to_string(i * 7919 % 100003) + "\n";
  return out;
}

TEST(decodedBody, stackedLayersDecodeExactlyAtAnyReadSize) {
  const std::string text = numberedLines(20000);
  for (int layers : {1, 2, 3, 5}) {
    const std::string coded = underMoreLayers(test::gzip(text), layers - 1);
    for (std::size_t piece : {7u, 4096u, 100000u}) {
      SCOPED_TRACE(std::to_string(layers) + " layers, reads of " + std::to_string(piece));
      bodyUnderTest t(transportPieces(coded), framing(coded.size(), layers));
      const auto got = t.readAll(piece);
      EXPECT_FALSE(got.error);
      EXPECT_TRUE(got.bytes == text) << got.bytes.size() << " of " << text.size() << " bytes";
    }
    // Cut inside the outermost member: the bytes before the cut come first.
    const std::string half = coded.substr(0, coded.size() / 2);
    bodyUnderTest cut({half}, framing(half.size(), layers));
    const auto got = cut.readAll(1000);
    EXPECT_EQ(got.error, make_error_code(upstreamError::badReply)) << layers;
    EXPECT_FALSE(got.bytes.empty()) << layers;
    EXPECT_TRUE(text.starts_with(got.bytes)) << layers;
  }
}

// Zeros under one gzip layer, about a thousandth of their size; made once.
// A quarter of a gigabyte unpacks far past any reader's limit while zlib
// decodes it in about a second; a gigabyte would take four.
constexpr std::uint64_t bombBytes = std::uint64_t{256} << 20;

const std::string& gzippedBomb() {
  static const std::string coded = test::gzippedZeros(bombBytes);
  return coded;
}

// What a body may hold between reads however far its bytes unpack: the
// input each layer has not decoded yet. zlib's own state and 32 KiB window
// per layer are fixed in size, and not counted here.
constexpr std::size_t heldBound = 64 * 1024;

// Passes reads on and notes the most the body held after any of them.
class heldWatch final : public upstreamBody {
public:
  explicit heldWatch(decodedBody& body) : body_(body) {}
  asio::awaitable<boost::system::result<std::size_t>> read(std::span<char> into) override {
    const auto n = co_await body_.read(into);
    mostHeld = std::max(mostHeld, body_.heldBytes());
    co_return n;
  }
  void close() override { body_.close(); }

  std::size_t mostHeld = 0;

private:
  decodedBody& body_;
};

// What a reader saw of a body, without keeping its bytes.
struct readTally {
  std::uint64_t total = 0;
  std::size_t largestRead = 0;
  bool allZero = true;
  boost::system::error_code error;
};

asio::awaitable<readTally> tallyReads(upstreamBody& body, std::size_t piece) {
  readTally tally;
  std::vector<char> buffer(piece);
  const std::vector<char> zeros(piece);
  for (;;) {
    const auto n = co_await body.read(buffer);
    if (!n) {
      tally.error = n.error();
      co_return tally;
    }
    if (*n == 0) co_return tally;
    tally.total += *n;
    tally.largestRead = std::max(tally.largestRead, *n);
    tally.allZero = tally.allZero && std::memcmp(buffer.data(), zeros.data(), *n) == 0;
  }
}

// A quarter of a megabyte, or a few hundred bytes under stacked layers, that
// unpack a thousandfold per layer are decoded only as far as they are read: no read hands out more
// than it was asked for, and what the body holds between reads stays small.
TEST(decodedBody, aGzipBombIsDecodedOnlyAsFarAsItIsRead) {
  struct row {
    int layers;
    std::size_t piece;
  };
  const row rows[] = {{1, 16 * 1024}, {2, 64 * 1024}, {3, 4099}};
  for (const auto& r : rows) {
    const std::string coded = underMoreLayers(gzippedBomb(), r.layers - 1);
    SCOPED_TRACE(std::to_string(r.layers) + " layers, " + std::to_string(coded.size()) + " coded bytes");
    bodyUnderTest t(transportPieces(coded), framing(coded.size(), r.layers));
    heldWatch watched(t.body);
    const auto tally = t.run(tallyReads(watched, r.piece));
    EXPECT_FALSE(tally.error) << tally.error.message();
    EXPECT_EQ(tally.total, bombBytes);
    EXPECT_TRUE(tally.allZero);
    EXPECT_LE(tally.largestRead, r.piece);
    EXPECT_LE(watched.mostHeld, heldBound);
  }
}

// The page reader's limit sees the bytes as they are decoded: a page of two
// gzip layers is refused once past it, not unpacked whole first.
TEST(decodedBody, thePageLimitCutsABombShort) {
  const std::string coded = underMoreLayers(gzippedBomb(), 1);
  bodyUnderTest t(transportPieces(coded), framing(coded.size(), 2));
  heldWatch watched(t.body);
  const auto page = t.run(readWhole(watched, pageSizeLimit));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), make_error_code(upstreamError::tooLarge));
  EXPECT_LE(watched.mostHeld, heldBound);
}

// Gigabytes of empty deflate blocks under two more layers decode to nothing
// at great cost: one read takes a bounded step of work at a time, lets the
// event loop run between steps, and fails at the deadline instead of
// handing out a complete empty page long after it.
TEST(decodedBody, layersThatDecodeToNothingYieldBetweenStepsAndFailAtTheDeadline) {
  static const std::string coded = test::gzippedEmptyBlocks(std::size_t{100} << 20, 2);
  bodyFraming bounded = framing(coded.size(), 3);
  bounded.deadline = clock::now() + 100ms;
  bodyUnderTest t(transportPieces(coded), std::move(bounded));
  int ticks = 0;
  asio::steady_timer tick(t.io);
  std::function<void()> onTick = [&] {
    ++ticks;
    tick.expires_after(10ms);
    tick.async_wait([&](boost::system::error_code ec) { if (!ec) onTick(); });
  };
  onTick();
  const auto started = clock::now();
  auto reads = [&]() -> asio::awaitable<readOutcome> {
    auto out = co_await [&]() -> asio::awaitable<readOutcome> {
      readOutcome got;
      std::vector<char> buffer(4096);
      const auto n = co_await t.body.read(buffer);
      if (!n) got.error = n.error();
      else got.bytes.assign(buffer.data(), *n);
      co_return got;
    }();
    tick.cancel();
    co_return out;
  };
  const auto got = t.run(reads());
  EXPECT_EQ(got.error, make_error_code(upstreamError::timedOut)) << "read " << got.bytes.size() << " bytes";
  EXPECT_LT(clock::now() - started, 2s);
  EXPECT_GE(ticks, 5) << "the loop ran between the steps";
}

} // namespace
} // namespace quenvar::api
