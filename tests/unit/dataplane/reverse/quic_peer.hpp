/*
 * Plays the network and the relay for a client core inside one thread. A Link owns the core, the
 * TestServer and a list of packets in flight sorted by arrival; a step moves the clock to the
 * earliest timer or arrival, feeds that input to the side concerned and puts the resulting packets
 * back on the wire. The QUIC code on both sides gets its time as an argument, so a run does not
 * depend on real time passing. TestCertificates gives the server its key and the client a trusted
 * root, so the TLS handshake and its verification are real. Failures while setting up are thrown
 * as exceptions.
 */
#pragma once

// An in-memory QUIC server (ngtcp2 + GnuTLS, a certificate made here) and a
// stepping link between it and a QUICClientCore: virtual time, a one-way
// delay, and a fate for every packet (lost, delayed past later ones). Shared
// by the core's unit tests and its fuzz target.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/platform.hpp"
#include "dataplane/reverse/quic_core.hpp"
#include "support/env.hpp"

namespace quorvantis::dataplane::testing {

using clock = QUICClientCore::clock;
using namespace std::chrono_literals;

// Both GnuTLS and ngtcp2 report failure with a negative value, so zero and positive results pass.
inline void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + std::to_string(rv));
}

// A root and a server certificate it signed, for 127.0.0.1 and relay.test.
// Made once per process (key generation is the slow part).
class TestCertificates {
 public:
  // The first call builds the certificates; C++ makes that initialisation happen once even with
  // several threads. The handles stay valid until the process ends, so callers use them without
  // owning or freeing them.
  static const TestCertificates& Get() {
    static const TestCertificates certificates;
    return certificates;
  }
  const std::string& root_pem() const { return root_pem_; }
  gnutls_x509_crt_t server_cert() const { return server_; }
  gnutls_x509_privkey_t server_key() const { return server_key_; }

  // Trust for a client core: the system store plus this root, through the
  // client's own SSL_CERT_FILE path. One per process.
  static std::shared_ptr<QUICTrust> Trust() {
    // The root has to be in a file before the trust is built, because the client reads it by way
    // of the environment. The lambda runs once and its result is shared by the links of the
    // process.
    static const std::shared_ptr<QUICTrust> trust = [] {
      const auto& certs = Get();
      auto dir = quorvantis::testing::MakeTempDir("quic-root-");
      auto file = dir / "root.pem";
      // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
      // the file before FromEnvironment() reads it.
      std::ofstream(file) << certs.root_pem();
      // The variable belongs to the whole process, so it is changed only around one call. Having
      // been unset is remembered apart from having a value, and the old situation is put back
      // either way.
      auto saved = support::GetEnv("SSL_CERT_FILE");
      quorvantis::testing::SetEnv("SSL_CERT_FILE", file.string());
      auto made = QUICTrust::FromEnvironment();
      if (saved) {
        quorvantis::testing::SetEnv("SSL_CERT_FILE", *saved);
      } else {
        quorvantis::testing::UnsetEnv("SSL_CERT_FILE");
      }
      std::error_code ignored;
      // This overload reports through the error code and does not throw, so a directory that
      // cannot be removed does not fail the tests.
      std::filesystem::remove_all(dir, ignored);
      // Checked only after the environment is restored and the directory removed, so a failure
      // leaves neither behind.
      if (!made) throw std::runtime_error(made.error().message());
      return *made;
    }();
    return trust;
  }

 private:
  // The order matters: keys come first, then the fields and extensions, and the signature last,
  // because it covers what was set before it. The root is completed first, as it then signs the
  // server's certificate.
  TestCertificates() {
    const auto now = std::time(nullptr);
    make_key(root_key_);
    make_key(server_key_);
    check(gnutls_x509_crt_init(&root_), "crt init");
    check(gnutls_x509_crt_init(&server_), "crt init");
    fill(root_, root_key_, "test root", 1, now);
    // 1 marks a certificate authority and -1 sets no limit on the path length. Without this mark
    // and the signing usage, a verifier should not accept the root as an issuer.
    check(gnutls_x509_crt_set_basic_constraints(root_, 1, -1), "ca");
    check(gnutls_x509_crt_set_key_usage(root_, GNUTLS_KEY_KEY_CERT_SIGN), "usage");
    check(gnutls_x509_crt_sign2(root_, root_, root_key_, GNUTLS_DIG_SHA256, 0), "sign root");
    fill(server_, server_key_, "relay.test", 2, now);
    check(gnutls_x509_crt_set_basic_constraints(server_, 0, -1), "not ca");
    check(gnutls_x509_crt_set_key_usage(server_, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
    // An IP address in the alternative names is given as raw bytes, four for IPv4, and not as
    // text.
    const std::array<unsigned char, 4> loopback = {127, 0, 0, 1};
    check(gnutls_x509_crt_set_subject_alt_name(server_, GNUTLS_SAN_IPADDRESS, loopback.data(),
                                               loopback.size(), GNUTLS_FSAN_APPEND),
          "san ip");
    // The flag adds this name beside the IP address instead of replacing it. The 10 is the length
    // of "relay.test" and has to change with it.
    check(gnutls_x509_crt_set_subject_alt_name(server_, GNUTLS_SAN_DNSNAME, "relay.test", 10,
                                               GNUTLS_FSAN_APPEND),
          "san dns");
    check(gnutls_x509_crt_sign2(server_, root_, root_key_, GNUTLS_DIG_SHA256, 0), "sign server");
    gnutls_datum_t pem{};
    // GnuTLS allocates the PEM text, so it is copied into the string and then released with
    // gnutls_free.
    check(gnutls_x509_crt_export2(root_, GNUTLS_X509_FMT_PEM, &pem), "export");
    root_pem_.assign(reinterpret_cast<const char*>(pem.data), pem.size);
    gnutls_free(pem.data);
  }
  static void make_key(gnutls_x509_privkey_t& key) {
    check(gnutls_x509_privkey_init(&key), "key init");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "key");
  }
  // Sets what both certificates have in common. It has to run before signing, since the signature
  // would not cover a later change.
  static void fill(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const char* name, int serial,
                   std::time_t now) {
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    // The serial is written as a single byte; the two certificates use 1 and 2, so the same issuer
    // never repeats one.
    const unsigned char serial_byte = static_cast<unsigned char>(serial);
    check(gnutls_x509_crt_set_serial(crt, &serial_byte, 1), "serial");
    // Valid from one hour ago until 24 hours (86400 s) from now, in real wall-clock time. This has
    // nothing to do with the virtual clock of Link.
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "from");
    check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "until");
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name,
                                        static_cast<unsigned>(std::strlen(name))),
          "cn");
    check(gnutls_x509_crt_set_key(crt, key), "key");
  }

  gnutls_x509_privkey_t root_key_{};
  gnutls_x509_privkey_t server_key_{};
  gnutls_x509_crt_t root_{};
  gnutls_x509_crt_t server_{};
  std::string root_pem_;
};

// ngtcp2 counts time in nanoseconds. The clock's own zero point is kept, so 1000 s becomes
// 1,000,000,000,000 and TestServer::expiry() can turn a value back without an offset.
inline ngtcp2_tstamp stamp(clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// No socket is opened on these addresses. ngtcp2 needs both ends of a path, and the core and the
// server have to be given the same two.
inline boost::asio::ip::udp::endpoint client_endpoint() {
  return {boost::asio::ip::make_address("127.0.0.1"), 50000};
}
inline boost::asio::ip::udp::endpoint server_endpoint() {
  return {boost::asio::ip::make_address("127.0.0.1"), 4433};
}

// What a test may vary on the server. The ALPN must be one that the client offers, or the
// handshake is refused; a datagram frame size of 0 announces that datagrams are not supported.
struct ServerOptions {
  std::string alpn{"quorvantis-quic"};
  std::chrono::nanoseconds idle_timeout{30s};
  std::uint64_t max_datagram_frame_size{1200};
};

// The relay's side: accepts the first Initial it is given, then runs one
// connection. Datagrams it receives are kept in `received`.
class TestServer {
 public:
  explicit TestServer(ServerOptions options = {}) : options_(std::move(options)) {
    // The TLS helpers find the connection through this reference. conn_ is read at the time of the
    // call, so the reference can be handed out while conn_ is still null.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<TestServer*>(ref->user_data)->conn_;
    };
    conn_ref_.user_data = this;
    local_ = server_endpoint();
    remote_ = client_endpoint();
  }
  ~TestServer() {
    // The connection goes first, then the TLS session it uses, then the credentials the session
    // refers to. Each may be null, since a server that never accepted a packet has none of them.
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
  }
  // ngtcp2, the TLS session and conn_ref_ hold pointers to this object, so it must not be copied
  // or moved.
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void on_packet(std::span<const std::uint8_t> packet, clock::time_point now) {
    if (closed_) return;
    // Until a packet opens a connection, anything else is dropped without an answer.
    if (!conn_ && !accept(packet, now)) return;
    ngtcp2_path path = this->path();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), stamp(now));
    // A discarded packet, such as one that cannot be used, is no failure of the connection, which
    // carries on.
    if (rv == 0 || rv == NGTCP2_ERR_DISCARD_PKT) return;
    last_error = rv;
    // Its own failure (a refused ALPN, say) is told to the client, as a
    // server does.
    if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error ccerr;
      // A TLS failure goes out with its alert, so a refused ALPN (alert 120) reaches the client as
      // 0x178. Any other failure is translated from the library's own error.
      if (auto alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      }
      // The close waits in extra_, because produce() returns nothing once closed_ is set.
      // Link::flush() collects it through take_extra().
      extra_.push_back(write_close(ccerr, now));
    }
    closed_ = true;
  }
  void on_expiry(clock::time_point now) {
    if (!conn_ || closed_) return;
    // Here an error, such as an idle time-out, ends the connection without a closing packet.
    if (int rv = ngtcp2_conn_handle_expiry(conn_, stamp(now)); rv != 0) {
      last_error = rv;
      closed_ = true;
    }
  }
  clock::time_point expiry() const {
    if (!conn_ || closed_) return clock::time_point::max();
    const auto at = ngtcp2_conn_get_expiry(conn_);
    // ngtcp2 uses this value for "no timer". It becomes the largest time point, which Link::step()
    // never chooses over a real event.
    if (at == UINT64_MAX) return clock::time_point::max();
    return clock::time_point(std::chrono::duration_cast<clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(at))));
  }
  // Every packet ngtcp2 has ready.
  std::vector<std::string> produce(clock::time_point now) {
    std::vector<std::string> out;
    if (!conn_ || closed_) return out;
    for (;;) {
      std::array<std::uint8_t, 1452> buffer;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n =
          ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buffer.data(), buffer.size(), stamp(now));
      // Zero means that nothing can be written now and ends the loop normally; a negative value is
      // an error and also closes the server.
      if (n <= 0) {
        if (n < 0) {
          last_error = static_cast<int>(n);
          closed_ = true;
        }
        break;
      }
      out.emplace_back(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    }
    return out;
  }
  // One DATAGRAM frame in a packet of its own (or none: congestion).
  std::optional<std::string> datagram_packet(std::string_view data, clock::time_point now) {
    if (!handshake_done || closed_) return std::nullopt;
    std::array<std::uint8_t, 1452> buffer;
    // ngtcp2_vec holds a pointer to mutable bytes, hence the cast; writing a datagram only reads
    // them.
    ngtcp2_vec vec{reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data())), data.size()};
    // A call may fill its packet with other frames that are due and leave the datagram out. Such a
    // packet must still be sent, so it goes to extra_ and the datagram is tried again, up to four
    // times in all.
    for (int attempt = 0; attempt < 4; ++attempt) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      int accepted = 0;
      // An empty datagram is passed as zero vectors and still makes a frame. Each attempt uses a
      // new id, whether or not the datagram is accepted.
      auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buffer.data(), buffer.size(),
                                           &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE, ++ids_, &vec,
                                           data.empty() ? 0 : 1, stamp(now));
      if (n < 0) return std::nullopt;
      std::string packet(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
      if (accepted) return packet;
      if (n == 0) return std::nullopt;
      extra_.push_back(std::move(packet));  // frames that were due first
    }
    return std::nullopt;
  }
  // Packets written by datagram_packet ahead of the datagram's own.
  std::vector<std::string> take_extra() { return std::exchange(extra_, {}); }
  // CONNECTION_CLOSE with an application code (or a transport one).
  // Empty before the server has a connection.
  std::string close_packet(std::uint64_t code, std::string_view reason, bool application,
                           clock::time_point now) {
    if (!conn_) return {};
    ngtcp2_connection_close_error ccerr;
    const auto* text = reinterpret_cast<const std::uint8_t*>(reason.data());
    if (application) {
      ngtcp2_connection_close_error_set_application_error(&ccerr, code, text, reason.size());
    } else {
      ngtcp2_connection_close_error_set_transport_error(&ccerr, code, text, reason.size());
    }
    // From here the server reads, writes and times nothing more; only this last packet is still
    // made. The caller has to put it on the wire itself.
    closed_ = true;
    return write_close(ccerr, now);
  }
  bool closed() const { return closed_; }
  // The client's CONNECTION_CLOSE, once one came.
  std::optional<ngtcp2_connection_close_error> peer_close() const {
    // ngtcp2 reports draining when it has read the peer's close, so that code tells the client's
    // close apart from a time-out or a failure of the server's own.
    if (!conn_ || last_error != NGTCP2_ERR_DRAINING) return std::nullopt;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    return ccerr;
  }

  bool handshake_done{false};
  // Datagrams in the order of arrival, each one entry, so an empty datagram counts as well.
  std::deque<std::string> received;
  int last_error{0};

 private:
  // The path points into local_ and remote_ and copies no address, so it is valid only while this
  // object lives. Every packet is read on this same path.
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(local_.data()),
                        static_cast<ngtcp2_socklen>(local_.size())},
                       {reinterpret_cast<ngtcp2_sockaddr*>(remote_.data()),
                        static_cast<ngtcp2_socklen>(remote_.size())},
                       nullptr};
  }

  // Returns an empty string when ngtcp2 writes nothing; Link leaves out empty packets on both
  // routes such a close can take.
  std::string write_close(const ngtcp2_connection_close_error& ccerr, clock::time_point now) {
    std::array<std::uint8_t, 1452> buffer;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buffer.data(), buffer.size(),
                                                &ccerr, stamp(now));
    if (n <= 0) return {};
    return {reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n)};
  }

  bool accept(std::span<const std::uint8_t> packet, clock::time_point now) {
    ngtcp2_pkt_hd hd;
    // Zero comes back only for a packet that can open a connection. The header it fills in
    // supplies the connection IDs and the version used below.
    if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return false;
    // The session must exist before it is tied to the connection at the end. A rejected packet
    // never gets this far, so TLS is set up once.
    setup_tls();
    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = [](std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
      randombytes_buf(dest, size);
    };
    // Random bytes keep connection IDs apart without a record of those given out. The reset token
    // has a fixed length and must be filled in along with the ID.
    callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                         std::size_t cidlen, void*) {
      randombytes_buf(cid->data, cidlen);
      cid->datalen = cidlen;
      randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    // The data belongs to ngtcp2 and is valid only during the callback, so it is copied. user_data
    // is the pointer passed to ngtcp2_conn_server_new.
    callbacks.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                                 std::size_t size, void* user_data) {
      static_cast<TestServer*>(user_data)->received.emplace_back(
          reinterpret_cast<const char*>(data), size);
      return 0;
    };
    callbacks.handshake_completed = [](ngtcp2_conn*, void* user_data) {
      static_cast<TestServer*>(user_data)->handshake_done = true;
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Starts the connection on the link's virtual clock. Later stamps come from the same clock,
    // which never runs backwards.
    settings.initial_ts = stamp(now);
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The client compares this with the destination ID it put in its first Initial; a wrong value
    // makes it give up the handshake.
    params.original_dcid = hd.dcid;
    // These limits concern streams only: 1 MiB for the connection and 256 KiB for a stream.
    // DATAGRAM frames are not under flow control.
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 18;
    params.initial_max_stream_data_bidi_remote = 1 << 18;
    params.initial_max_streams_bidi = 10;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(options_.idle_timeout.count());
    params.max_datagram_frame_size = options_.max_datagram_frame_size;
    ngtcp2_cid scid;
    // Connection IDs in QUIC version 1 have at most 20 bytes, so 18 fits.
    scid.datalen = 18;
    randombytes_buf(scid.data, scid.datalen);
    ngtcp2_path path = this->path();
    // The client's source ID becomes the destination of the server's packets, and the new random
    // ID is the server's own.
    check(ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                                 &params, nullptr, this),
          "server new");
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return true;
  }

  void setup_tls() {
    const auto& certs = TestCertificates::Get();
    check(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
    // The chain holds the server's certificate alone. The client already has the root through
    // TestCertificates::Trust().
    gnutls_x509_crt_t chain[1] = {certs.server_cert()};
    check(gnutls_certificate_set_x509_key(credentials_, chain, 1, certs.server_key()), "key");
    check(gnutls_init(&session_,
                      GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA),
          "init");
    // QUIC works only with TLS 1.3 and does not use its compatibility mode for middleboxes, so
    // older versions and that mode are switched off.
    check(gnutls_priority_set_direct(
              session_, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr),
          "priority");
    check(ngtcp2_crypto_gnutls_configure_server_session(session_), "configure");
    // The ngtcp2 helpers expect the session pointer to be a connection reference. Storing anything
    // else there would break their callbacks.
    gnutls_session_set_ptr(session_, &conn_ref_);
    check(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_), "set");
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options_.alpn.data()),
                        static_cast<unsigned>(options_.alpn.size())};
    // With the mandatory flag, having no protocol in common ends the handshake with an alert
    // instead of going on without ALPN.
    check(gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY), "alpn");
  }

  ServerOptions options_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  boost::asio::ip::udp::endpoint local_;
  boost::asio::ip::udp::endpoint remote_;
  gnutls_certificate_credentials_t credentials_{nullptr};
  gnutls_session_t session_{nullptr};
  ngtcp2_conn* conn_{nullptr};
  bool closed_{false};
  // Last datagram id used; datagram_packet() raises it before each attempt.
  std::uint64_t ids_{0};
  std::vector<std::string> extra_;
};

enum class Toward { server, client };

// What happens to one packet on the wire.
struct Fate {
  bool lost{false};
  std::chrono::nanoseconds extra_delay{0};  // on top of the one-way delay: reorders
};

// The core and the server joined by a wire with a one-way delay, stepped in
// virtual time: each step delivers what is due and fires due expiries, then
// moves each side's packets onto the wire.
class Link {
 public:
  struct Options {
    QUICSettings client;
    ServerOptions server;
    std::string host{"127.0.0.1"};
    std::chrono::nanoseconds one_way{5ms};
  };

  Link() : Link(Options{}) {}
  explicit Link(Options options) : options_(std::move(options)), server(options_.server) {
    // An arbitrary start in virtual time; tests measure from it when they need the age of the
    // connection.
    now = clock::time_point(1000s);
    auto made =
        QUICClientCore::Create(QUICCoreOptions{options_.client, options_.host, client_endpoint(),
                                               server_endpoint(), TestCertificates::Trust()},
                               now);
    if (!made) throw std::runtime_error(made.error().message());
    core = std::move(*made);
  }

  // Decides each packet's fate, by direction and by its running number
  // in that direction (from 0). Every packet arrives when unset.
  std::function<Fate(Toward, std::size_t, const std::string&)> fate;
  // May change a packet's bytes on the wire (damage).
  std::function<void(Toward, std::string&)> tamper;
  // The shell's socket: while false, packets stay in the core's outbox.
  bool client_socket_writable{true};

  // Moves what both sides have ready onto the wire.
  void flush() {
    // Empties the outbox, then asks the core for more, until it has none. The server's packets
    // follow: first the extra ones, which were written earlier, then whatever produce() has ready.
    for (;;) {
      while (client_socket_writable && !core->next_packet().empty()) {
        auto packet = core->next_packet();
        // The packet is a view into the core, so its bytes are copied before packet_sent() lets go
        // of it.
        put(Toward::server,
            std::string(reinterpret_cast<const char*>(packet.data()), packet.size()));
        core->packet_sent();
        ++client_packets;
      }
      if (!client_socket_writable || !core->produce(now)) break;
    }
    for (auto& packet : server.take_extra()) {
      if (!packet.empty()) put(Toward::client, std::move(packet));
    }
    for (auto& packet : server.produce(now)) put(Toward::client, std::move(packet));
  }

  // One step: to the next moment something is due, and what is due then.
  // False when nothing will ever be due again.
  bool step() {
    // Anything written since the last step needs an arrival time before the next event can be
    // chosen.
    flush();
    auto next = std::min({core->expiry(), server.expiry(), next_arrival()});
    if (next == clock::time_point::max()) return false;
    // A timer may already be overdue, and then the clock stays where it is. Time never goes back.
    now = std::max(now, next);
    while (!wire_.empty() && wire_.front().at <= now) {
      auto packet = std::move(wire_.front());
      // Taken off the wire before it is handled; what the receiver writes in answer is put there
      // by the flush at the end.
      wire_.pop_front();
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.bytes.data());
      if (packet.toward == Toward::server) {
        server.on_packet({bytes, packet.bytes.size()}, now);
      } else {
        core->on_packet({bytes, packet.bytes.size()}, now);
      }
      // Runs after a packet to either side as well as after the core's timer. It is called without
      // a test for being set, so assign an empty lambda, not nullptr, to switch it off.
      after_input();
    }
    // The timers are read again here, because packets just delivered may have moved or cancelled
    // the one that led to this step.
    if (core->expiry() <= now) {
      core->on_expiry(now);
      after_input();
    }
    if (server.expiry() <= now) server.on_expiry(now);
    flush();
    return true;
  }

  // Steps until `done` holds or `limit` of virtual time has passed.
  // A bound on steps too: a side whose expiry stays due would step forever.
  bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit = 60s) {
    // The limit is compared before each step, so the last step may jump past it, and the condition
    // is still checked once more after that. The result says whether the condition held, never why
    // stepping stopped.
    const auto until = now + limit;
    for (int steps = 0; !done(); ++steps) {
      if (now > until || steps > 100000 || !step()) return done();
    }
    return true;
  }
  // Waits for both sides. A core that has closed is also no longer handshaking, so a test that
  // cares has to check for the open state itself.
  bool handshake() {
    return run_until([&] {
      return core->state() != QUICClientCore::State::handshaking && server.handshake_done;
    });
  }

  // A datagram from the client, then its packets onto the wire, as the shell
  // does after every datagram.
  support::Result<DatagramFate> client_sends(std::string_view data) {
    // The wire is flushed even if the datagram was refused. A datagram held back counts as a
    // success, so look at the fate to tell the two apart.
    auto sent =
        core->send_datagram({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, now);
    flush();
    return sent;
  }
  // Hands a server datagram to the wire now.
  bool server_sends(std::string_view data) {
    auto packet = server.datagram_packet(data, now);
    // These were written before the datagram's packet, so they go first, and they go even when the
    // datagram itself found no room.
    for (auto& extra : server.take_extra()) put(Toward::client, std::move(extra));
    if (!packet) return false;
    put(Toward::client, std::move(*packet));
    return true;
  }
  // For packets a test has made itself, such as one from close_packet(), which is empty while the
  // server has no connection.
  void put_to_client(std::string packet) {
    if (!packet.empty()) put(Toward::client, std::move(packet));
  }

  // Called after every input of the core; checks of a caller go here.
  std::function<void()> after_input = [] {};

  std::unique_ptr<QUICClientCore> core;
  clock::time_point now;
  std::size_t client_packets{0};

 private:
  struct InFlight {
    clock::time_point at;
    Toward toward;
    std::string bytes;
  };
  void put(Toward toward, std::string bytes) {
    // Each direction has its own running number. It rises for lost packets too, so a rule like
    // "drop packet 0" does not hit the retransmission as well.
    std::size_t& count = toward == Toward::server ? to_server_ : to_client_;
    // Damage comes before the fate is decided, so the fate function sees the changed bytes.
    if (tamper) tamper(toward, bytes);
    Fate f = fate ? fate(toward, count, bytes) : Fate{};
    ++count;
    if (f.lost) return;
    InFlight packet{now + options_.one_way + f.extra_delay, toward, std::move(bytes)};
    // Inserts behind packets due at the same moment, which keeps sending order for equal delays.
    // With arrivals at 15, 15 and 25 ms, a new one for 15 ms becomes the third.
    auto at = std::upper_bound(wire_.begin(), wire_.end(), packet.at,
                               [](clock::time_point t, const InFlight& p) { return t < p.at; });
    wire_.insert(at, std::move(packet));
  }
  clock::time_point next_arrival() const {
    return wire_.empty() ? clock::time_point::max() : wire_.front().at;
  }

  // Must stay declared before server: members are initialised in the order of declaration, and
  // server is built from options_.server.
  Options options_;

 public:
  TestServer server;

 private:
  // Sorted by arrival time, so the front is the next packet due. step() and next_arrival() look at
  // nothing else.
  std::deque<InFlight> wire_;
  std::size_t to_server_{0};
  std::size_t to_client_{0};
};

}  // namespace quorvantis::dataplane::testing
