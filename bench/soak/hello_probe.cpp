#include "hello_probe.hpp"

#include "scenarios.hpp"

#include <string_view>

namespace soak {

namespace {

constexpr std::string_view request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:22345\r\n\r\n";
constexpr std::chrono::seconds replyTimeout{10};

} // namespace

helloProbe::helloProbe(std::uint16_t port, std::chrono::microseconds interval) : port_(port), interval_(interval) {}

helloProbe::~helloProbe() { stop(); }

void helloProbe::start() { thread_ = std::thread([this] { run(); }); }

void helloProbe::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  client_.reset();
}

// One request on the open connection; false when the reply is not the
// greeting.
bool helloProbe::askOnce() {
  if (!client_->send(request)) return false;
  const auto reply = client_->readReply(false, replyTimeout);
  return reply && reply->status == 200 && reply->body == greeting;
}

void helloProbe::run() {
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  while (!stopping_) {
    std::this_thread::sleep_until(next);
    next += interval_;
    if (!client_) client_.emplace(port_);
    if (!client_->connected()) {
      ++failures_;
      client_.reset();
      continue;
    }
    const auto begin = clock::now();
    ++sent_;
    if (!askOnce()) {
      ++failures_;
      client_.reset(); // a new connection for the next one
      continue;
    }
    latencies_.push_back(std::chrono::duration<double, std::milli>(clock::now() - begin).count());
    if (clock::now() > next) next = clock::now(); // late: no burst to catch up
  }
}

} // namespace soak
