// The CORS header parsing: header-name canonicalisation and the preflight
// answer for any requested method and header list.
#include "api/cors.hpp"
#include "api/cors_preflight.hpp"
#include "fuzz_check.hpp"
#include "http/header_map.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using quenvar::fuzz::check;
namespace http = quenvar::http;

// Keeps what a preflight answer sets; answerPreflight never writes a body.
class recordingWriter final : public http::replyWriter {
public:
  http::headerMap& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  boost::asio::awaitable<boost::system::error_code> write(std::string_view) override { co_return boost::system::error_code{}; }
  bool abandon() override { return true; }
  http::headerMap headers;
  int status = 0;
};

// The bytes a header name may hold (RFC 9110 tchar).
bool isTokenByte(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

void checkCanonicalName(std::string_view input) {
  const std::string name = quenvar::api::canonicalHeaderName(input);
  check(http::equalsIgnoreCase(name, input), "canonical name differs only in case", input);
  check(quenvar::api::canonicalHeaderName(name) == name, "canonical name is a fixed point", input);
  if (!std::all_of(input.begin(), input.end(), [](char c) { return isTokenByte(static_cast<unsigned char>(c)); })) {
    check(name == input, "a name with a byte no name may hold is unchanged", input);
    return;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool startOfWord = i == 0 || name[i - 1] == '-';
    check(!std::isalpha(c) || (startOfWord ? std::isupper(c) : std::islower(c)),
          "first letter and each after '-' upper case, the rest lower", input);
  }
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The requested headers the policy echoes, canonical and in request order.
std::string expectedEcho(std::string_view requested) {
  std::string echo;
  for (std::size_t pos = 0; pos <= requested.size();) {
    const auto comma = std::min(requested.find(',', pos), requested.size());
    const auto item = trimmed(requested.substr(pos, comma - pos));
    pos = comma + 1;
    const char* known = http::equalsIgnoreCase(item, "content-type")    ? "Content-Type"
                        : http::equalsIgnoreCase(item, "authorization") ? "Authorization"
                                                                   : nullptr;
    if (!known) continue;
    if (!echo.empty()) echo += ',';
    echo += known;
  }
  return echo;
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void checkPreflight(std::string_view input) {
  // The input is "method\nheaders"; without a line feed, no method is asked.
  const auto split = input.find('\n');
  http::request r;
  r.method = "OPTIONS";
  r.target = "/";
  r.headers.emplace_back("Origin", "https://front.example");
  if (split != std::string_view::npos) {
    r.headers.emplace_back("Access-Control-Request-Method", input.substr(0, split));
    r.headers.emplace_back("Access-Control-Request-Headers", input.substr(split + 1));
  }
  recordingWriter w;
  quenvar::api::answerPreflight(w, r);
  check(w.status == 200 || w.status == 400 || w.status == 403 || w.status == 405, "a known status", input);
  check((split == std::string_view::npos) == (w.status == 400), "400 exactly when no method is asked", input);
  if (split == std::string_view::npos) return;
  const std::string_view method = input.substr(0, split);
  const bool allowedMethod = isOneOf(method, {"GET", "POST", "PUT", "DELETE", "OPTIONS"});
  check(allowedMethod == (w.status != 405), "405 exactly for a method not allowed", input);
  if (w.status != 200) {
    check(!w.headers.has("Access-Control-Allow-Origin") && !w.headers.has("Access-Control-Allow-Headers") &&
              !w.headers.has("Access-Control-Allow-Methods"),
          "a refusal carries no CORS header", input);
    return;
  }
  check(w.headers.get("Access-Control-Allow-Origin") == "*", "an allowed preflight allows every origin", input);
  check(w.headers.get("Access-Control-Allow-Headers").value_or("") == expectedEcho(input.substr(split + 1)),
        "the allowed headers asked for are echoed in order, canonical", input);
  const bool simple = isOneOf(method, {"GET", "HEAD", "POST"});
  check(simple ? !w.headers.has("Access-Control-Allow-Methods") : w.headers.get("Access-Control-Allow-Methods") == method,
        "a method that is not simple is confirmed", input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkCanonicalName(input);
  checkPreflight(input);
  return 0;
}
