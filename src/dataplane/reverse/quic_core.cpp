/*
 * Runs the client's half of one QUIC connection as a state machine with no socket, timer or thread
 * of its own. Create prepares a GnuTLS session and then an ngtcp2 connection that uses it; from
 * there on_packet, on_expiry and send_datagram feed ngtcp2, whose callbacks queue received
 * datagrams and mark the handshake as done. Outgoing packets collect in a small ring that produce,
 * send_datagram and the closing path fill and the caller drains. Every method that can end the
 * connection records the reason in end_, and once that is set no later input reaches ngtcp2. Each
 * time passed in must come from the same steady clock, because ngtcp2 compares it with the earlier
 * ones.
 */
#include "dataplane/reverse/quic_core.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <boost/asio/ip/address.hpp>

#include "support/condition.hpp"
#include "support/env.hpp"
#include "support/strings.hpp"

namespace quorvantis::dataplane {

using support::Error;
using support::Result;
using support::Status;
using clock = QUICClientCore::clock;

namespace {

// Gives QUICErrc values their texts and lets callers test them against the general support::Cond
// conditions, so they need not know the QUIC codes.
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
      case QUICErrc::closed_by_peer:
        return "connection closed by the peer";
      case QUICErrc::refused_by_peer:
        return "connection refused by the peer";
      case QUICErrc::idle_timeout:
        return "idle time-out";
      case QUICErrc::handshake_timeout:
        return "handshake time-out";
      case QUICErrc::certificate_rejected:
        return "certificate rejected";
      case QUICErrc::tls_alert:
        return "tls alert";
      case QUICErrc::transport_failure:
        return "transport failure";
    }
    // Reached for a number outside the enum, such as 0, since the switch has no default.
    return "quic error";
  }
  // Codes without a general condition, such as certificate_rejected, fall through to the base
  // class, which matches only a condition with the same value in this category.
  bool equivalent(int value, const std::error_condition& condition) const noexcept override {
    const auto e = static_cast<QUICErrc>(value);
    if (condition == support::Cond::connection_closed) {
      return e == QUICErrc::connection_closed || e == QUICErrc::closed_by_peer;
    }
    if (condition == support::Cond::timed_out) {
      return e == QUICErrc::idle_timeout || e == QUICErrc::handshake_timeout;
    }
    if (condition == support::Cond::refused) return e == QUICErrc::refused_by_peer;
    return std::error_category::equivalent(value, condition);
  }
};

// Every transport parameter the relay sees, besides the time-outs.
constexpr std::uint64_t kStreamWindow = 512 * 1024;
// One and a half stream windows: two streams that both fill their 512 KiB meet this limit first.
constexpr std::uint64_t kConnectionWindow = 768 * 1024;
constexpr std::uint64_t kMaxStreams = 100;
constexpr auto kMaxAckDelay = std::chrono::milliseconds(26);
constexpr std::uint64_t kAckDelayExponent = 3;
constexpr std::uint64_t kActiveConnectionIDLimit = 4;
// Short header (flags, longest connection id, packet number), DATAGRAM frame
// type and length, AEAD tag: what a datagram shares its packet with at most.
constexpr std::size_t kDatagramOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 1 + 8 + 16;

// Not const: ngtcp2's settings point at the list through a non-const pointer.
std::array<std::uint32_t, 2> offered_versions = {NGTCP2_PROTO_VER_V1, NGTCP2_PROTO_VER_V2_DRAFT};

// Nanoseconds since the steady clock's epoch, the unit ngtcp2 counts in. expiry() makes the
// reverse conversion, so both must keep the same epoch.
ngtcp2_tstamp stamp(clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Error quic_error(QUICErrc code, std::string text) {
  return Error(std::move(text), make_error_code(code));
}

// Puts the failed step before ngtcp2's own name for the error. The code is transport_failure
// whatever liberr is, so callers that can tell more use describe_failure instead.
Error ngtcp2_error(const char* what, int liberr) {
  return quic_error(QUICErrc::transport_failure,
                    std::string(what) + ": " + ngtcp2_strerror(liberr));
}

void on_rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, size);
}

// ngtcp2 calls this for each further connection id it offers the peer. Both the id and its
// stateless reset token must be unpredictable, so both come from libsodium's random source; 0
// reports success.
int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                         void*) {
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// The result only points into the two endpoints and copies nothing, so they must outlive its use.
// Callers pass the members of options_, which live as long as the core.
ngtcp2_path path_of(boost::asio::ip::udp::endpoint& local, boost::asio::ip::udp::endpoint& remote) {
  return ngtcp2_path{
      {reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
      {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()),
       static_cast<ngtcp2_socklen>(remote.size())},
      nullptr};
}

}  // namespace

// std::error_category compares by address, so every code must refer to this one static object.
const std::error_category& quic_category() noexcept {
  static const QUICCategory category;
  return category;
}

std::error_code make_error_code(QUICErrc e) noexcept {
  return {static_cast<int>(e), quic_category()};
}

// For example, transport code 0x178 gives "transport error 0x178 (remote)" followed by the name of
// TLS alert 0x78 (120). The same number from an application gets no alert name, because
// application codes have their own meaning.
std::string remote_close_text(bool application, std::uint64_t code, std::string_view reason) {
  std::string text = fmt::format("{} 0x{:x} (remote)",
                                 application ? "Application error" : "transport error", code);
  // Transport codes 0x100-0x1ff carry a TLS alert.
  if (!application && code >= 0x100 && code <= 0x1ff) {
    const char* alert =
        gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(code - 0x100));
    // GnuTLS returns null for an alert number it does not know; the hexadecimal code then stands
    // alone.
    if (alert) text += fmt::format(": tls alert {}", alert);
  }
  if (!reason.empty()) text += ": " + support::EscapeControl(reason);
  return text;
}

// ---- trust -----------------------------------------------------------------

Result<std::shared_ptr<QUICTrust>> QUICTrust::FromEnvironment() {
  // The constructor is private, which rules out std::make_shared. From here on the shared pointer
  // owns the credentials, so an early return frees them.
  std::shared_ptr<QUICTrust> trust(new QUICTrust());
  if (gnutls_certificate_allocate_credentials(&trust->credentials_) != 0) {
    return support::fail("quic: allocate credentials");
  }
  // This load and the two below add to the same credentials: the roots named in the environment
  // extend the system store and do not replace it. A variable set to an empty string counts as
  // unset.
  gnutls_certificate_set_x509_system_trust(trust->credentials_);
  if (auto file = support::GetEnv("SSL_CERT_FILE"); file && !file->empty()) {
    gnutls_certificate_set_x509_trust_file(trust->credentials_, file->c_str(), GNUTLS_X509_FMT_PEM);
  }
  if (auto dir = support::GetEnv("SSL_CERT_DIR"); dir && !dir->empty()) {
    gnutls_certificate_set_x509_trust_dir(trust->credentials_, dir->c_str(), GNUTLS_X509_FMT_PEM);
  }
  return trust;
}

QUICTrust::~QUICTrust() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// ---- set-up ----------------------------------------------------------------

struct QUICClientCore::ConnRef {
  // What the session's user pointer leads to. It is defined here so that the header needs no
  // ngtcp2 crypto types.
  ngtcp2_crypto_conn_ref ref{};
};

// The ngtcp2 crypto helper gets from a TLS session to its connection through this reference:
// session pointer, ref, core, conn_. The reference holds `this`, so the core must stay at one
// address; Create keeps it on the heap and copying is deleted.
QUICClientCore::QUICClientCore(QUICCoreOptions options)
    : options_(std::move(options)), conn_ref_(std::make_unique<ConnRef>()) {
  // Reads conn_ at the time of the call, so the reference can be given to the session before the
  // connection exists.
  conn_ref_->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QUICClientCore*>(ref->user_data)->conn_;
  };
  conn_ref_->ref.user_data = this;
}

// The connection holds the session as its TLS handle, so it goes first. Either pointer may still
// be null when Create failed half way. The trust store in options_ is released only after this
// body, once the session no longer needs it.
QUICClientCore::~QUICClientCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

// TLS comes first because setup_conn hands the finished session to ngtcp2. On failure the
// unique_ptr cleans up whatever had been made. No packet is written yet; the first one comes from
// produce.
Result<std::unique_ptr<QUICClientCore>> QUICClientCore::Create(QUICCoreOptions options,
                                                               clock::time_point now) {
  if (!options.trust) return support::fail("quic: no trust store");
  std::unique_ptr<QUICClientCore> core(new QUICClientCore(std::move(options)));
  if (auto ok = core->setup_tls(); !ok) return support::fail(std::move(ok.error()));
  if (auto ok = core->setup_conn(now); !ok) return support::fail(std::move(ok.error()));
  return core;
}

Status QUICClientCore::setup_tls() {
  // QUIC does not use the TLS EndOfEarlyData message, hence the second flag.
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
  // Installs the helper's hooks that carry handshake data and keys between GnuTLS and ngtcp2. They
  // expect the session pointer to be an ngtcp2_crypto_conn_ref, which is why the next step sets
  // exactly that and nothing else may replace it.
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
    return support::fail("quic: configure tls session");
  }
  gnutls_session_set_ptr(session_, &conn_ref_->ref);
  // GnuTLS keeps only a pointer to the credentials; the shared_ptr in options_ keeps them alive
  // for the session.
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, options_.trust->native()) != 0) {
    return support::fail("quic: tls credentials");
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options_.settings.alpn.data()),
                      static_cast<unsigned>(options_.settings.alpn.size())};
  gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  const std::string& host = options_.host;
  boost::system::error_code ec;
  // Parsed only to tell a literal from a name; the address itself is dropped. The TLS server name
  // extension does not allow IP literals.
  boost::asio::ip::make_address(host, ec);
  if (ec) {  // a name, not an IP literal: sent as the server name
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host.data(), host.size());
  }
  // The chain must verify and name the host (or hold the IP address).
  gnutls_session_set_verify_cert(session_, host.c_str(), 0);
  return {};
}

// Describes this endpoint to ngtcp2 in three parts: the callbacks, the local settings, and the
// transport parameters that are sent to the peer. Needs session_ from setup_tls.
Status QUICClientCore::setup_conn(clock::time_point now) {
  ngtcp2_callbacks callbacks{};
  // The ngtcp2_crypto callbacks do the handshake and packet protection through the TLS session;
  // the last four are this file's own.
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
  // The client invents the first destination id itself, and QUIC asks for at least 8 unpredictable
  // bytes there. The source id is the one the peer will put on its packets to us.
  dcid.datalen = 18;
  randombytes_buf(dcid.data, dcid.datalen);
  scid.datalen = 17;
  randombytes_buf(scid.data, scid.datalen);

  const QUICSettings& ours = options_.settings;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // The starting point for all later timestamps; a later call must not pass an earlier time.
  settings.initial_ts = stamp(now);
  // Equal to the size of an outbox slot, so a full-sized packet fits the buffer that free_slot
  // returns.
  settings.max_tx_udp_payload_size = kMaxPacket;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(ours.handshake_timeout.count());
  settings.preferred_versions = offered_versions.data();
  settings.preferred_versionslen = 1;  // version 1 first
  // Both versions are listed as acceptable, while the connection itself starts in version 1, as
  // passed to ngtcp2_conn_client_new below.
  settings.other_versions = offered_versions.data();
  settings.other_versionslen = offered_versions.size();
  // Zero leaves path MTU discovery on, so the room for a packet can change while the connection
  // lives. send_datagram therefore asks for it on every call.
  settings.no_pmtud = 0;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = kMaxStreams;
  params.initial_max_streams_uni = kMaxStreams;
  // Only this side's offer: QUIC uses the smaller of the two ends' idle time-outs, where 0 means
  // none.
  params.max_idle_timeout = static_cast<ngtcp2_duration>(ours.idle_timeout.count());
  params.max_ack_delay = std::chrono::nanoseconds(kMaxAckDelay).count();
  params.max_udp_payload_size = kMaxPacket;
  params.ack_delay_exponent = kAckDelayExponent;
  params.active_connection_id_limit = kActiveConnectionIDLimit;
  // A value above 0 is what permits the peer to send datagrams at all; it limits their frames, not
  // the ones we send.
  params.max_datagram_frame_size = ours.max_datagram_frame_size;

  ngtcp2_path path = path_of(options_.local, options_.remote);
  // The final argument, `this`, comes back as user_data in on_datagram and on_handshake_completed.
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return support::fail(ngtcp2_error("quic: new connection", rv));
  // Without this handle the crypto callbacks have no session to drive, so it must be set before
  // the first packet is written or read.
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

int QUICClientCore::on_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                                std::size_t size, void* user_data) {
  // Runs inside ngtcp2_conn_read_pkt. The bytes belong to ngtcp2 only for the length of the call,
  // so they are copied. An empty datagram is queued as an empty string and still counts as one.
  auto* self = static_cast<QUICClientCore*>(user_data);
  self->received_.emplace_back(reinterpret_cast<const char*>(data), size);
  return 0;
}

// From here state() reports open, and a close by the peer is reported as closed_by_peer and no
// longer as refused_by_peer.
int QUICClientCore::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  static_cast<QUICClientCore*>(user_data)->handshake_done_ = true;
  return 0;
}

// ---- outbox ----------------------------------------------------------------

std::span<std::uint8_t> QUICClientCore::free_slot() {
  // With five slots, head_ 3 and count_ 2 the free slot is (3 + 2) % 5 = 0. Nothing is reserved
  // until commit_slot, so a write that yields no packet leaves the ring as it was. Callers must
  // not come here with all five slots taken, or they would get the oldest waiting packet.
  Packet& slot = ring_[(head_ + count_) % ring_.size()];
  return {slot.bytes.data(), slot.bytes.size()};
}

// Must follow the write into free_slot() before any other commit, since it works out the same
// index again.
void QUICClientCore::commit_slot(std::size_t size) {
  ring_[(head_ + count_) % ring_.size()].size = size;
  ++count_;
}

// The span points into the ring and holds until packet_sent releases the slot. Only sizes above 0
// are committed, so an empty span can only mean that nothing waits.
std::span<const std::uint8_t> QUICClientCore::next_packet() const {
  if (count_ == 0) return {};
  const Packet& front = ring_[head_];
  return {front.bytes.data(), front.size};
}

void QUICClientCore::packet_sent() {
  if (count_ == 0) return;
  head_ = (head_ + 1) % ring_.size();
  --count_;
}

// Stops when ngtcp2 has nothing it may send now, when four packets wait, or when the connection
// has ended. The fifth slot is never used here, so that a closing packet still finds room.
bool QUICClientCore::produce(clock::time_point now) {
  bool any = false;
  while (!end_ && count_ < kOutboxPackets) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto slot = free_slot();
    auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, slot.data(), slot.size(), stamp(now));
    if (n < 0) {
      // finish sets end_, so although this call returns true, the next one returns false and the
      // caller's loop ends.
      finish(ngtcp2_error("quic: write", static_cast<int>(n)), static_cast<int>(n), now);
      return true;  // the closing packet, if any
    }
    if (n == 0) break;
    commit_slot(static_cast<std::size_t>(n));
    any = true;
  }
  return any;
}

// ---- inputs ----------------------------------------------------------------

void QUICClientCore::on_packet(std::span<const std::uint8_t> packet, clock::time_point now) {
  if (end_) return;
  ngtcp2_path path = path_of(options_.local, options_.remote);
  ngtcp2_pkt_info pi{};
  // May run the callbacks above before it returns, so datagrams can be waiting even when it
  // reports a failure.
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), stamp(now));
  if (rv == 0 || rv == NGTCP2_ERR_DISCARD_PKT) return;
  // The reason is worked out before finish writes a closing packet, while ngtcp2 still holds the
  // state the failure left.
  finish(describe_failure(rv), rv, now);
}

void QUICClientCore::on_expiry(clock::time_point now) {
  if (end_) return;
  // Covers whatever has come due: lost packets, delayed acknowledgements and the time-outs. It
  // writes no packet itself, so produce must follow.
  int rv = ngtcp2_conn_handle_expiry(conn_, stamp(now));
  if (rv != 0) finish(describe_failure(rv), rv, now);
}

Result<DatagramFate> QUICClientCore::send_datagram(std::span<const std::uint8_t> data,
                                                   clock::time_point now) {
  if (end_) return support::fail(*end_);
  // Null until the peer's transport parameters have arrived, so a datagram offered too early in
  // the handshake also fails with datagrams_disabled.
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) {
    return support::fail(support::from_code(make_error_code(QUICErrc::datagrams_disabled)));
  }
  std::size_t path_room = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // The overhead is 1 + 20 + 4 + 1 + 8 + 16 = 50 bytes, so a path room of 1200 takes at most 1150
  // bytes of data. The peer's limit counts only the frame: 1200 there would allow 1200 - 9 = 1191.
  if (data.size() + kDatagramOverhead > path_room ||
      data.size() + 1 + 8 > remote->max_datagram_frame_size) {
    return support::fail(support::from_code(make_error_code(QUICErrc::datagram_too_large)));
  }
  // ngtcp2_vec has a non-const pointer, but the bytes are only read.
  ngtcp2_vec vec{const_cast<std::uint8_t*>(data.data()), data.size()};
  // ngtcp2 asserts that no vector is empty: an empty datagram has none.
  const std::size_t vecs = data.empty() ? 0 : 1;
  // A packet may first carry frames that were due (acknowledgements); the
  // datagram then goes into the next one.
  DatagramFate fate = DatagramFate::held_back;
  // With three packets waiting, a first attempt that yields only an acknowledgement fills the
  // fourth slot; the loop ends and the datagram is held_back, though the acknowledgement stays
  // queued. With an empty outbox a second attempt would carry the datagram. If the outbox is full
  // at the start, ngtcp2 is not asked at all.
  for (int attempt = 0; attempt < 4 && count_ < kOutboxPackets; ++attempt) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    int accepted = 0;
    auto slot = free_slot();
    auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, slot.data(), slot.size(), &accepted,
                                         NGTCP2_WRITE_DATAGRAM_FLAG_NONE, next_datagram_id_, &vec,
                                         vecs, stamp(now));
    // This error and the next concern the datagram alone, so the connection stays open. Any other
    // negative result ends it.
    if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
      return support::fail(support::from_code(make_error_code(QUICErrc::datagram_too_large)));
    }
    if (n == NGTCP2_ERR_INVALID_STATE) {
      return support::fail(support::from_code(make_error_code(QUICErrc::datagrams_disabled)));
    }
    if (n < 0) {
      finish(ngtcp2_error("quic: write datagram", static_cast<int>(n)), static_cast<int>(n), now);
      return support::fail(*end_);
    }
    if (n > 0) commit_slot(static_cast<std::size_t>(n));
    if (accepted) fate = DatagramFate::sent;
    if (accepted || n == 0) break;  // sent, or held back by congestion control: lost
  }
  // Moves on for a held-back datagram too, so an id is not used again for different data.
  ++next_datagram_id_;
  return fate;
}

// The closing packet goes last into the outbox, into the slot kept for it.
int QUICClientCore::queue_close(const ngtcp2_connection_close_error& ccerr, clock::time_point now) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // With four packets waiting this is the fifth slot. It is needed at most once, because both
  // callers set end_ straight afterwards and no further packet is written.
  auto slot = free_slot();
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, slot.data(), slot.size(),
                                              &ccerr, stamp(now));
  if (n > 0) commit_slot(static_cast<std::size_t>(n));
  return n < 0 ? static_cast<int>(n) : 0;
}

Status QUICClientCore::close(clock::time_point now) {
  if (end_) return {};
  Status result;
  // In the closing or draining period a close has already been sent or received, so no second one
  // is written.
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    if (int rv = queue_close(ccerr, now); rv != 0) {
      result = support::fail(ngtcp2_error("quic: close", rv));
    }
  }
  // Set even when the closing packet could not be built: the connection is over either way, and
  // the returned status alone tells of the failure.
  end_ = quic_error(QUICErrc::connection_closed, "connection closed");
  return result;
}

void QUICClientCore::fail(Error why) {
  // The first reason stays; a socket error that follows a close does not overwrite it.
  if (!end_) end_ = std::move(why);
}

void QUICClientCore::finish(Error why, int liberr, clock::time_point now) {
  if (end_) return;
  // After a time-out or the peer's own close there is nobody to tell, so only the reason is kept.
  // Other errors, such as a failed certificate check, are sent to the peer as a transport error
  // that ngtcp2 derives from liberr.
  if (liberr != 0 && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_) && liberr != NGTCP2_ERR_IDLE_CLOSE &&
      liberr != NGTCP2_ERR_HANDSHAKE_TIMEOUT && liberr != NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    (void)queue_close(ccerr, now);  // nothing to tell the peer with, if it fails
  }
  end_ = std::move(why);
}

// Names why a connection failed in the words a user can act on: the
// certificate check, the peer's TLS alert (an ALPN refusal, say) or the
// peer's close, else ngtcp2's own error.
Error QUICClientCore::describe_failure(int liberr) {
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    return quic_error(QUICErrc::handshake_timeout,
                      "timeout: no recent network activity (quic handshake did not complete)");
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    return quic_error(QUICErrc::idle_timeout, "timeout: no recent network activity");
  }
  // All bits set means no certificate was checked (the handshake failed
  // before that, as when the peer refuses our ALPN): not a verdict.
  unsigned status = gnutls_session_get_verify_cert_status(session_);
  // The status is a set of flags, and 0 means the certificate passed. It is looked at before the
  // TLS alert, so a rejected certificate is named as such and not as a bare alert.
  if (status != 0 && status != static_cast<unsigned>(-1)) {
    gnutls_datum_t text{};
    std::string reason = "certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      reason = "tls: failed to verify certificate: " +
               std::string(reinterpret_cast<char*>(text.data), text.size);
      // GnuTLS allocated the text, so it is freed here, after the copy into reason.
      gnutls_free(text.data);
    }
    return quic_error(QUICErrc::certificate_rejected, reason);
  }
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    // Copies the reason, since ccerr only points at the bytes ngtcp2 holds. The text is built
    // before the record moves into peer_close_.
    QUICPeerClose peer{ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION,
                       ccerr.error_code,
                       std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)};
    auto text = remote_close_text(peer.application, peer.code, peer.reason);
    peer_close_ = std::move(peer);
    return quic_error(handshake_done_ ? QUICErrc::closed_by_peer : QUICErrc::refused_by_peer,
                      std::move(text));
  }
  // 0 is taken as no alert. A number GnuTLS has no name for is printed in decimal.
  if (auto alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    return quic_error(QUICErrc::tls_alert,
                      fmt::format("quic: tls alert {}", name ? name : std::to_string(alert)));
  }
  return ngtcp2_error("quic", liberr);
}

// ---- state -----------------------------------------------------------------

QUICClientCore::State QUICClientCore::state() const {
  // The end comes first, because handshake_done_ stays true after an open connection closes.
  if (end_) return State::closed;
  return handshake_done_ ? State::open : State::handshaking;
}

// Does not look at end_, so datagrams that arrived before the end can still be taken afterwards.
std::optional<std::string> QUICClientCore::take_datagram() {
  if (received_.empty()) return std::nullopt;
  std::string out = std::move(received_.front());
  received_.pop_front();
  return out;
}

clock::time_point QUICClientCore::expiry() const {
  if (end_) return clock::time_point::max();
  const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn_);
  const auto max_ns = static_cast<ngtcp2_tstamp>(clock::time_point::max().time_since_epoch() /
                                                 std::chrono::nanoseconds(1));
  // ngtcp2 reports "no timer" as the largest 64-bit unsigned value, which the signed cast below
  // would turn into -1, a time in the past. Anything at or beyond the clock's range therefore
  // becomes max(). A result already past means that on_expiry is due now.
  if (at >= max_ns) return clock::time_point::max();
  return clock::time_point(std::chrono::duration_cast<clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(at))));
}

}  // namespace quorvantis::dataplane
