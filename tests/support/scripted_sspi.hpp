#pragma once
// SSPI's calls, scripted, for driving the Schannel socket where Windows'
// own behaviour cannot be shown: every split of the input, post-handshake
// messages, the close in each of its forms, refused credentials.
//
// Its records are "type, 0, length (two bytes, big-endian), payload, ~~",
// the payload XOR 0x5a on the wire, so plaintext handed out undecrypted
// shows. Handshake records are 'H'; after the handshake 'D' is data, 'E' a
// record without data (how Wine reads a close_notify), 'T' a session ticket,
// 'I' a ticket whose step after it asks for more input, 'U' a key update
// (answered with a 'K' record), 'C' a close_notify.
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

class scriptedSspi final : public api::sspi::calls {
public:
  struct script {
    bool refuseModern = false;
    bool refuseLegacy = false;
    int serverHandshakeRecords = 2;
    bool askForCertificate = false;
    bool refuseServer = false; // the server's first record fails the handshake (an alert, a bad signature)
    api::sspi::protocol protocol = api::sspi::protocol::tls13;
    bool trusted = true;
    std::chrono::milliseconds checkTakes{0}; // how long checking the peer blocks
    std::size_t maxMessage = 100;
    bool closeAsEmptyRecord = false; // Wine's Schannel: a close_notify reads as a record without data
  };
  struct seen {
    bool usedModern = false;
    int calls = 0; // every initialize and decrypt
    std::vector<std::size_t> decryptInputs;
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
    if (!handshaking_) {
      // After SEC_I_RENEGOTIATE: the message was taken while decrypting;
      // what follows it is handed back untouched.
      std::string reply = keyUpdateOwed_ ? sspiRecord('K', "updated") : "";
      keyUpdateOwed_ = false;
      if (std::exchange(incompleteOwed_, false)) return {status::incompleteMessage, "", 0};
      return {status::ok, reply, size};
    }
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
  bool peerTrusted() override {
    std::this_thread::sleep_for(script_.checkTakes);
    return script_.trusted;
  }

  bool encrypt(const std::string& plain, std::string& record) override {
    if (handshaking_ || plain.size() > script_.maxMessage) return false;
    record = sspiRecord('D', plain);
    return true;
  }

  api::sspi::decryptedRecord decrypt(char* bytes, std::size_t size) override {
    using api::sspi::status;
    ++seen_.calls;
    seen_.decryptInputs.push_back(size);
    const auto record = parseSspiRecord(bytes, size);
    if (record.size == 0) return {status::incompleteMessage, 0, 0, 0};
    const std::size_t unused = size - record.size;
    switch (record.type) {
    case 'D':
      for (std::size_t i = 0; i < record.payload.size(); ++i) bytes[4 + i] = record.payload[i];
      return {status::ok, 4, record.payload.size(), unused};
    case 'E': return {status::ok, 4, 0, unused};
    case 'I': incompleteOwed_ = true; [[fallthrough]];
    case 'U': keyUpdateOwed_ = record.type == 'U'; [[fallthrough]];
    case 'T': return {status::renegotiate, 0, 0, unused};
    case 'C': return {status::contextExpired, 0, 0, unused};
    default: return {status::failed, 0, 0, 0};
    }
  }

  std::string shutdown() override { return sspiRecord('C', ""); }
  bool closeReadsAsEmptyRecord() override { return script_.closeAsEmptyRecord; }

private:
  script script_;
  seen& seen_;
  bool started_ = false;
  bool handshaking_ = true;
  bool askedForCertificate_ = false;
  bool keyUpdateOwed_ = false;
  bool incompleteOwed_ = false;
};

} // namespace quenvar::test
