#pragma once

// The stall guard's decisions, without I/O or timers. Version 1 of the
// multiplexer has no per-stream flow control: a stream whose local side takes
// no data keeps its bytes in the session's receive budget, and once the
// budget is used up the session stops reading the connection for every
// stream. The guard names such a stream so that the session can reset it:
// one that holds at least its share of the budget and whose reader has taken
// nothing for the limit. A reader that takes any bytes restarts its time, so
// a slow consumer is never reset.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvantis::streammux {

struct StallGuardSettings {
  // Off: a stream may hold the whole budget for as long as it likes.
  bool Disabled{false};
  // The share of the receive budget, in percent, from which a stream counts
  // as holding up the session.
  int SharePercent{50};
  // How long such a stream may go without its reader taking data.
  std::chrono::nanoseconds Limit{std::chrono::seconds(10)};
};

// Since when something has held up the session without progress, and
// whether that has lasted the limit.
class HoldWatch {
 public:
  using Clock = std::chrono::steady_clock;

  bool watching() const noexcept { return since_.has_value(); }
  // When the hold is due to end by a reset; only while watching.
  Clock::time_point deadline(Clock::duration limit) const noexcept { return *since_ + limit; }
  bool expired(Clock::duration limit, Clock::time_point now) const noexcept {
    return since_ && now >= *since_ + limit;
  }

 protected:
  std::optional<Clock::time_point> since_;
};

// One stream's watch: whether, and since when, it holds its share while its
// reader takes nothing.
class StallWatch : public HoldWatch {
 public:
  // `queued` bytes are held after data arrived; `share` is the guard's.
  // Returns whether the watch started with this call.
  bool on_queued(std::size_t queued, std::size_t share, Clock::time_point now) noexcept {
    if (since_ || queued < share) return false;
    since_ = now;
    return true;
  }

  // The reader took bytes and `queued` are left: its time starts afresh, or
  // the watch ends below the share. Returns whether the watch ended.
  bool on_taken(std::size_t queued, std::size_t share, Clock::time_point now) noexcept {
    if (!since_) return false;
    if (queued >= share) {
      since_ = now;
      return false;
    }
    since_.reset();
    return true;
  }

  void stop() noexcept { since_.reset(); }
};

// The session's watch: since when its receive budget has been used up with
// no reader taking anything. Streams that each hold less than the share can
// still use up the budget together and never be read again; once no reader
// has taken a byte for the limit, the session resets the one holding most.
class BudgetWatch : public HoldWatch {
 public:
  // The budget was used up, or a reader took bytes and it still is: the
  // time starts (afresh).
  void on_held(Clock::time_point now) noexcept { since_ = now; }
  // The budget has room again.
  void on_freed() noexcept { since_.reset(); }
};

// The byte count of `settings`' share of `budget`; at least one byte. A
// disabled guard's share is never reached.
inline std::size_t StallShare(const StallGuardSettings& settings, std::int64_t budget) noexcept {
  if (settings.Disabled || budget <= 0) return SIZE_MAX;
  const auto share = budget * settings.SharePercent / 100;
  return share > 0 ? static_cast<std::size_t>(share) : 1;
}

}  // namespace quorvantis::streammux
