#include "api/upstream/curl_call_posix.hpp"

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
// Body bytes held before the transfer is paused; the reader resumes it once
// half of them are taken.
constexpr std::size_t bufferLimit = 64 * 1024;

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
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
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
    : multi_(std::move(multi)), request_(std::move(request)), caFile_(std::move(caFile)), budget_(multi_->strand()) {}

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
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy_, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy turns proxies off whatever the environment says.
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  // The store is installed whole per TLS context instead of loading files.
  curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, sharedTrustStore(caFile_));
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
    if (name.size() == 8 && strncasecmp(name.data(), "location", 8) == 0) location_ = std::string(value);
    return line.size();
  }
  // The blank line ends a head. Interim 1xx heads are followed by the real one.
  if (status_ >= 100 && status_ < 200) return line.size();
  if (isRedirectStatus(status_) && location_) {
    // Stops this transfer; the next request starts when curl reports it done.
    redirecting_ = true;
    return 0;
  }
  finishHead({});
  return line.size();
}

std::size_t curlCall::bodyBytes(std::string_view bytes) {
  if (buffer_.size() - consumed_ >= bufferLimit) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE; // curl keeps these bytes and offers them again on resuming
  }
  buffer_.append(bytes);
  serveReader();
  return bytes.size();
}

void curlCall::onTransferDone(CURLcode result) {
  // The multi has already taken the handle out of its set.
  curl_easy_cleanup(easy_);
  easy_ = nullptr;
  curl_slist_free_all(fields_);
  fields_ = nullptr;
  if (redirecting_) {
    if (requestsMade_ >= maxRequestsPerCall) return finishHead(upstreamError::tooManyRedirects);
    auto next = redirectedRequest(request_, status_, *location_);
    if (!next) return finishHead(upstreamError::badAddress);
    request_ = std::move(*next);
    return startRequest();
  }
  if (!headDelivered_) return finishHead(result == CURLE_OK ? error_code(upstreamError::badReply) : callFailure(result));
  ended_ = true;
  if (result == CURLE_OK) {
    budget_.cancel(); // every byte is here
  } else {
    endError_ = result == CURLE_BAD_CONTENT_ENCODING ? upstreamError::badReply : upstreamError::readFailed;
  }
  serveReader();
}

void curlCall::onBudgetSpent() {
  if (ended_ || closed_) return;
  endTransfer();
  if (!headDelivered_) return finishHead(upstreamError::timedOut);
  ended_ = true;
  endError_ = upstreamError::timedOut;
  buffer_.clear();
  consumed_ = 0;
  serveReader();
}

void curlCall::finishHead(error_code ec) {
  if (headDelivered_) return;
  headDelivered_ = true;
  if (ec) {
    ended_ = true;
    endError_ = ec;
    budget_.cancel();
    endTransfer();
  }
  complete(headDone_, multi_->strand().get_inner_executor(), ec);
}

void curlCall::read(std::span<char> into, readHandler done) {
  reader_.emplace(std::move(done));
  if (closed_) {
    complete(reader_, multi_->strand().get_inner_executor(), error_code(upstreamError::closed), std::size_t{0});
    return;
  }
  readInto_ = into;
  serveReader();
}

void curlCall::serveReader() {
  if (!reader_) return;
  const std::size_t available = buffer_.size() - consumed_;
  if (available > 0) {
    const std::size_t n = std::min(available, readInto_.size());
    std::memcpy(readInto_.data(), buffer_.data() + consumed_, n);
    consumed_ += n;
    if (consumed_ == buffer_.size()) {
      buffer_.clear();
      consumed_ = 0;
    }
    complete(reader_, multi_->strand().get_inner_executor(), error_code(), n);
    resumeIfDrained();
    return;
  }
  if (ended_) complete(reader_, multi_->strand().get_inner_executor(), endError_, std::size_t{0});
}

void curlCall::resumeIfDrained() {
  if (!paused_ || easy_ == nullptr || buffer_.size() - consumed_ > bufferLimit / 2) return;
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  paused_ = false;
  // May hand over the held bytes at once, through bodyBytes.
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

void curlCall::close() {
  if (closed_) return;
  closed_ = true;
  ended_ = true;
  budget_.cancel();
  endTransfer();
  buffer_.clear();
  buffer_.shrink_to_fit();
  consumed_ = 0;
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
