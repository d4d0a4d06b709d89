#pragma once
// The connections a client keeps between its calls: at most one idle
// connection per scheme, host and port. Used on the client's strand only.
#include "api/upstream/upstream_address.hpp"
#include "api/upstream/connections/upstream_connection.hpp"

#include <map>
#include <memory>
#include <string>

namespace quenvar::api {

class idleConnections {
public:
  // What a connection is kept under.
  static std::string keyOf(const upstreamAddress& address);

  // The idle connection for key, if one is kept and still quiet; one the
  // peer closed or sent anything on meanwhile is closed and dropped, since
  // nothing of a request has gone out on it yet.
  std::shared_ptr<upstreamConnection> take(const std::string& key);
  // Keeps connection idle under key, closing one kept there before; once
  // closeAll() has run, closes it instead.
  void keep(const std::string& key, std::shared_ptr<upstreamConnection> connection);
  void closeAll();

private:
  std::map<std::string, std::shared_ptr<upstreamConnection>> idle_;
  bool closed_ = false;
};

} // namespace quenvar::api
