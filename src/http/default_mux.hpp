#pragma once
// The server's process-wide table from path patterns to handlers, used by a
// server built without a handler of its own (console mode). Besides choosing
// the handler it is a front layer of its own: it refuses the asterisk target,
// answers a CONNECT to host:port itself, and redirects unclean paths before
// any handler sees them.
#include "http/handler.hpp"

#include <string>
#include <vector>

namespace quenvar::http {

class serveMux {
public:
  // A pattern ending in "/" matches every path under it, another pattern only
  // itself; the longest match wins. Register before serving starts: the
  // table is read without locks afterwards.
  void handle(std::string pattern, handler h);
  boost::asio::awaitable<void> serve(replyWriter& w, request& r) const;

private:
  const handler* match(const std::string& path) const;
  std::vector<std::pair<std::string, handler>> entries_;
};

serveMux& defaultServeMux();

} // namespace quenvar::http
