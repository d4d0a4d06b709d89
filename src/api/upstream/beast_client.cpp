// The upstream client on Boost.Beast, on every platform; only the TLS under
// it differs (tls_socket.hpp). Redirects are followed here, under
// redirect_policy.hpp's rules.
//
// Everything that touches a connection runs on the client's strand, made
// over the handler's executor: the calls and body reads are spawned there
// and awaited from the handler, and the budget timers fire there, so a
// timer closing a socket never races a step on it. The state the strand
// works on is shared by the client and its bodies, so either may go first;
// every wait is an Asio operation on a socket or timer that state owns, so
// stopping or destroying the io_context, or closing the client, ends it.
#include "api/upstream/upstream_client.hpp"

#include "api/upstream/body/content_codings.hpp"
#include "api/upstream/body/decoded_body.hpp"
#include "api/upstream/wire/header_lines.hpp"
#include "api/upstream/connections/idle_connections.hpp"
#include "api/upstream/connections/open_connection.hpp"
#include "api/upstream/wire/redirect_policy.hpp"
#include "api/upstream/wire/reply_reader.hpp"
#include "api/upstream/wire/request_head.hpp"
#include "api/upstream/upstream_address.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::result;
using clock = std::chrono::steady_clock;

// Each call, redirects and the reading of its body included.
constexpr std::chrono::seconds callBudget{10};

struct clientState {
  clientState(asio::any_io_executor executor, const upstreamSettings& s)
      : strand(asio::make_strand(std::move(executor))), settings(s) {}
  clientStrand strand;
  const upstreamSettings settings;
  idleConnections idle; // on the strand

  // On the strand: keeps the connection of a reply that has come whole,
  // as soon as it has, even while its last bytes are still to be read: the
  // next call of the chain can then use it.
  void keepIfComplete(replyReader& reader, const std::string& key) { keep(reader.releaseIfComplete(), key); }

  // On the strand: a reply is done with. Its connection is kept when the
  // rest of the reply has already come (a reader may stop at what it needs,
  // as the envelope's does), and closed otherwise.
  void release(replyReader& reader, const std::string& key) {
    if (!reader.connection()) return;
    auto connection = reader.finishFromReceived();
    if (!connection) return reader.connection()->close();
    keep(std::move(connection), key);
  }

private:
  void keep(std::shared_ptr<upstreamConnection> connection, const std::string& key) {
    if (!connection) return;
    connection->disarm();
    idle.keep(key, std::move(connection));
  }
};

struct exchanged {
  std::shared_ptr<replyReader> reader;
  receivedHead head;
  boost::asio::ip::tcp::endpoint peer; // the address the request went to
};

// The body of the final reply, read on the strand.
class beastSource final : public codedSource {
public:
  beastSource(std::shared_ptr<clientState> client, std::shared_ptr<replyReader> reader, std::string key)
      : client_(std::move(client)), reader_(std::move(reader)), key_(std::move(key)) {}
  ~beastSource() override { close(); }

  asio::awaitable<result<std::string_view>> readSome() override {
    if (!reader_) co_return error_code(upstreamError::closed);
    auto reading = asio::co_spawn(client_->strand, readOnStrand(client_, reader_, key_), asio::use_awaitable);
    co_return co_await std::move(reading);
  }

  void close() override {
    if (!reader_) return;
    asio::post(client_->strand, [client = client_, reader = std::move(reader_), key = std::move(key_)] {
      client->release(*reader, key);
    });
  }

private:
  static asio::awaitable<result<std::string_view>> readOnStrand(std::shared_ptr<clientState> client,
                                                                std::shared_ptr<replyReader> reader, std::string key) {
    auto piece = co_await reader->readSome();
    client->keepIfComplete(*reader, key);
    co_return piece;
  }

  std::shared_ptr<clientState> client_;
  std::shared_ptr<replyReader> reader_; // null once closed
  std::string key_;
};

upstreamReply finalReply(std::shared_ptr<clientState> client, exchanged done, std::string key,
                         clock::time_point deadline) {
  auto& head = done.head;
  bodyFraming framing{readContentCodings(head.fields), announcedLength(head.status, head.fields), deadline};
  if (framing.codings.gzipLayers > 0) {
    // The handlers read decoded bytes; the coding and the coded length no
    // longer describe them.
    removeHeader(head.fields, "Content-Encoding");
    removeHeader(head.fields, "Content-Length");
  }
  auto source = std::make_unique<beastSource>(std::move(client), std::move(done.reader), std::move(key));
  return {head.status, std::move(head.fields), std::make_unique<decodedBody>(std::move(source), std::move(framing))};
}

// The head, then the body as its pieces are made: a body is never held whole.
// The count is of the bytes that left, so a request cut after its first byte
// is known to have gone.
asio::awaitable<std::tuple<error_code, std::size_t>> sendRequest(upstreamConnection& connection,
                                                                  std::string_view head, const requestBody* body) {
  constexpr std::size_t pieceSize = 64 * 1024;
  std::unique_ptr<char[]> piece;
  std::unique_ptr<requestBody::cursor> reading;
  std::size_t n = 0;
  if (body && body->size() > 0) {
    piece = std::make_unique_for_overwrite<char[]>(pieceSize);
    reading = body->start();
    n = reading->fill({piece.get(), pieceSize});
  }
  auto [failed, written] = co_await connection.writeAll(head, std::string_view(piece.get(), n));
  while (!failed && n > 0) {
    n = reading->fill({piece.get(), pieceSize});
    if (n == 0) break;
    const auto [more, sent] = co_await connection.writeAll({}, std::string_view(piece.get(), n));
    failed = more;
    written += sent;
  }
  co_return std::tuple{failed, written};
}

// One request and its reply head. A request goes out once: only a kept
// connection that took none of its bytes is traded for a fresh one.
asio::awaitable<result<exchanged>> exchange(const std::shared_ptr<clientState>& client, const upstreamRequest& request,
                                            const upstreamAddress& address, const std::string& key,
                                            const destinationRule& rule, clock::time_point deadline) {
  const std::string head = requestHead(request, address);
  auto connection = client->idle.take(key);
  // A kept connection went where an earlier call was allowed to go.
  if (connection && !rule.allows(connection->peer())) {
    connection->close();
    connection.reset();
  }
  for (;;) {
    const bool kept = connection != nullptr;
    if (!kept) {
      auto opened = co_await openConnection(client->strand, address, client->settings, rule, deadline);
      if (!opened) co_return opened.error();
      connection = std::move(*opened);
    }
    connection->arm(deadline);
    const std::string_view headBytes = head;
    const auto [failed, written] = co_await sendRequest(*connection, headBytes, request.body.get());
    if (failed) {
      connection->close();
      if (connection->expired()) co_return error_code(upstreamError::timedOut);
      if (kept && written == 0) {
        connection.reset();
        continue;
      }
      co_return error_code(upstreamError::connectFailed);
    }
    auto reader = std::make_shared<replyReader>(connection);
    auto received = co_await reader->readHead();
    if (!received) {
      connection->close();
      co_return received.error();
    }
    co_return exchanged{std::move(reader), std::move(*received), connection->peer()};
  }
}

asio::awaitable<upstreamCall> call(std::shared_ptr<clientState> client, upstreamRequest request) {
  const auto deadline = clock::now() + callBudget;
  destinationRule rule{client->settings.ownPort};
  for (int made = 1;; ++made) {
    const auto address = parseUpstreamAddress(request.address);
    if (!address) co_return error_code(upstreamError::badAddress);
    const auto key = idleConnections::keyOf(*address);
    auto done = co_await exchange(client, request, *address, key, rule, deadline);
    if (!done) co_return done.error();
    // The page host chooses where its redirects lead: never further inside
    // a network than the address the upstream named.
    if (request.page && made == 1) rule = pageRedirectRule(client->settings.ownPort, done->peer.address());
    const auto location = findHeader(done->head.fields, "Location");
    if (!isRedirectStatus(done->head.status) || !location || location->empty()) {
      client->keepIfComplete(*done->reader, key); // a reply without a body
      co_return finalReply(client, std::move(*done), key, deadline);
    }
    // A redirect's own body is not waited for.
    client->release(*done->reader, key);
    if (made == maxRequestsPerCall) co_return error_code(upstreamError::tooManyRedirects);
    auto next = redirectedRequest(request, done->head.status, *location);
    if (!next) co_return error_code(upstreamError::badAddress);
    request = std::move(*next);
  }
}

class beastClient final : public upstreamClient {
public:
  beastClient(asio::any_io_executor executor, const upstreamSettings& settings)
      : state_(std::make_shared<clientState>(std::move(executor), settings)) {}
  ~beastClient() override {
    asio::post(state_->strand, [state = state_] { state->idle.closeAll(); });
  }

  asio::awaitable<upstreamCall> get(const std::string& address) override {
    upstreamRequest request{"GET", address, {}, {}};
    co_return co_await onStrand(request);
  }

  asio::awaitable<upstreamCall> getPage(const std::string& address) override {
    upstreamRequest request{"GET", address, {}, {}, true};
    co_return co_await onStrand(request);
  }

  asio::awaitable<upstreamCall> post(const std::string& address, const std::string& contentType,
                                     const std::shared_ptr<const requestBody>& body) override {
    upstreamRequest request{"POST", address, contentType, body};
    co_return co_await onStrand(request);
  }

private:
  asio::awaitable<upstreamCall> onStrand(upstreamRequest& request) {
    auto calling = asio::co_spawn(state_->strand, call(state_, std::move(request)), asio::use_awaitable);
    co_return co_await std::move(calling);
  }

  std::shared_ptr<clientState> state_;
};

} // namespace

std::unique_ptr<upstreamClient> makeUpstreamClient(asio::any_io_executor executor, const upstreamSettings& settings) {
  return std::make_unique<beastClient>(std::move(executor), settings);
}

} // namespace quenvar::api
