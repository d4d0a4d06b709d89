#pragma once
// One WinHTTP session per upstream client. WinHTTP pools connections per
// session, so a connection is reused within one client and never by another.
// Shared by the client and every request opened in it; closed with the last.
#include <boost/system/result.hpp>

#include <windows.h>
#include <winhttp.h>

#include <memory>

namespace quenvar::api {

class winHttpSession {
public:
  // Asynchronous, direct connections only (the environment's proxy settings
  // are not consulted), TLS 1.2 and 1.3.
  static boost::system::result<std::shared_ptr<winHttpSession>> open();

  explicit winHttpSession(HINTERNET handle) : handle_(handle) {}
  winHttpSession(const winHttpSession&) = delete;
  winHttpSession& operator=(const winHttpSession&) = delete;
  ~winHttpSession() { WinHttpCloseHandle(handle_); }

  HINTERNET handle() const { return handle_; }

private:
  HINTERNET handle_;
};

} // namespace quenvar::api
