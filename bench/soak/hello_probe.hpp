#pragma once
// GET /hello at a steady rate on a connection of its own and thread of its
// own while the load runs: the latency a caller sees under that load.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace soak {

class helloProbe {
public:
  helloProbe(std::string host, std::uint16_t port, std::chrono::microseconds interval);
  ~helloProbe();
  helloProbe(const helloProbe&) = delete;
  helloProbe& operator=(const helloProbe&) = delete;

  void start();
  void stop(); // joins; the results are safe to read after it

  const std::vector<double>& latenciesMs() const { return latencies_; }
  std::uint64_t failures() const { return failures_; }
  std::uint64_t sent() const { return sent_; }

private:
  void run();
  bool connect();
  bool askOnce();

  std::string host_;
  std::uint16_t port_;
  std::chrono::microseconds interval_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  int fd_ = -1;
  std::vector<double> latencies_;
  std::uint64_t failures_ = 0;
  std::uint64_t sent_ = 0;
};

} // namespace soak
