#pragma once
// A blocking loopback client that speaks raw bytes, for tests that must see
// exactly what the server sends.
#include "support/wire_reply.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar::test {

class rawClient {
public:
  // Connects to 127.0.0.1:port; connected() tells whether it worked.
  explicit rawClient(std::uint16_t port);
  ~rawClient();
  rawClient(const rawClient&) = delete;
  rawClient& operator=(const rawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads until one whole reply is buffered (or EOF / time-out) and returns
  // it; its bytes are taken off the buffer, so the next call reads the next.
  std::optional<wireReply> readReply(bool noBody = false,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the server closes; true when it did within the time-out.
  bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything received so far and not yet taken by readReply.
  const std::string& buffered() const { return buffer_; }
  // The raw bytes of the last reply readReply returned.
  const std::string& lastRaw() const { return lastRaw_; }

private:
  bool readMore(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
  std::string lastRaw_;
};

// One request on a fresh connection; the reply or nullopt.
std::optional<wireReply> fetchOnce(std::uint16_t port, std::string_view requestBytes, bool noBody = false);

// True once 127.0.0.1:port accepts a connection, trying until the time-out.
bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout);

// True once 127.0.0.1:port refuses connections, trying until the time-out.
// Under Wine the server process holds a killed program's sockets for a
// moment after the program is gone.
bool waitForPortFree(std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace quenvar::test
