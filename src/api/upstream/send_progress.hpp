#pragma once
// What a request has been through on its way to a reply head, as the
// transport's notifications tell it (WinHTTP's status callback, on its own
// threads). A reply head is taken only after exactly one send, and, when the
// client checks server certificates itself, only after that check passed:
// a notification that never came lets no certificate through, and a request
// that the transport sends again on a fresh connection, after a kept-alive
// one died under it, never reaches the upstream twice.
#include <atomic>

namespace quenvar::api {

class sendProgress {
public:
  explicit sendProgress(bool checksCertificates) : checks_(checksCertificates) {}

  // The request is about to go out; certificateAccepted is what the check
  // said of the server's certificate (unused when nothing is checked).
  // False when this send must be stopped: a second one, or a refused
  // certificate.
  bool sending(bool certificateAccepted) {
    if (sends_.fetch_add(1) > 0) return false;
    if (!checks_) return true;
    certificatePassed_ = certificateAccepted;
    return certificateAccepted;
  }

  // Whether a reply head that arrived may be taken.
  bool admitsHead() const { return sends_ == 1 && (!checks_ || certificatePassed_); }

private:
  const bool checks_;
  std::atomic<int> sends_{0};
  std::atomic<bool> certificatePassed_{false};
};

} // namespace quenvar::api
