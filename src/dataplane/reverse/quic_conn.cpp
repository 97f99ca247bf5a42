#include "dataplane/reverse/quic_conn.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>

#include "dataplane/reverse/udp_local.hpp"
#include "support/env.hpp"
#include "support/logger.hpp"
#include "support/platform_socket.hpp"
#include "support/strings.hpp"
#include "support/task_group.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using asio::ip::udp;
using support::Error;
using support::Result;
using support::Status;

namespace {

class QUICCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int value) const override {
    switch (static_cast<QUICErrc>(value)) {
      case QUICErrc::datagram_too_large:
        return "message too large";
      case QUICErrc::datagrams_disabled:
        return "datagram support disabled";
      case QUICErrc::connection_closed:
        return "connection closed";
    }
    return "quic error";
  }
};

// Every transport parameter the relay sees, besides the time-outs.
constexpr std::uint64_t kStreamWindow = 512 * 1024;
constexpr std::uint64_t kConnectionWindow = 768 * 1024;
constexpr std::uint64_t kMaxStreams = 100;
constexpr auto kMaxAckDelay = std::chrono::milliseconds(26);
constexpr std::uint64_t kMaxUDPPayload = 1452;
constexpr std::uint64_t kAckDelayExponent = 3;
constexpr std::uint64_t kActiveConnectionIDLimit = 4;
// Short header (flags, longest connection id, packet number), DATAGRAM frame
// type and length, AEAD tag: what a datagram shares its packet with at most.
constexpr std::size_t kDatagramOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 1 + 8 + 16;

// Not const: ngtcp2's settings point at the list through a non-const pointer.
std::array<std::uint32_t, 2> offered_versions = {NGTCP2_PROTO_VER_V1, NGTCP2_PROTO_VER_V2_DRAFT};

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

Error ngtcp2_error(const char* what, int liberr) {
  return Error(std::string(what) + ": " + ngtcp2_strerror(liberr));
}

class Connection final : public QUICConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor executor, std::string host, QUICSettings settings)
      : socket_(executor),
        timer_(executor),
        wake_(executor),
        loops_(executor),
        host_(std::move(host)),
        settings_(std::move(settings)) {
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Connection*>(ref->user_data)->conn_;
    };
    conn_ref_.user_data = this;
  }

  ~Connection() override {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
  }

  // Resolves, opens the socket, sets up TLS and ngtcp2, and starts the loops.
  asio::awaitable<Status> start(const RelayAddress& relay);
  // Waits until the handshake has completed or the connection has ended.
  asio::awaitable<Status> wait_handshake();

  Status SendDatagram(std::span<const std::uint8_t> data) override;
  asio::awaitable<Result<std::string>> ReceiveDatagram() override;
  Status Close() override;

 private:
  Status setup_tls();
  Status setup_conn();
  asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
  asio::awaitable<void> timer_loop(std::shared_ptr<Connection> self);
  // Writes every packet ngtcp2 has ready, then re-arms the expiry timer.
  void flush();
  void send_packet(const std::uint8_t* data, std::size_t size);
  // Writes one CONNECTION_CLOSE packet carrying `ccerr` and sends it at once;
  // fails with ngtcp2's error or the send's.
  Status send_connection_close(const ngtcp2_connection_close_error& ccerr);

 public:
  // Ends the connection: remembers why, closes the socket and wakes waiters.
  void finish(Error why, int liberr = 0);

 private:
  void wake() { wake_.cancel(); }
  bool ended() const { return end_.has_value(); }

  static int on_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size,
                         void* user_data) {
    auto* self = static_cast<Connection*>(user_data);
    self->received_.emplace_back(reinterpret_cast<const char*>(data), size);
    self->wake();
    return 0;
  }
  static int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* self = static_cast<Connection*>(user_data);
    self->handshake_done_ = true;
    self->wake();
    return 0;
  }
  static void on_rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, size);
  }
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t cidlen, void*) {
    randombytes_buf(cid->data, cidlen);
    cid->datalen = cidlen;
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

 private:
  udp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer wake_;
  support::TaskGroup loops_;  // read and timer loops; finish() cancels them
  udp::endpoint local_;
  udp::endpoint remote_;
  std::string host_;
  QUICSettings settings_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  gnutls_certificate_credentials_t credentials_{nullptr};
  gnutls_session_t session_{nullptr};
  ngtcp2_conn* conn_{nullptr};
  bool handshake_done_{false};
  std::deque<std::string> received_;
  std::optional<Error> end_;
  std::uint64_t next_datagram_id_{0};
};

asio::awaitable<Status> Connection::start(const RelayAddress& relay) {
  udp::resolver resolver(socket_.get_executor());
  auto [rec, results] =
      co_await resolver.async_resolve(relay.host, relay.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return support::fail("lookup " + relay.host + ": " + rec.message(), rec);
  if (results.empty()) co_return support::fail("lookup " + relay.host + ": no address");
  remote_ = results.begin()->endpoint();
  boost::system::error_code ec;
  socket_.open(remote_.protocol(), ec);
  if (!ec) socket_.bind(udp::endpoint(remote_.protocol(), 0), ec);
  if (!ec) socket_.connect(remote_, ec);
  // Packets go out from the io thread without waiting: a full send buffer
  // loses the packet, which QUIC's loss recovery handles.
  if (!ec) socket_.non_blocking(true, ec);
  if (!ec) widen_socket_buffers(socket_, kRunSocketBuffer);
  if (!ec) support::platform::IgnoreUDPPortUnreachable(socket_);
  if (!ec) local_ = socket_.local_endpoint(ec);
  if (ec) co_return support::fail("dial udp " + relay.address + ": " + ec.message(), ec);
  if (auto ok = setup_tls(); !ok) co_return ok;
  if (auto ok = setup_conn(); !ok) co_return ok;
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), read_loop(self), loops_.adapt(asio::detached));
  asio::co_spawn(socket_.get_executor(), timer_loop(self), loops_.adapt(asio::detached));
  flush();
  co_return Status{};
}

Status Connection::setup_tls() {
  if (gnutls_certificate_allocate_credentials(&credentials_) != 0) {
    return support::fail("quic: allocate credentials");
  }
  // The system store, plus the roots that SSL_CERT_FILE / SSL_CERT_DIR name,
  // as for every other TLS connection of the client.
  gnutls_certificate_set_x509_system_trust(credentials_);
  if (auto file = support::GetEnv("SSL_CERT_FILE"); file && !file->empty()) {
    gnutls_certificate_set_x509_trust_file(credentials_, file->c_str(), GNUTLS_X509_FMT_PEM);
  }
  if (auto dir = support::GetEnv("SSL_CERT_DIR"); dir && !dir->empty()) {
    gnutls_certificate_set_x509_trust_dir(credentials_, dir->c_str(), GNUTLS_X509_FMT_PEM);
  }
  if (gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    return support::fail("quic: tls session");
  }
  // TLS 1.3 as QUIC requires; classical key-exchange groups only.
  const char* priority =
      "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:"
      "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";
  if (gnutls_priority_set_direct(session_, priority, nullptr) != 0) {
    return support::fail("quic: tls priorities");
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
    return support::fail("quic: configure tls session");
  }
  gnutls_session_set_ptr(session_, &conn_ref_);
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) != 0) {
    return support::fail("quic: tls credentials");
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(settings_.alpn.data()),
                      static_cast<unsigned>(settings_.alpn.size())};
  gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  boost::system::error_code ec;
  asio::ip::make_address(host_, ec);
  if (ec) {  // a name, not an IP literal: sent as the server name
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host_.data(), host_.size());
  }
  // The chain must verify and name the host (or hold the IP address).
  gnutls_session_set_verify_cert(session_, host_.c_str(), 0);
  return {};
}

Status Connection::setup_conn() {
  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = on_rand;
  callbacks.get_new_connection_id = on_new_connection_id;
  callbacks.recv_datagram = on_datagram;
  callbacks.handshake_completed = on_handshake_completed;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randombytes_buf(dcid.data, dcid.datalen);
  scid.datalen = 17;
  randombytes_buf(scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.max_tx_udp_payload_size = kMaxUDPPayload;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(settings_.handshake_timeout.count());
  settings.preferred_versions = offered_versions.data();
  settings.preferred_versionslen = 1;  // version 1 first
  settings.other_versions = offered_versions.data();
  settings.other_versionslen = offered_versions.size();
  settings.no_pmtud = 0;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = kMaxStreams;
  params.initial_max_streams_uni = kMaxStreams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.idle_timeout.count());
  params.max_ack_delay = std::chrono::nanoseconds(kMaxAckDelay).count();
  params.max_udp_payload_size = kMaxUDPPayload;
  params.ack_delay_exponent = kAckDelayExponent;
  params.active_connection_id_limit = kActiveConnectionIDLimit;
  params.max_datagram_frame_size = settings_.max_datagram_frame_size;

  ngtcp2_path path{
      {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local_.data())),
       static_cast<ngtcp2_socklen>(local_.size())},
      {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote_.data())),
       static_cast<ngtcp2_socklen>(remote_.size())},
      nullptr};
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return support::fail(ngtcp2_error("quic: new connection", rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

void Connection::send_packet(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  socket_.send(asio::buffer(data, size), 0, ec);
  // would_block and transient errors lose the packet; QUIC recovers.
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    support::log_debug("quic: send: {}", ec.message());
  }
}

Status Connection::send_connection_close(const ngtcp2_connection_close_error& ccerr) {
  std::array<std::uint8_t, kMaxUDPPayload> buffer;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buffer.data(), buffer.size(),
                                              &ccerr, now_ns());
  if (n < 0) return support::fail(ngtcp2_error("quic: close", static_cast<int>(n)));
  if (n == 0) return {};
  boost::system::error_code ec;
  socket_.send(asio::buffer(buffer.data(), static_cast<std::size_t>(n)), 0, ec);
  if (ec) return support::fail("quic: close: " + ec.message(), ec);
  return {};
}

void Connection::flush() {
  if (ended() || !conn_) return;
  std::array<std::uint8_t, kMaxUDPPayload> buffer;
  for (;;) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buffer.data(), buffer.size(), now_ns());
    if (n < 0) {
      finish(ngtcp2_error("quic: write", static_cast<int>(n)), static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    send_packet(buffer.data(), static_cast<std::size_t>(n));
  }
  auto expiry = ngtcp2_conn_get_expiry(conn_);
  auto now = now_ns();
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
}

void Connection::finish(Error why, int liberr) {
  if (ended()) return;
  // A failure of ours (for example a refused certificate) still tells the
  // peer, so it does not wait for its idle time-out.
  if (liberr != 0 && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_) && liberr != NGTCP2_ERR_IDLE_CLOSE &&
      liberr != NGTCP2_ERR_HANDSHAKE_TIMEOUT && liberr != NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    if (auto sent = send_connection_close(ccerr); !sent) {
      support::log_debug("{}", sent.error().message());
    }
  }
  end_ = Error(why.message(), make_error_code(QUICErrc::connection_closed));
  boost::system::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  loops_.cancel();
  wake();
}

// Names why a connection failed in the words a user can act on: the
// certificate check, the peer's TLS alert (an ALPN refusal, say) or the
// peer's close, else ngtcp2's own error.
static Error describe_failure(ngtcp2_conn* conn, gnutls_session_t session, int liberr) {
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    return Error("timeout: no recent network activity (quic handshake did not complete)");
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) return Error("timeout: no recent network activity");
  // All bits set means no certificate was checked (the handshake failed
  // before that, as when the peer refuses our ALPN): not a verdict.
  unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status != 0 && status != static_cast<unsigned>(-1)) {
    gnutls_datum_t text{};
    std::string reason = "certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      reason = "tls: failed to verify certificate: " +
               std::string(reinterpret_cast<char*>(text.data), text.size);
      gnutls_free(text.data);
    }
    return Error(reason);
  }
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    return Error(remote_close_text(
        ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, ccerr.error_code,
        std::string_view(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)));
  }
  if (auto alert = ngtcp2_conn_get_tls_alert(conn); alert != 0) {
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    return Error(fmt::format("quic: tls alert {}", name ? name : std::to_string(alert)));
  }
  return ngtcp2_error("quic", liberr);
}

// `self` keeps the connection alive while the loop runs.
asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
  (void)self;
  std::array<std::uint8_t, 65536> buffer;
  while (!ended()) {
    auto [ec, n] =
        co_await socket_.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ended()) break;
    if (ec) {
      // A refused packet (ICMP port unreachable) is not fatal: the handshake
      // time-out bounds how long an absent relay is waited for.
      if (ec == asio::error::connection_refused) continue;
      finish(Error("quic: receive: " + ec.message(), ec));
      break;
    }
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(local_.data()),
                      static_cast<ngtcp2_socklen>(local_.size())},
                     {reinterpret_cast<ngtcp2_sockaddr*>(remote_.data()),
                      static_cast<ngtcp2_socklen>(remote_.size())},
                     nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buffer.data(), n, now_ns());
    if (rv != 0) {
      if (rv == NGTCP2_ERR_DISCARD_PKT) continue;
      finish(describe_failure(conn_, session_, rv), rv);
      break;
    }
    flush();
  }
}

asio::awaitable<void> Connection::timer_loop(std::shared_ptr<Connection> self) {
  (void)self;
  while (!ended()) {
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ended()) break;
    if (ec) continue;  // re-armed meanwhile
    int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
    if (rv != 0) {
      finish(describe_failure(conn_, session_, rv), rv);
      break;
    }
    flush();
    // flush() re-armed the timer; a zero wait loops once more at most.
  }
}

asio::awaitable<Status> Connection::wait_handshake() {
  while (!handshake_done_ && !ended()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (ended()) co_return support::fail(*end_);
  co_return Status{};
}

Status Connection::SendDatagram(std::span<const std::uint8_t> data) {
  if (ended()) return support::fail(*end_);
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) {
    return support::fail(support::from_code(make_error_code(QUICErrc::datagrams_disabled)));
  }
  std::size_t path_room = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  if (data.size() + kDatagramOverhead > path_room ||
      data.size() + 1 + 8 > remote->max_datagram_frame_size) {
    return support::fail(support::from_code(make_error_code(QUICErrc::datagram_too_large)));
  }
  std::array<std::uint8_t, kMaxUDPPayload> buffer;
  ngtcp2_vec vec{const_cast<std::uint8_t*>(data.data()), data.size()};
  // A packet may first carry frames that were due (acknowledgements); the
  // datagram then goes into the next one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    int accepted = 0;
    auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buffer.data(), buffer.size(),
                                         &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE,
                                         next_datagram_id_, &vec, 1, now_ns());
    if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
      return support::fail(support::from_code(make_error_code(QUICErrc::datagram_too_large)));
    }
    if (n == NGTCP2_ERR_INVALID_STATE) {
      return support::fail(support::from_code(make_error_code(QUICErrc::datagrams_disabled)));
    }
    if (n < 0) {
      finish(ngtcp2_error("quic: write datagram", static_cast<int>(n)), static_cast<int>(n));
      return support::fail(*end_);
    }
    if (n > 0) send_packet(buffer.data(), static_cast<std::size_t>(n));
    if (accepted || n == 0) break;  // sent, or held back by congestion control: lost
  }
  ++next_datagram_id_;
  flush();
  return {};
}

asio::awaitable<Result<std::string>> Connection::ReceiveDatagram() {
  auto self = shared_from_this();
  while (received_.empty() && !ended()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return support::fail("context canceled",
                              support::make_error_code(support::Errc::canceled));
    }
  }
  if (!received_.empty()) {
    std::string out = std::move(received_.front());
    received_.pop_front();
    co_return out;
  }
  co_return support::fail(*end_);
}

Status Connection::Close() {
  if (ended() || !conn_) return {};
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    finish(Error("connection closed"));
    return {};
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  Status result = send_connection_close(ccerr);
  finish(Error("connection closed"));
  return result;
}

}  // namespace

std::string remote_close_text(bool application, std::uint64_t code, std::string_view reason) {
  std::string text = fmt::format("{} 0x{:x} (remote)",
                                 application ? "Application error" : "transport error", code);
  // Transport codes 0x100-0x1ff carry a TLS alert.
  if (!application && code >= 0x100 && code <= 0x1ff) {
    const char* alert =
        gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(code - 0x100));
    if (alert) text += fmt::format(": tls alert {}", alert);
  }
  if (!reason.empty()) text += ": " + support::EscapeControl(reason);
  return text;
}

const std::error_category& quic_category() noexcept {
  static QUICCategory category;
  return category;
}

std::error_code make_error_code(QUICErrc e) noexcept {
  return {static_cast<int>(e), quic_category()};
}

asio::awaitable<Result<std::shared_ptr<QUICConnection>>> DialQUIC(asio::any_io_executor executor,
                                                                  RelayAddress relay,
                                                                  QUICSettings settings) {
  auto conn = std::make_shared<Connection>(executor, relay.host, settings);
  if (auto ok = co_await conn->start(relay); !ok) {
    conn->finish(Error("dial failed"));
    co_return support::fail(std::move(ok.error()));
  }
  // The handshake time-out of ngtcp2 bounds this wait.
  if (auto ok = co_await conn->wait_handshake(); !ok) {
    co_return support::fail(Error(ok.error().message()));
  }
  co_return std::shared_ptr<QUICConnection>(conn);
}

}  // namespace quorvantis::dataplane
