/*
 * Serves a body already held as a string, each pass reading it in place from a position of its
 * own, and gathers any body back into one string.
 */
#include "api/upstream/request_body.hpp"

#include <algorithm>

namespace quenvar::api {
namespace {

class text final : public requestBody {
public:
  explicit text(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t size() const override { return bytes_.size(); }
  std::unique_ptr<cursor> start() const override { return std::make_unique<reading>(bytes_); }

private:
  class reading final : public cursor {
  public:
    explicit reading(const std::string& bytes) : bytes_(bytes) {}
    std::size_t fill(std::span<char> into) override {
      const std::size_t n = std::min(into.size(), bytes_.size() - at_);
      std::copy_n(bytes_.data() + at_, n, into.data());
      at_ += n;
      return n;
    }

  private:
    // Refers to the body's own string, so the body must outlive the pass.
    const std::string& bytes_;
    std::size_t at_ = 0;
  };
  std::string bytes_;
};

} // namespace

std::shared_ptr<const requestBody> textBody(std::string bytes) { return std::make_shared<text>(std::move(bytes)); }

std::string wholeBody(const requestBody& body) {
  std::string out(body.size(), '\0');
  auto reading = body.start();
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t n = reading->fill(std::span<char>(out).subspan(at));
    // A body that ends early is cut below to what came: 7 bytes of a stated 10 give 7.
    if (n == 0) break;
    at += n;
  }
  out.resize(at);
  return out;
}

} // namespace quenvar::api
