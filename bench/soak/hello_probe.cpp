#include "hello_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace soak {

namespace {

constexpr std::string_view request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:22345\r\n\r\n";
constexpr std::string_view greeting = "{\"message\":\"Hello, World!\"}\n";
constexpr int replyTimeoutMs = 10000;

} // namespace

helloProbe::helloProbe(std::string host, std::uint16_t port, std::chrono::microseconds interval)
    : host_(std::move(host)), port_(port), interval_(interval) {}

helloProbe::~helloProbe() { stop(); }

void helloProbe::start() { thread_ = std::thread([this] { run(); }); }

void helloProbe::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool helloProbe::connect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  ::close(fd_);
  fd_ = -1;
  return false;
}

// One request on the open connection; false when the reply is not the
// greeting (the connection is then dropped).
bool helloProbe::askOnce() {
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string in;
  char scratch[4096];
  for (;;) {
    const std::size_t headEnd = in.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::string head = in.substr(0, headEnd + 2);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (head.find("\r\ncontent-length: 28\r\n") == std::string::npos) return false;
      const std::size_t length = 28;
      if (in.size() >= headEnd + 4 + length)
        return in.starts_with("HTTP/1.1 200 ") && in.substr(headEnd + 4) == greeting;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, replyTimeoutMs) != 1) return false;
    const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n <= 0) return false;
    in.append(scratch, static_cast<std::size_t>(n));
  }
}

void helloProbe::run() {
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  while (!stopping_) {
    std::this_thread::sleep_until(next);
    next += interval_;
    if (fd_ < 0 && !connect()) {
      ++failures_;
      continue;
    }
    const auto begin = clock::now();
    ++sent_;
    if (!askOnce()) {
      ++failures_;
      ::close(fd_);
      fd_ = -1;
      continue;
    }
    latencies_.push_back(std::chrono::duration<double, std::milli>(clock::now() - begin).count());
    if (clock::now() > next) next = clock::now(); // late: no burst to catch up
  }
}

} // namespace soak
