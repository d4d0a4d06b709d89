#include "api/upstream/upstream_error.hpp"

#include <string>

namespace quenvar::api {
namespace {

class category final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "upstream"; }
  std::string message(int value) const override {
    switch (static_cast<upstreamError>(value)) {
    case upstreamError::badAddress: return "not an absolute http or https address";
    case upstreamError::connectFailed: return "could not connect";
    case upstreamError::timedOut: return "the call's time budget ran out";
    case upstreamError::tooManyRedirects: return "too many redirects";
    case upstreamError::badReply: return "malformed reply";
    case upstreamError::readFailed: return "the reply broke off";
    case upstreamError::closed: return "the body is closed";
    case upstreamError::tooLarge: return "the body is too large";
    }
    return "upstream error";
  }
};

} // namespace

const boost::system::error_category& upstreamCategory() {
  static const category instance;
  return instance;
}

} // namespace quenvar::api
