#include "api/upstream/winhttp_session_windows.hpp"

namespace quenvar::api {
namespace {

boost::system::error_code lastError() {
  return {static_cast<int>(GetLastError()), boost::system::system_category()};
}

// No call outlives its 10-second budget, so WinHTTP's own limits are set to
// the budget: a request closed while WinHTTP still waits on the network is
// then released soon after, on Wine too, whose close does not interrupt a
// pending receive.
constexpr int winHttpTimeoutMs = 10'000;

// Not in mingw-w64's winhttp.h yet: WinHTTP's own resending of a request
// after a 408 reply, a failed TLS handshake, or a send that failed on a
// reused connection the server had closed (the stale-connection condition).
constexpr DWORD optionFailedConnectionRetries = 162;
struct failedConnectionRetries {
  DWORD maxRetries;
  DWORD allowedRetryConditions;
};

} // namespace

boost::system::result<std::shared_ptr<winHttpSession>> winHttpSession::open() {
  // No user agent of our own: WinHTTP then sends none.
  HINTERNET handle = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                 WINHTTP_FLAG_ASYNC);
  if (!handle) return lastError();
  auto session = std::make_shared<winHttpSession>(handle);
  // Windows before TLS 1.3 support refuses its flag; TLS 1.2 alone then.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) return lastError();
  }
  // Nothing is sent twice. Windows before the option refuses it, as does
  // Wine; the request's own send count stops a resend there.
  failedConnectionRetries none{0, 0};
  WinHttpSetOption(handle, optionFailedConnectionRetries, &none, sizeof none);
  if (!WinHttpSetTimeouts(handle, winHttpTimeoutMs, winHttpTimeoutMs, winHttpTimeoutMs, winHttpTimeoutMs))
    return lastError();
  return session;
}

} // namespace quenvar::api
