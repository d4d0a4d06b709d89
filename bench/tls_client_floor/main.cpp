// tls_client_floor: the upstream side of the analysis chain alone, OpenSSL
// driven straight on the socket, with Beast only to write the
// requests and parse the replies: what the TLS client costs in CPU and memory
// when no HTTP client library and no server are in the way. CHAINS chains
// run at once on two threads; each opens one TLS connection, verifies the
// upstream against CAFILE, asks for the envelope, the page it names and the
// analysis, and closes. No connection and no TLS session is shared between
// two chains.
//
//   tls_client_floor PORT CAFILE CHAINS shared|per-connection
//
// shared: one SSL_CTX for the process, sessions and tickets off.
// per-connection: a fresh SSL_CTX for every connection, sharing only the
// trust store, as some HTTP client libraries do (libcurl 7.88 makes a context
// per connection).
// The trust store is quenvar's: the system's default paths and CAFILE.
// Prints: chains answered, failures, CPU ms per chain, peak resident bytes
// per chain above the resident size before the first chain (sampled every
// 20 ms by a thread of its own, whose CPU time is included).
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct run {
  unsigned short port;
  X509_STORE* store;
  asio::ssl::context* shared;
  std::atomic<int> ok{0}, failed{0};
};

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

asio::ssl::context freshContext(X509_STORE* store) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set1_cert_store(native, store);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  context.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// OpenSSL straight on the socket: no stream buffers of our own, each SSL
// call retried when the socket is ready.
class tlsConnection {
public:
  tlsConnection(asio::any_io_executor executor, SSL_CTX* context) : socket_(executor), ssl_(SSL_new(context)) {}
  ~tlsConnection() { SSL_free(ssl_); }
  SSL* native() { return ssl_; }
  tcp::socket& socket() { return socket_; }

  template <class Step>
  asio::awaitable<int> retry(Step step) {
    for (;;) {
      // SSL_get_error looks at the thread's error queue first.
      ERR_clear_error();
      const int result = step();
      if (result > 0) co_return result;
      const int error = SSL_get_error(ssl_, result);
      if (error == SSL_ERROR_WANT_READ) co_await socket_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      else if (error == SSL_ERROR_WANT_WRITE) co_await socket_.async_wait(tcp::socket::wait_write, asio::use_awaitable);
      else throw std::runtime_error("TLS error " + std::to_string(error));
    }
  }
  asio::awaitable<void> handshake() {
    socket_.non_blocking(true);
    SSL_set_fd(ssl_, socket_.native_handle());
    co_await retry([this] { return SSL_connect(ssl_); });
  }
  asio::awaitable<void> write(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();)
      sent += co_await retry([&] { return SSL_write(ssl_, bytes.data() + sent, int(bytes.size() - sent)); });
  }
  asio::awaitable<void> readable() {
    if (SSL_pending(ssl_) == 0) co_await socket_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
  }
  asio::awaitable<std::size_t> read(char* into, std::size_t size) {
    co_return co_await retry([&] { return SSL_read(ssl_, into, int(size)); });
  }

private:
  tcp::socket socket_;
  SSL* ssl_;
};

// The caller keeps target and body alive until the call has returned.
asio::awaitable<std::string> call(tlsConnection& tls, http::verb method, const std::string& target,
                                  const std::string& body) {
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::accept_encoding, "gzip");
  if (method == http::verb::post) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
  }
  std::ostringstream wire;
  wire << request;
  co_await tls.write(wire.str());
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  std::string pending;
  while (!parser.is_done()) {
    // The piece is taken only once bytes are there, so a chain waiting for
    // its reply holds none.
    co_await tls.readable();
    std::string piece(16 * 1024, '\0');
    piece.resize(co_await tls.read(piece.data(), piece.size()));
    pending += piece;
    boost::beast::error_code ec;
    const auto used = parser.put(asio::buffer(pending), ec);
    if (ec && ec != http::error::need_more) throw boost::system::system_error(ec);
    pending.erase(0, used);
  }
  if (parser.get().result() != http::status::ok) throw std::runtime_error("status " + std::to_string(parser.get().result_int()));
  if (parser.get().body().empty()) throw std::runtime_error("empty body");
  co_return std::move(parser.get().body());
}

// The path of the page the envelope names.
std::string pagePath(const std::string& envelope) {
  const auto data = envelope.find("\"data\":\"");
  const auto scheme = data == std::string::npos ? data : envelope.find("://", data);
  const auto start = scheme == std::string::npos ? scheme : envelope.find('/', scheme + 3);
  const auto end = start == std::string::npos ? start : envelope.find('"', start);
  if (end == std::string::npos) throw std::runtime_error("no page address in the envelope");
  return envelope.substr(start, end - start);
}

std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\', out += char(c);
    else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else out += char(c);
  }
  return out + "\"";
}

asio::awaitable<void> chain(run& r, int index) {
  try {
    auto executor = co_await asio::this_coro::executor;
    std::optional<asio::ssl::context> own;
    if (r.shared == nullptr) own.emplace(freshContext(r.store));
    tlsConnection tls(executor, (r.shared ? *r.shared : *own).native_handle());
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.native()), "127.0.0.1");
    co_await tls.socket().async_connect({asio::ip::make_address("127.0.0.1"), r.port}, asio::use_awaitable);
    co_await tls.handshake();
    // Named locals, not temporaries, as co_await arguments: g++ 12 may
    // destroy such temporaries twice.
    const std::string keyword = "k" + std::to_string(index);
    const std::string envelopeTarget = "/api/search?keyword=" + keyword;
    const std::string noBody;
    const std::string envelope = co_await call(tls, http::verb::get, envelopeTarget, noBody);
    const std::string pageTarget = pagePath(envelope);
    const std::string page = co_await call(tls, http::verb::get, pageTarget, noBody);
    const std::string payload = "{\"html\":" + jsonText(page) + ",\"keyword\":" + jsonText(keyword) + "}";
    const std::string analysisTarget = "/api/analysis/search";
    co_await call(tls, http::verb::post, analysisTarget, payload);
    // Say close_notify, do not wait for the peer's.
    SSL_shutdown(tls.native());
    tls.socket().close();
    ++r.ok;
  } catch (const std::exception& e) {
    if (++r.failed == 1) std::cerr << "chain failed: " << e.what() << "\n";
  }
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: tls_client_floor PORT CAFILE CHAINS shared|per-connection\n";
    return 2;
  }
  run r;
  r.port = static_cast<unsigned short>(std::stoi(argv[1]));
  const int chains = std::stoi(argv[3]);
  r.store = X509_STORE_new();
  if (X509_STORE_set_default_paths(r.store) != 1 || X509_STORE_load_file(r.store, argv[2]) != 1) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  std::optional<asio::ssl::context> shared;
  if (std::string(argv[4]) == "shared") shared.emplace(freshContext(r.store));
  r.shared = shared ? &*shared : nullptr;

  asio::io_context io;
  const long before = residentBytes();
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), residentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const double cpuBefore = cpuSeconds();
  for (int i = 0; i < chains; ++i) asio::co_spawn(io, chain(r, i), asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  const double cpu = cpuSeconds() - cpuBefore;
  done = true;
  sampler.join();
  std::printf("%d %d %.2f %ld\n", r.ok.load(), r.failed.load(), cpu * 1000 / chains, (peak - before) / chains);
  return r.failed == 0 ? 0 : 1;
}
