#pragma once
// What a graceful shutdown reads of a connection, and the hand-over that lets
// it interrupt the connection's read without a strand.
//
// A connection owns its socket on any io thread: its coroutine while a
// request is served, the completion of its waiting read between requests. It
// lends the socket to the stopper only while it waits in one single read that
// a shutdown may end: before starting that read it marks the wait as arming,
// and once the read has started, as waiting. The stopper claims only a
// waiting connection, cancels its read, then releases it. When the read
// completes, the connection takes the socket back, or, if the stopper claimed
// it first, waits for the release and ends. So the socket is never used from
// two threads at once, and a request whose bytes arrive just as the stopper
// claims the connection is either served whole or dropped whole.
#include <atomic>
#include <cstdint>

namespace quenvar::http {

class connectionState {
public:
  enum class phase : std::uint8_t {
    busy,        // the coroutine has the socket: a request is in progress
    armingFresh, // starting a read of the first request's head
    armingIdle,  // starting a read of the next request's first byte
    fresh,       // waiting for more of the first request's head
    idle,        // waiting between two requests, or for the caller to close
    claimed,     // the stopper is cancelling the read
    released,    // the read is cancelled: the connection ends
  };
  enum class afterWait : std::uint8_t {
    owned,  // the socket is the coroutine's again: go on
    retry,  // ask again after letting the event loop run once
    closed, // the stopper ended the wait: close the connection
  };

  // Coroutine side, before starting a read the stopper may end. `idle` tells
  // a wait between requests from one for the first request's head.
  void beginWait(bool idle) {
    phase_.store(idle ? phase::armingIdle : phase::armingFresh, std::memory_order_relaxed);
  }

  // Right after the read has started; its starter touches nothing of the
  // connection after this, since the read may already have completed.
  void armed() {
    const phase p = phase_.load(std::memory_order_relaxed);
    phase_.store(p == phase::armingIdle ? phase::idle : phase::fresh, std::memory_order_release);
  }

  // Once the read has completed.
  afterWait endWait() {
    phase p = phase_.load(std::memory_order_acquire);
    if ((p == phase::fresh || p == phase::idle) &&
        phase_.compare_exchange_strong(p, phase::busy, std::memory_order_acquire))
      return afterWait::owned;
    if (p == phase::released) return afterWait::closed;
    if (p == phase::busy) return afterWait::owned;
    // Still arming: the starter has not marked the read as started yet, and
    // the connection must outlive that mark. Claimed: the stopper is using
    // the socket.
    return afterWait::retry;
  }

  // Stopper side: takes a connection that waits between requests, or one
  // that waits for its first head when `freshMayGo`. After a successful
  // claim the caller cancels the read and then calls release().
  bool claim(bool freshMayGo) {
    phase p = phase_.load(std::memory_order_acquire);
    if (p != phase::idle && !(p == phase::fresh && freshMayGo)) return false;
    return phase_.compare_exchange_strong(p, phase::claimed, std::memory_order_acq_rel);
  }
  void release() { phase_.store(phase::released, std::memory_order_release); }

  // Claimed or released: the connection is on its way out.
  bool leaving() const {
    const phase p = phase_.load(std::memory_order_relaxed);
    return p == phase::claimed || p == phase::released;
  }

private:
  std::atomic<phase> phase_{phase::busy};
};

} // namespace quenvar::http
