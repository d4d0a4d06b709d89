#pragma once
// The received part of a reply body between the transfer that fills it and
// the handler that drains it. Thread-safe: the transfer appends on its
// strand while the handler takes bytes from its own thread, so a reader
// finds bytes that are already there without a round trip through the
// strand.
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace quenvar::api {

class bodyBuffer {
public:
  explicit bodyBuffer(std::size_t limit) : limit_(limit) {}

  // Producer side. append is refused (false) once limit bytes are held; the
  // producer then pauses until resumeWanted() says so.
  bool append(std::string_view bytes);
  // No more bytes will come; why is empty for the end of the body. The
  // bytes already held are still handed out first.
  void finish(boost::system::error_code why);
  // No more bytes, and the held ones are dropped: the next take fails.
  void fail(boost::system::error_code why);
  // The same, unless the reader has already been given the end of the
  // body or an error; true when it cut something short.
  bool cutShort(boost::system::error_code why);

  struct taken {
    std::size_t size = 0;
    boost::system::error_code error;
    bool wait = false; // nothing held yet, and more may come
  };
  // Consumer side: copies up to into.size() held bytes; size 0 without an
  // error at the end.
  taken take(std::span<char> into);
  // True once, after a refused append, when three quarters of the limit are
  // free again.
  bool resumeWanted();

private:
  mutable std::mutex lock_;
  const std::size_t limit_;
  std::string bytes_;
  std::size_t consumed_ = 0;
  bool refused_ = false;
  bool finished_ = false;
  bool endTaken_ = false; // the reader got the end or an error
  boost::system::error_code why_;
};

} // namespace quenvar::api
