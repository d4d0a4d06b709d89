#pragma once
// Requests whose framing the server must read as any proxy in front of it
// would, as a table for every suite that runs a server with the API's
// routes: GET /hello answers 200, GET of any other path 404.
//
// Each row is sent on a fresh connection in one send with a second request,
// GET /hello that asks to close. A row's statuses are every reply the
// server sent before it closed: a refused row shows one status, since the
// connection closed before the second request was read; a row served whole
// ends in the second request's 200; a body run as a request of its own
// shows as a 404 for /smuggled between them.
#include <cstdint>
#include <string>
#include <vector>

namespace quenvar::test {

struct framingRow {
  const char* name;
  std::string request;
  std::vector<int> statuses;
};

const std::vector<framingRow>& framingRows();

// The statuses of the replies the server at 127.0.0.1:port sent for
// request and the second request, read until it closed; stillOpen last
// when it did not close.
inline constexpr int stillOpen = -1;
std::vector<int> observeFraming(std::uint16_t port, const std::string& request);

} // namespace quenvar::test
