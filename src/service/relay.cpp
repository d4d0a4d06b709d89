#include "service/relay.hpp"

#include "service/service_constants.hpp"

namespace quenvar::service {

void relay::handOver(std::uint32_t controlCode, std::uint32_t eventType, void* eventData) {
  std::unique_lock guard(lock_);
  // Handlers normally run one at a time on the dispatcher's thread; the
  // slot makes further ones queue all the same.
  changed_.wait(guard, [&] { return ended_ || !offered_; });
  if (ended_) return;
  offered_ = control{controlCode, eventType, eventData};
  const std::uint64_t ticket = ++offeredCount_;
  changed_.notify_all();
  changed_.wait(guard, [&] { return ended_ || takenCount_ >= ticket; });
}

std::optional<controlRequest> relay::receive() {
  std::unique_lock guard(lock_);
  executeWaiting_ = true;
  changed_.notify_all();
  changed_.wait(guard, [&] { return ended_ || delivered_; });
  executeWaiting_ = false;
  std::optional<controlRequest> taken;
  taken.swap(delivered_);
  return taken;
}

bool relay::send(const statusReport& report) {
  std::unique_lock guard(lock_);
  if (ended_) return false;
  sent_ = report;
  const std::uint64_t ticket = ++sentCount_;
  changed_.notify_all();
  changed_.wait(guard, [&] { return ended_ || acceptedCount_ >= ticket; });
  // A report still in the slot when the relay ended was never taken.
  sent_.reset();
  return acceptedCount_ >= ticket;
}

void relay::executeReturned(const executeResult& result) {
  std::lock_guard guard(lock_);
  result_ = result;
  changed_.notify_all();
}

bool relay::hasWork() const {
  return sent_ || result_ || (offered_ && !pending_) || (pending_ && executeWaiting_ && !delivered_);
}

void relay::deliverPending() {
  delivered_ = controlRequest{pending_->code, pending_->eventType, pending_->eventData, current_};
  pending_.reset();
}

exitRecord relay::run(const reporter& report) {
  exitRecord exit;
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return hasWork(); });
    if (sent_) {
      // The report goes out before the relay takes anything else; Execute's
      // send completes once it has been accepted.
      const statusReport taken = *sent_;
      sent_.reset();
      guard.unlock();
      const auto reported = report(taken);
      guard.lock();
      if (!reported) {
        const std::uint32_t code = reported.error().code;
        exit = {true, code != 0 ? code : ERROR_EXCEPTION_IN_SERVICE};
        break;
      }
      current_ = taken;
      ++acceptedCount_;
    } else if (result_) {
      exit = {result_->svcSpecificEC, result_->exitCode};
      break;
    } else if (offered_ && !pending_) {
      pending_ = offered_;
      offered_.reset();
      ++takenCount_;
    } else {
      deliverPending();
    }
    changed_.notify_all();
  }
  // A control still pending is dropped; whoever still waits is let go.
  ended_ = true;
  changed_.notify_all();
  return exit;
}

} // namespace quenvar::service
