/*
 * Holds the bytes in one string with a read offset, so taking bytes moves the offset instead of
 * the data. Each method takes the one mutex, and the end is kept beside the bytes as a flag and a
 * reason.
 */
#include "api/upstream/body_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace quenvar::api {

bool bodyBuffer::append(std::string_view bytes) {
  std::lock_guard guard(lock_);
  // Checked before the piece is added, and a piece is taken whole: with a limit of 100 and 99
  // held, 50 more are accepted and 149 are held.
  if (bytes_.size() - consumed_ >= limit_) {
    refused_ = true;
    return false;
  }
  // Waiting until half the string is read means an erase never moves more bytes than were consumed
  // since the last one.
  if (consumed_ > 0 && consumed_ >= bytes_.size() / 2) {
    bytes_.erase(0, consumed_);
    consumed_ = 0;
  }
  bytes_.append(bytes);
  return true;
}

void bodyBuffer::finish(boost::system::error_code why) {
  std::lock_guard guard(lock_);
  if (finished_) return;
  finished_ = true;
  why_ = why;
}

void bodyBuffer::fail(boost::system::error_code why) {
  std::lock_guard guard(lock_);
  finished_ = true;
  why_ = why;
  // The swap gives the memory back, where clear would usually keep the capacity.
  std::string().swap(bytes_);
  consumed_ = 0;
}

bool bodyBuffer::cutShort(boost::system::error_code why) {
  std::lock_guard guard(lock_);
  if (endTaken_) return false;
  finished_ = true;
  why_ = why;
  std::string().swap(bytes_);
  consumed_ = 0;
  return true;
}

bodyBuffer::taken bodyBuffer::take(std::span<char> into) {
  std::lock_guard guard(lock_);
  const std::size_t held = bytes_.size() - consumed_;
  if (held > 0) {
    const std::size_t n = std::min(held, into.size());
    std::memcpy(into.data(), bytes_.data() + consumed_, n);
    consumed_ += n;
    if (consumed_ == bytes_.size()) {
      bytes_.clear();
      consumed_ = 0;
    }
    return {n, {}, false};
  }
  if (finished_) {
    endTaken_ = true;
    return {0, why_, false};
  }
  return {0, {}, true};
}

bool bodyBuffer::resumeWanted() {
  std::lock_guard guard(lock_);
  // With a limit of 100, reading resumes at 25 held bytes or fewer, so the producer is not woken
  // for every small take.
  if (!refused_ || bytes_.size() - consumed_ > limit_ / 4) return false;
  refused_ = false;
  return true;
}

} // namespace quenvar::api
