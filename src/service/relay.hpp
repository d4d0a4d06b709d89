#pragma once
// The service dispatcher's relay between the control handler, Execute and
// SetServiceStatus. Every hand-off is unbuffered: a control handed over, a
// control taken by Execute and a status sent by Execute each complete only
// when the other side has taken it. The relay holds at most one pending
// control, so at most one control is on its way to Execute, a further one
// waits in the control handler, and controls reach Execute in the order of
// their arrival.
//
// One lock guards the relay's whole state, so that run() can wait for
// whichever hand-off comes first, like a select over channels.
//
// A status sent by Execute is taken before anything else and reported at
// once; the send returns when the report has been accepted, so Execute never
// goes on (builds or serves) on a report the control manager refused.
//
// Once run() has returned the relay has ended, and nothing waits for it any
// more: the control handler returns at once (it runs on the thread inside
// StartServiceCtrlDispatcherW and must never block for good), a status sent
// is dropped, and Execute's next receive tells it the relay is gone.
#include "service/service_constants.hpp"
#include "service/service_records.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace quenvar::service {

class relay {
public:
  // The control handler's end: waits until the relay has taken the control,
  // or until the relay has ended.
  void handOver(std::uint32_t controlCode, std::uint32_t eventType, void* eventData);

  // Execute's end of `r`: the next control, or nothing once the relay has
  // ended.
  std::optional<controlRequest> receive();

  // Execute's end of `changes`: true when the report was accepted; false
  // when it was refused or the relay had ended.
  bool send(const statusReport& report);

  // The Execute task, when Execute has returned.
  void executeReturned(const executeResult& result);

  // ServiceMain's loop: relays until Execute returns or a report fails, and
  // returns the exit record for the last report. `report` calls
  // SetServiceStatus; the relay's lock is not held while it runs.
  using reporter = std::function<win32Result<void>(const statusReport&)>;
  exitRecord run(const reporter& report);

private:
  struct control {
    std::uint32_t code;
    std::uint32_t eventType;
    void* eventData;
  };

  bool hasWork() const;
  void deliverPending();

  std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;

  // control handler -> relay: the control offered, and tickets that tell an
  // offering handler when its control was taken.
  std::optional<control> offered_;
  std::uint64_t offeredCount_ = 0;
  std::uint64_t takenCount_ = 0;

  std::optional<control> pending_;
  statusReport current_{.State = SERVICE_STOPPED}; // until a report is accepted

  // relay -> Execute (r)
  bool executeWaiting_ = false;
  std::optional<controlRequest> delivered_;

  // Execute -> relay (changes), and Execute's end
  std::optional<statusReport> sent_;
  std::uint64_t sentCount_ = 0;
  std::uint64_t acceptedCount_ = 0;
  std::optional<executeResult> result_;
};

// The two streams Execute works with, each one end of the relay.
class requestStream {
public:
  explicit requestStream(relay& r) : relay_(r) {}
  std::optional<controlRequest> receive() { return relay_.receive(); }

private:
  relay& relay_;
};

class statusStream {
public:
  explicit statusStream(relay& r) : relay_(r) {}
  bool send(const statusReport& report) { return relay_.send(report); }

private:
  relay& relay_;
};

} // namespace quenvar::service
