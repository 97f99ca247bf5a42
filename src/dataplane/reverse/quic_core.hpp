#pragma once

// The QUIC client connection's protocol state without I/O (ngtcp2 + GnuTLS):
// packets received and the current time go in; packets to send, received
// datagrams, the next expiry and the connection's state come out. The socket
// shell (quic_conn.cpp) owns the socket and the timer and, after every input,
// does what the core has ready:
//
//   core.on_packet(bytes, now) / core.on_expiry(now) / core.send_datagram(...)
//   for (;;) {
//     while (!core.next_packet().empty()) {
//       send it; would block: wait until writable, then carry on here
//       core.packet_sent();
//     }
//     if (!core.produce(now)) break;        // nothing more from ngtcp2
//   }
//   arm the timer at core.expiry() (while the socket refuses packets, an
//   expiry already due waits for writability); hand out core.take_datagram();
//   core.state() closed: close the socket, end with core.end_error()
//
// The outbox holds a few packets at most: while they wait for the socket,
// ngtcp2 is asked for no more, and a datagram offered then is lost like one
// that congestion control holds back.

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "support/error.hpp"

struct ngtcp2_conn;
struct ngtcp2_connection_close_error;
struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

namespace quorvantis::dataplane {

enum class QUICErrc {
  datagram_too_large = 1,  // does not fit one DATAGRAM frame on the current path
  datagrams_disabled,      // the peer did not enable datagrams
  connection_closed,       // closed on this side (close())
  closed_by_peer,          // the peer's CONNECTION_CLOSE after the handshake
  refused_by_peer,         // the peer's CONNECTION_CLOSE before the handshake completed
  idle_timeout,            // nothing heard from the peer for the idle time-out
  handshake_timeout,       // the handshake did not complete in time
  certificate_rejected,    // the relay's certificate did not verify
  tls_alert,               // the TLS handshake failed with an alert
  transport_failure,       // ngtcp2 refused to go on (its error in the text)
};
// The category maps its codes to support::Cond: connection_closed and
// closed_by_peer to connection_closed, the two time-outs to timed_out,
// refused_by_peer to refused.
const std::error_category& quic_category() noexcept;
std::error_code make_error_code(QUICErrc e) noexcept;

struct QUICSettings {
  std::string alpn{"quorvantis-quic"};
  std::chrono::nanoseconds handshake_timeout{std::chrono::seconds(5)};
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(30)};
  std::uint64_t max_datagram_frame_size{16383};
};

// The roots a relay's certificate is checked against; one per dial, shared
// by nothing else.
class QUICTrust {
 public:
  // The system store plus the roots that SSL_CERT_FILE / SSL_CERT_DIR name,
  // as for every other TLS connection of the client.
  static support::Result<std::shared_ptr<QUICTrust>> FromEnvironment();
  ~QUICTrust();
  QUICTrust(const QUICTrust&) = delete;
  QUICTrust& operator=(const QUICTrust&) = delete;
  gnutls_certificate_credentials_st* native() const { return credentials_; }

 private:
  QUICTrust() = default;
  gnutls_certificate_credentials_st* credentials_{nullptr};
};

// The peer's CONNECTION_CLOSE as it came.
struct QUICPeerClose {
  bool application{false};  // an application's code, else a transport code
  std::uint64_t code{0};
  std::string reason;
};

// Words for the peer's CONNECTION_CLOSE: the kind and code, the TLS alert a
// transport code 0x100-0x1ff carries, and the peer's reason, its control
// characters escaped (it is the peer's text and may reach the terminal).
std::string remote_close_text(bool application, std::uint64_t code, std::string_view reason);

// What became of a datagram offered to send: in a packet, or held back by
// congestion control or a full outbox, and so lost.
enum class DatagramFate { sent, held_back };

struct QUICCoreOptions {
  QUICSettings settings;
  std::string host;  // checked against the certificate; a name is sent as the server name
  boost::asio::ip::udp::endpoint local;
  boost::asio::ip::udp::endpoint remote;
  std::shared_ptr<QUICTrust> trust;
};

class QUICClientCore {
 public:
  using clock = std::chrono::steady_clock;
  enum class State { handshaking, open, closed };

  static constexpr std::size_t kMaxPacket = 1452;  // our largest UDP payload
  static constexpr std::size_t kOutboxPackets = 4;

  // Sets up TLS and ngtcp2; produce(now) then gives the first Initial.
  static support::Result<std::unique_ptr<QUICClientCore>> Create(QUICCoreOptions options,
                                                                 clock::time_point now);
  ~QUICClientCore();
  QUICClientCore(const QUICClientCore&) = delete;
  QUICClientCore& operator=(const QUICClientCore&) = delete;

  // ---- inputs -----------------------------------------------------------

  // One UDP payload from the peer. A packet ngtcp2 discards changes nothing.
  void on_packet(std::span<const std::uint8_t> packet, clock::time_point now);
  // The expiry has come (the shell's timer fired at or after expiry()).
  void on_expiry(clock::time_point now);
  // Puts one datagram into a packet now. Fails with datagram_too_large or
  // datagrams_disabled, or with the end error once closed; a datagram that
  // congestion control or a full outbox holds back is lost, as unreliable
  // datagrams may be (held_back), and counted so by the caller.
  support::Result<DatagramFate> send_datagram(std::span<const std::uint8_t> data,
                                              clock::time_point now);
  // Closes with application code 0 and an empty reason: the closing packet
  // is the last in the outbox. Fails only when it cannot be built; harmless
  // once closed.
  support::Status close(clock::time_point now);
  // The shell's side failed (its socket): closed with `why`, nothing sent.
  void fail(support::Error why);

  // ---- outputs ----------------------------------------------------------

  // Asks ngtcp2 for packets while the outbox has room; true when it gave any.
  bool produce(clock::time_point now);
  // The oldest packet waiting to be sent; empty when none waits.
  std::span<const std::uint8_t> next_packet() const;
  // The oldest packet has left (or was lost for good).
  void packet_sent();
  std::size_t outbox_size() const { return count_; }

  // The next datagram from the peer, oldest first.
  std::optional<std::string> take_datagram();
  std::size_t datagrams_waiting() const { return received_.size(); }

  State state() const;
  // Why the connection closed; set exactly when state() is closed. Its code
  // is a QUICErrc, or the system's for a failure of the shell's socket.
  const std::optional<support::Error>& end_error() const { return end_; }
  // Set when the peer closed the connection.
  const std::optional<QUICPeerClose>& peer_close() const { return peer_close_; }
  // When on_expiry is due; clock::time_point::max() when never (closed).
  clock::time_point expiry() const;

 private:
  explicit QUICClientCore(QUICCoreOptions options);
  support::Status setup_tls();
  support::Status setup_conn(clock::time_point now);
  // Ends the connection with `why`; a failure of this side's ngtcp2 or TLS
  // (`liberr`) still tells the peer, so it does not wait for its time-out.
  void finish(support::Error why, int liberr, clock::time_point now);
  // Writes a CONNECTION_CLOSE into the outbox; ngtcp2's error, else 0.
  int queue_close(const ngtcp2_connection_close_error& ccerr, clock::time_point now);
  support::Error describe_failure(int liberr);
  // The free slot after the waiting packets; the closing packet may take
  // the one beyond kOutboxPackets.
  std::span<std::uint8_t> free_slot();
  void commit_slot(std::size_t size);

  static int on_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size,
                         void* user_data);
  static int on_handshake_completed(ngtcp2_conn*, void* user_data);

  QUICCoreOptions options_;
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  gnutls_session_int* session_{nullptr};
  ngtcp2_conn* conn_{nullptr};
  bool handshake_done_{false};
  std::deque<std::string> received_;
  std::optional<support::Error> end_;
  std::optional<QUICPeerClose> peer_close_;
  std::uint64_t next_datagram_id_{0};
  // Packets ready to send, oldest at head_: a ring of slots reused forever.
  struct Packet {
    std::array<std::uint8_t, kMaxPacket> bytes;
    std::size_t size{0};
  };
  std::array<Packet, kOutboxPackets + 1> ring_{};
  std::size_t head_{0};
  std::size_t count_{0};
};

}  // namespace quorvantis::dataplane

namespace std {
template <>
struct is_error_code_enum<quorvantis::dataplane::QUICErrc> : true_type {};
}  // namespace std
