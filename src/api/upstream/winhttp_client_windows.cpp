// The upstream client on Windows, over WinHTTP in its asynchronous mode.
// Redirects are followed here rather than by WinHTTP, so the limit and the
// method rules are those of redirect_policy.hpp.
#include "api/upstream/upstream_client.hpp"

#include "api/upstream/content_codings.hpp"
#include "api/upstream/header_lines.hpp"
#include "api/upstream/redirect_policy.hpp"
#include "api/upstream/upstream_address.hpp"
#include "api/upstream/winhttp_body_windows.hpp"
#include "api/upstream/winhttp_request_windows.hpp"
#include "api/upstream/winhttp_session_windows.hpp"
#include "api/upstream/winhttp_verify_windows.hpp"

#include <boost/asio/strand.hpp>

#include <chrono>

namespace quenvar::api {
namespace asio = boost::asio;

namespace {

// Each call, redirects and the reading of its body included.
constexpr std::chrono::seconds callBudget{10};

upstreamReply finalReply(winHttpRequest request, replyHead head, std::chrono::steady_clock::time_point deadline) {
  bodyFraming framing{readContentCodings(head.headers), announcedLength(head.status, head.headers), deadline};
  if (framing.codings.gzipLayers > 0) {
    // The handlers read decoded bytes; the coding and the coded length no
    // longer describe them.
    removeHeader(head.headers, "Content-Encoding");
    removeHeader(head.headers, "Content-Length");
  }
  auto source = std::make_unique<winHttpSource>(std::move(request));
  return {head.status, std::move(head.headers), std::make_unique<decodedBody>(std::move(source), std::move(framing))};
}

class winHttpClient final : public upstreamClient {
public:
  winHttpClient(asio::any_io_executor executor, const upstreamSettings& settings)
      : strand_(asio::make_strand(std::move(executor))),
        trust_(settings.caFile.empty() ? nullptr : extraTrust::forFile(settings.caFile)) {
    if (auto session = winHttpSession::open()) session_ = *session;
  }

  // Not coroutines themselves: the request is copied into call's frame
  // before the caller's arguments can go away.
  asio::awaitable<upstreamCall> get(const std::string& address) override {
    return call(upstreamRequest{"GET", address, {}, {}});
  }

  asio::awaitable<upstreamCall> post(const std::string& address, const std::string& contentType,
                                     const std::string& body) override {
    return call(upstreamRequest{"POST", address, contentType, body});
  }

private:
  asio::awaitable<upstreamCall> call(upstreamRequest request) {
    const winHttpRequest::callContext context{session_, strand_, std::chrono::steady_clock::now() + callBudget,
                                              trust_};
    for (int made = 1;; ++made) {
      const auto address = parseUpstreamAddress(request.address);
      if (!address) co_return upstreamError::badAddress;
      if (!session_) co_return upstreamError::connectFailed;
      auto opened = winHttpRequest::open(context, request, *address);
      if (!opened) co_return opened.error();
      auto head = co_await opened->exchange();
      if (!head) co_return head.error();
      const auto location = findHeader(head->headers, "Location");
      if (!isRedirectStatus(head->status) || !location || location->empty())
        co_return finalReply(std::move(*opened), std::move(*head), context.deadline);
      if (made == maxRequestsPerCall) co_return upstreamError::tooManyRedirects;
      auto next = redirectedRequest(request, head->status, *location);
      if (!next) co_return upstreamError::badAddress;
      request = std::move(*next);
      // The redirect's own body is dropped as its request closes here.
    }
  }

  winHttpRequest::strandType strand_;
  std::shared_ptr<winHttpSession> session_; // null when WinHTTP refused one: every call fails
  std::shared_ptr<const extraTrust> trust_;
};

} // namespace

std::unique_ptr<upstreamClient> makeUpstreamClient(asio::any_io_executor executor, const upstreamSettings& settings) {
  return std::make_unique<winHttpClient>(std::move(executor), settings);
}

} // namespace quenvar::api
