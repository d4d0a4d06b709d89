#include "api/upstream/body/gzip_decoder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar::api {
namespace {

// One gzip member holding text, made by zlib's own encoder.
std::string gzipped(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Bytes that barely compress, so the coded form is as long as the text.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Decodes all of input into text through an output smaller than one
// deflate block's worth, as a reader with a small buffer pulls it: offering
// what was not taken again, and asking on while the output comes back full.
bool feed(gzipDecoder& decoder, std::string_view input, std::string& text) {
  std::array<char, 1000> out;
  for (;;) {
    const auto step = decoder.decode(input, out);
    text.append(out.data(), step.produced);
    input.remove_prefix(step.consumed);
    if (!step.ok) return false;
    if (input.empty() && step.produced < out.size()) return true;
  }
}

struct decoded {
  bool ok = true;
  bool finished = false;
  std::string text;
};

// Feeds the pieces in order, stopping at the first failure.
decoded decode(std::initializer_list<std::string_view> pieces) {
  gzipDecoder decoder;
  decoded result;
  for (auto piece : pieces) {
    result.ok = feed(decoder, piece, result.text);
    if (!result.ok) break;
  }
  result.finished = decoder.finished();
  return result;
}

const std::string sample = "Quenvar company record: 科技 Ltd., founded 1999; " + std::string(300, 'x') + " end.";

TEST(GzipDecoder, DecodesWholeMembers) {
  const std::string cases[] = {
      "",                            // an empty member still has a header and trailer
      "a",
      sample,
      noise(200'000),                // longer than one output chunk without expanding
      std::string(3'000'000, 'z'),   // a tiny input that expands past many chunks
  };
  for (const auto& text : cases) {
    const auto result = decode({gzipped(text)});
    EXPECT_TRUE(result.ok) << text.size();
    EXPECT_TRUE(result.finished) << text.size();
    EXPECT_EQ(result.text, text) << text.size();
  }
}

TEST(GzipDecoder, InputSplitAtAnyByteDecodesTheSame) {
  const auto coded = gzipped(sample);
  for (std::size_t cut = 0; cut <= coded.size(); ++cut) {
    gzipDecoder decoder;
    std::string text;
    ASSERT_TRUE(feed(decoder, std::string_view(coded).substr(0, cut), text)) << cut;
    EXPECT_EQ(decoder.finished(), cut == 0 || cut == coded.size()) << cut;
    ASSERT_TRUE(feed(decoder, std::string_view(coded).substr(cut), text)) << cut;
    EXPECT_TRUE(decoder.finished()) << cut;
    EXPECT_EQ(text, sample) << cut;
  }
}

TEST(GzipDecoder, ByteByByteFinishesOnlyAtTheTrailer) {
  const auto coded = gzipped(sample);
  gzipDecoder decoder;
  std::string text;
  for (std::size_t i = 0; i < coded.size(); ++i) {
    ASSERT_TRUE(feed(decoder, std::string_view(coded).substr(i, 1), text)) << i;
    EXPECT_EQ(decoder.finished(), i + 1 == coded.size()) << i;
  }
  EXPECT_EQ(text, sample);
}

TEST(GzipDecoder, ConcatenatedMembersDecodeAsOneStream) {
  const auto first = gzipped("first member, ");
  const auto second = gzipped(sample);
  const auto both = first + second;
  for (std::size_t cut = 0; cut <= both.size(); ++cut) {
    gzipDecoder decoder;
    std::string text;
    ASSERT_TRUE(feed(decoder, std::string_view(both).substr(0, cut), text)) << cut;
    EXPECT_EQ(decoder.finished(), cut == 0 || cut == first.size() || cut == both.size()) << cut;
    ASSERT_TRUE(feed(decoder, std::string_view(both).substr(cut), text)) << cut;
    EXPECT_TRUE(decoder.finished());
    EXPECT_EQ(text, "first member, " + sample) << cut;
  }
}

// The caller's output bounds what a call decodes, however far the input
// unpacks: the input it needs no further stays with the caller, and the
// rest comes out on later calls.
TEST(GzipDecoder, TheOutputRoomBoundsEachCall) {
  const std::string text(3'000'000, 'z');
  const auto coded = gzipped(text);
  gzipDecoder decoder;
  std::array<char, 4096> out;
  const auto first = decoder.decode(coded, out);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.produced, out.size());
  EXPECT_LT(first.consumed, coded.size() / 2);
  EXPECT_FALSE(decoder.finished());
  std::string rest;
  EXPECT_TRUE(feed(decoder, std::string_view(coded).substr(first.consumed), rest));
  EXPECT_TRUE(decoder.finished());
  EXPECT_EQ(std::string(out.data(), first.produced) + rest, text);
}

TEST(GzipDecoder, TruncatedInputIsNotFinished) {
  const auto coded = gzipped(sample);
  for (std::size_t missing : {1u, 4u, 8u, 20u}) {
    const auto result = decode({std::string_view(coded).substr(0, coded.size() - missing)});
    EXPECT_TRUE(result.ok) << missing;
    EXPECT_FALSE(result.finished) << missing;
  }
}

TEST(GzipDecoder, CorruptInputFails) {
  const auto coded = gzipped(sample);
  auto changed = [&](std::size_t at, char value) {
    auto copy = coded;
    copy[at] = value;
    return copy;
  };
  const std::string cases[] = {
      "plain text, not gzip",
      changed(0, 0x1e),                          // magic number
      changed(2, 7),                             // compression method other than deflate
      changed(10, static_cast<char>(0xff)),      // first block header: reserved block type
      changed(coded.size() - 8, static_cast<char>(coded[coded.size() - 8] ^ 1)), // CRC-32
      changed(coded.size() - 1, 1),              // length modulo 2^32
      coded + "trailing garbage",                // bytes after a member that start no new one
  };
  for (const auto& input : cases) {
    const auto result = decode({input});
    EXPECT_FALSE(result.ok) << input.size();
    EXPECT_FALSE(result.finished) << input.size();
  }
}

TEST(GzipDecoder, StaysFailedAfterCorruption) {
  gzipDecoder decoder;
  std::string text;
  EXPECT_FALSE(feed(decoder, "not gzip", text));
  EXPECT_FALSE(feed(decoder, gzipped("fine"), text));
  EXPECT_FALSE(decoder.finished());
}

TEST(GzipDecoder, NoInputIsAProperEnd) {
  gzipDecoder decoder;
  std::string text;
  EXPECT_TRUE(decoder.finished());
  EXPECT_TRUE(feed(decoder, {}, text));
  EXPECT_TRUE(decoder.finished());
  EXPECT_TRUE(text.empty());
}

} // namespace
} // namespace quenvar::api
