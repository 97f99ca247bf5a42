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

}  // namespace quorvantis::streammux::testing
