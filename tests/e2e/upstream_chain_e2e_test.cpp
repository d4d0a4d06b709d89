// The program built against a fake upstream on 127.0.0.1:22346: one search
// chain and one detail chain as a browser would run them, the console line
// each request writes, what gzip bombs in the chain cost in memory, and what
// a hostile page host can make it hold.
#include "api/analysis_chain.hpp"
#include "e2e/server_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/gzip_bombs.hpp"
#include "support/gzip_codec.hpp"
#include "support/misbehaving_peers.hpp"
#include "support/test_certificates.hpp"

#include <algorithm>
#include <future>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenvar::test {
namespace {

constexpr std::uint16_t upstreamPort = 22346;

// The fixture program trusts the CA in a folder fixed when it was built; the
// test writes a fresh one there before it starts the upstream.
fakeUpstreamOptions upstreamAtFixedPort() {
  const auto dir = fixtureCaDir();
  // Once for the whole run: every program started in it trusts the same CA,
  // so no program can meet a certificate of an earlier CA of the same name.
  static const std::string written = [&] {
    std::filesystem::create_directories(dir);
    auto failure = writeCertificates(dir);
    // The certificates are valid from the second they were made, and a
    // program under Wine may read a clock that lags behind by up to a
    // second: used at once, they are sometimes not yet valid there.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return failure;
  }();
  EXPECT_EQ(written, "");
  const auto files = certificatesIn(dir);
  fakeUpstreamOptions options;
  options.httpsPort = upstreamPort;
  options.certFile = files.certFile;
  options.keyFile = files.keyFile;
  return options;
}

class fixtureProgram : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(upstream.listening()) << "port 22346 is taken";
    ASSERT_TRUE(waitForPortFree(apiPort, std::chrono::seconds(10))) << "port 22345 is taken";
    program = std::make_unique<childProcess>(fixtureProgramUnderTest());
    ASSERT_EQ(program->readLine().value_or("<none>"), "Server starting on port 22345...");
    ASSERT_EQ(program->readLine().value_or("<none>"), "Server started on port 22345.");
    ASSERT_TRUE(waitForPort(apiPort, std::chrono::seconds(30)));
    // By name, where the upstream's base is an address.
    const std::string page = "https://localhost:22346/page";
    const std::string envelope = R"({"code":200,"msg":"ok","data":")" + page + "\"}";
    upstream.onPrefix("GET", "/api/search", [=](auto&) { return textReply(200, envelope, "application/json"); });
    upstream.onPrefix("GET", "/api/detail/", [=](auto&) { return textReply(200, envelope, "application/json"); });
    scriptedReply zipped = textReply(200, "<h1>企业</h1>", "text/html");
    zipped.gzip = true;
    upstream.on("GET", "/page", zipped);
  }

  fakeUpstream upstream{upstreamAtFixedPort()};
  std::unique_ptr<childProcess> program;
};

std::optional<wireReply> browserGet(const std::string& target) {
  return fetchOnce(apiPort, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:22345\r\n"
                                              "Origin: http://front.example\r\n\r\n");
}

TEST_F(fixtureProgram, searchChainStreamsTheAnalysisAndLogsTheKeywordOnOneLine) {
  upstream.on("POST", "/api/analysis/search", textReply(200, std::string(2000, 's'), "text/plain"));
  const auto reply = browserGet("/search?keyword=%E7%A7%91%E6%8A%80%0A%1B");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_TRUE(reply->chunked);
  EXPECT_EQ(reply->body, std::string(2000, 's'));
  // Control bytes are shown escaped, so the line cannot be split or forged.
  EXPECT_EQ(program->readLine().value_or("<none>"), "Received search request for keyword: 科技\\x0a\\x1b");
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/search?keyword=%E7%A7%91%E6%8A%80%0A%1B");
  EXPECT_EQ(seen[2].body, R"({"html":"\u003ch1\u003e企业\u003c/h1\u003e","keyword":"科技\n\u001b"})");
}

TEST_F(fixtureProgram, detailChainAndItsRecordReply) {
  upstream.on("POST", "/api/analysis/detail", textReply(200, R"({"rating":"A"})", "text/plain"));
  auto reply = browserGet("/company/a%20b");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Length"), "14");
  EXPECT_EQ(reply->body, R"({"rating":"A"})");
  EXPECT_EQ(program->readLine().value_or("<none>"), "Received company request for ID: a b");
  EXPECT_EQ(upstream.requests().at(2).body, R"({"companyId":"a b","html":"\u003ch1\u003e企业\u003c/h1\u003e"})");

  upstream.onPrefix("GET", "/api/detail/", [](auto&) { return textReply(200, R"({"code":404,"msg":"无此企业"})"); });
  reply = browserGet("/company/none");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"code\":404,\"msg\":\"无此企业\",\"data\":\"\"}\n");
}

// A page host that sends the page request back to this program's own API
// ends the chain at the first level: the redirect is refused, nothing is
// sent to the API, and no nested chain begins.
TEST_F(fixtureProgram, aPageRedirectedToTheProgramsOwnApiEndsAtTheFirstLevel) {
  upstream.on("GET", "/page", redirectReply(302, "http://127.0.0.1:22345/search?keyword=again"));
  const auto reply = browserGet("/search?keyword=first");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->body, "{\"code\":502,\"message\":\"内容获取失败\"}\n");
  EXPECT_EQ(program->readLine().value_or("<none>"), "Received search request for keyword: first");
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u) << "the envelope and the page, nothing more";
  EXPECT_EQ(seen[1].header("CDN-Loop").value_or(""), "quenvar");
}

// Gigabytes of empty deflate blocks under three gzip layers decode to
// nothing at great cost: each call gives up at its budget with the page
// unread (never as a complete empty page), and the server answers /hello
// meanwhile.
TEST_F(fixtureProgram, pagesThatDecodeToNothingFailAtTheBudgetAndLeaveTheServerAnswering) {
  static const auto coded = std::make_shared<const std::string>(gzippedEmptyBlocks(std::size_t{4} << 30, 2));
  upstream.on("GET", "/page", streamedGzipReply(coded, 3, "text/html"));
  const auto started = std::chrono::steady_clock::now();
  // The replies come at the budget's end: waited for longer than the usual
  // ten seconds.
  const auto slowGet = [](std::string target) {
    rawClient caller(apiPort);
    caller.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:22345\r\n\r\n");
    return caller.readReply(false, std::chrono::seconds(30));
  };
  auto search = std::async(std::launch::async, slowGet, "/search?keyword=a");
  auto detail = std::async(std::launch::async, slowGet, "/company/b");
  const auto pages = [&] {
    const auto seen = upstream.requests();
    return std::count_if(seen.begin(), seen.end(), [](const recordedRequest& r) { return r.path() == "/page"; });
  };
  for (const auto until = started + std::chrono::seconds(5); pages() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // well into decoding
  const auto asked = std::chrono::steady_clock::now();
  const auto hello = browserGet("/hello");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  const auto searched = search.get();
  const auto detailed = detail.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "the budget is 10 s";
  ASSERT_TRUE(searched && detailed);
  EXPECT_EQ(searched->body, "{\"code\":500,\"message\":\"内容读取失败\"}\n");
  EXPECT_EQ(detailed->body, "{\"code\":500,\"message\":\"详情内容读取失败\"}\n");
  program->readLine();
  program->readLine();
}

// 32 MiB of '<' is escaped to six times its size as the analysis goes out,
// and arrives whole.
TEST_F(fixtureProgram, aPageOfAngleBracketsReachesTheAnalysisEscapedWhole) {
  constexpr std::size_t pageBytes = std::size_t{32} << 20;
  const auto coded = std::make_shared<const std::string>(gzip(std::string(pageBytes, '<')));
  upstream.on("GET", "/page", streamedGzipReply(coded, 1, "text/html"));
  upstream.on("POST", "/api/analysis/search", textReply(200, "analysed", "application/json"));
  const auto reply = browserGet("/search?keyword=k");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "analysed");
  program->readLine();
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::string& payload = seen[2].body;
  EXPECT_EQ(payload.size(), std::string_view(R"({"html":"","keyword":"k"})").size() + 6 * pageBytes);
  EXPECT_TRUE(payload.starts_with(R"({"html":"\u003c\u003c)"));
  EXPECT_TRUE(payload.ends_with(R"(\u003c","keyword":"k"})"));
  EXPECT_EQ(payload.find("\\u003c\\u003c\\u003c", 9), 9u);
}

// A page whose connection closes before the length it announced, or before
// its last chunk, is not whole: it never reaches the analysis endpoint.
void expectCutPageFails(fakeUpstream& upstream, childProcess& program, bool chunked, const std::string& target,
                        const std::string& message) {
  scriptedReply page = textReply(200, "<html><body>" + std::string(3000, 'p'), "text/html");
  page.chunked = chunked;
  page.end = scriptedReply::ending::abruptClose;
  upstream.on("GET", "/page", page);
  const auto before = upstream.requests().size();
  const auto reply = browserGet(target);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "{\"code\":500,\"message\":\"" + message + "\"}\n");
  EXPECT_EQ(upstream.requests().size() - before, 2u) << "no analysis was asked for";
  program.readLine(); // the request's console line
}

TEST_F(fixtureProgram, aPageShortOfItsContentLengthFailsBeforeTheAnalysis) {
  expectCutPageFails(upstream, *program, false, "/search?keyword=k", "内容读取失败");
  expectCutPageFails(upstream, *program, false, "/company/7", "详情内容读取失败");
}

TEST_F(fixtureProgram, aChunkedPageCutBeforeItsLastChunkFailsBeforeTheAnalysis) {
  expectCutPageFails(upstream, *program, true, "/search?keyword=k", "内容读取失败");
}

// An analysis reply that breaks off after its head went out reaches the
// caller cut: its own HTTP client reports it incomplete, not a short success.
TEST_F(fixtureProgram, curlReportsACutAnalysisAsAnError) {
  scriptedReply cut = textReply(200, std::string(4000, 'a'), "application/json");
  cut.end = scriptedReply::ending::abruptClose; // one byte short of its length
  upstream.on("POST", "/api/analysis/search", cut);
  childProcess curl({"curl", "-sS", "-o", "/dev/null", "http://127.0.0.1:22345/search?keyword=k"});
  const auto rest = curl.readRest(std::chrono::seconds(20));
  EXPECT_EQ(curl.waitExit(std::chrono::seconds(1)), 18) << "curl: " << rest; // a partial transfer
  program->readLine();
}

// A UDP socket on port 53 that takes queries and never answers, as a dead
// name server does.
class silentNameServer {
public:
  explicit silentNameServer(const char* address) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  }
  ~silentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

private:
  int fd_;
  bool bound_ = false;
};

// The system's resolver as the program meets it, in a mount namespace whose
// resolv.conf names a server that never answers and whose hosts file lists
// one page host: a search whose page is on an unlisted name ends at its
// budget, and one beside it on the listed name is not held up by it.
TEST(systemResolver, aNameServerThatNeverAnswersHoldsUpNoOtherSearch) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "a mount namespace needs root and unshare";
  const silentNameServer dead("127.0.0.77");
  ASSERT_TRUE(dead.bound()) << "cannot bind 127.0.0.77:53";
  const auto dir = std::filesystem::temp_directory_path() / ("quenvar-resolver-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.77\noptions timeout:30 attempts:1\n";
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost listed.test\n";

  fakeUpstream upstream{upstreamAtFixedPort()};
  ASSERT_TRUE(upstream.listening()) << "port 22346 is taken";
  const std::string pagePort = std::to_string(upstream.httpPort());
  upstream.onPrefix("GET", "/api/search", [pagePort](const recordedRequest& r) {
    const std::string host = r.target.find("keyword=silent") != std::string::npos ? "silent.test" : "listed.test";
    return textReply(200, R"({"code":200,"msg":"ok","data":"http://)" + host + ":" + pagePort + "/page\"}",
                     "application/json");
  });
  upstream.on("GET", "/page", textReply(200, "<p>page</p>", "text/html"));
  upstream.on("POST", "/api/analysis/search", textReply(200, "analysed", "application/json"));

  ASSERT_TRUE(waitForPortFree(apiPort, std::chrono::seconds(10))) << "port 22345 is taken";
  const std::string binds = "mount --bind " + (dir / "resolv.conf").string() + " /etc/resolv.conf && mount --bind " +
                            (dir / "hosts").string() + " /etc/hosts && exec \"$@\"";
  // Under Wine the program's lookups are the host's resolver too, read in
  // the program's own process.
  std::vector<std::string> command{"unshare", "--mount", "--propagation", "private", "sh", "-c", binds, "sh"};
  for (auto& part : fixtureProgramUnderTest()) command.push_back(std::move(part));
  childProcess program(command);
  ASSERT_EQ(program.readLine().value_or("<none>"), "Server starting on port 22345...");
  ASSERT_EQ(program.readLine().value_or("<none>"), "Server started on port 22345.");
  ASSERT_TRUE(waitForPort(apiPort, std::chrono::seconds(30)));

  const auto started = std::chrono::steady_clock::now();
  auto silent = std::async(std::launch::async, [] {
    rawClient caller(apiPort); // past the call's 10-second budget
    caller.send("GET /search?keyword=silent HTTP/1.1\r\nHost: 127.0.0.1:22345\r\n\r\n");
    return caller.readReply(false, std::chrono::seconds(20));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // its lookup is under way
  const auto listed = browserGet("/search?keyword=listed");
  const auto listedTook = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->body, "analysed");
  EXPECT_LT(listedTook, std::chrono::seconds(3));
  const auto unlisted = silent.get();
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->status, 502);
  EXPECT_EQ(unlisted->body, "{\"code\":502,\"message\":\"内容获取失败\"}\n");
  std::filesystem::remove_all(dir);
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM); -1 when missing.
// Under Wine the process started is the one that runs the program: the
// wine script and loader exec into it.
long statusKiB(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Slack for what the allocator and the kernel make of the same work twice.
constexpr long slackKiB = 32 * 1024;

class bombedChain : public fixtureProgram {
protected:
  long resident() const { return statusKiB(program->pid(), "VmRSS"); }

  // The program's resident memory while eight callers of a search wait with
  // analysis open and read nothing after their request: the most of its
  // samples once every analysis call has gone out, until it has stopped
  // growing for a second, well inside the calls' 10-second budget.
  long residentWhileCallersStall(scriptedReply analysis) {
    constexpr int callers = 8;
    upstream.on("POST", "/api/analysis/search", std::move(analysis));
    const auto analysisCalls = [&] {
      const auto seen = upstream.requests();
      return std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.method == "POST"; });
    };
    const auto before = analysisCalls();
    std::vector<std::unique_ptr<rawClient>> stalled;
    for (int i = 0; i < callers; ++i) {
      stalled.push_back(std::make_unique<rawClient>(apiPort));
      const std::string target = "/search?keyword=k" + std::to_string(i);
      stalled.back()->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:22345\r\n\r\n");
    }
    const auto start = std::chrono::steady_clock::now();
    while (analysisCalls() - before < callers && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(analysisCalls() - before, callers);
    long most = resident();
    auto grew = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - grew < std::chrono::seconds(1) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (const long now = resident(); now > most) {
        most = now;
        grew = std::chrono::steady_clock::now();
      }
    }
    return most;
  }
};

// A gigabyte under one gzip layer, about a megabyte on the wire, costs its
// stalled callers no more than the same gigabyte sent plain: the program
// decodes only what its relay can pass on.
TEST_F(bombedChain, callersThatReadNothingHoldNoMoreForAGzipBombThanForPlainBytes) {
  const auto bomb = gigabyteBomb(1); // made before any call's budget starts
  const long idle = resident();
  const long plain = residentWhileCallersStall(streamedZeros(bombDecodedBytes, "application/json"));
  const long bombed = residentWhileCallersStall(streamedGzipReply(bomb, 1, "application/json"));
  std::printf("resident KiB: idle %ld, plain gigabyte %ld, gzip bomb %ld\n", idle, plain, bombed);
  ASSERT_GT(idle, 0);
  EXPECT_LE(bombed, plain + slackKiB);
}

// A page of two gzip layers, a few kilobytes that unpack to a gigabyte, is
// refused at the page limit as it unpacks: the search answers with its
// page-failure row, and the program's peak memory grows by about the limit.
TEST_F(bombedChain, aGzipBombedPageIsRefusedAtThePageLimit) {
  upstream.on("GET", "/page", streamedGzipReply(gigabyteBomb(2), 2, "text/html"));
  const long idle = resident();
  // Starts the peak afresh at the resident size.
  std::ofstream(("/proc/" + std::to_string(program->pid()) + "/clear_refs").c_str()) << "5";
  const auto before = upstream.requests().size();
  const auto reply = browserGet("/search?keyword=k");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "{\"code\":500,\"message\":\"内容读取失败\"}\n");
  EXPECT_EQ(upstream.requests().size() - before, 2u) << "no analysis was asked for";
  const long peak = statusKiB(program->pid(), "VmHWM");
  std::printf("resident KiB: idle %ld, peak while the page was refused %ld\n", idle, peak);
  ASSERT_GT(idle, 0);
  // The page read keeps up to the limit, and as its buffer doubles the old
  // and the new one are both held for a moment.
  EXPECT_LE(peak - idle, static_cast<long>(api::pageSizeLimit * 3 / 2 / 1024) + slackKiB);
}

// Page hosts that never end a head, a chunk-size line or a trailer section:
// each search ends with its failure row inside the call's budget, and the
// program's peak memory grows by far less than the 256 MiB they would send.
TEST_F(fixtureProgram, framingThatNeverEndsCostsTheProgramLittle) {
  struct endless {
    const char* name;
    const char* start;
    const char* filler;
    int status;
    const char* message;
  };
  const endless cases[] = {
      {"head", "HTTP/1.1 200 OK\r\n", "X-Pad: y\r\n", 502, "内容获取失败"},
      {"chunkExtension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", "x", 500, "内容读取失败"},
      {"trailerSection", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n", "X-Pad: y\r\n",
       500, "内容读取失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endlessPeer peer(c.start, c.filler, std::size_t{256} << 20);
    ASSERT_TRUE(peer.listening());
    const std::string envelope = R"({"code":200,"msg":"ok","data":")" + peer.base() + "page\"}";
    upstream.onPrefix("GET", "/api/search", [=](auto&) { return textReply(200, envelope, "application/json"); });
    const long idle = statusKiB(program->pid(), "VmRSS");
    std::ofstream(("/proc/" + std::to_string(program->pid()) + "/clear_refs").c_str()) << "5";
    const auto started = std::chrono::steady_clock::now();
    const auto reply = browserGet("/search?keyword=k");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, "{\"code\":" + std::to_string(c.status) + ",\"message\":\"" + c.message + "\"}\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const long peak = statusKiB(program->pid(), "VmHWM");
    ASSERT_GT(idle, 0);
    EXPECT_LT(peak - idle, slackKiB) << "resident KiB: idle " << idle << ", peak " << peak;
    program->readLine();
  }
}

// A page host that asks for a renegotiation after the request: refused, on
// Linux by OpenSSL and on Windows by the client itself, so the search fails
// and the host never gets its second handshake.
TEST_F(fixtureProgram, aPageHostAskingToRenegotiateIsRefused) {
  tlsNuisancePeer peer(tlsNuisancePeer::kind::renegotiation, certificatesIn(fixtureCaDir()));
  ASSERT_TRUE(peer.listening());
  const std::string envelope = R"({"code":200,"msg":"ok","data":")" + peer.base("localhost") + "page\"}";
  upstream.onPrefix("GET", "/api/search", [=](auto&) { return textReply(200, envelope, "application/json"); });
  const auto reply = browserGet("/search?keyword=k");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->status, 200) << reply->body;
  EXPECT_EQ(peer.requests(), 1u) << "the handshake and the request went through: " << reply->body;
  EXPECT_EQ(peer.renegotiations(), 0u);
  program->readLine();
}

} // namespace
} // namespace quenvar::test
