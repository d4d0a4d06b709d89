#pragma once
// Work handed to an io_context from threads it does not own (WinHTTP's
// callbacks), which may come after the io_context is gone: once it is being
// destroyed, nothing more is posted to it, and the caller keeps what it
// would have posted.
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace quenvar::api {

class loopGate {
public:
  // The one gate of context; it closes as context starts to be destroyed.
  static std::shared_ptr<loopGate> of(boost::asio::execution_context& context);

  // Posts f to executor, whose context is this gate's, and moves it away;
  // false while leaving f untouched once the context is going.
  template <class Executor, class Function>
  bool post(const Executor& executor, Function& f) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    boost::asio::post(executor, std::move(f));
    return true;
  }

  // Called as the context shuts down; waits for a post under way.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

private:
  std::mutex mutex_;
  bool open_ = true;
};

// Holds the gate of its context and closes it first thing at shutdown,
// before the context's handlers and services are torn down.
class loopGateService final : public boost::asio::execution_context::service {
public:
  static inline boost::asio::execution_context::id id;
  explicit loopGateService(boost::asio::execution_context& context)
      : service(context), gate_(std::make_shared<loopGate>()) {}
  std::shared_ptr<loopGate> gate() const { return gate_; }

private:
  void shutdown() override { gate_->close(); }
  std::shared_ptr<loopGate> gate_;
};

inline std::shared_ptr<loopGate> loopGate::of(boost::asio::execution_context& context) {
  return boost::asio::use_service<loopGateService>(context).gate();
}

} // namespace quenvar::api
