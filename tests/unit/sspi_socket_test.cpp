// The Schannel socket's handling of SSPI's statuses, against scripted calls
// over a real loopback socket: every split of the input, post-handshake
// messages in the middle of a body (with SECBUFFER_EXTRA leaving the message
// in each way the documentation allows), the close in each form, refused
// credentials, and a peer that fails its check before any request byte.
#include "api/upstream/tls/schannel/sspi_socket.hpp"
#include "api/upstream/upstream_error.hpp"
#include "support/scripted_sspi.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using test::everyMessageExtra;
using test::messageExtra;
using test::nameOf;
using test::parseSspiRecord;
using test::scriptedSspi;
using test::sspiRecord;
using namespace std::chrono_literals;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct harness {
  // buffers, when given, bounds what the kernel holds on both sides.
  explicit harness(scriptedSspi::script script = {}, int buffers = 0) {
    tcp::acceptor acceptor(io, tcp::v4());
    ours.open(tcp::v4());
    if (buffers > 0) {
      acceptor.set_option(tcp::socket::receive_buffer_size(buffers));
      ours.set_option(tcp::socket::send_buffer_size(buffers));
    }
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    // Pieces go out as they are written, not held for an acknowledgement.
    peer.set_option(tcp::no_delay(true));
    ours.set_option(tcp::no_delay(true));
    tls = std::make_unique<sspiSocket>(ours, std::make_unique<scriptedSspi>(script, seen), checks,
                                       std::chrono::steady_clock::now() + budget);
  }

  static scriptedSspi::script leaving(messageExtra extra) {
    scriptedSspi::script script;
    script.extra = extra;
    return script;
  }

  // Runs step on the io_context, with the peer's writes beside it.
  template <class T>
  T run(asio::awaitable<T> step) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(step), [&](std::exception_ptr, T value) { result = std::move(value); });
    io.restart();
    for (auto until = std::chrono::steady_clock::now() + 5s; !result && std::chrono::steady_clock::now() < until;)
      io.run_one_for(100ms);
    EXPECT_TRUE(result) << "the step did not end";
    return result.value_or(T{});
  }

  // The peer writes bytes in pieces cut at splits; each piece after the
  // socket has looked at the one before.
  void feed(std::string bytes, std::vector<std::size_t> splits = {}) {
    asio::co_spawn(io, feeding(std::move(bytes), std::move(splits)), [](std::exception_ptr) {});
  }

  asio::awaitable<void> feeding(std::string bytes, std::vector<std::size_t> splits) {
    splits.push_back(bytes.size());
    std::size_t from = 0;
    for (const std::size_t to : splits) {
      const int before = seen.calls;
      co_await asio::async_write(peer, asio::buffer(bytes.data() + from, to - from), awaitTuple);
      from = to;
      asio::steady_timer pause(io);
      for (int waited = 0; seen.calls == before && waited < 2000; ++waited) {
        pause.expires_after(1ms);
        co_await pause.async_wait(awaitTuple);
      }
    }
  }

  // Every record the peer has received so far.
  std::vector<test::parsedRecord> peerRecords() {
    peer.non_blocking(true);
    error_code ec;
    char chunk[4096];
    for (std::size_t n; (n = peer.read_some(asio::buffer(chunk), ec)) > 0 && !ec;) received.append(chunk, n);
    std::vector<test::parsedRecord> out;
    for (std::size_t at = 0;;) {
      auto record = parseSspiRecord(received.data() + at, received.size() - at);
      if (record.size == 0) return out;
      at += record.size;
      out.push_back(std::move(record));
    }
  }

  bool peerGot(char type) {
    for (const auto& record : peerRecords())
      if (record.type == type) return true;
    return false;
  }

  asio::awaitable<std::string> readAll(std::size_t size, error_code& ended) {
    std::string out;
    char chunk[64]; // smaller than a record, so plaintext is handed out in parts
    while (out.size() < size) {
      const auto [ec, n] = co_await tls->readSome(asio::buffer(chunk));
      if (ec) {
        ended = ec;
        break;
      }
      out.append(chunk, n);
    }
    co_return out;
  }

  std::string readAll(std::size_t size) {
    error_code ended;
    auto out = run(readAll(size, ended));
    EXPECT_FALSE(ended) << ended.message();
    return out;
  }

  error_code readEnd() {
    return run([this]() -> asio::awaitable<error_code> {
      char chunk[64];
      for (;;) {
        const auto [ec, n] = co_await tls->readSome(asio::buffer(chunk));
        if (ec) co_return ec;
      }
    }());
  }

  error_code handshake() { return run(tls->handshake()); }

  // The server's side of a handshake the script accepts.
  static std::string serverFlight() { return sspiRecord('H', "server hello") + sspiRecord('H', "certificate, done"); }

  void connect() {
    feed(serverFlight());
    ASSERT_FALSE(handshake());
  }

  // Lets the peer's writes go out and arrive.
  void settle() {
    io.restart();
    io.run_for(50ms);
  }

  static constexpr std::chrono::seconds budget{3};

  asio::io_context io;
  blockingPool checks{2, [](const std::string&) { return std::vector<std::string>(); }};
  tcp::socket ours{io};
  tcp::socket peer{io};
  scriptedSspi::seen seen;
  std::unique_ptr<sspiSocket> tls;
  std::string received;
};

TEST(sspiSocket, handshakeAndFirstDataAtEverySplitOfTheServersBytes) {
  const std::string flight = harness::serverFlight() + sspiRecord('D', "early data");
  for (std::size_t split = 1; split < flight.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    harness h;
    h.feed(flight, {split});
    ASSERT_FALSE(h.handshake());
    EXPECT_EQ(h.readAll(10), "early data");
    const auto sent = h.peerRecords();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, "client hello");
    EXPECT_EQ(sent[1].payload, "finished");
  }
}

// Windows hands a TLS 1.3 ticket or key update out of DecryptMessage as
// SEC_I_RENEGOTIATE, and refuses to decrypt or encrypt until the step after
// it is done. Every case runs with SECBUFFER_EXTRA leaving the message each
// way the documentation allows.
TEST(sspiSocket, bodyRecordsWithTicketsAndKeyUpdatesAmongThemComeOutWholeAtEverySplit) {
  const std::string first = repeat("first part of the body. ", 4);
  const std::string second = "second";
  const std::string third = repeat("third ", 12);
  const std::string stream = sspiRecord('D', first) + sspiRecord('T', "ticket") + sspiRecord('D', second) +
                             sspiRecord('U', "key update") + sspiRecord('F', "ticket, ") + sspiRecord('G', "its end") +
                             sspiRecord('D', third);
  // Every third byte, and every record boundary.
  std::set<std::size_t> splits;
  for (std::size_t split = 1; split < stream.size(); split += 3) splits.insert(split);
  for (std::size_t at = 0; at < stream.size();) splits.insert(at += parseSspiRecord(stream.data() + at, stream.size() - at).size);
  splits.erase(stream.size());
  for (const auto extra : everyMessageExtra) {
    for (const std::size_t split : splits) {
      SCOPED_TRACE(std::string(nameOf(extra)) + ", split at " + std::to_string(split));
      harness h(harness::leaving(extra));
      h.connect();
      h.feed(stream, {split});
      EXPECT_EQ(h.readAll(first.size() + second.size() + third.size()), first + second + third);
      EXPECT_TRUE(h.peerGot('K')) << "the key update was answered";
      EXPECT_EQ(h.seen.refused, 0) << "nothing was decrypted or encrypted while a step was open";
    }
  }
}

TEST(sspiSocket, messagesAfterTheHandshakeInTheSameReadsAsTheReply) {
  const std::string reply = repeat("reply ", 10);
  const std::string record = sspiRecord('D', reply);
  struct row {
    const char* what;
    std::vector<std::string> pieces; // each written once the socket has looked at the one before
    std::string expected;
  };
  const std::vector<row> rows = {
      {"a ticket and the start of the reply, then the rest",
       {sspiRecord('T', "ticket") + record.substr(0, 9), record.substr(9)},
       reply},
      {"two tickets and the reply in one read", {sspiRecord('T', "one") + sspiRecord('T', "two") + record}, reply},
      {"a ticket in three records, the last with the reply",
       {sspiRecord('F', "ticket ") + sspiRecord('F', "goes ").substr(0, 5),
        sspiRecord('F', "goes ").substr(5) + sspiRecord('G', "on") + record},
       reply},
      {"the reply's start and a key update, then the rest",
       {sspiRecord('D', "start ") + sspiRecord('U', "key update"), record},
       "start " + reply},
  };
  for (const auto extra : everyMessageExtra) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(nameOf(extra)) + ": " + r.what);
      harness h(harness::leaving(extra));
      h.connect();
      std::string bytes;
      std::vector<std::size_t> splits;
      for (const auto& piece : r.pieces) {
        if (!bytes.empty()) splits.push_back(bytes.size());
        bytes += piece;
      }
      h.feed(bytes, splits);
      EXPECT_EQ(h.readAll(r.expected.size()), r.expected);
      EXPECT_EQ(h.seen.refused, 0);
    }
  }
}

// A request written while a step is open waits for the step: Schannel would
// refuse to encrypt it, and the step's own answer (to a key update) must go
// first. It goes out once.
TEST(sspiSocket, aWriteWaitsForAnOpenStepAndGoesOutOnce) {
  for (const auto extra : everyMessageExtra) {
    SCOPED_TRACE(nameOf(extra));
    harness h(harness::leaving(extra));
    h.connect();
    h.feed(sspiRecord('D', "reply") + sspiRecord('V', "a key update that goes on"));
    EXPECT_EQ(h.readAll(5), "reply");
    asio::steady_timer later(h.io, 100ms);
    later.async_wait([&](error_code) { h.feed(sspiRecord('G', "and ends")); });
    const std::string request = "GET /next HTTP/1.1\r\n\r\n";
    const auto [ec, sent] = h.run(h.tls->writeAll(request, ""));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(sent, request.size());
    h.settle();
    std::string wire;
    for (const auto& record : h.peerRecords())
      if (record.type == 'D' || record.type == 'K') wire += record.type == 'K' ? "[K]" : record.payload;
    EXPECT_EQ(wire, "[K]" + request) << "the answer, then the request whole, once";
    EXPECT_EQ(h.seen.refused, 0);
  }
}

TEST(sspiSocket, postHandshakeMessagesAreBoundedAndRenegotiationIsRefused) {
  const std::size_t limit = tlsSocket::postHandshakeLimit;
  for (const auto extra : everyMessageExtra) {
    SCOPED_TRACE(nameOf(extra));
    {
      harness h(harness::leaving(extra));
      h.connect();
      h.feed(repeat(sspiRecord('T', "ticket"), static_cast<int>(limit)) + sspiRecord('D', "data"));
      EXPECT_EQ(h.readAll(4), "data") << "up to the limit they are taken";
    }
    {
      harness h(harness::leaving(extra));
      h.connect();
      h.feed(repeat(sspiRecord('T', "ticket"), static_cast<int>(limit) + 1) + sspiRecord('D', "data"));
      EXPECT_EQ(h.readEnd(), error_code(upstreamError::badReply)) << "the 17th";
    }
    {
      auto tls12 = harness::leaving(extra);
      tls12.protocol = sspi::protocol::tls12;
      harness h(tls12);
      h.connect();
      h.feed(sspiRecord('T', "hello request") + sspiRecord('D', "data"));
      EXPECT_EQ(h.readEnd(), error_code(upstreamError::badReply)) << "TLS 1.2 renegotiation";
    }
    {
      harness h(harness::leaving(extra));
      h.connect();
      h.feed(repeat(sspiRecord('F', repeat("f", 1000)), 100) + sspiRecord('G', "") + sspiRecord('D', "data"));
      EXPECT_EQ(h.readEnd(), error_code(upstreamError::badReply)) << "a message past the step's allowance";
    }
    {
      harness h(harness::leaving(extra));
      h.connect();
      h.feed(sspiRecord('F', "a ticket cut short"));
      h.settle();
      h.peer.shutdown(tcp::socket::shutdown_send);
      const auto ended = h.readEnd();
      EXPECT_TRUE(ended && ended != asio::error::eof) << "the end within a message is a truncation: " << ended.message();
    }
  }
}

TEST(sspiSocket, theEndOfTheStream) {
  struct row {
    const char* what;
    std::string bytes;
    bool close; // the peer closes the connection after them
    bool wine;  // the calls read a close_notify as a record without data
    bool clean; // eof, not a truncation
  };
  const std::string body = sspiRecord('D', "body");
  const std::vector<row> rows = {
      {"close_notify", body + sspiRecord('C', ""), false, false, true},
      {"close_notify, under Wine", body + sspiRecord('C', ""), false, true, true},
      {"a record without data, then the end, under Wine", body + sspiRecord('E', ""), true, true, true},
      {"a record without data, then the end, on Windows", body + sspiRecord('E', ""), true, false, false},
      {"the end without close_notify", body, true, false, false},
      {"the end without close_notify, under Wine", body, true, true, false},
      {"the end within a record", body + sspiRecord('D', "cut").substr(0, 5), true, false, false},
      {"a record without data, then data, then the end", sspiRecord('E', "") + body, true, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    scriptedSspi::script script;
    script.closeAsEmptyRecord = r.wine;
    harness h(script);
    h.connect();
    h.feed(r.bytes);
    EXPECT_EQ(h.readAll(4), "body");
    if (r.close) h.peer.shutdown(tcp::socket::shutdown_send);
    const auto ended = h.readEnd();
    if (r.clean) EXPECT_EQ(ended, asio::error::eof);
    else EXPECT_TRUE(ended && ended != asio::error::eof) << ended.message();
    EXPECT_EQ(h.readEnd(), ended) << "the end is read again";
  }
}

TEST(sspiSocket, credentials) {
  {
    scriptedSspi::script oldWindows;
    oldWindows.refuseModern = true;
    harness h(oldWindows);
    h.connect();
    EXPECT_FALSE(h.seen.usedModern) << "SCHANNEL_CRED is used where SCH_CREDENTIALS is refused";
  }
  {
    harness h;
    h.connect();
    EXPECT_TRUE(h.seen.usedModern);
  }
  {
    scriptedSspi::script none;
    none.refuseModern = none.refuseLegacy = true;
    harness h(none);
    EXPECT_EQ(h.handshake(), error_code(upstreamError::connectFailed));
    h.settle();
    EXPECT_TRUE(h.peerRecords().empty()) << "nothing was sent";
  }
  {
    scriptedSspi::script asked;
    asked.askForCertificate = true;
    harness h(asked);
    h.connect();
    EXPECT_EQ(h.peerRecords().size(), 2u) << "a request for a client certificate is answered without one";
  }
}

TEST(sspiSocket, aPeerThatFailsItsCheckGetsNoRequestByte) {
  scriptedSspi::script untrusted;
  untrusted.trusted = false;
  scriptedSspi::script old;
  old.protocol = sspi::protocol::older;
  scriptedSspi::script refused;
  refused.refuseServer = true;
  scriptedSspi::script resumed;
  resumed.resumed = true;
  for (const auto& script : {untrusted, old, refused, resumed}) {
    harness h(script);
    h.feed(harness::serverFlight());
    const auto failed = h.handshake();
    EXPECT_TRUE(failed);
    if (!script.refuseServer) {
      EXPECT_EQ(failed, error_code(upstreamError::connectFailed));
    }
    const auto [ec, sent] = h.run(h.tls->writeAll("GET / HTTP/1.1\r\n\r\n", ""));
    EXPECT_TRUE(ec);
    EXPECT_EQ(sent, 0u);
    h.settle();
    EXPECT_FALSE(h.peerGot('D'));
  }
}

// Checking the peer may block on Windows (a root fetched on demand), so it
// runs off the loop, and the call's budget (the socket closed) ends the
// handshake without waiting for it.
TEST(sspiSocket, aSlowCheckOfThePeerHoldsNeitherTheLoopNorTheClosedConnection) {
  scriptedSspi::script slow;
  slow.checkTakes = 2s;
  harness h(slow);
  h.feed(harness::serverFlight());
  asio::steady_timer budget(h.io, 100ms);
  int ticks = 0;
  asio::steady_timer tick(h.io);
  std::function<void()> onTick = [&] {
    ++ticks;
    tick.expires_after(10ms);
    tick.async_wait([&](error_code ec) { if (!ec) onTick(); });
  };
  onTick();
  budget.async_wait([&](error_code) { h.ours.close(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.handshake());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_GE(ticks, 5) << "the loop went on while the check ran";
  tick.cancel();
}

// What building the chain fetches (a root Windows has not installed yet)
// ends with the call's budget.
// What building the chain fetches (a root Windows has not installed yet)
// gets what is left of the call's budget when the check starts, after any
// wait for a thread of the lane.
TEST(sspiSocket, theCheckOfThePeerFetchesForWhatIsLeftOfTheBudget) {
  {
    harness h;
    h.connect();
    EXPECT_GT(h.seen.retrievalTimeout, harness::budget - 1s);
    EXPECT_LE(h.seen.retrievalTimeout, harness::budget);
  }
  {
    harness h;
    const auto busy = [](const std::string&) {
      std::this_thread::sleep_for(600ms);
      return std::vector<std::string>();
    };
    auto first = h.checks.submit("", busy, [](std::vector<std::string>) {});
    auto second = h.checks.submit("", busy, [](std::vector<std::string>) {});
    h.connect();
    EXPECT_LE(h.seen.retrievalTimeout, harness::budget - 500ms) << "the wait for a thread is not fetching time";
  }
}

TEST(sspiSocket, writesGoOutInRecordsOfTheLargestMessage) {
  harness h;
  h.connect();
  const std::string head = repeat("h", 150);
  const std::string body = repeat("b", 130);
  const auto [ec, sent] = h.run(h.tls->writeAll(head, body));
  ASSERT_FALSE(ec);
  EXPECT_EQ(sent, head.size() + body.size());
  h.settle();
  std::string data;
  std::vector<std::size_t> sizes;
  for (const auto& record : h.peerRecords()) {
    if (record.type != 'D') continue;
    data += record.payload;
    sizes.push_back(record.payload.size());
  }
  EXPECT_EQ(data, head + body);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 80}));
}

// The peer may have taken what went out of a record and acted on it, so a
// record that left only in part counts whole: the request is never sent
// again.
TEST(sspiSocket, aRecordCutAfterItsFirstBytesWentOutCountsAsSent) {
  scriptedSspi::script large;
  large.maxMessage = 60000;
  harness h(large, 4096); // buffers far smaller than the record, so it is cut inside
  h.connect();
  asio::steady_timer reset(h.io, 300ms);
  reset.async_wait([&](error_code) {
    h.peer.set_option(tcp::socket::linger(true, 0));
    h.peer.close();
  });
  const std::string body = repeat("b", 59000);
  const auto [ec, sent] = h.run(h.tls->writeAll("POST / HTTP/1.1\r\n\r\n", body));
  EXPECT_TRUE(ec) << "the reset ends the write";
  EXPECT_EQ(sent, 59000u + 19u);
}

TEST(sspiSocket, quietTakesTicketsAndIsCondemnedByAnythingElse) {
  for (const auto extra : everyMessageExtra) {
    SCOPED_TRACE(nameOf(extra));
    harness h(harness::leaving(extra));
    h.connect();
    EXPECT_TRUE(h.tls->quiet()) << "nothing came";
    h.feed(sspiRecord('T', "ticket") + sspiRecord('F', "ticket ") + sspiRecord('G', "ends") +
           sspiRecord('U', "key update"));
    h.settle();
    EXPECT_TRUE(h.tls->quiet()) << "tickets and a key update";
    EXPECT_TRUE(h.peerGot('K')) << "the key update was answered";
    EXPECT_EQ(h.seen.refused, 0);
    h.feed(sspiRecord('D', "late"));
    h.settle();
    EXPECT_FALSE(h.tls->quiet()) << "data";
  }
  struct row {
    const char* what;
    std::string bytes;
    bool close;
  };
  const std::vector<row> rows = {
      {"close_notify", sspiRecord('C', ""), false},
      {"a record without data", sspiRecord('E', ""), false},
      {"the end of the stream", "", true},
      {"a record that never ends", std::string("D\0\xff\xff", 4) + repeat("x", sspiSocket::inputLimit), false},
      {"a ticket whose last record has not come", sspiRecord('F', "ticket"), false},
  };
  for (const auto extra : everyMessageExtra) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(nameOf(extra)) + ": " + r.what);
      harness h(harness::leaving(extra));
      h.connect();
      if (!r.bytes.empty()) h.feed(r.bytes);
      if (r.close) h.peer.shutdown(tcp::socket::shutdown_send);
      h.settle();
      EXPECT_FALSE(h.tls->quiet());
    }
  }
}

TEST(sspiSocket, aRecordLargerThanTheInputLimitIsABadReply) {
  harness h;
  h.connect();
  h.feed(std::string("D\0\xff\xff", 4) + repeat("x", 70000));
  EXPECT_EQ(h.readEnd(), error_code(upstreamError::badReply));
}

TEST(sspiSocket, sayGoodbyeSendsCloseNotifyOnce) {
  harness h;
  h.connect();
  h.tls->sayGoodbye();
  h.tls->sayGoodbye();
  h.settle();
  int closes = 0;
  for (const auto& record : h.peerRecords()) closes += record.type == 'C';
  EXPECT_EQ(closes, 1);
}

} // namespace
} // namespace quenvar::api
