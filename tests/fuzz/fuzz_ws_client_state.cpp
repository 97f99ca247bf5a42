// WsClientState driven as its socket shell drives it, by steps the input
// chooses: bytes arriving from the server, reads, write outcomes, pongs and
// close replies written or not, the clock moving and the timer firing, read
// deadlines and holds, a close of our own, cancellation (close_now, a write
// cut short) and socket failures. Checked on every step: the status never
// goes back, nothing is sent after our close, a read error never changes,
// steps consume only what was buffered, a message stays within the read
// limit, the timer is never asked for the past, a close of our own ends in a
// few steps and gives up by its deadline, and a dropped link times reads out.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/error.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "net/websocket_frame.hpp"
#include "net/ws_client_state.hpp"
#include "support/condition.hpp"

using namespace quorvantis;
using namespace quorvantis::net;
using namespace quorvantis::net::detail;
using Status = WsClientState::Status;
using Op = WsClientState::Op;

namespace {

int rank(Status s) {
  switch (s) {
    case Status::open:
      return 0;
    case Status::closing:
      return 1;
    default:
      return 2;
  }
}

constexpr auto kCloseTimeout = std::chrono::milliseconds(2000);

struct Shell {
  WsClientState state{kCloseTimeout};
  std::vector<std::uint8_t> buffered;
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  std::optional<TimePoint> timer;
  bool link_open{true};
  bool dropped{false};  // by the read deadline
  bool close_went{false};
  std::optional<std::string> first_read_error;
  Status last{Status::open};
  std::uint64_t message_bytes{0};
  std::uint64_t limit{0};

  // A close of our own under way: its current step and when it began.
  std::optional<CloseStep> closing;
  TimePoint close_began{};
  int close_steps{0};

  void arm(const std::optional<TimePoint>& at) {
    if (at) timer = *at;
  }

  void after_step() {
    const Status s = state.status();
    FUZZ_CHECK(rank(s) >= rank(last));
    if (rank(last) == 2) FUZZ_CHECK(s == last);
    last = s;
    if (first_read_error) {
      FUZZ_CHECK(state.read_error() && state.read_error()->message() == *first_read_error);
    } else if (state.read_error()) {
      first_read_error = state.read_error()->message();
    }
    // After our close went out nothing may be written.
    if (close_went || state.close_sent()) FUZZ_CHECK(state.write_refusal(false).has_value());
  }

  support::Error socket_failure(FuzzedDataProvider& in, Op op) {
    static const boost::system::error_code codes[] = {
        boost::asio::error::eof, boost::asio::error::connection_reset,
        boost::asio::error::broken_pipe, boost::asio::error::operation_aborted,
        boost::asio::error::host_unreachable};
    const auto ec = link_open ? codes[in.ConsumeIntegralInRange<int>(0, 4)]
                              : boost::system::error_code(boost::asio::error::bad_descriptor);
    const bool first = op == Op::read && !state.read_error();
    const support::Error error = state.io_failed(ec, op);
    if (dropped && first) FUZZ_CHECK(error.has(support::Errc::timeout));
    return error;
  }

  void close_now() {
    state.closed_locally();
    timer.reset();
    link_open = false;
  }

  // One read step as read_some() takes it.
  void read(FuzzedDataProvider& in) {
    if (state.read_error()) return;
    if (state.frame_active()) {
      const std::size_t n =
          std::min<std::uint64_t>({state.frame_remaining(), buffered.size(),
                                   in.ConsumeIntegralInRange<std::size_t>(0, 64)});
      if (n == 0 && state.frame_remaining() != 0) {
        if (!link_open) (void)socket_failure(in, Op::read);
        return;
      }
      buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(n));
      state.payload_consumed(n);
      return;
    }
    const bool continuing = state.in_message();
    ReadStep step = state.next_frame(buffered);
    FUZZ_CHECK(step.consumed <= buffered.size());
    buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(step.consumed));
    switch (step.type) {
      case ReadStep::Type::need_more:
        if (!link_open) (void)socket_failure(in, Op::read);
        return;
      case ReadStep::Type::data_frame:
        FUZZ_CHECK(state.frame_active());
        if (!continuing) message_bytes = 0;
        message_bytes += state.frame_remaining();
        if (limit != 0) FUZZ_CHECK(message_bytes <= limit);
        if (state.frame_remaining() == 0) state.payload_consumed(0);
        return;
      case ReadStep::Type::pong:
        return;
      case ReadStep::Type::send_pong: {
        FUZZ_CHECK(!close_went && !state.close_sent());
        FUZZ_CHECK(step.payload.size() <= wsframe::kMaxControlPayload);
        const int outcome = in.ConsumeIntegralInRange<int>(0, 2);
        support::Status sent;
        if (outcome == 1)
          sent = support::fail("websocket pong: i/o timeout", support::Errc::timeout);
        if (outcome == 2) sent = support::fail("websocket: close sent", WsErrc::close_sent);
        const auto failed = state.pong_written(sent);
        FUZZ_CHECK(failed.has_value() == (outcome == 1));
        return;
      }
      case ReadStep::Type::send_close:
        FUZZ_CHECK(!close_went && !state.close_sent());
        FUZZ_CHECK(step.payload.empty() || step.payload.size() == 2);
        close_went = true;
        step = state.close_reply_written();
        [[fallthrough]];
      case ReadStep::Type::fail:
        FUZZ_CHECK(step.type == ReadStep::Type::fail && step.error.has_value());
        FUZZ_CHECK(state.read_error().has_value());
        if (step.shutdown == ReadStep::Shutdown::both) link_open = false;
        return;
    }
  }

  // Carries the close of our own one step further, when its step can end now.
  void advance_close(FuzzedDataProvider& in) {
    if (!closing) return;
    support::Status outcome;
    switch (closing->type) {
      case CloseStep::Type::send_close: {
        // The peer's close may have been answered meanwhile: then refused.
        if (auto refused = state.write_refusal(true)) {
          outcome = support::fail(*refused);
        } else if (!link_open || in.ConsumeBool()) {
          outcome = support::fail(socket_failure(in, Op::write));
        } else {
          FUZZ_CHECK(!close_went && !state.close_sent());
          close_went = true;
        }
        break;
      }
      case CloseStep::Type::await_reader:
      case CloseStep::Type::read_to_close:
        if (!state.read_error()) {
          read(in);
          if (!state.read_error()) return;
        }
        break;
      case CloseStep::Type::drain:
        if (link_open && in.ConsumeBool()) return;
        break;
      case CloseStep::Type::finish:
        return;
    }
    closing = state.close_next(outcome);
    FUZZ_CHECK(++close_steps <= 4);
    if (closing->type == CloseStep::Type::finish) {
      close_now();
      closing.reset();
    }
  }

  void tick(FuzzedDataProvider& in) {
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 3000));
    if (!timer || now < *timer) return;
    // The timer fires when due or later (the clock moved past it).
    const TimerStep step = state.on_timer(now);
    timer.reset();
    if (state.is_closed_locally())
      FUZZ_CHECK(step.action == TimerStep::Action::none && !step.arm_at);
    if (closing && closing->type != CloseStep::Type::finish && now >= close_began + kCloseTimeout &&
        !state.is_closed_locally()) {
      FUZZ_CHECK(step.action == TimerStep::Action::close_now);
    }
    if (step.arm_at) FUZZ_CHECK(*step.arm_at >= now);
    if (step.action == TimerStep::Action::close_now) {
      FUZZ_CHECK(closing.has_value());
      close_now();
      return;
    }
    if (step.action == TimerStep::Action::drop_link) {
      FUZZ_CHECK(state.status() == Status::failed || rank(last) == 2);
      link_open = false;
      dropped = true;
    }
    arm(step.arm_at);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Shell shell;
  if (in.ConsumeBool()) {
    shell.limit = in.ConsumeIntegralInRange<std::uint64_t>(1, 300);
    shell.state.set_read_limit(shell.limit);
  }
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 10)) {
      case 0: {  // bytes from the server
        auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 48));
        if (shell.link_open)
          shell.buffered.insert(shell.buffered.end(), bytes.begin(), bytes.end());
        break;
      }
      case 1:
      case 2:
        shell.read(in);
        break;
      case 3:
        shell.tick(in);
        break;
      case 4: {
        const int ms = in.ConsumeIntegralInRange<int>(-100, 5000);
        const TimePoint deadline =
            ms < 0 ? TimePoint::max() : shell.now + std::chrono::milliseconds(ms);
        const auto at = shell.state.set_read_deadline(deadline);
        if (at) FUZZ_CHECK(*at == deadline);
        shell.arm(at);
        break;
      }
      case 5:
        shell.state.hold_read_deadline(in.ConsumeBool(), shell.now);
        break;
      case 6:
        if (!shell.closing && !shell.state.is_closed_locally()) {
          const int code = in.ConsumeIntegralInRange<int>(1000, 4999);
          CloseStep step =
              shell.state.close_start(code, in.ConsumeRandomLengthString(8), shell.now);
          shell.close_began = shell.now;
          shell.close_steps = 0;
          if (step.type == CloseStep::Type::finish) {
            shell.close_now();
          } else {
            FUZZ_CHECK(step.type == CloseStep::Type::send_close && step.payload.size() >= 2);
            FUZZ_CHECK(step.payload[0] == static_cast<char>(code >> 8));
            FUZZ_CHECK(step.arm_at == std::nullopt || *step.arm_at == shell.now + kCloseTimeout);
            shell.arm(step.arm_at);
            shell.closing = std::move(step);
          }
        }
        break;
      case 7:
        shell.advance_close(in);
        break;
      case 8:  // cancellation: close_now, or a data write cut short
        if (in.ConsumeBool()) {
          shell.close_now();
        } else if (!shell.state.write_refusal(true) && shell.state.write_cut_short()) {
          shell.close_now();
        }
        break;
      case 9: {  // a data frame written
        const bool held = in.ConsumeBool();
        if (!shell.state.write_refusal(held) && (!shell.link_open || in.ConsumeBool())) {
          (void)shell.socket_failure(in, Op::write);
        }
        break;
      }
      case 10:
        if (shell.state.reader_active()) {
          (void)shell.state.reader_left();
        } else {
          shell.state.reader_entered();
        }
        break;
    }
    shell.after_step();
  }
  return 0;
}
