#pragma once
// The SSPI calls a Schannel TLS client makes, in types of our own, for one
// connection: its credentials handle, its security context and the host it
// was made for. Windows' own are behind schannelCalls(); tests script them.
// A status names the SECURITY_STATUS the client acts on; any other value is
// `failed`.
#include <chrono>
#include <cstddef>
#include <string>

namespace quenvar::api::sspi {

enum class status {
  ok,                    // SEC_E_OK
  continueNeeded,        // SEC_I_CONTINUE_NEEDED
  incompleteMessage,     // SEC_E_INCOMPLETE_MESSAGE: the input holds no whole record yet
  incompleteCredentials, // SEC_I_INCOMPLETE_CREDENTIALS: the server asked for a client certificate
  renegotiate,           // SEC_I_RENEGOTIATE: a handshake message came after the handshake
  contextExpired,        // SEC_I_CONTEXT_EXPIRED: the peer's close_notify
  failed,
};

struct handshakeStep {
  status result = status::failed;
  std::string output; // the token to send, possibly empty
  std::size_t unused = 0; // SECBUFFER_EXTRA: bytes at the end of the input not taken
};

// Where DecryptMessage's SECBUFFER_EXTRA lies was not told (its pointer was
// null or outside the input): it is taken to be the end of the input.
inline constexpr std::size_t extraAtEnd = static_cast<std::size_t>(-1);

struct decryptedRecord {
  status result = status::failed;
  std::size_t dataAt = 0; // the plaintext, decrypted in place within the input
  std::size_t dataSize = 0;
  // SECBUFFER_EXTRA, found by its pointer: unused bytes at extraAt, which
  // after SEC_I_RENEGOTIATE may be the handshake message itself.
  std::size_t extraAt = extraAtEnd;
  std::size_t unused = 0;
};

struct streamSizes {
  std::size_t header = 0;
  std::size_t maxMessage = 0;
  std::size_t trailer = 0;
};

enum class protocol { older, tls12, tls13 };

class calls {
public:
  virtual ~calls() = default;

  // AcquireCredentialsHandleW for a client that validates the peer itself
  // and offers no certificate of its own: modern asks for SCH_CREDENTIALS
  // with TLS 1.2 and 1.3, else SCHANNEL_CRED with TLS 1.2. False when
  // refused.
  virtual bool acquireCredentials(bool modern) = 0;
  // InitializeSecurityContextW over input as its SECBUFFER_TOKEN (empty for
  // the first call, or when there is nothing more to give): the handshake,
  // and after DecryptMessage's SEC_I_RENEGOTIATE the step that takes the
  // message, given what SECBUFFER_EXTRA held. The first call names the target
  // for SNI when the host is a name.
  virtual handshakeStep initialize(char* input, std::size_t size) = 0;

  // Once the handshake is done (SECPKG_ATTR_STREAM_SIZES,
  // SECPKG_ATTR_CONNECTION_INFO, SECPKG_ATTR_SESSION_INFO, and the peer's
  // certificate checked against the host with the system's chain engine and
  // the extra roots, fetching for at most retrievalTimeout).
  virtual bool sizes(streamSizes& out) = 0;
  virtual protocol negotiated() = 0;
  // Whether the session was one reconnected from an earlier connection.
  virtual bool resumed() = 0;
  virtual bool peerTrusted(std::chrono::milliseconds retrievalTimeout) = 0;

  // EncryptMessage of plain (at most maxMessage bytes) into record, as it
  // goes on the wire: header, data and trailer at the lengths returned.
  // Between SEC_I_RENEGOTIATE and the SEC_E_OK of the step after it, both
  // fail (SEC_E_CONTEXT_EXPIRED).
  virtual bool encrypt(const std::string& plain, std::string& record) = 0;
  // DecryptMessage of the records at bytes, in place.
  virtual decryptedRecord decrypt(char* bytes, std::size_t size) = 0;
  // ApplyControlToken with SCHANNEL_SHUTDOWN, then InitializeSecurityContextW:
  // the close_notify to send, empty when there is none.
  virtual std::string shutdown() = 0;

  // Whether the peer's close_notify comes out of DecryptMessage as a record
  // without data instead of SEC_I_CONTEXT_EXPIRED, as under Wine. Windows
  // may hand out empty records in the middle of a stream, so there a record
  // without data before the end of the stream does not make it a clean close.
  virtual bool closeReadsAsEmptyRecord() = 0;
};

} // namespace quenvar::api::sspi
