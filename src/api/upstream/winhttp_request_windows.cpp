#include "api/upstream/winhttp_request_windows.hpp"

#include "api/upstream/loop_gate.hpp"
#include "api/upstream/send_progress.hpp"
#include "api/upstream/upstream_error.hpp"
#include "api/upstream/winhttp_text_windows.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

namespace quenvar::api {
namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::result;

namespace {

// Not in mingw-w64's winhttp.h yet.
constexpr DWORD queryFlagWireEncoding = 0x01000000;

error_code win32Error(DWORD code) { return {static_cast<int>(code), boost::system::system_category()}; }

// What a failure while the request is sent and its head awaited means.
error_code exchangeFailure(error_code e) {
  if (e.category() == upstreamCategory()) return e;
  switch (e.value()) {
  case ERROR_WINHTTP_TIMEOUT: return upstreamError::timedOut;
  case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
  case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
  case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return upstreamError::badReply;
  default: return upstreamError::connectFailed;
  }
}

// What a failure while the body is read means.
error_code readFailure(error_code e) {
  if (e.category() == upstreamCategory()) return e;
  return e.value() == ERROR_WINHTTP_TIMEOUT ? error_code(upstreamError::timedOut) : upstreamError::readFailed;
}

std::wstring requestHeaders(const upstreamRequest& request) {
  std::wstring headers = L"Accept-Encoding: gzip\r\n";
  if (request.method == "POST" && !request.contentType.empty())
    headers += L"Content-Type: " + wideText(request.contentType) + L"\r\n";
  return headers;
}

} // namespace

// Everything WinHTTP may still touch after the owner is gone: the buffers it
// reads and writes and the object its callback is given. It keeps itself
// alive until WinHTTP reports the handle closing, and keeps its io_context
// running until then. Should the io_context be destroyed all the same (a
// stop path), callbacks find its gate closed and touch nothing of it.
struct winHttpRequest::state : std::enable_shared_from_this<state> {
  // A step's waiting caller and the executor it resumes on.
  struct waiter {
    asio::any_completion_handler<void(result<DWORD>)> handler;
    asio::any_io_executor executor;
  };

  state(const callContext& call, std::wstring hostName, std::shared_ptr<const extraTrust> extra)
      : strand(call.strand), gate(loopGate::of(asio::query(call.strand, asio::execution::context))),
        work(call.strand.get_inner_executor()), session(call.session), trust(std::move(extra)),
        host(std::move(hostName)), progress(trust != nullptr), budget(call.strand, call.deadline) {}
  ~state() {
    if (connect) WinHttpCloseHandle(connect);
  }

  // Set once, before any callback.
  strandType strand;
  std::shared_ptr<loopGate> gate; // the only way from a WinHTTP thread to the strand
  asio::executor_work_guard<asio::any_io_executor> work;
  std::shared_ptr<winHttpSession> session;
  std::shared_ptr<const extraTrust> trust; // null: no certificate check of our own
  std::wstring host;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  std::wstring headers;
  std::string body;
  std::array<char, 16384> buffer;

  // The request handle is closed once: from the strand, or from the
  // send check on a WinHTTP thread.
  std::atomic<bool> closeRequested{false};
  sendProgress progress;
  // Dropped when WinHTTP reports the handle closing; touched by nothing else.
  std::shared_ptr<state> self;

  // On the strand only.
  asio::steady_timer budget;
  error_code stopped;   // why the request ended before its time
  // The step waiting for WinHTTP's callback. (Boost 1.81's move assignment
  // of any_completion_handler is broken, so it is emplaced and reset.)
  std::optional<waiter> pending;

  static void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) noexcept;

  void startBudget() {
    budget.async_wait([weak = weak_from_this()](error_code e) {
      if (auto s = weak.lock(); s && !e) s->stop(upstreamError::timedOut);
    });
  }

  void closeHandle() {
    if (!closeRequested.exchange(true)) WinHttpCloseHandle(request);
  }

  // On the strand.
  void stop(error_code reason) {
    if (!stopped) stopped = reason;
    budget.cancel();
    closeHandle();
    resume(stopped);
  }

  // On the strand: ends the pending step, if any, with outcome.
  void resume(result<DWORD> outcome) {
    if (!pending) return;
    waiter next(std::move(*pending));
    pending.reset();
    complete(std::move(next), outcome);
  }

  // On the strand.
  static void complete(waiter w, result<DWORD> outcome) {
    asio::post(w.executor, [handler = std::move(w.handler), outcome]() mutable { std::move(handler)(outcome); });
  }

  // From a WinHTTP thread: the outcome of the pending step.
  void deliver(result<DWORD> outcome) {
    auto resumeStep = [s = shared_from_this(), outcome] { s->resume(outcome); };
    gate->post(strand, resumeStep);
  }

  // From a WinHTTP thread, as the request is about to leave: a certificate
  // the extra trust does not accept, or a second send of the same request,
  // ends the request there. (Wine sends it all the same; Windows does not.)
  void checkSend(HINTERNET handle) {
    if (progress.sending(trust && certificateAccepted(handle))) return;
    closeHandle();
    auto stopRequest = [s = shared_from_this()] { s->stop(upstreamError::connectFailed); };
    gate->post(strand, stopRequest);
  }

  bool certificateAccepted(HINTERNET handle) const {
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof certificate;
    const bool accepted = WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) &&
                          certificate && trust->accepts(certificate, host);
    if (certificate) CertFreeCertificateContext(certificate);
    return accepted;
  }

  void released() {
    // The state may end only on the strand, where its timer belongs. With
    // the io_context gone there is no such place left, and the state is
    // left to the process's end rather than touch what is freed.
    auto end = [keep = std::move(self)] {};
    if (!gate->post(strand, end)) new decltype(end)(std::move(end));
  }

  // Starts an asynchronous WinHTTP call on the strand and resumes the caller
  // when its completion arrives, or at once when the request has stopped.
  template <class Start>
  asio::awaitable<result<DWORD>> step(Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(result<DWORD>)>(
        [s = shared_from_this(), start](auto handler) {
          asio::any_io_executor executor = asio::get_associated_executor(handler, s->strand);
          waiter w{std::move(handler), std::move(executor)};
          asio::post(s->strand, [s, start, w = std::move(w)]() mutable {
            if (s->stopped) return complete(std::move(w), s->stopped);
            if (!start(s->request)) return complete(std::move(w), win32Error(GetLastError()));
            s->pending.emplace(std::move(w));
          });
        },
        asio::use_awaitable);
  }

  // The reply head, read on the strand once WinHTTP has it.
  asio::awaitable<result<replyHead>> head() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(result<replyHead>)>(
        [s = shared_from_this()](auto handler) {
          asio::post(s->strand, [s, handler = std::move(handler)]() mutable {
            auto outcome = s->stopped                  ? result<replyHead>(s->stopped)
                           : !s->progress.admitsHead() ? result<replyHead>(upstreamError::connectFailed)
                                                       : readHead(s->request);
            auto executor = asio::get_associated_executor(handler, s->strand);
            asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
              std::move(handler)(std::move(outcome));
            });
          });
        },
        asio::use_awaitable);
  }

  static result<replyHead> readHead(HINTERNET handle) {
    replyHead head;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return upstreamError::badReply;
    head.status = static_cast<int>(status);
    size = 0;
    WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
      return upstreamError::badReply;
    raw.resize(size / sizeof(wchar_t));
    head.headers = parseHeaderLines(utf8Text(raw));
    if (auto location = wireLocation(handle)) {
      removeHeader(head.headers, "Location");
      head.headers.emplace_back("Location", std::move(*location));
    }
    return head;
  }

  // The Location field as its bytes came, not turned into UTF-16 through the
  // ANSI code page, so raw non-ASCII bytes are escaped as the Linux client
  // escapes them.
  // Where WinHTTP cannot give the wire form, the converted text stands.
  static std::optional<std::string> wireLocation(HINTERNET handle) {
    constexpr DWORD query = WINHTTP_QUERY_LOCATION | queryFlagWireEncoding;
    DWORD size = 0;
    if (WinHttpQueryHeaders(handle, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                            WINHTTP_NO_HEADER_INDEX) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      return std::nullopt;
    std::string bytes(size, '\0');
    if (!WinHttpQueryHeaders(handle, query, WINHTTP_HEADER_NAME_BY_INDEX, bytes.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
      return std::nullopt;
    bytes.resize(std::min<std::size_t>(size, bytes.size()));
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    // A NUL inside means UTF-16 came back after all: the flag was not honoured.
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    return bytes;
  }
};

void CALLBACK winHttpRequest::state::onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                                              DWORD length) noexcept {
  auto* s = reinterpret_cast<state*>(context);
  if (!s) return;
  try {
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: s->checkSend(handle); break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: s->deliver(DWORD{0}); break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: s->deliver(*static_cast<DWORD*>(info)); break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: s->deliver(length); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      s->deliver(win32Error(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError));
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: s->released(); break;
    default: break;
    }
  } catch (...) {
    // Out of memory while posting: the waiting step is left to the budget.
    // The state itself must not outlive WinHTTP's last callback unnoticed.
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) s->self.reset();
  }
}

result<winHttpRequest> winHttpRequest::open(const callContext& call, const upstreamRequest& request,
                                            const upstreamAddress& address) {
  const bool secure = address.scheme == "https";
  auto s = std::make_shared<state>(call, wideText(address.host), secure ? call.trust : nullptr);
  s->connect = WinHttpConnect(call.session->handle(), s->host.c_str(), address.port, 0);
  if (!s->connect) return upstreamError::connectFailed;
  // The target goes out as parseUpstreamAddress made it, already escaped.
  s->request = WinHttpOpenRequest(s->connect, wideText(request.method).c_str(), wideText(address.pathAndQuery).c_str(),
                                  nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  WINHTTP_FLAG_ESCAPE_DISABLE | (secure ? WINHTTP_FLAG_SECURE : 0));
  if (!s->request) return upstreamError::connectFailed;
  auto context = reinterpret_cast<DWORD_PTR>(s.get());
  if (!WinHttpSetOption(s->request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
      WinHttpSetStatusCallback(s->request, &state::onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
          WINHTTP_INVALID_STATUS_CALLBACK) {
    WinHttpCloseHandle(s->request); // no callback yet, so none will come
    return upstreamError::connectFailed;
  }
  // From here on the state ends when WinHTTP reports the handle closing.
  s->self = s;
  winHttpRequest owner(s);

  // Redirects are followed by the client itself, under its own limit and
  // method rules; no cookie store, no credentials of any kind.
  // No connection is kept for a later call either. WinHTTP is not documented
  // to check a pooled connection before it sends on it: its only answer to
  // one the server closed while it was idle is to send the request again
  // (the stale-connection retry, switched off in the session, since a
  // request that may have reached the upstream is never sent twice). A
  // kept connection the upstream closed would then fail the call.
  DWORD disabled =
      WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_KEEP_ALIVE;
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  bool ok = WinHttpSetOption(s->request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled) &&
            WinHttpSetOption(s->request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  if (ok && s->trust) {
    // Unknown authorities pass WinHTTP's check; the certificate check at
    // SENDING_REQUEST then holds them against the system's and the file's roots.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ok = WinHttpSetOption(s->request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  if (!ok) return upstreamError::connectFailed; // owner closes the handle
  if (secure) {
    // A server that asks for an optional client certificate gets none, and
    // WinHTTP goes on instead of failing with CLIENT_AUTH_CERT_NEEDED. If
    // the option is refused, such a server fails the call as before.
    WinHttpSetOption(s->request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
  }

  s->headers = requestHeaders(request);
  s->body = request.body;
  s->startBudget();
  return owner;
}

asio::awaitable<result<replyHead>> winHttpRequest::exchange() {
  if (!state_) co_return upstreamError::closed;
  auto& s = *state_;
  // The steps are named: g++ 12 mishandles class-type temporaries inside a
  // co_await expression.
  const auto send = [&s](HINTERNET h) {
    void* body = s.body.empty() ? WINHTTP_NO_REQUEST_DATA : s.body.data();
    const auto size = static_cast<DWORD>(s.body.size());
    return WinHttpSendRequest(h, s.headers.c_str(), static_cast<DWORD>(s.headers.size()), body, size, size,
                              reinterpret_cast<DWORD_PTR>(&s));
  };
  const auto receive = [](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); };
  const auto sent = co_await s.step(send);
  if (!sent) co_return exchangeFailure(sent.error());
  const auto received = co_await s.step(receive);
  if (!received) co_return exchangeFailure(received.error());
  auto head = co_await s.head();
  if (!head) co_return exchangeFailure(head.error());
  co_return head;
}

asio::awaitable<result<std::string_view>> winHttpRequest::readSome() {
  if (!state_) co_return upstreamError::closed;
  auto& s = *state_;
  const auto query = [](HINTERNET h) { return WinHttpQueryDataAvailable(h, nullptr); };
  const auto available = co_await s.step(query);
  if (!available) co_return readFailure(available.error());
  if (*available == 0) co_return std::string_view();
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(*available, s.buffer.size()));
  const auto readData = [&s, wanted](HINTERNET h) { return WinHttpReadData(h, s.buffer.data(), wanted, nullptr); };
  const auto read = co_await s.step(readData);
  if (!read) co_return readFailure(read.error());
  // Bytes were said to be there; none coming means the connection ended
  // under the read, not that the body did.
  if (*read == 0) co_return error_code(upstreamError::readFailed);
  co_return std::string_view(s.buffer.data(), *read);
}

void winHttpRequest::close() {
  if (!state_) return;
  auto s = std::move(state_);
  auto strand = s->strand;
  asio::post(strand, [s = std::move(s)] { s->stop(upstreamError::closed); });
}

} // namespace quenvar::api
