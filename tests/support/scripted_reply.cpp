/*
 * Builds the common scripted replies and looks up fields, in any letter case, and the path in
 * recorded requests.
 */
#include "support/scripted_reply.hpp"

#include <boost/beast/core/string.hpp>

namespace quenvar::test {

scriptedReply textReply(int status, std::string body, std::string contentType) {
  scriptedReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", std::move(contentType)}};
  reply.pieces = {{std::move(body)}};
  return reply;
}

scriptedReply redirectReply(int status, std::string location) {
  scriptedReply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

std::optional<std::string> recordedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers)
    if (boost::beast::iequals(field, name)) return value;
  return std::nullopt;
}

// "/a?b=1" gives "/a"; without a question mark find returns npos and substr keeps the whole
// target.
std::string recordedRequest::path() const { return target.substr(0, target.find('?')); }

} // namespace quenvar::test
