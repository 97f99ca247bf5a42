#pragma once

// Hooks for tests that need states too costly to reach through traffic.

#include <cstdint>

#include "streammux/session.hpp"

namespace quorvantis::streammux::testing {

// Sets the id counter of `session`; the next open() adds 2 to it.
void set_next_stream_id(Session& session, std::uint32_t value);

}  // namespace quorvantis::streammux::testing
