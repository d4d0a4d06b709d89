#pragma once
// A listener on 127.0.0.1 that serves each connection on a thread of its own
// with blocking calls, for peers whose misbehaviour is simplest written as a
// straight sequence. Destruction shuts every socket down, which ends any
// blocked call, and joins the threads.
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quenvar::test {

class loopbackListener {
public:
  // serve gets a connected descriptor, which the listener closes after it.
  explicit loopbackListener(std::function<void(int fd)> serve);
  ~loopbackListener();
  loopbackListener(const loopbackListener&) = delete;
  loopbackListener& operator=(const loopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening() const { return listenFd_ >= 0; }

private:
  void acceptLoop();

  std::function<void(int)> serve_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
};

} // namespace quenvar::test
