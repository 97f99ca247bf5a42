// A whole multiplexer session over an in-memory transport (the unit tests'
// scripted peer), driven by steps the input chooses: the peer's frames (SYN,
// PSH, FIN, NOP, a bad version or command), cut into transport reads of any
// size; the session's users opening, accepting, reading, writing,
// half-closing, closing and dropping streams; transport faults (reset, end
// of stream, failed or held writes, the n-th operation failing) and the
// owner's close. Checked all along, not only at the end:
//   - what a stream reads is a prefix of what the peer sent on it, an end
//     of stream comes only after the peer's FIN and all the data before it
//     (or the session's end), a stream closed here never gets data, and one
//     at its end only what a peer sent behind its own FIN;
//   - every write of the session is one well-formed frame, PSH within the
//     frame size, no data on a stream after its FIN (close() may repeat the
//     FIN of close_write(), no more), and a stream's PSH bytes are a prefix
//     of what its writer wrote;
//   - the receive budget stays within [-one frame, MaxReceiveBuffer];
//   - the session, once closed, stays closed, and one that closed itself
//     says why;
//   - when the session closes every pending read and accept ends, and once
//     the streams are gone nothing of the session is left (no stream in the
//     table, no task holding its state) and the budget is whole again.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "streammux/session.hpp"
#include "streammux/testing.hpp"
#include "unit/streammux/scripted_peer.hpp"

using namespace quorvantis;
using namespace quorvantis::streammux;
namespace asio = boost::asio;
using test::Bytes;
using test::frame_bytes;

namespace {

constexpr std::int64_t kMaxFrame = 512;  // a write of the session's users is several frames
constexpr std::int64_t kBudget = 4096;

bool is_prefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

struct Slot {
  StreamPtr stream;
  std::uint32_t id{0};
  Bytes received;
  Bytes written;  // what its writers asked to send, in order
  bool ended{false};
  bool closed{false};  // close() returned
  bool write_failed{false};
  bool reading{false};
  bool writing{false};
  int pending{0};
};

struct Model {
  test::Harness h{config()};
  std::vector<std::unique_ptr<Slot>> slots;
  std::map<std::uint32_t, Bytes> peer_sent;  // PSH payloads the peer fed, from the SYN on
  std::set<std::uint32_t> peer_fin;
  std::map<std::uint32_t, std::size_t> before_fin;  // bytes it sent before its FIN
  std::set<std::uint32_t> after_fin;                // sent data behind its FIN
  std::uint32_t next_peer_id{2};
  std::set<std::uint32_t> accepted;
  int pending_session_ops{0};
  bool closed_by_owner{false};
  bool was_closed{false};

  // The peer's view of the session's writes.
  std::size_t frames_seen{0};
  std::map<std::uint32_t, Bytes> psh_seen;
  std::set<std::uint32_t> fin_seen;
  std::map<std::uint32_t, int> fins_seen;
  std::set<std::uint32_t> syn_seen;

  static Config config() {
    Config c;
    c.KeepAliveDisabled = true;
    c.MaxFrameSize = kMaxFrame;
    c.MaxReceiveBuffer = kBudget;
    c.MaxStreamBuffer = kBudget;
    return c;
  }

  Slot* slot_for(std::uint32_t id) {
    for (auto& s : slots) {
      if (s->id == id) return s.get();
    }
    return nullptr;
  }

  void check_writes() {
    const auto& writes = h.peer->writes;
    for (; frames_seen < writes.size(); ++frames_seen) {
      const Bytes& w = writes[frames_seen];
      FUZZ_CHECK(w.size() >= kHeaderSize);
      const FrameHeader header =
          decode_header(std::span<const std::uint8_t, kHeaderSize>(w.data(), kHeaderSize));
      FUZZ_CHECK(header.version == 1);
      FUZZ_CHECK(header.length == w.size() - kHeaderSize);
      const std::uint32_t id = header.stream_id;
      switch (static_cast<Command>(header.command)) {
        case Command::SYN:
          FUZZ_CHECK(header.length == 0 && id % 2 == 1 && !syn_seen.contains(id));
          syn_seen.insert(id);
          break;
        case Command::PSH: {
          FUZZ_CHECK(header.length <= kMaxFrame);
          FUZZ_CHECK(!fin_seen.contains(id));  // nothing after a FIN
          Bytes& seen = psh_seen[id];
          seen.insert(seen.end(), w.begin() + kHeaderSize, w.end());
          Slot* s = slot_for(id);
          FUZZ_CHECK(s != nullptr && is_prefix(seen, s->written));
          break;
        }
        case Command::FIN:
          // close() sends its FIN even after close_write() sent one: two at most.
          FUZZ_CHECK(header.length == 0 && fins_seen[id]++ < 2);
          fin_seen.insert(id);
          break;
        case Command::NOP:
          FUZZ_CHECK(id == 0);
          break;
        default:
          FUZZ_CHECK(false);
      }
    }
  }

  void after_step() {
    test::run_idle(h.ctx);
    check_writes();
    const std::int64_t budget = testing::receive_budget(*h.session);
    FUZZ_CHECK(budget <= kBudget && budget >= -static_cast<std::int64_t>(kMaxPayload));
    const bool closed = h.session->is_closed();
    FUZZ_CHECK(closed || !was_closed);
    was_closed = closed;
    if (closed && !closed_by_owner) FUZZ_CHECK(h.session->failure().has_value());
  }

  // ---- the session's users --------------------------------------------------

  static asio::awaitable<void> read(Model* m, Slot* s, std::size_t n) {
    ++s->pending;
    s->reading = true;
    const bool closed_before = s->closed;
    const bool ended_before = s->ended;
    Bytes buffer(n);
    auto got = co_await s->stream->read_some(asio::buffer(buffer));
    if (got) {
      FUZZ_CHECK(*got > 0 && *got <= n);
      // After its end only what the peer sent behind its own FIN.
      FUZZ_CHECK(!closed_before && (!ended_before || m->after_fin.contains(s->id)));
      s->received.insert(s->received.end(), buffer.begin(), buffer.begin() + *got);
      FUZZ_CHECK(is_prefix(s->received, m->peer_sent[s->id]));
    } else if (got.error().has(support::Errc::end_of_stream) && !closed_before) {
      // After the session's end, what was buffered is followed by an end of
      // stream (as the multiplexer documents); otherwise only the peer's FIN
      // after all its data ends a stream.
      if (!m->h.session->is_closed()) {
        FUZZ_CHECK(m->peer_fin.contains(s->id) && s->received.size() >= m->before_fin[s->id]);
      }
      s->ended = true;
    }
    s->reading = false;
    --s->pending;
  }

  static asio::awaitable<void> write(Slot* s, std::size_t n, std::size_t offset) {
    ++s->pending;
    s->writing = true;
    const Bytes data = test::pattern(n, offset);
    s->written.insert(s->written.end(), data.begin(), data.end());
    auto sent = co_await s->stream->write(asio::buffer(data));
    if (sent) {
      FUZZ_CHECK(*sent == n);
    } else {
      s->write_failed = true;
    }
    s->writing = false;
    --s->pending;
  }

  static asio::awaitable<void> end(Slot* s, bool both) {
    ++s->pending;
    s->writing = true;
    if (both) {
      s->closed = true;  // from the call on: its FIN may still be on its way
      (void)co_await s->stream->close();
    } else {
      (void)co_await s->stream->close_write();
    }
    s->write_failed = true;  // no more writes after a FIN
    s->writing = false;
    --s->pending;
  }

  static asio::awaitable<void> open(Model* m) {
    ++m->pending_session_ops;
    auto opened = co_await m->h.session->open();
    if (opened) {
      auto s = std::make_unique<Slot>();
      s->id = (*opened)->id();
      FUZZ_CHECK(s->id % 2 == 1 && m->slot_for(s->id) == nullptr);
      m->peer_sent[s->id];  // the peer's data on it counts from now on
      s->stream = std::move(*opened);
      m->slots.push_back(std::move(s));
    }
    --m->pending_session_ops;
  }

  static asio::awaitable<void> accept(Model* m) {
    ++m->pending_session_ops;
    auto accepted = co_await m->h.session->accept();
    if (accepted) {
      const std::uint32_t id = (*accepted)->id();
      // Only streams the peer opened, each once.
      FUZZ_CHECK(id % 2 == 0 && id < m->next_peer_id && !m->accepted.contains(id));
      m->accepted.insert(id);
      auto s = std::make_unique<Slot>();
      s->id = id;
      s->stream = std::move(*accepted);
      m->slots.push_back(std::move(s));
    }
    --m->pending_session_ops;
  }

  static asio::awaitable<void> close_session(Model* m) {
    ++m->pending_session_ops;
    (void)co_await m->h.session->close();
    --m->pending_session_ops;
  }

  template <class Op>
  void spawn(Op op) {
    asio::co_spawn(h.ctx, std::move(op), asio::detached);
  }

  // ---- the peer -------------------------------------------------------------

  // Feeds `bytes` in transport reads of sizes the input picks.
  void feed(FuzzedDataProvider& in, const Bytes& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t n =
          std::min(bytes.size() - at, in.ConsumeIntegralInRange<std::size_t>(1, 700));
      h.feed(Bytes(bytes.begin() + at, bytes.begin() + at + n));
      at += n;
    }
  }

  // A stream id the peer may name: one it opened, one of ours, or one nobody
  // opened.
  std::uint32_t pick_id(FuzzedDataProvider& in) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 3);
    if (kind == 0 && next_peer_id > 2)
      return in.ConsumeIntegralInRange<std::uint32_t>(1, next_peer_id / 2 - 1) * 2;
    if (kind == 1 && !slots.empty())
      return slots[in.ConsumeIntegralInRange<std::size_t>(0, slots.size() - 1)]->id;
    if (kind == 2) return 0x7FFFFFF1;  // never opened by anybody
    return next_peer_id > 2 ? next_peer_id - 2 : 2;
  }

  void peer_step(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: {
        const std::uint32_t id = next_peer_id;
        next_peer_id += 2;
        peer_sent[id];  // from now on its data counts
        feed(in, frame_bytes(Command::SYN, id));
        break;
      }
      case 1:
      case 2: {
        const std::uint32_t id = pick_id(in);
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 3000);
        // Data behind the peer's own FIN is still the stream's while it is
        // in the table (version 1 keeps it), so it counts too.
        const auto it = peer_sent.find(id);
        const bool counts = it != peer_sent.end();
        const Bytes payload = test::pattern(n, counts ? it->second.size() : 0);
        if (counts) it->second.insert(it->second.end(), payload.begin(), payload.end());
        if (counts && n > 0 && peer_fin.contains(id)) after_fin.insert(id);
        feed(in, frame_bytes(Command::PSH, id, payload));
        break;
      }
      case 3: {
        const std::uint32_t id = pick_id(in);
        if (peer_sent.contains(id) && !peer_fin.contains(id)) {
          peer_fin.insert(id);
          before_fin[id] = peer_sent[id].size();
        }
        feed(in, frame_bytes(Command::FIN, id));
        break;
      }
      case 4:
        feed(in, frame_bytes(Command::NOP, 0));
        break;
      case 5: {  // a frame this session must refuse: bad version, UPD or an unknown command
        const int kind = in.ConsumeIntegralInRange<int>(0, 2);
        Bytes bad = frame_bytes(Command::NOP, 0);
        if (kind == 0) bad[0] = 2;
        if (kind == 1) bad[1] = static_cast<std::uint8_t>(Command::UPD);
        if (kind == 2) bad[1] = in.ConsumeIntegralInRange<std::uint8_t>(5, 255);
        feed(in, bad);
        break;
      }
      case 6: {  // a transport fault
        auto& p = *h.peer;
        const support::Error reset("connection reset by peer",
                                   std::make_error_code(std::errc::connection_reset));
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
          case 0:
            p.fail_reads(reset);
            break;
          case 1:
            p.eof = true;
            p.read_wake.cancel();
            break;
          case 2:
            p.write_failure.emplace(reset);
            break;
          case 3:
            if (p.hold) {
              p.release();
            } else {
              p.hold = true;
            }
            break;
          case 4:
            p.fail_at = p.io_steps + in.ConsumeIntegralInRange<std::size_t>(0, 8);
            break;
        }
        break;
      }
    }
  }

  void user_step(FuzzedDataProvider& in) {
    const int op = in.ConsumeIntegralInRange<int>(0, 7);
    if (op == 0) return spawn(open(this));
    if (op == 1) return spawn(accept(this));
    if (op == 2) {
      closed_by_owner = true;
      return spawn(close_session(this));
    }
    if (slots.empty()) return;
    Slot& s = *slots[in.ConsumeIntegralInRange<std::size_t>(0, slots.size() - 1)];
    if (!s.stream) return;
    switch (op) {
      case 3:
        if (!s.reading) spawn(read(this, &s, in.ConsumeIntegralInRange<std::size_t>(1, 5000)));
        break;
      case 4:
        if (!s.writing && !s.write_failed) {
          spawn(write(&s, in.ConsumeIntegralInRange<std::size_t>(0, 2000), s.written.size()));
        }
        break;
      case 5:
      case 6:
        if (!s.writing) spawn(end(&s, op == 6));
        break;
      case 7:
        // Dropped by its owner (ends it like close() without waiting); a
        // stream must outlive its operations.
        if (s.pending == 0) s.stream.reset();
        break;
    }
  }

  void finish() {
    h.peer->release();
    if (!h.session->is_closed()) {
      closed_by_owner = true;
      spawn(close_session(this));
    }
    after_step();
    // Every read and accept has ended with the session; writes and closes
    // too, now that nothing holds the transport's writes.
    FUZZ_CHECK(pending_session_ops == 0);
    for (auto& s : slots) FUZZ_CHECK(s->pending == 0);
    for (auto& s : slots) s->stream.reset();
    test::run_idle(h.ctx);
    FUZZ_CHECK(h.session->stream_count() == 0);
    FUZZ_CHECK(testing::receive_budget(*h.session) == kBudget);
    h.session.reset();
    test::run_idle(h.ctx);
    FUZZ_CHECK(h.peer.use_count() == 1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Model m;
  while (in.remaining_bytes() > 0) {
    if (in.ConsumeBool()) {
      m.peer_step(in);
    } else {
      m.user_step(in);
    }
    m.after_step();
  }
  m.finish();
  return 0;
}
