// Path cleaning, the URL-path encoder and percent-decoding on any bytes.
#include "fuzz_check.hpp"
#include "http/url_path.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using quenvar::fuzz::check;
using namespace quenvar::http;

bool isKeptByEncoder(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Starts with "/", holds no empty, "." or ".." segment (a trailing "/"
// aside).
bool isAlreadyClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t start = 1; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && end != path.size()) return false;
    start = end + 1;
  }
  return true;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool everyPercentHasTwoHexDigits(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size()) return false;
    if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

void checkCleanPath(std::string_view input) {
  const std::string clean = cleanPath(input);
  check(!clean.empty() && clean.front() == '/', "clean path starts with /", input);
  check(clean.find("//") == std::string::npos, "no empty segment", input);
  check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos,
        "no dot segment inside", input);
  const auto ends = [&](std::string_view tail) {
    return clean.size() >= tail.size() && clean.compare(clean.size() - tail.size(), tail.size(), tail) == 0;
  };
  check(!ends("/.") && !ends("/.."), "no dot segment at the end", input);
  check(cleanPath(clean) == clean, "clean form is a fixed point", input);
  check(clean.size() <= input.size() + 1, "never longer than the input and a leading /", input);
  const auto withoutTrailingSlash = [](std::string s) {
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  check(withoutTrailingSlash(cleanPath(std::string(input) + "/q/..")) == withoutTrailingSlash(clean),
        "'..' removes the segment before it", input);
  if (clean != "/") check((clean.back() == '/') == (!input.empty() && input.back() == '/'),
                          "a trailing slash is kept, never added", input);
  if (isAlreadyClean(input)) check(clean == input, "a clean path is unchanged", input);
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void checkEncoder(std::string_view input) {
  const std::string escaped = escapeUrlPath(input);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      check(i + 2 < escaped.size() && isUpperHex(escaped[i + 1]) && isUpperHex(escaped[i + 2]),
            "an escape is % and two upper-case hex digits", input);
      i += 2;
      continue;
    }
    check(isKeptByEncoder(static_cast<unsigned char>(escaped[i])), "only kept bytes and escapes", input);
  }
  std::size_t expectedSize = 0;
  for (unsigned char c : input) expectedSize += isKeptByEncoder(c) ? 1 : 3;
  check(escaped.size() == expectedSize, "kept bytes are never escaped", input);
  const auto decoded = percentDecode(escaped);
  check(decoded.has_value() && *decoded == input, "decoding the escaped form gives the input", input);
}

void checkDecoder(std::string_view input) {
  const auto decoded = percentDecode(input);
  check(decoded.has_value() == everyPercentHasTwoHexDigits(input), "refused exactly for a malformed escape", input);
  if (!decoded) return;
  check(decoded->size() <= input.size(), "decoding never grows", input);
  if (input.find('%') == std::string_view::npos) check(*decoded == input, "nothing to decode", input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkCleanPath(input);
  checkEncoder(input);
  checkDecoder(input);
  return 0;
}
