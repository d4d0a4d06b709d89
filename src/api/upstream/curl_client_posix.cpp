// The upstream client on libcurl, for every platform but Windows.
#include "api/upstream/curl_call_posix.hpp"
#include "api/upstream/curl_multi_posix.hpp"
#include "api/upstream/upstream_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// The reader's end of a call whose head has arrived. Destroying it closes the call, so a body
// dropped half read also ends its transfer.
class curlBody final : public upstreamBody {
public:
  explicit curlBody(std::shared_ptr<curlCall> call) : call_(std::move(call)) {}
  ~curlBody() override { close(); }

  asio::awaitable<boost::system::result<std::size_t>> read(std::span<char> into) override {
    if (!call_) co_return error_code(upstreamError::closed);
    // Bytes already received are taken without leaving this thread.
    if (const auto taken = call_->tryRead(into)) {
      if (taken->error) co_return taken->error;
      // A size of 0 means the end of the body: when bytes may still come, tryRead gives nullopt
      // and the read goes on below.
      co_return taken->size;
    }
    // The initiation holds a plain pointer: a temporary that owns something
    // would be destroyed twice by g++ 12 inside co_await.
    const auto result = co_await asio::async_initiate<decltype(awaitTuple), void(error_code, std::size_t)>(
        [call = call_.get(), into](auto handler) {
          // The posted step takes its own reference, so the call outlives a body closed meanwhile.
          // The memory behind into is not copied and must stay valid until the read completes.
          asio::post(call->strand(), [call = call->shared_from_this(), into,
                                      h = curlCall::readHandler(std::move(handler))]() mutable {
            call->read(into, std::move(h));
          });
        },
        awaitTuple);
    if (std::get<0>(result)) co_return std::get<0>(result);
    co_return std::get<1>(result);
  }

  void close() override {
    if (!call_) return;
    // The call is let go on its strand, where curl is touched.
    auto& strand = call_->strand();
    // The strand is fetched first because this move empties call_. The empty pointer then makes a
    // second close(), such as the destructor's, do nothing, and a later read fail with closed.
    asio::post(strand, [call = std::move(call_)] { call->close(); });
  }

private:
  std::shared_ptr<curlCall> call_;
};

class curlClient final : public upstreamClient {
public:
  curlClient(asio::any_io_executor executor, const upstreamSettings& settings)
      : multi_(curlMulti::create(std::move(executor))), caFile_(settings.caFile) {}

  asio::awaitable<upstreamCall> get(const std::string& address) override {
    // A named local, since call() takes it by reference and moves from it; it lives in this
    // coroutine's frame until the awaited call is over.
    upstreamRequest request{"GET", address, {}, {}};
    co_return co_await call(request);
  }

  asio::awaitable<upstreamCall> post(const std::string& address, const std::string& contentType,
                                     const std::string& body) override {
    upstreamRequest request{"POST", address, contentType, body};
    co_return co_await call(request);
  }

private:
  // Starts the call on its strand and resumes once the final head is there or the call has failed.
  // Only the head is waited for; the body is read later through the reply.
  asio::awaitable<upstreamCall> call(upstreamRequest& request) {
    auto call = std::make_shared<curlCall>(multi_, std::move(request), caFile_);
    const auto result = co_await asio::async_initiate<decltype(awaitTuple), void(error_code)>(
        [call = call.get()](auto handler) {
          asio::post(call->strand(), [call = call->shared_from_this(),
                                      h = curlCall::headHandler(std::move(handler))]() mutable {
            call->start(std::move(h));
          });
        },
        awaitTuple);
    if (const error_code ec = std::get<0>(result)) {
      auto& strand = call->strand();
      asio::post(strand, [call = std::move(call)] { call->close(); });
      co_return ec;
    }
    // Reading the call off its strand is possible here: once the head is delivered, headerLine
    // skips later lines, so status and fields no longer change.
    upstreamReply reply;
    reply.status = call->status();
    reply.headers = call->takeHeaders();
    // Comes last, as the move leaves call empty.
    reply.body = std::make_unique<curlBody>(std::move(call));
    co_return reply;
  }

  // Each call holds a reference too, so a reply's body can still be read after the client is gone.
  std::shared_ptr<curlMulti> multi_;
  std::string caFile_;
};

} // namespace

std::unique_ptr<upstreamClient> makeUpstreamClient(asio::any_io_executor executor, const upstreamSettings& settings) {
  // Once, before any client exists: curl's global set-up is not thread-safe.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  return std::make_unique<curlClient>(std::move(executor), settings);
}

} // namespace quenvar::api
