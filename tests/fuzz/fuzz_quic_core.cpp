// The QUIC client core against the in-memory server of its unit tests,
// driven by a script the input spells: steps of virtual time, packets of the
// input's own bytes handed to the core, the real packets on the wire lost,
// delayed or damaged, datagrams both ways, either side closing, the socket
// refusing packets for a while or failing. The first byte picks whether the script
// starts at the handshake or on an open connection.
//
// Checked after every operation:
// - once the core has said closed and its outbox has been sent, it never
//   gives another packet;
// - its state only moves forward (handshaking, open, closed) and every end
//   carries a code (a QUICErrc; a peer's close exactly when the peer closed);
// - after a step, the expiry is not in the past, or is no longer after one
//   more on_expiry at the same time (the shell's timer loops once more at
//   most), unless the socket refuses packets;
// - every datagram either side receives is one the other side sent;
// - the outbox never holds more than kOutboxPackets, plus the closing one.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "unit/dataplane/reverse/quic_peer.hpp"

using namespace quorvantis::dataplane;
using quorvantis::dataplane::testing::Fate;
using quorvantis::dataplane::testing::Link;
using quorvantis::dataplane::testing::Toward;
using State = QUICClientCore::State;
using namespace std::chrono_literals;

namespace {

// The same connection ids and tokens in every run, so that packets of the
// input can name the core's connection (TLS keys stay random).
std::uint64_t seed_state = 1;
std::uint32_t fixed_random() {
  seed_state = seed_state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<std::uint32_t>(seed_state >> 33);
}
void fixed_buf(void* out, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(fixed_random());
}
const char* fixed_name() { return "fixed"; }
randombytes_implementation fixed_impl = {fixed_name, fixed_random, nullptr,
                                         nullptr,    fixed_buf,    nullptr};

const std::error_code kSocketFailure = std::make_error_code(std::errc::network_down);

void require(bool ok) {
  if (!ok) std::abort();
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_{0};
};

struct Checker {
  explicit Checker(Link& l) : link(l) {}
  Link& link;
  State last{State::handshaking};
  bool closed_seen{false};
  std::size_t packets_at_close{0};
  std::set<std::string> sent_up, sent_down;

  void after_any() {
    auto& core = *link.core;
    const State now_state = core.state();
    require(static_cast<int>(now_state) >= static_cast<int>(last));
    last = now_state;
    require(core.outbox_size() <= QUICClientCore::kOutboxPackets + 1);
    if (now_state == State::closed) {
      const auto& end = core.end_error();
      require(end.has_value());
      // A QUICErrc, or the code of the shell's own failure.
      require(end->code().category() == quic_category() || end->code() == kSocketFailure);
      const auto code = static_cast<QUICErrc>(end->code().value());
      require(core.peer_close().has_value() ==
              (end->code().category() == quic_category() &&
               (code == QUICErrc::closed_by_peer || code == QUICErrc::refused_by_peer)));
      require(core.expiry() == QUICClientCore::clock::time_point::max());
      if (!closed_seen) {
        closed_seen = true;
        packets_at_close = link.client_packets + core.outbox_size();
      }
      require(link.client_packets + core.outbox_size() <= packets_at_close);
    } else {
      require(!core.end_error().has_value());
    }
    while (auto d = core.take_datagram()) require(sent_down.count(*d) == 1);
    for (const auto& d : link.server.received) require(sent_up.count(d) == 1);
    link.server.received.clear();
  }

  void step() {
    link.step();
    after_any();
    auto& core = *link.core;
    // While the socket refuses packets, an expiry that wants to send stays
    // due: the shell waits for writability then, not for its timer.
    if (core.expiry() < link.now && link.client_socket_writable) {
      core.on_expiry(link.now);
      link.flush();
      after_any();
      require(core.expiry() >= link.now);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    randombytes_set_implementation(&fixed_impl);
    (void)testing::TestCertificates::Trust();
    return true;
  }();
  (void)ready;
  seed_state = 1;
  Reader in(data, size);
  const std::uint8_t mode = in.byte();
  Link::Options options;
  options.client.handshake_timeout = 2s;
  options.client.idle_timeout = 5s;
  options.server.max_datagram_frame_size = 600;
  Link link(options);
  Checker check(link);
  if (mode & 1) {
    if (!link.handshake()) std::abort();  // a clean wire always shakes hands
  }
  // Packets toward one side: lost, held back or damaged, as ops decide.
  std::size_t lose_next[2] = {0, 0};
  std::chrono::nanoseconds delay_next[2] = {0ns, 0ns};
  int flip_next[2] = {-1, -1};
  std::uint8_t flip_mask = 1;
  link.fate = [&](Toward t, std::size_t, const std::string&) {
    const int side = t == Toward::client ? 0 : 1;
    Fate f;
    if (lose_next[side] > 0) {
      --lose_next[side];
      f.lost = true;
    }
    f.extra_delay = std::exchange(delay_next[side], 0ns);
    return f;
  };
  link.tamper = [&](Toward t, std::string& bytes) {
    const int side = t == Toward::client ? 0 : 1;
    if (flip_next[side] < 0 || bytes.empty()) return;
    bytes[static_cast<std::size_t>(flip_next[side]) % bytes.size()] ^= static_cast<char>(flip_mask);
    flip_next[side] = -1;
  };
  link.after_input = [&] { check.after_any(); };

  int ops = 0;
  while (!in.done() && ++ops < 200) {
    const std::uint8_t op = in.byte();
    switch (op % 13) {
      case 0:
        check.step();
        break;
      case 1: {  // a packet of the input's bytes
        const std::size_t n = in.byte() * 8 + in.byte() % 8;
        auto packet = in.bytes(n);
        link.core->on_packet({reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()},
                             link.now);
        check.after_any();
        break;
      }
      case 2:
        lose_next[in.byte() & 1] = in.byte() % 4;
        break;
      case 3:
        delay_next[in.byte() & 1] = std::chrono::milliseconds(in.byte());
        break;
      case 4: {
        const int side = in.byte() & 1;
        flip_next[side] = in.byte() | (in.byte() << 8);
        flip_mask = static_cast<std::uint8_t>(in.byte() | 1);
        break;
      }
      case 5: {  // a datagram from the client
        std::string d = in.bytes(in.byte() * 4);
        d += std::to_string(ops);  // each one its own
        auto sent = link.client_sends(d);
        if (sent) {
          check.sent_up.insert(d);
        } else {
          require(sent.error().code().category() == quic_category() ||
                  sent.error().code() == kSocketFailure);
        }
        check.after_any();
        break;
      }
      case 6: {  // a datagram from the server
        std::string d = in.bytes(in.byte() * 4) + std::to_string(ops);
        check.sent_down.insert(d);
        link.server_sends(d);
        break;
      }
      case 7: {
        const std::uint64_t code = in.byte();
        const bool application = in.byte() & 1;
        if (link.server.handshake_done || !application) {
          link.put_to_client(
              link.server.close_packet(code, in.bytes(in.byte() % 16), application, link.now));
        }
        break;
      }
      case 8:
        (void)link.core->close(link.now);
        check.after_any();
        link.flush();
        check.after_any();
        break;
      case 9:
        link.client_socket_writable = !link.client_socket_writable;
        break;
      case 10:  // time passes with nothing delivered first
        link.now += std::chrono::milliseconds(in.byte() * 16);
        check.step();
        break;
      case 11:
        for (int i = in.byte() % 32; i > 0; --i) check.step();
        break;
      case 12:  // the shell's socket failed
        link.core->fail(quorvantis::support::Error("quic: receive: down", kSocketFailure));
        check.after_any();
        break;
    }
  }
  link.client_socket_writable = true;
  for (int i = 0; i < 64; ++i) check.step();
  return 0;
}
