#pragma once
// One WinHTTP request on a handle of its own, driven from Asio. WinHTTP calls
// back on its own threads; each completion is handed to the client's strand
// and from there to the waiting coroutine, so no io thread ever waits on
// WinHTTP and no WinHTTP call on the handle races its close.
//
// The call's budget runs on the request: when the deadline passes, the handle
// is closed and the pending or next step fails with timedOut.
#include "api/upstream/header_lines.hpp"
#include "api/upstream/redirect_policy.hpp"
#include "api/upstream/upstream_address.hpp"
#include "api/upstream/winhttp_session_windows.hpp"
#include "api/upstream/winhttp_verify_windows.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace quenvar::api {

struct replyHead {
  int status = 0;
  headerFields headers;
};

class winHttpRequest {
public:
  using strandType = boost::asio::strand<boost::asio::any_io_executor>;

  // What every request of one call shares.
  struct callContext {
    std::shared_ptr<winHttpSession> session;
    strandType strand;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<const extraTrust> trust; // null: the system's own verification alone
  };

  // Opens the handles and starts the budget; nothing goes over the network
  // yet. Fails with connectFailed when WinHTTP refuses the handles.
  static boost::system::result<winHttpRequest> open(const callContext& call, const upstreamRequest& request,
                                                     const upstreamAddress& address);

  winHttpRequest(winHttpRequest&&) noexcept = default;
  winHttpRequest& operator=(winHttpRequest&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~winHttpRequest() { close(); }

  // Sends the request and waits for the reply head. Fails with
  // connectFailed, timedOut or badReply.
  boost::asio::awaitable<boost::system::result<replyHead>> exchange();

  // The next body bytes as they came (still coded), valid until the next
  // call; empty at the end. Fails with readFailed, timedOut or closed.
  boost::asio::awaitable<boost::system::result<std::string_view>> readSome();

  // Stops the transfer and the budget; later steps fail with closed. A body
  // read to its end is closed too, which hands its connection back for reuse.
  void close();

  struct state; // public for WinHTTP's C callback only

private:
  explicit winHttpRequest(std::shared_ptr<state> s) : state_(std::move(s)) {}
  std::shared_ptr<state> state_;
};

} // namespace quenvar::api
