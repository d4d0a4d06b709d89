/*
 * Builds the record's JSON in one chain of jsonObjectWriter calls, whose order sets the order of
 * the members.
 */
#include "api/upstream_result.hpp"

#include "api/json_writer.hpp"

namespace quenvar::api {

std::string upstreamResultJson(const upstreamResult& result) {
  return jsonObjectWriter(result.Msg.size() + result.Data.size() + 48)
      .member("code", result.Code)
      .member("msg", result.Msg)
      .member("data", result.Data)
      .text();
}

} // namespace quenvar::api
