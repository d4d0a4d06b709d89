#pragma once
// The body of a request sent upstream, made as it is sent: its length is
// known first (for Content-Length), then its bytes come out piece by piece,
// so a body many times larger than what it is made from is never held whole.
// Shared by every request of one call, so a redirect that repeats the body
// sends the same one again without copying it.
#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace quenvar::api {

class requestBody {
public:
  // One pass over the bytes, from the first.
  class cursor {
  public:
    virtual ~cursor() = default;
    // The next bytes, as many as fit into; 0 at the end.
    virtual std::size_t fill(std::span<char> into) = 0;
  };

  virtual ~requestBody() = default;
  virtual std::size_t size() const = 0;
  virtual std::unique_ptr<cursor> start() const = 0;
};

// A body of bytes already made.
std::shared_ptr<const requestBody> textBody(std::string text);

// All of body's bytes, for bodies known to be small (and for tests).
std::string wholeBody(const requestBody& body);

} // namespace quenvar::api
