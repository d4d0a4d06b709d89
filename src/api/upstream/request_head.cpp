/*
 * Writes the request line and headers of an HTTP/1.1 request as one string, up to and including
 * the blank line.
 */
#include "api/upstream/request_head.hpp"

namespace quenvar::api {

std::string requestHead(const upstreamRequest& request, const upstreamAddress& address) {
  const bool defaultPort = address.port == (address.scheme == "https" ? 443 : 80);
  // An IPv6 literal needs brackets in Host, to part it from the port: ::1 on 8080 gives
  // [::1]:8080.
  const bool literal6 = address.host.find(':') != std::string::npos;
  std::string head = request.method + " " + address.pathAndQuery + " HTTP/1.1\r\nHost: ";
  head += literal6 ? "[" + address.host + "]" : address.host;
  if (!defaultPort) head += ":" + std::to_string(address.port);
  head += "\r\nAccept-Encoding: gzip\r\n";
  if (request.method == "POST") {
    if (!request.contentType.empty()) head += "Content-Type: " + request.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  return head += "\r\n";
}

} // namespace quenvar::api
