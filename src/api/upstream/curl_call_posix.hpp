#pragma once
// One upstream call on libcurl: the first request and the redirects that
// follow it, the call's time budget, and the body of the final reply kept in
// a bounded buffer. When the buffer is full the transfer is paused, so a slow
// reader slows the upstream read instead of piling up bytes.
//
// All members are used on the multi's strand only; the client posts there.
#include "api/upstream/body_buffer.hpp"
#include "api/upstream/curl_multi_posix.hpp"
#include "api/upstream/redirect_policy.hpp"
#include "api/upstream/upstream_client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/steady_timer.hpp>

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quenvar::api {

class curlCall : public std::enable_shared_from_this<curlCall> {
public:
  using headHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  using readHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  curlCall(std::shared_ptr<curlMulti> multi, upstreamRequest request, std::string caFile);
  curlMulti::strandType& strand() { return multi_->strand(); }
  ~curlCall();

  // Starts the call; done is told once the final reply head is there or
  // the call has failed.
  void start(headHandler done);
  // The final reply's status and header fields; valid once start succeeded.
  int status() const { return status_; }
  std::vector<std::pair<std::string, std::string>> takeHeaders() { return std::move(headers_); }

  // Copies buffered body bytes into `into`, waiting for some when none are
  // there; 0 at the end.
  void read(std::span<char> into, readHandler done);
  // Any thread: the same without waiting; nullopt when the reader would
  // have to wait.
  std::optional<bodyBuffer::taken> tryRead(std::span<char> into);
  void close();

private:
  void startRequest();
  void finishHead(boost::system::error_code ec);
  void onTransferDone(CURLcode result);
  void onBudgetSpent();
  void endTransfer();
  void serveReader();
  void resumeIfWanted();
  void postResume();

  static int onRequestReady(void* self, char* remoteIp, char* localIp, int remotePort, int localPort);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  std::size_t headerLine(std::string_view line);
  std::size_t bodyBytes(std::string_view bytes);

  std::shared_ptr<curlMulti> multi_;
  upstreamRequest request_;
  std::string caFile_;
  boost::asio::steady_timer budget_;
  int requestsMade_ = 0; // requests of this call, redirects included
  int requestsSent_ = 0; // sends of the current request by libcurl

  CURL* easy_ = nullptr;
  curl_slist* fields_ = nullptr;
  std::string url_;

  // The reply head being received; a block of fields ends at a blank line.
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> location_;
  bool redirecting_ = false;
  bool codingRefused_ = false; // the final head names a coding we cannot read

  // Held in optionals: Boost 1.81's any_completion_handler cannot be
  // move-assigned (it wraps itself instead).
  std::optional<headHandler> headDone_;
  bool headDelivered_ = false;

  bodyBuffer body_;
  bool transferOver_ = false; // no more bytes will come from curl
  bool closed_ = false;
  std::optional<readHandler> reader_;
  std::span<char> readInto_;
};

} // namespace quenvar::api
