#pragma once
// Whether a server's certificate is one to talk to: it chains to a root of
// the system's store, or of the extra CA file when there is one, every
// certificate on the way is valid now, and it serves the host. Schannel is
// told to leave this to us, so nothing is sent before it has said yes.
// CERT_CHAIN_PARA with its retrieval time-out.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <memory>
#include <string>

namespace quenvar::api {

class peerTrust {
public:
  // The trust for an extra CA file (a PEM bundle at path, UTF-8; none when
  // empty), read once per process and kept. Null when the file cannot be
  // read or holds no certificate; a failed read is tried again by the first
  // call caRetryPause or more after it. Thread-safe.
  static std::shared_ptr<const peerTrust> forFile(const std::string& path,
                                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  peerTrust(HCERTSTORE certificates, HCERTCHAINENGINE fileRoots) : certificates_(certificates), fileRoots_(fileRoots) {}
  peerTrust(const peerTrust&) = delete;
  peerTrust& operator=(const peerTrust&) = delete;
  ~peerTrust();

  // host is a name or an address literal. Any thread. Fetches no issuer a
  // certificate names (AIA), but Windows may fetch a trusted root it has not
  // installed yet (automatic root update), each retrieval given at most what
  // is left of retrievalTimeout, so it is not for an io thread. Revocation
  // is not checked.
  bool accepts(PCCERT_CONTEXT server, const std::wstring& host, std::chrono::milliseconds retrievalTimeout) const;

private:
  HCERTSTORE certificates_;     // the file's; null without one
  HCERTCHAINENGINE fileRoots_;  // an engine whose only roots are the file's
};

} // namespace quenvar::api
