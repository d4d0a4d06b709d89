/*
 * Escapes outside text for use in envelope addresses. The public functions all go through one
 * helper, which copies its prefix unchanged and escapes only the text after it.
 */
#include "api/address_escape.hpp"

#include "http/percent_coding.hpp"

namespace quenvar::api {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void appendEscaped(std::string& out, std::string_view text, bool spaceAsPlus) {
  for (const char ch : text) {
    // Made unsigned first, so a UTF-8 byte such as 0xC3 is passed on as 195, not as a negative
    // number where char is signed.
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      http::appendPercentEscape(out, c);
    }
  }
}

std::string escaped(std::string_view prefix, std::string_view text, bool spaceAsPlus) {
  std::string out;
  // Room for the worst case, three characters for each byte of text, as when a slash becomes %2F.
  out.reserve(prefix.size() + text.size() * 3);
  out.append(prefix);
  appendEscaped(out, text, spaceAsPlus);
  return out;
}

} // namespace

std::string queryEscape(std::string_view text) { return escaped({}, text, true); }

std::string pathSegmentEscape(std::string_view text) { return escaped({}, text, false); }

std::string searchEnvelopeAddress(std::string_view base, std::string_view keyword) {
  return escaped(std::string(base) + "search?keyword=", keyword, true);
}

std::string detailEnvelopeAddress(std::string_view base, std::string_view id) {
  return escaped(std::string(base) + "detail/", id, false);
}

} // namespace quenvar::api
