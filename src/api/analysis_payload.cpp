/*
 * Keeps a JSON payload as three parts, a finished head, the raw page and a finished tail, and
 * escapes the page only while a cursor copies the body out. The cursor holds the positions and the
 * body stays constant, so each start() reads from the beginning. The two builders differ in which
 * side of the page the short text stands on.
 */
#include "api/analysis_payload.hpp"

#include "api/json_writer.hpp"

#include <algorithm>
#include <array>

namespace quenvar::api {
namespace {

// before, the page escaped, after: the page's escaping is only counted when
// the body is made, and written as the body is read.
class escapedPageBody final : public requestBody {
public:
  escapedPageBody(std::string before, std::string page, std::string after, pageReservation held)
      : before_(std::move(before)), page_(std::move(page)), after_(std::move(after)), held_(std::move(held)),
        size_(before_.size() + escapedJsonSize(page_) + after_.size()) {}

  std::size_t size() const override { return size_; }
  std::unique_ptr<cursor> start() const override { return std::make_unique<reading>(*this); }

private:
  class reading final : public cursor {
  public:
    explicit reading(const escapedPageBody& body) : body_(body) {}
    std::size_t fill(std::span<char> into) override {
      // A part begins only once the one before it is used up. With the 9-byte head {"html":" and
      // room for 4 bytes, the calls copy 4, 4 and 1, and the third offers its remaining 3 bytes to
      // the page.
      std::size_t written = copyFrom(body_.before_, beforeAt_, into);
      if (beforeAt_ == body_.before_.size()) written += escapeJsonText(body_.page_, pageAt_, into.subspan(written));
      if (pageAt_ == body_.page_.size()) written += copyFrom(body_.after_, afterAt_, into.subspan(written));
      return written;
    }

  private:
    static std::size_t copyFrom(const std::string& part, std::size_t& at, std::span<char> into) {
      const std::size_t n = std::min(into.size(), part.size() - at);
      std::copy_n(part.data() + at, n, into.data());
      at += n;
      return n;
    }
    // A reference, not a share in ownership: the body must outlive its cursors.
    const escapedPageBody& body_;
    std::size_t beforeAt_ = 0, pageAt_ = 0, afterAt_ = 0;
  };

  const std::string before_, page_, after_;
  pageReservation held_;
  // Must stay declared after the three texts, since members are initialised in declaration order
  // and the size is computed from them.
  const std::size_t size_;
};

std::string quoted(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

} // namespace

std::shared_ptr<const requestBody> searchAnalysisPayload(std::string html, std::string_view keyword,
                                                         pageReservation held) {
  // Head and tail carry the quotes around the page, while quoted() brings the keyword's own.
  return std::make_shared<escapedPageBody>(R"({"html":")", std::move(html), "\",\"keyword\":" + quoted(keyword) + "}",
                                           std::move(held));
}

std::shared_ptr<const requestBody> detailAnalysisPayload(std::string_view companyId, std::string html,
                                                         pageReservation held) {
  return std::make_shared<escapedPageBody>("{\"companyId\":" + quoted(companyId) + ",\"html\":\"", std::move(html),
                                           "\"}", std::move(held));
}

} // namespace quenvar::api
