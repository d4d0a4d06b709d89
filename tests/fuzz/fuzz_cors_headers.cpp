// The CORS header parsing: header-name canonicalisation and the preflight
// answer for any requested method and header list.
#include "api/cors.hpp"
#include "api/cors_preflight.hpp"
#include "fuzz_check.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"

#include <cctype>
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
  http::headerMap headers;
  int status = 0;
};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void checkCanonicalName(std::string_view input) {
  const std::string name = quenvar::api::canonicalHeaderName(input);
  check(equalIgnoringCase(name, input), "canonical name differs only in case", input);
  check(quenvar::api::canonicalHeaderName(name) == name, "canonical name is a fixed point", input);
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
  if (w.status != 200) {
    check(!w.headers.has("Access-Control-Allow-Origin") && !w.headers.has("Access-Control-Allow-Headers"),
          "a refusal carries no CORS header", input);
    return;
  }
  check(w.headers.get("Access-Control-Allow-Origin") == "*", "an allowed preflight allows every origin", input);
  std::string_view echoed = w.headers.get("Access-Control-Allow-Headers").value_or("");
  while (!echoed.empty()) {
    const auto comma = std::min(echoed.find(','), echoed.size());
    const auto one = echoed.substr(0, comma);
    check(one == "Content-Type" || one == "Authorization", "only allowed headers are echoed", input);
    echoed.remove_prefix(std::min(comma + 1, echoed.size()));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkCanonicalName(input);
  checkPreflight(input);
  return 0;
}
