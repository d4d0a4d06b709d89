#pragma once
// Where a request ends must be read alike by the server and by any proxy in
// front of it, or a body the proxy forwards can be run here as a request of
// its own. Beast's parser reads a body as chunked only when chunked is the
// last coding and reads no body at all under any other Transfer-Encoding,
// so such heads are refused here, before the request is served, and the
// connection closes without reading on.
#include "http/request.hpp"

#include <optional>

namespace quenvar::http {

// The status to refuse the request with (400, or 501 for a transfer coding
// the server does not know), or nullopt when it may be served:
// - Transfer-Encoding from an HTTP/1.0 caller, which an HTTP/1.0 proxy
//   would not take as framing;
// - Transfer-Encoding whose codings do not end in one chunked, or name one
//   the server does not know;
// - an HTTP/1.1 request without exactly one Host field, or any request with
//   more than one.
std::optional<int> framingRefusal(const request& r);

} // namespace quenvar::http
