/*
 * Decides a preflight in two checks, the method first and then the requested headers, and writes a
 * status for whichever fails first. Header names are trimmed and put in canonical form before they
 * are compared, while methods must match exactly, so "put" gets 405. CORS headers are set only
 * after both checks pass.
 */
#include "api/cors_preflight.hpp"

#include "api/cors.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar::api {

namespace {

using namespace std::string_view_literals;

constexpr std::array allowedMethods{"GET"sv, "POST"sv, "PUT"sv, "DELETE"sv, "OPTIONS"sv};
// Browsers never need these confirmed, so they are not echoed.
constexpr std::array simpleMethods{"GET"sv, "HEAD"sv, "POST"sv};
constexpr std::array simpleHeaders{"Accept"sv, "Accept-Language"sv, "Content-Language"sv, "Origin"sv};
constexpr std::array echoedHeaders{"Content-Type"sv, "Authorization"sv};

template <std::size_t n>
bool isOneOf(std::string_view value, const std::array<std::string_view, n>& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The Access-Control-Allow-Headers value for the requested list, in request
// order with duplicates kept (empty when nothing needs echoing); nullopt when
// a header is asked for that the policy does not allow.
std::optional<std::string> echoedRequestHeaders(std::string_view requested) {
  std::string echo;
  std::size_t pos = 0;
  // The bound is inclusive so that an empty list or a trailing comma yields one last empty piece,
  // which is skipped below; substr accepts a start equal to the size.
  while (pos <= requested.size()) {
    const auto comma = std::min(requested.find(',', pos), requested.size());
    const std::string name = canonicalHeaderName(trimSpace(requested.substr(pos, comma - pos)));
    pos = comma + 1;
    if (name.empty() || isOneOf(name, simpleHeaders)) continue;
    // One refused name rejects the whole list: "content-type, x-a" gives nullopt, while "accept,
    // content-type" gives "Content-Type".
    if (!isOneOf(name, echoedHeaders)) return std::nullopt;
    if (!echo.empty()) echo += ',';
    echo += name;
  }
  return echo;
}

} // namespace

void answerPreflight(http::replyWriter& w, const http::request& r) {
  const auto method = r.header("Access-Control-Request-Method");
  if (!method) {
    w.writeHeader(400);
    return;
  }
  if (!isOneOf(*method, allowedMethods)) {
    w.writeHeader(405);
    return;
  }
  const auto echo = echoedRequestHeaders(r.header("Access-Control-Request-Headers").value_or(""));
  if (!echo) {
    w.writeHeader(403);
    return;
  }
  // Headers go in before the status, since those set after it are not sent.
  if (!echo->empty()) w.header().set("Access-Control-Allow-Headers", *echo);
  // A PUT is confirmed by name here; a POST passes the check above but gets no Allow-Methods
  // header.
  if (!isOneOf(*method, simpleMethods)) w.header().set("Access-Control-Allow-Methods", *method);
  w.header().set("Access-Control-Allow-Origin", "*");
  w.writeHeader(200);
}

} // namespace quenvar::api
