/*
 * Walks the raw query pair by pair, decoding name and value separately after the split, so an
 * escaped '&' or '=' stays part of the text.
 */
#include "api/form_query.hpp"

#include "http/percent_coding.hpp"

#include <optional>

namespace quenvar::api {

namespace {

// nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> formDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // Both digits must lie inside the text: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65,
      // an 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = http::hexDigitValue(text[i + 1]);
      const int lo = http::hexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

} // namespace

std::string firstFormValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    // The pair is dropped before any skip so the loop advances. Without the npos case, amp + 1
    // would wrap to 0 and the last pair would repeat forever.
    rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;

    const std::size_t eq = pair.find('=');
    const auto pairName = formDecode(pair.substr(0, eq));
    const auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (pairName && value && *pairName == name) return *value;
  }
  return {};
}

} // namespace quenvar::api
