#pragma once

// The keepalive's schedule without a timer: one expiry for both of its jobs
// (a NOP every interval, a check of the peer's silence every timeout), in the
// manner of a QUIC stack's single expiry. The session sleeps until
// next_expiry(), then calls on_expiry() with the time and whether the peer
// was silent, and carries out what it returns.

#include <chrono>

namespace quorvantis::streammux::detail {

class KeepaliveSchedule {
 public:
  using clock = std::chrono::steady_clock;

  KeepaliveSchedule(clock::time_point start, clock::duration interval, clock::duration timeout)
      : interval_(interval),
        timeout_(timeout),
        next_ping_(start + interval),
        next_check_(start + timeout) {}

  struct Actions {
    bool send_nop{false};
    // A check was due: when the peer was silent, the session closes;
    // otherwise the session starts counting silence anew.
    bool checked{false};
    bool close{false};
  };

  clock::time_point next_expiry() const {
    return next_ping_ < next_check_ ? next_ping_ : next_check_;
  }

  // `peer_silent`: no frame arrived since the last check (and the silence
  // was not ours, from holding back reads).
  Actions on_expiry(clock::time_point now, bool peer_silent) {
    Actions actions;
    if (now >= next_ping_) {
      actions.send_nop = true;
      // Late ticks are not made up for: the next one is in the future.
      while (next_ping_ <= now) next_ping_ += interval_;
    }
    if (now >= next_check_) {
      actions.checked = true;
      actions.close = peer_silent;
      while (next_check_ <= now) next_check_ += timeout_;
    }
    return actions;
  }

 private:
  clock::duration interval_;
  clock::duration timeout_;
  clock::time_point next_ping_;
  clock::time_point next_check_;
};

}  // namespace quorvantis::streammux::detail
