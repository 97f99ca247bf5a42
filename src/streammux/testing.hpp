#pragma once

// Hooks for tests that need states too costly to reach through traffic.

#include <cstddef>
#include <cstdint>

#include "streammux/session.hpp"

namespace quorvantis::streammux::testing {

// Sets the id counter of `session`; the next open() adds 2 to it.
void set_next_stream_id(Session& session, std::uint32_t value);

// The session's pool of receive blocks: blocks allocated so far, and blocks
// kept for reuse now.
struct ReceivePoolState {
  std::size_t allocations;
  std::size_t kept;
};
ReceivePoolState receive_pool(Session& session);

// What the session may still take in before it stops reading the transport:
// MaxReceiveBuffer less the bytes its streams hold unread (a frame already
// begun is read whole, so this can fall below 0 by one frame's payload).
std::int64_t receive_budget(Session& session);

}  // namespace quorvantis::streammux::testing
