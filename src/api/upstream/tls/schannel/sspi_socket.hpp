#pragma once
// TLS through SSPI's calls on an Asio socket: the handshake loop, records in
// and out, post-handshake messages and the close, with at most one record's
// bytes held in. Built on every platform so its handling of each status and
// of every split of the input is tested against scripted calls; on Windows
// the calls are Schannel's.
//
// A message after the handshake (a TLS 1.3 session ticket or key update)
// comes out of DecryptMessage as SEC_I_RENEGOTIATE. From then until
// InitializeSecurityContextW, given what SECBUFFER_EXTRA held, has returned
// SEC_E_OK, the step is open: Schannel refuses to encrypt or decrypt, so
// nothing is decrypted or written, and the step reads what more it needs.
#include "api/upstream/blocking/blocking_pool.hpp"
#include "api/upstream/tls/schannel/sspi_calls.hpp"
#include "api/upstream/tls/tls_socket.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quenvar::api {

class sspiSocket final : public tlsSocket {
public:
  // socket is connected and outlives this; the peer is checked on checks,
  // fetching what it needs until deadline at the latest.
  sspiSocket(tcp::socket& socket, std::unique_ptr<sspi::calls> calls, blockingPool& checks,
             std::chrono::steady_clock::time_point deadline);
  ~sspiSocket() override;
  sspiSocket(const sspiSocket&) = delete;
  sspiSocket& operator=(const sspiSocket&) = delete;

  boost::asio::awaitable<boost::system::error_code> handshake() override;
  boost::asio::awaitable<ioResult> readSome(boost::asio::mutable_buffer into) override;
  boost::asio::awaitable<ioResult> writeAll(std::string_view head, std::string_view body) override;
  bool quiet() override;
  void sayGoodbye() override;

  // The most held unread: one record of the largest size TLS allows
  // (header, 16 KiB of data, and the most a cipher may add).
  static constexpr std::size_t inputLimit = 5 + 16384 + 2048;
  // The most one post-handshake step reads, whatever records its message
  // spans.
  static constexpr std::size_t stepAllowance = 64 * 1024;
  // How often a wait for the peer's check looks whether the socket is still
  // open.
  static constexpr std::chrono::milliseconds checkPoll{50};

private:
  enum class arrival { some, none, ended };

  // The handshake loop over what is held, reading more as asked.
  boost::asio::awaitable<boost::system::error_code> negotiate();
  // Reads what the socket has, into the room left; fails with badReply when
  // there is none, or when an open step would read past its allowance.
  boost::asio::awaitable<boost::system::error_code> receive();
  // Reads until the open step, if any, is done.
  boost::asio::awaitable<boost::system::error_code> finishStep();
  boost::asio::awaitable<boost::system::error_code> send(const std::string& bytes);
  // Hands out plaintext already decrypted, then records already held,
  // without touching the socket.
  std::size_t handOut(char* into, std::size_t size);
  // One DecryptMessage over what is held; false when it gave no plaintext.
  bool openRecord();
  // Counts a post-handshake message; false when the connection failed.
  bool countPostHandshake();
  // Opens the step for a message whose SECBUFFER_EXTRA is the held bytes
  // from at: those before it were taken.
  void openStep(std::size_t at, std::size_t size);
  // The open step over what is held, without reading: true once it is done,
  // false while it waits for more bytes or when it failed.
  bool runStep();
  // Where DecryptMessage's unused bytes start in what is held.
  std::size_t restOf(const sspi::decryptedRecord& record) const;
  // The peer's certificate checked on a thread of its own: building its
  // chain may fetch a root the machine has not installed yet. False when the
  // check fails, or the socket is closed (the call's budget) before it ends.
  boost::asio::awaitable<bool> peerTrusted();
  // Sends what a post-handshake step answered.
  boost::asio::awaitable<boost::system::error_code> payOwed();
  // Drops the first n bytes held, moving the rest to the front.
  void dropFront(std::size_t n);
  // What a read may take now: the room left, within an open step's allowance.
  std::size_t room() const;
  // Counts n bytes just read in.
  void took(std::size_t n);
  // Without waiting: reads what has arrived into the room left.
  arrival takeArrived();
  // Without waiting: false when the socket did not take all of bytes.
  bool sendNow(const std::string& bytes);
  boost::system::error_code fail(boost::system::error_code ec);

  tcp::socket& socket_;
  std::shared_ptr<sspi::calls> calls_; // shared with a check of the peer under way
  blockingPool& checks_;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<char> in_;       // in_[0, held_) came from the socket
  std::size_t held_ = 0;
  std::size_t plainAt_ = 0;    // decrypted bytes not yet handed out
  std::size_t plainLeft_ = 0;
  std::size_t recordEnd_ = 0;  // where the undecrypted rest starts while plaintext is out
  sspi::streamSizes sizes_;
  sspi::protocol protocol_ = sspi::protocol::older;
  std::size_t postHandshakeMessages_ = 0;
  bool connected_ = false;
  bool stepOpen_ = false;      // SEC_I_RENEGOTIATE came; its step has not returned SEC_E_OK
  bool stepWaiting_ = false;   // the open step needs bytes not yet received
  std::size_t stepGiven_ = 0;  // in_[0, stepGiven_) is what the step is given next
  std::size_t stepRead_ = 0;   // bytes received while the step is open
  std::string owed_;           // answered by a post-handshake step, not yet sent
  bool closed_ = false;        // close_notify read
  bool emptyRecord_ = false;   // the last record held no data (how Wine reads a close_notify)
  boost::system::error_code fatal_;
};

} // namespace quenvar::api
