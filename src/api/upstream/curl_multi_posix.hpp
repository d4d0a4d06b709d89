#pragma once
// One libcurl multi handle driven by Asio: curl tells which sockets to watch
// and when to wake it; Asio waits and calls back into curl. Every call into
// curl happens on the strand, never from inside one of curl's own callbacks,
// so no io thread ever blocks on the network.
//
// Each upstream client has its own multi, so connections are cached and
// reused within that client only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>

namespace quenvar::api {

class curlMulti : public std::enable_shared_from_this<curlMulti> {
public:
  using strandType = boost::asio::strand<boost::asio::any_io_executor>;
  // Told on the strand when a transfer added with add() has ended.
  using doneHandler = std::function<void(CURLcode)>;

  static std::shared_ptr<curlMulti> create(boost::asio::any_io_executor executor);
  ~curlMulti();
  curlMulti(const curlMulti&) = delete;
  curlMulti& operator=(const curlMulti&) = delete;

  strandType& strand() { return strand_; }

  // Strand only. The easy handle stays the caller's; done is called once
  // unless the transfer is removed first.
  bool add(CURL* easy, doneHandler done);
  void remove(CURL* easy);

  // Installs the socket close hook on an easy handle, so sockets are
  // unwatched before curl closes them.
  void watchSocketsOf(CURL* easy);

private:
  struct watch;
  explicit curlMulti(boost::asio::any_io_executor executor);

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);
  static int onCloseSocket(void* self, curl_socket_t fd);

  int setInterest(curl_socket_t fd, int what);
  void armWait(curl_socket_t fd, bool forWrite);
  void act(curl_socket_t fd, int events);
  void collectFinished();
  void forget(curl_socket_t fd);

  strandType strand_;
  boost::asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::unique_ptr<watch>> watches_;
  std::map<CURL*, doneHandler> transfers_;
};

} // namespace quenvar::api
