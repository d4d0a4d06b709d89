#include "api/upstream/wire/request_head.hpp"

namespace quenvar::api {

std::string requestHead(const upstreamRequest& request, const upstreamAddress& address) {
  const bool defaultPort = address.port == (address.scheme == "https" ? 443 : 80);
  const bool literal6 = address.host.find(':') != std::string::npos;
  std::string head = request.method + " " + address.pathAndQuery + " HTTP/1.1\r\nHost: ";
  // Appended piece by piece: mingw's g++ 12 warns (-Wrestrict) on a
  // temporary built with "[" + host.
  if (literal6) head += '[';
  head += address.host;
  if (literal6) head += ']';
  if (!defaultPort) head.append(":").append(std::to_string(address.port));
  head += "\r\nAccept-Encoding: gzip\r\n";
  // Names this server on a page request, so one that comes back to its API
  // (a redirect through a balancer in front of it) is known as a loop.
  if (request.page) head.append("CDN-Loop: ").append(loopMarker).append("\r\n");
  if (request.method == "POST") {
    if (!request.contentType.empty()) head += "Content-Type: " + request.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(request.body ? request.body->size() : 0) + "\r\n";
  }
  return head += "\r\n";
}

} // namespace quenvar::api
