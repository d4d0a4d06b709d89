/*
 * Turns a fault name into a reply that goes wrong at one step of the chain. The server's routes
 * ask faultScenarios at the envelope, page and analysis steps; it answers with a scripted reply,
 * or with a redirect or address that leads to a helper peer: refusingPort, resetPeer or one of two
 * further fakeUpstream objects. The page address and the analysis payload carry the name from step
 * to step. Peers and large bodies are made in the constructor, and the lookups only read them
 * afterwards.
 */
#pragma once
// Fault scenarios of fake_upstream_server for the soak run. A chain whose
// keyword or company id reads "fault-<name>-<n>" gets the fault <name> at
// its envelope, page or analysis step; every other keyword gets the plain
// chain. The peers a fault needs (a port that refuses, a TLS peer whose
// certificate is untrusted or names another host, a peer that resets) and
// the gzip bombs are made once, when the scenarios are switched on.
#include "support/analysis_text.hpp"
#include "support/fake_upstream.hpp"
#include "support/fault_sizes.hpp"
#include "support/gzip_codec.hpp"
#include "support/test_certificates.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

namespace quenvar::test::scenarios {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Long past any client's 10-second budget: a stall ends when the client
// gives up.
inline constexpr std::chrono::milliseconds stallTime = 60s;
// How long a resetting peer waits after its bytes, so the client has read
// them before the reset.
inline constexpr std::chrono::milliseconds resetDelay = 300ms;

// "envhtml" for "fault-envhtml-12"; empty for any other text.
inline std::string faultName(std::string_view text) {
  constexpr std::string_view prefix = "fault-";
  if (!text.starts_with(prefix)) return {};
  text.remove_prefix(prefix.size());
  // The name ends at the next '-', so it cannot contain one itself. Without a further '-' the rest
  // is taken: "fault-envhtml" also gives "envhtml".
  return std::string(text.substr(0, text.find('-')));
}

// The keyword or company id inside an analysis payload; the search payload
// ends with it, the detail payload begins with it.
inline std::string payloadFault(const std::string& body) {
  constexpr std::string_view idHead = "{\"companyId\":\"";
  // The view still holds the rest of the payload behind the id, but faultName cuts at the '-'
  // after the name, so an id of "fault-anareset-4" gives "anareset".
  if (std::string_view(body).starts_with(idHead)) return faultName(std::string_view(body).substr(idHead.size()));
  constexpr std::string_view keywordHead = "\"keyword\":\"";
  // Only the last 256 bytes are searched, from 744 on in a body of 1000, so the same key earlier
  // in a long payload is not taken for the keyword. The key must lie wholly within that tail to be
  // found.
  const std::size_t tailStart = body.size() > 256 ? body.size() - 256 : 0;
  const std::size_t at = body.find(keywordHead, tailStart);
  if (at == std::string::npos) return {};
  return faultName(std::string_view(body).substr(at + keywordHead.size()));
}

// A plain TCP peer that reads one request and resets the connection: at once
// for /resethead, after the head and a first part of the body for
// /reset/<step>.
class resetPeer {
public:
  explicit resetPeer(std::function<std::string(std::string_view step)> partial)
      : partial_(std::move(partial)), acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    // Spawned before the thread starts, so that io_.run finds work and does not return at once.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~resetPeer() {
    // Makes run return without waiting for sessions, even one in the middle of its resetDelay. The
    // join must follow before the members go, since the thread uses them.
    io_.stop();
    thread_.join();
  }
  resetPeer(const resetPeer&) = delete;
  resetPeer& operator=(const resetPeer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
  static constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

  // A single thread runs io_, so this loop and the sessions take turns and need no strand. A
  // failed accept is simply tried again.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(tuple);
      if (!acceptor_.is_open()) co_return;
      if (!error) asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  // Field names are case-insensitive, hence the lower-casing. The digits are sought 17 characters
  // on, the length of the searched text, and strtoull skips the blank before them. A head without
  // the field counts as a request without a body.
  static std::size_t contentLength(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    std::string in;
    char scratch[16 * 1024];
    std::size_t headEnd;
    // Collects input until the blank line that ends the head. If the client goes away, or more
    // than 1 MiB has come without that line, the session ends and the socket closes without a
    // reply.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(scratch), tuple);
      if (error || in.size() > (1 << 20)) co_return;
      in.append(scratch, n);
    }
    // Head, its four closing characters and body: a head that ends at 100 with a Content-Length of
    // 20 makes 124. The body is read as well, so the client can finish sending before it meets the
    // reset.
    const std::size_t whole = headEnd + 4 + contentLength(in.substr(0, headEnd + 2));
    while (in.size() < whole) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(scratch), tuple);
      if (error) co_return;
      in.append(scratch, n);
    }
    // The target lies between the first two blanks of the request line: "POST /reset/analysis
    // HTTP/1.1" gives "/reset/analysis". Any target outside /reset/ skips the reply and goes
    // straight to the reset.
    const std::size_t targetStart = in.find(' ') + 1;
    const std::string_view target(in.data() + targetStart, in.find(' ', targetStart) - targetStart);
    constexpr std::string_view bodyPrefix = "/reset/";
    if (target.starts_with(bodyPrefix)) {
      // The announced length is the same whatever partial_ returns, so after a shorter text the
      // client is still waiting for body when the reset comes.
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n";
      const std::string out = head + partial_(target.substr(bodyPrefix.size()));
      auto [error, written] = co_await asio::async_write(socket, asio::buffer(out), tuple);
      if (!error) {
        asio::steady_timer wait(io_, resetDelay);
        co_await wait.async_wait(tuple);
      }
    }
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored); // RST, not FIN
    socket.close(ignored);
  }

  std::function<std::string(std::string_view)> partial_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Initialised after acceptor_, which is already bound then, and before the thread starts, so
  // base can read it from any thread without a lock.
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::thread thread_;
};

// A port bound but not listening: every connection to it is refused.
class refusingPort {
public:
  refusingPort() : socket_(io_) {
    // The bind keeps the port taken for as long as the object lives, so no other program can start
    // to listen on it. Both calls throw on failure, which ends the construction.
    socket_.open(tcp::v4());
    socket_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(socket_.local_endpoint().port()) + "/"; }
  std::string httpsBase() const {
    return "https://127.0.0.1:" + std::to_string(socket_.local_endpoint().port()) + "/";
  }

private:
  asio::io_context io_;
  tcp::socket socket_;
};

// count bytes made by text(offset, n, count), compressed as one gzip member.
inline std::string gzipBomb(std::size_t count, const std::function<std::string(std::size_t, std::size_t)>& text) {
  // The text is made and compressed 1 MiB at a time, so only the coded result is ever held whole.
  // A count of 2.5 MiB asks for text at 0, 1 MiB and 2 MiB, the last time for half a piece.
  constexpr std::size_t piece = 1 << 20;
  gzipEncoder encoder;
  std::string out;
  for (std::size_t at = 0; at < count; at += piece) out += encoder.piece(text(at, std::min(piece, count - at)));
  return out + encoder.finish();
}

inline scriptedReply gzippedReply(const std::string& coded, std::string contentType) {
  scriptedReply reply = textReply(200, coded, std::move(contentType));
  reply.headers.emplace_back("Content-Encoding", "gzip"); // already coded: sent as it is
  return reply;
}

inline scriptedReply stalledReply(std::string start) {
  scriptedReply reply = textReply(200, std::move(start), "application/json");
  reply.end = scriptedReply::ending::stall;
  return reply;
}

// Holds back the head as well, so the client sees nothing at all; stalledReply differs in that it
// has a first part of the body to send.
inline scriptedReply lateReply(scriptedReply reply) {
  reply.headDelay = stallTime;
  return reply;
}

inline scriptedReply brokenOffReply(std::string start) {
  scriptedReply reply = textReply(200, std::move(start));
  reply.end = scriptedReply::ending::abruptClose;
  return reply;
}

using sizes = faultSizes;

// The plain chain's pieces, which the scenarios fall back on.
struct plainChain {
  // Functions instead of finished replies, so each call can hand out a reply with fresh generator
  // state, and the analysis can be had in other sizes too.
  std::function<scriptedReply()> page;
  std::function<scriptedReply()> analysis;
  std::function<scriptedReply(std::size_t bytes)> analysisOf;
  std::function<std::string(std::size_t offset, std::size_t count, std::size_t total)> analysisText;
};

class faultScenarios {
public:
  // main must already be listening, because its port becomes part of the prepared bodies. If the
  // certificates cannot be written, both extra peers stay null and ready returns false.
  faultScenarios(fakeUpstream& main, const testCertificates& mainCertificates, sizes s, plainChain plain)
      : main_(main), sizes_(s), plain_(std::move(plain)),
        untrustedDir_(std::filesystem::temp_directory_path() / ("fake-upstream-untrusted-" + std::to_string(::getpid()))),
        resets_([this](std::string_view step) { return partialOf(step); }) {
    std::filesystem::create_directories(untrustedDir_);
    const std::string failure = writeCertificates(untrustedDir_.string());
    const testCertificates untrusted = certificatesIn(untrustedDir_.string());
    if (failure.empty()) {
      untrusted_ = std::make_unique<fakeUpstream>(fakeUpstreamOptions{0, 0, untrusted.certFile, untrusted.keyFile, 1, false});
      // Presents the main upstream's certificate from another address, so the host name is the
      // only thing wrong with it.
      wrongName_ = std::make_unique<fakeUpstream>(
          fakeUpstreamOptions{0, 0, mainCertificates.certFile, mainCertificates.keyFile, 1, false, "127.0.0.2"});
      // Every path begins with "/", so these peers answer any GET with the plain page and any POST
      // with the plain analysis. A client that does not check certificates therefore gets an
      // ordinary reply and its omission shows.
      for (fakeUpstream* peer : {untrusted_.get(), wrongName_.get()}) {
        peer->onPrefix("GET", "/", [this](const recordedRequest&) { return plain_.page(); });
        peer->onPrefix("POST", "/", [this](const recordedRequest&) { return plain_.analysis(); });
      }
    } else {
      std::fprintf(stderr, "fake_upstream_server: %s\n", failure.c_str());
    }
    makeBombs();
  }
  ~faultScenarios() {
    // The peer read the files into its TLS context when it was made, so the folder can go while
    // the peer still exists.
    std::error_code ignored;
    std::filesystem::remove_all(untrustedDir_, ignored);
  }

  // Has to be true before envelope or analysis is used, since they dereference the peers without a
  // test. wrongName_ is only made together with untrusted_, so testing the first pointer covers
  // both.
  bool ready() const { return untrusted_ && untrusted_->listening() && wrongName_->listening(); }

  // The envelope for a fault, or nullopt when the name is no fault.
  std::optional<scriptedReply> envelope(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    // The name goes into the page address, so a fault of the page step comes back to page by way
    // of /page/<name>.
    const std::string page = main_.httpsBase() + "page/" + name;
    const auto json = [](std::string body) { return textReply(200, std::move(body), "application/json"); };
    const auto pointingAt = [&](const std::string& address) {
      return json("{\"code\":200,\"msg\":\"ok\",\"data\":\"" + address + "\"}");
    };
    if (name == "envrefused") return redirectReply(307, refusing_.base() + "envelope");
    if (name == "envloop") return redirectReply(307, main_.httpsBase() + "loop");
    if (name == "envbadcert") return redirectReply(302, untrusted_->httpsBase() + "envelope");
    if (name == "envstallhead") return lateReply(pointingAt(page));
    if (name == "envstallbody") return stalledReply("{\"code\":200,\"msg\":\"");
    if (name == "envreset") return redirectReply(307, resets_.base() + "reset/envelope");
    if (name == "envresethead") return redirectReply(307, resets_.base() + "resethead");
    if (name == "envhtml") return textReply(200, "<html>502 Bad Gateway</html>", "text/html");
    if (name == "envtruncated") return brokenOffReply("{\"code\":2");
    if (name == "envcodetext") return json("{\"code\":\"200\",\"msg\":\"ok\",\"data\":\"" + page + "\"}");
    if (name == "envcodefloat") return json("{\"code\":200.0,\"msg\":\"ok\",\"data\":\"" + page + "\"}");
    if (name == "envarray") return json("[200,\"ok\"]");
    if (name == "envempty") return json("");
    if (name == "envdeep") return json(deepEnvelope_);
    if (name == "envnot200") return json("{\"data\":\"x\",\"extra\":1,\"code\":404,\"msg\":\"无\"}");
    if (name == "envnull") return json("null");
    if (name == "envemptydata") return json("{\"code\":200,\"msg\":\"ok\",\"data\":\"\"}");
    if (name == "envgzipbomb") return gzippedReply(envelopeBomb_, "application/json");
    // From here on the envelope itself is in order, and the fault lies in the address it hands
    // out.
    if (name == "pagerefused") return pointingAt(refusing_.httpsBase() + "page");
    if (name == "pageuntrusted") return pointingAt(untrusted_->httpsBase() + "page");
    if (name == "pagewrongname") return pointingAt(wrongName_->httpsBase() + "page");
    if (name == "pagenothttp") return pointingAt("ftp://127.0.0.1/page");
    if (name == "pagereset") return pointingAt(resets_.base() + "reset/page");
    if (name == "pageresethead") return pointingAt(resets_.base() + "resethead");
    // Names that belong to a later step, and unknown ones, get a good envelope: "pagetruncated"
    // takes effect in page, "ana500" in analysis.
    return pointingAt(page);
  }

  scriptedReply page(const std::string& name) const {
    if (name == "pagetruncated") return brokenOffReply("<html>");
    if (name == "pagestallhead") return lateReply(plain_.page());
    if (name == "pagestallbody") return stalledReply("<html><body>");
    if (name == "pagegzipbomb") return gzippedReply(pageBomb_, "text/html; charset=utf-8");
    if (name == "pagegzipbombhuge") return gzippedReply(hugePageBomb_, "text/html; charset=utf-8");
    // Names not listed here, those of the analysis step included, get the plain page so that the
    // chain goes on.
    return plain_.page();
  }

  // The analysis for a fault, or nullopt when the payload names none.
  std::optional<scriptedReply> analysis(const recordedRequest& request) const {
    const std::string name = payloadFault(request.body);
    if (name.empty()) return std::nullopt;
    if (name == "anarefused") return redirectReply(307, refusing_.base() + "analysis");
    if (name == "anabadcert") return redirectReply(307, untrusted_->httpsBase() + "analysis");
    if (name == "anareset") return redirectReply(307, resets_.base() + "reset/analysis");
    if (name == "anaresethead") return redirectReply(307, resets_.base() + "resethead");
    if (name == "anatruncated") return brokenOffReply("partial");
    if (name == "anastallhead") return lateReply(plain_.analysis());
    // The same opening text that resetPeer sends for its analysis step, here followed by a stall
    // instead of a reset.
    if (name == "anastallbody") return stalledReply(partialOf("analysis"));
    if (name == "anagzipbomb") return gzippedReply(analysisBomb_, "application/json");
    if (name == "ana500") return textReply(500, "analysis anyway", "text/plain");
    if (name == "anaempty") return textReply(200, "", "application/json");
    // Reports the size of the payload instead of an analysis, which shows how much the client sent
    // on after it had received the compressed page.
    if (name == "pagegzipbomb")
      return textReply(200, "{\"payloadBytes\":" + std::to_string(request.body.size()) + "}", "application/json");
    // Nothing is wrong with this reply; only its length differs from the plain analysis. The
    // envelope and page steps treat the name as an ordinary one.
    if (name == "disconnect") return plain_.analysisOf(sizes_.disconnectAnalysis);
    // Reached by names whose fault lies in an earlier step or that are unknown. Only a payload
    // without any fault name gives nullopt.
    return plain_.analysis();
  }

private:
  // resetPeer calls this on its own thread, possibly while the constructor is still running. That
  // works because it reads no member. Any step other than "envelope" and "page" counts as the
  // analysis.
  std::string partialOf(std::string_view step) const {
    if (step == "envelope") return "{\"code\":200,\"msg\":\"";
    if (step == "page") return "<html><body>partial";
    return partialAnalysisText();
  }

  void makeBombs() {
    const std::string head = "{\"code\":200,\"msg\":\"ok\",\"data\":\"" + main_.httpsBase() + "page/envgzipbomb\"}";
    // Decodes to a complete envelope followed by blanks, which JSON permits after a value, so only
    // the size is out of the ordinary. The loop copies the part of head that falls into the
    // current piece: a head of 80 characters fills 0 to 79 of the first piece, and the piece at
    // 1048576 stays blank.
    envelopeBomb_ = gzipBomb(head.size() + sizes_.envelopeBomb, [&](std::size_t offset, std::size_t count) {
      std::string out(count, ' ');
      for (std::size_t i = offset; i < std::min(offset + count, head.size()); ++i) out[i - offset] = head[i];
      return out;
    });
    pageBomb_ = gzipBomb(sizes_.pageBomb, [](std::size_t, std::size_t count) { return std::string(count, 'p'); });
    hugePageBomb_ =
        gzipBomb(sizes_.hugePageBomb, [](std::size_t, std::size_t count) { return std::string(count, 'p'); });
    // The full size is passed as total with every piece, so that the pieces join into one text of
    // that length.
    analysisBomb_ = gzipBomb(sizes_.analysisBomb, [this](std::size_t offset, std::size_t count) {
      return plain_.analysisText(offset, count, sizes_.analysisBomb);
    });
    // Far deeper than any decoder's nesting limit, inside a member no field
    // takes.
    constexpr std::size_t depth = 200000;
    // Opening and closing brackets are equal in number, so the text is well-formed JSON and only
    // its depth is unusual. A decoder that recurses without a limit would run out of stack here.
    deepEnvelope_ = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
                    ",\"code\":200,\"msg\":\"ok\",\"data\":\"" + main_.httpsBase() + "page/envdeep\"}";
  }

  // Used only by the constructor and the envelope lookup, not by the destructor, so the upstream
  // may be destroyed before this object.
  fakeUpstream& main_;
  sizes sizes_;
  // Declared before the peers, whose routes call it from their own threads. Members are destroyed
  // in reverse order, so those threads have been joined by the time it goes.
  plainChain plain_;
  std::filesystem::path untrustedDir_;
  std::unique_ptr<fakeUpstream> untrusted_;
  std::unique_ptr<fakeUpstream> wrongName_;
  refusingPort refusing_;
  resetPeer resets_;
  std::string envelopeBomb_, pageBomb_, hugePageBomb_, analysisBomb_, deepEnvelope_;
};

} // namespace quenvar::test::scenarios
