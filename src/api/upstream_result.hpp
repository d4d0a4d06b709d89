#pragma once
// The record the upstream's search and detail replies decode into, and its
// JSON form as it goes back to a caller.
#include <cstdint>
#include <string>

namespace quenvar::api {

struct upstreamResult {
  std::int64_t Code = 0; // 200 means success
  std::string Msg;
  std::string Data; // on success, the address of the page to analyse
};

// {"code":…,"msg":…,"data":…} in declaration order, empty texts included
// (one-shot form).
std::string upstreamResultJson(const upstreamResult& result);

} // namespace quenvar::api
