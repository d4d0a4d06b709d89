// The whole request path: raw bytes from a caller go through the server
// core, the CORS layer, the router and the handlers (which call a fake
// upstream over TLS), and whatever comes back must be HTTP replies; the
// server must then still answer GET /hello.
#include "api/cors_handler.hpp"
#include "fuzz_check.hpp"
#include "http/server.hpp"
#include "support/fake_upstream.hpp"
#include "support/test_certificates.hpp"
#include "support/wire_reply.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

using quenvar::fuzz::check;
using quenvar::fuzz::fail;
using namespace quenvar;

// The scripted upstream answers at once, so a chain takes well under a
// second; this only has to stay below libFuzzer's -timeout.
constexpr auto patience = std::chrono::seconds(25);

std::string envelope(const std::string& data) { return R"({"code":200,"msg":"ok","data":")" + data + R"("})"; }

// A working chain, and a failing envelope for keywords and ids that start
// with "x", so both paths stay in reach.
void scriptUpstream(test::fakeUpstream& upstream) {
  const std::string page = upstream.httpsBase() + "page";
  const auto answer = [page](const test::recordedRequest& r) {
    const bool failing = r.target.find("keyword=x") != std::string::npos || r.target.find("/detail/x") != std::string::npos;
    return failing ? test::textReply(200, R"({"code":500,"msg":"no"})", "application/json")
                   : test::textReply(200, envelope(page), "application/json");
  };
  upstream.onPrefix("GET", "/api/search", answer);
  upstream.onPrefix("GET", "/api/detail/", answer);
  upstream.on("GET", "/page", test::textReply(200, "<html>page</html>", "text/html"));
  upstream.on("POST", "/api/analysis/search", test::textReply(200, std::string(700, 'a'), "text/plain"));
  upstream.on("POST", "/api/analysis/detail", test::textReply(200, "{\"analysis\":1}", "text/plain"));
}

struct liveServer {
  test::fakeUpstream upstream{test::fakeUpstreamOptions{.record = false}};
  http::server server{api::buildCorsHandler(
      api::upstreamSettings{upstream.httpsBase() + "api/", test::throwawayCertificates().caFile})};
  std::thread serving;

  liveServer() {
    scriptUpstream(upstream);
    if (!upstream.listening() || server.listen(0)) std::abort();
    serving = std::thread([this] { server.serve(2); });
  }
  // libFuzzer ends the process with exit(), which destroys this: the
  // server's threads must be done before its io_context goes.
  ~liveServer() {
    server.close();
    serving.join();
  }
};

// libFuzzer's timer interrupts calls in progress (SIGALRM); they are made
// again, and an interrupted connect is waited for.
template <class Call>
auto untilNotInterrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0) std::abort();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  int error = errno;
  if (error == EINTR) {
    pollfd p{fd, POLLOUT, 0};
    untilNotInterrupted([&] { return ::poll(&p, 1, -1); });
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  }
  if (error != 0) std::abort();
  return fd;
}

// Sends request, ends the sending side and reads until the server closes.
// nullopt when the server neither closes nor answers within the patience.
std::optional<std::string> exchange(std::uint16_t port, std::string_view request) {
  const int fd = connectTo(port);
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n =
        untilNotInterrupted([&] { return ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL); });
    if (n <= 0) break; // the server may close early on a bad head
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[16384];
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) {
      ::close(fd);
      return std::nullopt;
    }
    const auto n = untilNotInterrupted([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
    if (n <= 0) break; // end or reset
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

constexpr std::string_view helloRequest = "GET /hello HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n";

bool startsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// A request line of GET and HTTP/1.x and the blank line after the head: the
// server must answer, with 400 if nothing else. (A line too short to hold a
// version can be taken as cut off, and the caller's close then ends it
// without a reply.)
bool hasWholeHead(std::string_view input) {
  const auto lineEnd = input.find("\r\n");
  if (!startsWith(input, "GET ") || lineEnd == std::string_view::npos) return false;
  const auto line = input.substr(0, lineEnd);
  const bool versioned = line.size() > 13 && (line.ends_with(" HTTP/1.1") || line.ends_with(" HTTP/1.0"));
  return versioned && input.find("\r\n\r\n") != std::string_view::npos;
}

// Every reply on the connection, pipelined ones included, is whole and
// well-formed. A reply to HEAD has no body to frame it, so past one only the
// first is read.
void checkReplies(std::string_view replies, std::string_view input) {
  const bool head = input.find("HEAD") != std::string_view::npos;
  while (!replies.empty()) {
    check(startsWith(replies, "HTTP/1.1 ") || startsWith(replies, "HTTP/1.0 "), "the server answers with HTTP",
          input);
    const auto reply = test::parseWireReply(replies, startsWith(input, "HEAD "));
    check(reply && reply->status >= 100 && reply->status <= 599, "each reply is whole and well-formed", input);
    if (head) return;
    replies.remove_prefix(reply->consumed);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static liveServer live;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto reply = exchange(live.server.port(), input);
  if (!reply) fail("the server neither answered nor closed", input);
  if (hasWholeHead(input)) check(!reply->empty(), "a whole head is answered", input);
  checkReplies(*reply, input);
  const auto hello = exchange(live.server.port(), helloRequest);
  if (!hello) fail("the server no longer answers /hello", input);
  if (!startsWith(*hello, "HTTP/1.1 200 "))
    fail("the server answers /hello with: " + hello->substr(0, hello->find('\r')), input);
  return 0;
}
