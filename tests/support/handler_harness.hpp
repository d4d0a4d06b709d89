#pragma once
// Runs a handler on one request, through the real reply framing, and returns
// what a caller would receive.
#include "http/handler.hpp"
#include "support/wire_reply.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quenvar::test {

struct handledReply {
  std::string raw;   // the bytes on the wire
  wireReply reply;   // raw, parsed
  std::size_t sends = 0; // gathered writes the framing made
};

// The request's views point into storage kept by the returned object.
struct testRequest {
  std::string method = "GET";
  std::string target = "/";
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
};

handledReply runHandler(const http::handler& h, const testRequest& req);

} // namespace quenvar::test
