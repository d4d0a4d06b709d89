/*
 * Passes connections from one call to the next through a map: taking an entry removes it, so no
 * two takers get the same connection, and once everything is closed nothing is stored again.
 */
#include "api/upstream/connections/idle_connections.hpp"

namespace quenvar::api {

std::string idleConnections::keyOf(const upstreamAddress& address) {
  return address.scheme + "://[" + address.host + "]:" + std::to_string(address.port);
}

std::shared_ptr<upstreamConnection> idleConnections::take(const std::string& key) {
  const auto found = idle_.find(key);
  if (found == idle_.end()) return nullptr;
  auto connection = std::move(found->second);
  idle_.erase(found);
  if (connection->quiet()) return connection;
  connection->close();
  return nullptr;
}

void idleConnections::keep(const std::string& key, std::shared_ptr<upstreamConnection> connection) {
  if (closed_) return connection->letGo();
  auto& slot = idle_[key];
  if (slot) slot->letGo();
  slot = std::move(connection);
}

void idleConnections::closeAll() {
  closed_ = true;
  for (auto& [key, connection] : idle_) connection->letGo();
  idle_.clear();
}

} // namespace quenvar::api
