#pragma once
// The gzip layers of one reply body, undone on demand: a reader asks for as
// many decoded bytes as it has room for, the innermost layer decodes only
// that much, and each layer decodes only as much of the one outside it as
// it needs. What a layer has not taken yet waits for the next call, so the
// memory held is a small buffer per layer however far the bytes unpack. The
// work is bounded the same way: one call takes at most workPerCall bytes of
// input through all its layers, so a layer that decodes to nothing (empty
// deflate blocks, gigabytes of them) costs one bounded step per call.
#include "api/upstream/body/gzip_decoder.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace quenvar::api {

class gzipLayers {
public:
  // No layers at all copies the coded bytes as they are.
  explicit gzipLayers(int count);
  ~gzipLayers();
  gzipLayers(const gzipLayers&) = delete;
  gzipLayers& operator=(const gzipLayers&) = delete;

  // The input, summed over the layers, one call of decode takes at most.
  static constexpr std::size_t workPerCall = 256 * 1024;

  // Fills into with decoded bytes, taking coded bytes from the front of
  // coded as needed. Stops short when everything given has been decoded
  // (0 then means more coded bytes are wanted), when a layer failed, or
  // when the call's work is done: busy() tells the last.
  std::size_t decode(std::span<const char>& coded, std::span<char> into);
  // The last decode stopped at its bound with input still to decode: call
  // again, without new coded bytes, once the event loop had its turn.
  bool busy() const { return worked_ >= workPerCall; }

  // A layer found its data not gzip or corrupt; nothing more comes out.
  bool failed() const { return failed_; }
  // Every layer's input so far ends after a whole member: the coded bytes
  // may end here. Meaningful once decode has stopped short.
  bool finished() const;

  // The bytes of the buffers held between calls.
  std::size_t heldBytes() const;
  // Frees the buffers once no more bytes will be decoded.
  void release();

private:
  struct layer;
  std::size_t drain(std::size_t index, std::span<const char>& coded, std::span<char> out);
  bool refill(std::size_t index, std::span<const char>& coded);

  std::size_t count_;
  std::unique_ptr<layer[]> layers_; // the outermost coding first
  bool failed_ = false;
  std::size_t worked_ = 0; // input taken by the layers in this call of decode
};

} // namespace quenvar::api
