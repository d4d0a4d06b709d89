#pragma once
// GET /hello at a steady rate on a connection of its own and thread of its
// own while the load runs: the latency a caller sees under that load.
#include "support/raw_client.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace soak {

class helloProbe {
public:
  // Asks 127.0.0.1:port.
  helloProbe(std::uint16_t port, std::chrono::microseconds interval);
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
  bool askOnce();

  std::uint16_t port_;
  std::chrono::microseconds interval_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::optional<quenvar::test::rawClient> client_; // the kept-alive connection
  std::vector<double> latencies_;
  std::uint64_t failures_ = 0;
  std::uint64_t sent_ = 0;
};

} // namespace soak
