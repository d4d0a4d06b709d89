#pragma once
// SSPI's calls, scripted, for driving the Schannel socket where Windows'
// own behaviour cannot be shown: every split of the input, post-handshake
// messages, the close in each of its forms, refused credentials.
//
// Its records are "type, 0, length (two bytes, big-endian), payload, ~~",
// the payload XOR 0x5a on the wire, so plaintext handed out undecrypted
// shows. Handshake records are 'H'; after the handshake 'D' is data, 'E' a
// record without data (how Wine reads a close_notify), 'T' a session ticket,
// 'U' a key update (answered with a 'K' record), 'F' the first record of a
// ticket and 'V' that of a key update, each going on in further 'F' records
// up to the 'G' that ends it, 'C' a close_notify.
//
// A post-handshake message follows the documented contract, not Wine's:
// DecryptMessage returns SEC_I_RENEGOTIATE, and from then until
// InitializeSecurityContext has returned SEC_E_OK both DecryptMessage and
// EncryptMessage fail (SEC_E_CONTEXT_EXPIRED). The step takes whole records
// only, and once it has asked for more it must be given what came. Where SECBUFFER_EXTRA leaves the message is the script's choice,
// since the documentation allows each: taken while decrypting (EXTRA is what
// follows it), handed back (EXTRA starts with it), or handed back alone
// (EXTRA is the message and nothing after it).
#include "api/upstream/tls/schannel/sspi_calls.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenvar::test {

inline std::string sspiRecord(char type, const std::string& payload) {
  std::string out{type, '\0', static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff)};
  for (const char c : payload) out += static_cast<char>(c ^ 0x5a);
  return out + "~~";
}

// A record parsed from the front of bytes: its type and payload, decoded.
struct parsedRecord {
  char type = 0;
  std::string payload;
  std::size_t size = 0; // 0: no whole record yet
};

inline parsedRecord parseSspiRecord(const char* bytes, std::size_t size) {
  if (size < 4) return {};
  const std::size_t length = (static_cast<std::uint8_t>(bytes[2]) << 8) | static_cast<std::uint8_t>(bytes[3]);
  if (size < 4 + length + 2) return {};
  parsedRecord record{bytes[0], std::string(bytes + 4, length), 4 + length + 2};
  for (char& c : record.payload) c = static_cast<char>(c ^ 0x5a);
  return record;
}

// Where SECBUFFER_EXTRA leaves a post-handshake message.
enum class messageExtra {
  taken,      // EXTRA is what follows the message
  handedBack, // EXTRA is the message and what follows it
  alone,      // EXTRA is the message only, found by its pointer
};

inline const char* nameOf(messageExtra extra) {
  switch (extra) {
  case messageExtra::taken: return "message taken";
  case messageExtra::handedBack: return "message handed back";
  case messageExtra::alone: return "message alone handed back";
  }
  return "";
}

inline constexpr messageExtra everyMessageExtra[] = {messageExtra::taken, messageExtra::handedBack,
                                                     messageExtra::alone};

class scriptedSspi final : public api::sspi::calls {
public:
  struct script {
    bool refuseModern = false;
    bool refuseLegacy = false;
    int serverHandshakeRecords = 2;
    bool askForCertificate = false;
    bool refuseServer = false; // the server's first record fails the handshake (an alert, a bad signature)
    api::sspi::protocol protocol = api::sspi::protocol::tls13;
    bool resumed = false;      // SECPKG_ATTR_SESSION_INFO shows SSL_SESSION_RECONNECT
    bool trusted = true;
    std::chrono::milliseconds checkTakes{0}; // how long checking the peer blocks
    std::size_t maxMessage = 100;
    bool closeAsEmptyRecord = false; // Wine's Schannel: a close_notify reads as a record without data
    messageExtra extra = messageExtra::taken;
  };
  struct seen {
    bool usedModern = false;
    int calls = 0; // every initialize and decrypt
    std::vector<std::size_t> decryptInputs;
    int refused = 0; // DecryptMessage or EncryptMessage called while a step was open
    std::chrono::milliseconds retrievalTimeout{-1};
  };

  scriptedSspi(script s, seen& record) : script_(s), seen_(record) {}

  bool acquireCredentials(bool modern) override {
    const bool refused = modern ? script_.refuseModern : script_.refuseLegacy;
    if (!refused) seen_.usedModern = modern;
    return !refused;
  }

  api::sspi::handshakeStep initialize(char* input, std::size_t size) override {
    using api::sspi::status;
    ++seen_.calls;
    if (!started_) {
      started_ = true;
      return {status::continueNeeded, sspiRecord('H', "client hello"), 0};
    }
    if (stepFor_) return postHandshakeStep(input, size);
    if (!handshaking_) return {status::failed, "", 0}; // no step was asked for
    const auto record = parseSspiRecord(input, size);
    if (record.size == 0) return {status::incompleteMessage, "", 0};
    if (record.type != 'H' || script_.refuseServer) return {status::failed, "", 0};
    if (script_.askForCertificate && !askedForCertificate_) {
      askedForCertificate_ = true;
      return {status::incompleteCredentials, "", 0};
    }
    const std::size_t unused = size - record.size;
    if (--script_.serverHandshakeRecords > 0) return {status::continueNeeded, "", unused};
    handshaking_ = false;
    return {status::ok, sspiRecord('H', "finished"), unused};
  }

  bool sizes(api::sspi::streamSizes& out) override {
    out = {4, script_.maxMessage, 2};
    return true;
  }
  api::sspi::protocol negotiated() override { return script_.protocol; }
  bool resumed() override { return script_.resumed; }
  bool peerTrusted(std::chrono::milliseconds retrievalTimeout) override {
    seen_.retrievalTimeout = retrievalTimeout;
    std::this_thread::sleep_for(script_.checkTakes);
    return script_.trusted;
  }

  bool encrypt(const std::string& plain, std::string& record) override {
    if (stepFor_) {
      ++seen_.refused;
      return false;
    }
    if (handshaking_ || plain.size() > script_.maxMessage) return false;
    record = sspiRecord('D', plain);
    return true;
  }

  api::sspi::decryptedRecord decrypt(char* bytes, std::size_t size) override {
    using api::sspi::status;
    ++seen_.calls;
    seen_.decryptInputs.push_back(size);
    if (stepFor_) {
      ++seen_.refused;
      return {status::failed, 0, 0};
    }
    const auto record = parseSspiRecord(bytes, size);
    if (record.size == 0) return {status::incompleteMessage, 0, 0};
    const std::size_t unused = size - record.size;
    switch (record.type) {
    case 'D':
      for (std::size_t i = 0; i < record.payload.size(); ++i) bytes[4 + i] = record.payload[i];
      return {status::ok, 4, record.payload.size(), record.size, unused};
    case 'E': return {status::ok, 4, 0, record.size, unused};
    case 'T':
    case 'U':
    case 'F':
    case 'V':
      stepFor_ = record.type;
      fragmentTaken_ = false;
      askedForMore_ = false;
      switch (script_.extra) {
      case messageExtra::taken: return {status::renegotiate, 0, 0, record.size, unused};
      case messageExtra::handedBack: return {status::renegotiate, 0, 0, 0, size};
      case messageExtra::alone: return {status::renegotiate, 0, 0, 0, record.size};
      }
      return {};
    case 'C': return {status::contextExpired, 0, 0, record.size, unused};
    default: return {status::failed, 0, 0};
    }
  }

  std::string shutdown() override { return sspiRecord('C', ""); }
  bool closeReadsAsEmptyRecord() override { return script_.closeAsEmptyRecord; }

private:
  // The step after SEC_I_RENEGOTIATE: the message's own record first when
  // it was handed back, then for 'F' and 'V' the further 'F' records and
  // the 'G' that ends it. A record not yet whole takes nothing: with nothing taken
  // the step asks for more with SEC_E_INCOMPLETE_MESSAGE, after taking some
  // with SEC_I_CONTINUE_NEEDED.
  api::sspi::handshakeStep postHandshakeStep(const char* input, std::size_t size) {
    using api::sspi::status;
    if (size == 0 && askedForMore_) return {status::failed, "", 0}; // an empty token would start a handshake
    askedForMore_ = true; // until it returns SEC_E_OK below
    std::size_t at = 0;
    if (script_.extra != messageExtra::taken && !fragmentTaken_) {
      const auto own = parseSspiRecord(input, size);
      if (own.size == 0) return {status::incompleteMessage, "", 0};
      if (own.type != stepFor_) return {status::failed, "", 0};
      at = own.size;
      fragmentTaken_ = true;
    }
    while (stepFor_ == 'F' || stepFor_ == 'V') {
      const auto next = parseSspiRecord(input + at, size - at);
      if (next.size == 0) {
        if (at == 0) return {status::incompleteMessage, "", 0};
        return {status::continueNeeded, "", size - at};
      }
      if (next.type != 'F' && next.type != 'G') return {status::failed, "", 0};
      at += next.size;
      fragmentTaken_ = true;
      if (next.type == 'G') break;
    }
    const std::string answer = stepFor_ == 'U' || stepFor_ == 'V' ? sspiRecord('K', "updated") : "";
    stepFor_ = 0;
    return {status::ok, answer, size - at};
  }

  script script_;
  seen& seen_;
  bool started_ = false;
  bool handshaking_ = true;
  bool askedForCertificate_ = false;
  char stepFor_ = 0;          // the message whose step is open
  bool fragmentTaken_ = false; // the open step has taken records of its message
  bool askedForMore_ = false;  // the open step has been called
};

} // namespace quenvar::test
