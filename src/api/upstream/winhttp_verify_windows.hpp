#pragma once
// The extra CA file trusted besides the system's store. WinHTTP has no option
// for one, so a client that has it lets WinHTTP pass certificates of unknown
// authorities and checks every server certificate itself, before the request
// is sent.
#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>

namespace quenvar::api {

class extraTrust {
public:
  // The certificates of the PEM bundle at path (UTF-8), read once per process
  // and kept; null when the file cannot be read or holds none.
  static std::shared_ptr<const extraTrust> forFile(const std::string& path);

  extraTrust(HCERTSTORE certificates, HCERTCHAINENGINE fileRoots) : certificates_(certificates), fileRoots_(fileRoots) {}
  extraTrust(const extraTrust&) = delete;
  extraTrust& operator=(const extraTrust&) = delete;
  ~extraTrust();

  // True when server chains to a root of the system's store or of the file,
  // every certificate on the way is valid now, and it serves host. Any thread.
  bool accepts(PCCERT_CONTEXT server, const std::wstring& host) const;

private:
  HCERTSTORE certificates_;
  HCERTCHAINENGINE fileRoots_; // an engine whose only roots are the file's
};

} // namespace quenvar::api
