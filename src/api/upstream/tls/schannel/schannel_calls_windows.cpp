// Each connection acquires credentials of its own and frees them with it:
// Schannel keeps its session cache by credentials, so no TLS session of one
// connection is offered again on another, and nothing of one handler run
// reaches another. Its session ID is also marked as never to be reconnected
// (which covers session IDs only, not TLS 1.3 tickets), and a session that
// was reconnected all the same fails the connection.
#include "api/upstream/tls/schannel/schannel_calls_windows.hpp"

#include "platform/wide_text_windows.hpp"

#define SECURITY_WIN32
// SCH_CREDENTIALS and TLS_PARAMETERS are only declared with it.
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>

#include <array>
#include <cstring>

namespace quenvar::api {
namespace {

using sspi::status;

status statusOf(SECURITY_STATUS s) {
  switch (s) {
  case SEC_E_OK: return status::ok;
  case SEC_I_CONTINUE_NEEDED: return status::continueNeeded;
  case SEC_E_INCOMPLETE_MESSAGE: return status::incompleteMessage;
  case SEC_I_INCOMPLETE_CREDENTIALS: return status::incompleteCredentials;
  case SEC_I_RENEGOTIATE: return status::renegotiate;
  case SEC_I_CONTEXT_EXPIRED: return status::contextExpired;
  default: return status::failed;
  }
}

// Validation is ours (peer_check_windows.hpp), and no certificate of the
// machine's is ever offered to a server that asks for one.
constexpr DWORD credentialFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
// ISC_REQ_EXTENDED_ERROR: a handshake that fails hands out the alert to
// send, so the server learns why.
constexpr ULONG contextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                               ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_USE_SUPPLIED_CREDS |
                               ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_EXTENDED_ERROR;

// Wine's ntdll exports wine_get_version; Windows' does not. Only Wine's
// Schannel reads a close_notify as a record without data.
bool runsUnderWine() {
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// Microsoft supports TLS 1.3 in Schannel from build 20348 (Windows Server
// 2022, Windows 11) on; builds before it may hold an unsupported preview of
// it, so they are asked for TLS 1.2 only. RtlGetVersion tells the build
// whatever the program's manifest says.
bool tls13Supported() {
  static const bool supported = [] {
    using getVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    const FARPROC found = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
    if (!found) return false;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (reinterpret_cast<getVersion>(reinterpret_cast<void*>(found))(&info) != 0) return false;
    return info.dwMajorVersion > 10 || (info.dwMajorVersion == 10 && info.dwBuildNumber >= 20348);
  }();
  return supported;
}

class windowsCalls final : public sspi::calls {
public:
  windowsCalls(std::wstring host, bool sni, std::shared_ptr<const peerTrust> trust)
      : host_(std::move(host)), sni_(sni), trust_(std::move(trust)) {}
  ~windowsCalls() override {
    if (haveContext_) DeleteSecurityContext(&context_);
    if (haveCredentials_) FreeCredentialsHandle(&credentials_);
  }
  windowsCalls(const windowsCalls&) = delete;
  windowsCalls& operator=(const windowsCalls&) = delete;

  bool acquireCredentials(bool modern) override {
    TimeStamp expiry;
    SECURITY_STATUS s;
    wchar_t* package = const_cast<wchar_t*>(UNISP_NAME_W);
    if (modern) {
      TLS_PARAMETERS tls{};
      tls.grbitDisabledProtocols = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
      if (!tls13Supported()) tls.grbitDisabledProtocols |= SP_PROT_TLS1_3_CLIENT;
      SCH_CREDENTIALS credentials{};
      credentials.dwVersion = SCH_CREDENTIALS_VERSION;
      credentials.dwFlags = credentialFlags;
      credentials.cTlsParameters = 1;
      credentials.pTlsParameters = &tls;
      s = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &credentials, nullptr, nullptr,
                                    &credentials_, &expiry);
    } else {
      SCHANNEL_CRED credentials{};
      credentials.dwVersion = SCHANNEL_CRED_VERSION;
      credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      credentials.dwFlags = credentialFlags;
      s = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &credentials, nullptr, nullptr,
                                    &credentials_, &expiry);
    }
    haveCredentials_ = s == SEC_E_OK;
    return haveCredentials_;
  }

  sspi::handshakeStep initialize(char* input, std::size_t size) override { return step(input, size, true); }

  bool sizes(sspi::streamSizes& out) override {
    SecPkgContext_StreamSizes got{};
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &got) != SEC_E_OK) return false;
    sizes_ = {got.cbHeader, got.cbMaximumMessage, got.cbTrailer};
    out = sizes_;
    return true;
  }

  sspi::protocol negotiated() override {
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return sspi::protocol::older;
    if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) return sspi::protocol::tls13;
    if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) return sspi::protocol::tls12;
    return sspi::protocol::older;
  }

  // A Schannel that cannot tell (Wine's) had no session to reconnect: the
  // credentials, and with them the session cache, are this connection's.
  bool resumed() override {
    SecPkgContext_SessionInfo info{};
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_SESSION_INFO, &info) != SEC_E_OK) return false;
    return (info.dwFlags & SSL_SESSION_RECONNECT) != 0;
  }

  bool peerTrusted(std::chrono::milliseconds retrievalTimeout) override {
    PCCERT_CONTEXT server = nullptr;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server) != SEC_E_OK || !server)
      return false;
    const bool ok = trust_->accepts(server, host_, retrievalTimeout);
    CertFreeCertificateContext(server);
    return ok;
  }

  bool encrypt(const std::string& plain, std::string& record) override {
    if (sizes_.maxMessage == 0 || plain.size() > sizes_.maxMessage) return false;
    record.assign(sizes_.header + plain.size() + sizes_.trailer, '\0');
    char* const at = record.data();
    std::memcpy(at + sizes_.header, plain.data(), plain.size());
    std::array<SecBuffer, 4> buffers{{
        {static_cast<ULONG>(sizes_.header), SECBUFFER_STREAM_HEADER, at},
        {static_cast<ULONG>(plain.size()), SECBUFFER_DATA, at + sizes_.header},
        {static_cast<ULONG>(sizes_.trailer), SECBUFFER_STREAM_TRAILER, at + sizes_.header + plain.size()},
        {0, SECBUFFER_EMPTY, nullptr},
    }};
    SecBufferDesc message{SECBUFFER_VERSION, static_cast<ULONG>(buffers.size()), buffers.data()};
    if (EncryptMessage(&context_, 0, &message, 0) != SEC_E_OK) return false;
    // What goes out is the lengths EncryptMessage gave back, which may be
    // shorter than those reserved (a trailer smaller than the largest).
    std::size_t end = buffers[0].cbBuffer;
    for (const SecBuffer& part : {buffers[1], buffers[2]}) {
      if (static_cast<char*>(part.pvBuffer) != at + end) std::memmove(at + end, part.pvBuffer, part.cbBuffer);
      end += part.cbBuffer;
    }
    record.resize(end);
    return true;
  }

  sspi::decryptedRecord decrypt(char* bytes, std::size_t size) override {
    std::array<SecBuffer, 4> buffers{{
        {static_cast<ULONG>(size), SECBUFFER_DATA, bytes},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    }};
    SecBufferDesc message{SECBUFFER_VERSION, static_cast<ULONG>(buffers.size()), buffers.data()};
    sspi::decryptedRecord record;
    record.result = statusOf(DecryptMessage(&context_, &message, 0, nullptr));
    if (record.result != status::ok && record.result != status::renegotiate) return record;
    // Both are found by their pointers into the input: the plaintext lies
    // within its record, and SECBUFFER_EXTRA after SEC_I_RENEGOTIATE may
    // start at the message itself rather than after it.
    for (const SecBuffer& part : buffers) {
      const auto* data = static_cast<const char*>(part.pvBuffer);
      const bool within = data >= bytes && data + part.cbBuffer <= bytes + size;
      if (part.BufferType == SECBUFFER_DATA && within) {
        record.dataAt = static_cast<std::size_t>(data - bytes);
        record.dataSize = part.cbBuffer;
      } else if (part.BufferType == SECBUFFER_EXTRA) {
        record.unused = part.cbBuffer;
        if (data && within) record.extraAt = static_cast<std::size_t>(data - bytes);
      }
    }
    return record;
  }

  bool closeReadsAsEmptyRecord() override { return runsUnderWine(); }

  std::string shutdown() override {
    if (!haveContext_) return {};
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc message{SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&context_, &message) != SEC_E_OK) return {};
    return step(nullptr, 0, false).output;
  }

private:
  sspi::handshakeStep step(char* input, std::size_t size, bool withInput) {
    static char none;
    std::array<SecBuffer, 2> in{{
        {static_cast<ULONG>(size), SECBUFFER_TOKEN, input ? input : &none},
        {0, SECBUFFER_EMPTY, nullptr},
    }};
    SecBufferDesc inDesc{SECBUFFER_VERSION, static_cast<ULONG>(in.size()), in.data()};
    // With ISC_REQ_ALLOCATE_MEMORY an alert buffer goes beside the token.
    std::array<SecBuffer, 2> out{{{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, static_cast<ULONG>(out.size()), out.data()};
    ULONG attributes = 0;
    const bool first = !haveContext_;
    // The target names the host for SNI, on every call as a renegotiation
    // asks; an address gets none.
    wchar_t* target = sni_ ? host_.data() : nullptr;
    const SECURITY_STATUS s =
        InitializeSecurityContextW(&credentials_, first ? nullptr : &context_, target, contextFlags, 0, 0,
                                   first || !withInput ? nullptr : &inDesc, 0, &context_, &outDesc, &attributes, nullptr);
    if (first && (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED || s == SEC_I_INCOMPLETE_CREDENTIALS)) haveContext_ = true;
    sspi::handshakeStep result;
    result.result = statusOf(s);
    if (out[0].pvBuffer && out[0].BufferType == SECBUFFER_TOKEN)
      result.output.assign(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
    for (const SecBuffer& part : out)
      if (part.pvBuffer) FreeContextBuffer(part.pvBuffer);
    if (withInput && in[1].BufferType == SECBUFFER_EXTRA) result.unused = in[1].cbBuffer;
    if (s == SEC_E_OK && !reconnectsOff_) forbidReconnects();
    return result;
  }

  void forbidReconnects() {
    reconnectsOff_ = true;
    SCHANNEL_SESSION_TOKEN session{SCHANNEL_SESSION, SSL_SESSION_DISABLE_RECONNECTS};
    SecBuffer token{sizeof session, SECBUFFER_TOKEN, &session};
    SecBufferDesc message{SECBUFFER_VERSION, 1, &token};
    ApplyControlToken(&context_, &message); // an older Schannel without it still ends the cache with the credentials
  }

  std::wstring host_;
  bool sni_;
  std::shared_ptr<const peerTrust> trust_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  bool reconnectsOff_ = false;
  sspi::streamSizes sizes_;
};

} // namespace

std::unique_ptr<sspi::calls> schannelCalls(const std::string& host, bool hostIsAddress,
                                           std::shared_ptr<const peerTrust> trust) {
  return std::make_unique<windowsCalls>(wideText(host), !hostIsAddress, std::move(trust));
}

} // namespace quenvar::api
