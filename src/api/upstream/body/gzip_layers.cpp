#include "api/upstream/body/gzip_layers.hpp"

#include <algorithm>

namespace quenvar::api {
namespace {

// What an inner layer holds of the bytes the layer outside it decoded: big
// enough that one call into zlib does a good stretch of work, small beside
// the reader's own buffers.
constexpr std::size_t heldInputSize = 16 * 1024;

} // namespace

struct gzipLayers::layer {
  gzipDecoder decoder;
  // What the layer outside decoded and this one has not taken yet, from
  // begin to end; made at the first use. The outermost layer has none: it
  // reads the coded bytes where the transport left them.
  std::unique_ptr<char[]> held;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::span<const char> pending() const { return {held.get() + begin, end - begin}; }
};

gzipLayers::gzipLayers(int count)
    : count_(static_cast<std::size_t>(std::max(count, 0))), layers_(std::make_unique<layer[]>(count_)) {}

gzipLayers::~gzipLayers() = default;

std::size_t gzipLayers::decode(std::span<const char>& coded, std::span<char> into) {
  worked_ = 0;
  if (failed_ || into.empty()) return 0;
  if (count_ == 0) {
    const std::size_t n = std::min(coded.size(), into.size());
    std::copy_n(coded.begin(), n, into.begin());
    coded = coded.subspan(n);
    return n;
  }
  return drain(count_ - 1, coded, into);
}

std::size_t gzipLayers::drain(std::size_t index, std::span<const char>& coded, std::span<char> out) {
  layer& l = layers_[index];
  std::size_t made = 0;
  for (;;) {
    const bool outermost = index == 0;
    const gzipStep step = l.decoder.decode(outermost ? coded : l.pending(), out.subspan(made));
    if (outermost) coded = coded.subspan(step.consumed);
    else l.begin += step.consumed;
    made += step.produced;
    worked_ += step.consumed;
    if (!step.ok) {
      failed_ = true;
      // A broken outer layer leaves nothing the inner ones could read; what
      // the innermost decoded before the damage is still handed out.
      return index + 1 == count_ ? made : 0;
    }
    // Short of the output, the decoder has taken all its input.
    if (made == out.size() || busy() || !refill(index, coded)) return made;
  }
}

bool gzipLayers::refill(std::size_t index, std::span<const char>& coded) {
  // More coded bytes for the outermost layer come from the transport.
  if (index == 0 || failed_) return false;
  layer& l = layers_[index];
  if (!l.held) l.held = std::make_unique_for_overwrite<char[]>(heldInputSize);
  l.begin = 0;
  l.end = drain(index - 1, coded, {l.held.get(), heldInputSize});
  return l.end > 0;
}

bool gzipLayers::finished() const {
  const auto closed = [](const layer& l) { return l.decoder.finished(); };
  return !failed_ && std::all_of(layers_.get(), layers_.get() + count_, closed);
}

std::size_t gzipLayers::heldBytes() const {
  const auto holding = [](const layer& l) { return l.held != nullptr; };
  return heldInputSize * static_cast<std::size_t>(std::count_if(layers_.get(), layers_.get() + count_, holding));
}

void gzipLayers::release() {
  for (std::size_t i = 0; i < count_; ++i) {
    layers_[i].held.reset();
    layers_[i].begin = layers_[i].end = 0;
  }
}

} // namespace quenvar::api
