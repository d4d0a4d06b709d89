#include "api/upstream/curl_call_posix.hpp"

#include "api/upstream/content_codings.hpp"
#include "api/upstream/trust_store_posix.hpp"
#include "api/upstream/upstream_address.hpp"

#include <boost/asio/post.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace quenvar::api {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto callBudget = std::chrono::seconds(10);
// Body bytes held before the transfer is paused.
// The reader resumes it once three quarters are taken, so a fast body is
// paused and resumed once for every 192 KiB, not for every piece read.
constexpr std::size_t bufferLimit = 256 * 1024;
// curl's own receive buffer; larger than its 16 KiB default so a fast body
// takes fewer callbacks.
constexpr long receiveBufferSize = 64 * 1024;
// curl's smallest upload buffer: a payload goes out in TLS records of 16 KiB
// anyway, and curl holds the buffer for the whole transfer.
constexpr long uploadBufferSize = 16 * 1024;

template <class Handler, class... Args>
void complete(std::optional<Handler>& pending, const asio::any_io_executor& executor, Args... args) {
  if (!pending) return;
  Handler handler(std::move(*pending));
  pending.reset();
  // Posted outside the strand, never run inline: the waiting coroutine must
  // not resume inside the multi's strand.
  asio::post(executor, [h = std::move(handler), args...]() mutable { std::move(h)(args...); });
}

error_code callFailure(CURLcode result) {
  switch (result) {
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_URL_MALFORMAT: return upstreamError::badAddress;
  case CURLE_OPERATION_TIMEDOUT: return upstreamError::timedOut;
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE: return upstreamError::connectFailed;
  default: return upstreamError::badReply;
  }
}

std::string curlUrl(const upstreamAddress& address) {
  const bool literal6 = address.host.find(':') != std::string::npos;
  return address.scheme + "://" + (literal6 ? "[" + address.host + "]" : address.host) + ":" +
         std::to_string(address.port) + address.pathAndQuery;
}

CURLcode onSslContext(CURL*, void* context, void* store) {
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  // No read-ahead here, though it would save system calls: curl only looks
  // for decrypted bytes left inside OpenSSL, and raw bytes read ahead would
  // sit there unnoticed until the socket became readable again.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
  // A connection that waits for a reply holds no record buffers (about
  // 34 KiB): OpenSSL takes them again when the next record comes.
  SSL_CTX_set_mode(static_cast<SSL_CTX*>(context), SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

} // namespace

curlCall::curlCall(std::shared_ptr<curlMulti> multi, upstreamRequest request, std::string caFile)
    : multi_(std::move(multi)), request_(std::move(request)), caFile_(std::move(caFile)), budget_(multi_->strand()),
      body_(bufferLimit) {}

curlCall::~curlCall() { endTransfer(); }

void curlCall::start(headHandler done) {
  headDone_.emplace(std::move(done));
  budget_.expires_after(callBudget);
  budget_.async_wait([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->onBudgetSpent();
  });
  startRequest();
}

void curlCall::startRequest() {
  ++requestsMade_;
  status_ = 0;
  headers_.clear();
  location_.reset();
  redirecting_ = false;
  const auto address = parseUpstreamAddress(request_.address);
  if (!address) return finishHead(upstreamError::badAddress);
  url_ = curlUrl(*address);
  easy_ = curl_easy_init();
  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  // The page address is requested as the envelope wrote it: dot segments
  // are the upstream's to resolve, not ours.
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy_, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // A transfer ended while its name is still being resolved leaves the
  // resolver thread to finish alone instead of joining it on an io thread.
  curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, receiveBufferSize);
  curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferSize);
  // An empty proxy turns proxies off whatever the environment says.
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  // The store is installed whole per TLS context instead of loading files.
  curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, sharedTrustStore(caFile_));
  // libcurl sends a request again on a fresh connection when a reused one
  // dies before any byte of the reply; this runs before every send, so the
  // second one is refused and the upstream sees each request once.
  requestsSent_ = 0;
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &curlCall::onRequestReady);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &curlCall::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &curlCall::onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  // libcurl would add Accept and, for larger bodies, Expect of its own.
  fields_ = curl_slist_append(nullptr, "Accept:");
  fields_ = curl_slist_append(fields_, "Expect:");
  if (request_.method == "POST") {
    fields_ = curl_slist_append(fields_, ("Content-Type: " + request_.contentType).c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, fields_);
  const bool added = multi_->add(easy_, [self = shared_from_this()](CURLcode result) { self->onTransferDone(result); });
  if (!added) finishHead(upstreamError::connectFailed);
}

int curlCall::onRequestReady(void* self, char*, char*, int, int) {
  return ++static_cast<curlCall*>(self)->requestsSent_ == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

std::size_t curlCall::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<curlCall*>(self)->headerLine({data, size * count});
}

std::size_t curlCall::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<curlCall*>(self)->bodyBytes({data, size * count});
}

std::size_t curlCall::headerLine(std::string_view line) {
  if (headDelivered_) return line.size(); // trailer fields
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    status_ = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    headers_.clear();
    location_.reset();
    return line.size();
  }
  const auto text = trimmed(line);
  if (!text.empty()) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return line.size();
    const auto name = text.substr(0, colon);
    const auto value = trimmed(text.substr(colon + 1));
    headers_.emplace_back(name, value);
    if (!location_ && name.size() == 8 && strncasecmp(name.data(), "location", 8) == 0) location_ = std::string(value);
    return line.size();
  }
  // The blank line ends a head. Interim 1xx heads are followed by the real one.
  if (status_ >= 100 && status_ < 200) return line.size();
  if (isRedirectStatus(status_) && location_ && !location_->empty()) {
    // Stops this transfer; the next request starts when curl reports it done.
    redirecting_ = true;
    return 0;
  }
  // Read before the head is handed over: the handler takes the fields then.
  // A coding never asked for makes the body unreadable, so none is fetched.
  codingRefused_ = !readContentCodings(headers_).readable;
  finishHead({});
  return codingRefused_ ? 0 : line.size();
}

std::size_t curlCall::bodyBytes(std::string_view bytes) {
  // When full, curl keeps these bytes and offers them again on resuming.
  if (!body_.append(bytes)) return CURL_WRITEFUNC_PAUSE;
  serveReader();
  return bytes.size();
}

void curlCall::onTransferDone(CURLcode result) {
  endTransfer(); // the multi has already let go of the handle, so this only frees it
  if (redirecting_) {
    if (requestsMade_ >= maxRequestsPerCall) return finishHead(upstreamError::tooManyRedirects);
    auto next = redirectedRequest(request_, status_, *location_);
    if (!next) return finishHead(upstreamError::badAddress);
    request_ = std::move(*next);
    return startRequest();
  }
  if (!headDelivered_) return finishHead(result == CURLE_OK ? error_code(upstreamError::badReply) : callFailure(result));
  transferOver_ = true;
  if (result == CURLE_OK) {
    body_.finish({}); // the budget still runs until the reader has taken the end
  } else {
    const bool badCoding = codingRefused_ || result == CURLE_BAD_CONTENT_ENCODING;
    body_.finish(badCoding ? upstreamError::badReply : upstreamError::readFailed);
  }
  serveReader();
}

void curlCall::onBudgetSpent() {
  if (closed_) return;
  endTransfer();
  if (!headDelivered_) return finishHead(upstreamError::timedOut);
  transferOver_ = true;
  // Bytes received but not yet read are cut off too: the reader's next
  // read fails, unless it has already read to the end.
  if (body_.cutShort(upstreamError::timedOut)) serveReader();
}

void curlCall::finishHead(error_code ec) {
  if (headDelivered_) return;
  headDelivered_ = true;
  if (ec) {
    transferOver_ = true;
    body_.fail(ec);
    budget_.cancel();
    endTransfer();
  }
  complete(headDone_, multi_->strand().get_inner_executor(), ec);
}

void curlCall::read(std::span<char> into, readHandler done) {
  reader_.emplace(std::move(done));
  readInto_ = into;
  serveReader();
}

std::optional<bodyBuffer::taken> curlCall::tryRead(std::span<char> into) {
  const auto taken = body_.take(into);
  if (taken.wait) return std::nullopt;
  resumeIfWanted();
  return taken;
}

void curlCall::serveReader() {
  if (!reader_) return;
  const auto taken = body_.take(readInto_);
  if (taken.wait) return;
  complete(reader_, multi_->strand().get_inner_executor(), taken.error, taken.size);
  resumeIfWanted();
}

void curlCall::resumeIfWanted() {
  if (body_.resumeWanted()) postResume();
}

// Posted: serveReader also runs inside curl's write callback, where curl
// must not be called, and tryRead runs off the strand.
void curlCall::postResume() {
  asio::post(multi_->strand(), [self = shared_from_this()] {
    if (self->easy_ != nullptr) curl_easy_pause(self->easy_, CURLPAUSE_CONT);
  });
}

void curlCall::close() {
  if (closed_) return;
  closed_ = true;
  budget_.cancel();
  endTransfer();
  body_.fail(upstreamError::closed);
}

void curlCall::endTransfer() {
  if (easy_ == nullptr) return;
  multi_->remove(easy_);
  curl_easy_cleanup(easy_);
  easy_ = nullptr;
  curl_slist_free_all(fields_);
  fields_ = nullptr;
}

} // namespace quenvar::api
