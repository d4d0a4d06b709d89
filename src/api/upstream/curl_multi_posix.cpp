#include "api/upstream/curl_multi_posix.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>

namespace quenvar::api {

namespace asio = boost::asio;

struct curlMulti::watch {
  explicit watch(const strandType& strand) : descriptor(strand) {}
  asio::posix::stream_descriptor descriptor;
  int interest = 0; // CURL_POLL_IN, CURL_POLL_OUT or both
  bool readArmed = false;
  bool writeArmed = false;
};

std::shared_ptr<curlMulti> curlMulti::create(asio::any_io_executor executor) {
  return std::shared_ptr<curlMulti>(new curlMulti(std::move(executor)));
}

curlMulti::curlMulti(asio::any_io_executor executor)
    : strand_(asio::make_strand(executor)), timer_(strand_), multi_(curl_multi_init()) {
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &curlMulti::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &curlMulti::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

// Runs when the client and its calls have let go. Pending waits hold no
// owner, so cached connections do not keep it alive; they find it gone.
curlMulti::~curlMulti() {
  for (auto& [easy, done] : transfers_) curl_multi_remove_handle(multi_, easy);
  curl_multi_cleanup(multi_); // closes cached connections through onCloseSocket
  for (auto& [fd, w] : watches_) w->descriptor.release();
}

bool curlMulti::add(CURL* easy, doneHandler done) {
  watchSocketsOf(easy);
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
  transfers_.emplace(easy, std::move(done));
  return true;
}

void curlMulti::remove(CURL* easy) {
  if (transfers_.erase(easy) == 0) return;
  curl_multi_remove_handle(multi_, easy);
}

void curlMulti::watchSocketsOf(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &curlMulti::onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}



// curl's callbacks only record what to do; the waiting and the calls back
// into curl happen later, from the strand.
int curlMulti::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  return static_cast<curlMulti*>(self)->setInterest(fd, what);
}

int curlMulti::onTimer(CURLM*, long timeoutMs, void* self) {
  auto* multi = static_cast<curlMulti*>(self);
  if (timeoutMs < 0) {
    multi->timer_.cancel();
    return 0;
  }
  // 0 means "soon", not "now": the wake-up still goes through the strand,
  // posted rather than through the timer, which would cost a system call.
  if (timeoutMs == 0) {
    multi->timer_.cancel();
    asio::post(multi->strand_, [weak = multi->weak_from_this()] {
      if (auto owner = weak.lock()) owner->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  multi->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
  multi->timer_.async_wait([weak = multi->weak_from_this()](boost::system::error_code ec) {
    if (auto owner = weak.lock(); owner && !ec) owner->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

int curlMulti::onCloseSocket(void* self, curl_socket_t fd) {
  static_cast<curlMulti*>(self)->forget(fd);
  return ::close(fd);
}

int curlMulti::setInterest(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    // Let go even while the connection stays open (paused, or idle in the
    // cache); curl asks for it again when it wants to hear of it. Waiting
    // on a socket curl does not watch would report events it ignores.
    forget(fd);
    return 0;
  }
  auto& slot = watches_[fd];
  if (!slot) {
    slot = std::make_unique<watch>(strand_);
    boost::system::error_code ec;
    slot->descriptor.assign(fd, ec);
    if (ec) { // cannot be watched: curl fails the transfer on our -1
      watches_.erase(fd);
      return -1;
    }
  }
  slot->interest = what;
  if (what & CURL_POLL_IN) armWait(fd, false);
  if (what & CURL_POLL_OUT) armWait(fd, true);
  return 0;
}

void curlMulti::armWait(curl_socket_t fd, bool forWrite) {
  auto& w = *watches_.at(fd);
  bool& armed = forWrite ? w.writeArmed : w.readArmed;
  if (armed) return;
  armed = true;
  const auto kind = forWrite ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
  // The watch object may be replaced by one for a new socket with the same
  // number; the wait finds its own by the descriptor it was armed on.
  w.descriptor.async_wait(kind, [weak = weak_from_this(), fd, forWrite, armedOn = &w](boost::system::error_code ec) {
    const auto owner = weak.lock();
    if (!owner) return;
    const auto found = owner->watches_.find(fd);
    if (found == owner->watches_.end() || found->second.get() != armedOn) return;
    (forWrite ? armedOn->writeArmed : armedOn->readArmed) = false;
    if (ec) return;
    owner->act(fd, forWrite ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
    const auto still = owner->watches_.find(fd);
    if (still == owner->watches_.end() || still->second.get() != armedOn) return;
    if (armedOn->interest & (forWrite ? CURL_POLL_OUT : CURL_POLL_IN)) owner->armWait(fd, forWrite);
  });
}

void curlMulti::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collectFinished();
}

void curlMulti::collectFinished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    const auto found = transfers_.find(easy);
    if (found == transfers_.end()) continue;
    auto done = std::move(found->second);
    transfers_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    done(result);
  }
}

// The descriptor gives the socket back without closing it: curl closes its
// own sockets.
void curlMulti::forget(curl_socket_t fd) {
  const auto found = watches_.find(fd);
  if (found == watches_.end()) return;
  auto w = std::move(found->second);
  watches_.erase(found);
  boost::system::error_code ignored;
  w->descriptor.cancel(ignored);
  w->descriptor.release();
  // Pending waits complete with operation_aborted; they compare against the
  // address of this watch, so it must stay allocated until they ran.
  asio::post(strand_, [w = std::shared_ptr<watch>(std::move(w))] {});
}

} // namespace quenvar::api
