#pragma once
// The gzip layers of one reply body, undone on demand: a reader asks for as
// many decoded bytes as it has room for, the innermost layer decodes only
// that much, and each layer decodes only as much of the one outside it as
// it needs. What a layer has not taken yet waits for the next call, so the
// memory held is a small buffer per layer however far the bytes unpack.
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

  // Fills into with decoded bytes, taking coded bytes from the front of
  // coded as needed. Stops short only when everything given has been
  // decoded: 0 means more coded bytes are wanted, or a layer failed.
  std::size_t decode(std::span<const char>& coded, std::span<char> into);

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
};

} // namespace quenvar::api
