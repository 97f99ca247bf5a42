#include <chrono>

#include "streammux/session.hpp"

namespace quorvantis::streammux {

support::Status VerifyConfig(const Config& config) {
  using support::fail;
  if (config.Version != 1 && config.Version != 2) return fail("unsupported protocol version");
  // A zero interval would make the keepalive spin; a negative one is no
  // more usable, and the message already asks for a positive value.
  if (!config.KeepAliveDisabled && config.KeepAliveInterval <= std::chrono::nanoseconds::zero()) {
    return fail("keep-alive interval must be positive");
  }
  if (config.KeepAliveTimeout < config.KeepAliveInterval) {
    return fail("keep-alive timeout must be larger than keep-alive interval");
  }
  if (config.MaxFrameSize <= 0) return fail("max frame size must be positive");
  if (config.MaxFrameSize > 65535) return fail("max frame size must not be larger than 65535");
  if (config.MaxReceiveBuffer <= 0) return fail("max receive buffer must be positive");
  if (config.MaxReceiveBuffer > 2147483647) {
    return fail("max receive buffer cannot be larger than 2147483647");
  }
  if (config.MaxStreamBuffer <= 0) return fail("max stream buffer must be positive");
  if (config.MaxStreamBuffer > config.MaxReceiveBuffer) {
    return fail("max stream buffer must not be larger than max receive buffer");
  }
  if (!config.StallGuard.Disabled) {
    if (config.StallGuard.SharePercent < 1 || config.StallGuard.SharePercent > 100) {
      return fail("stall guard share must be between 1 and 100 percent");
    }
    if (config.StallGuard.Limit <= std::chrono::nanoseconds::zero()) {
      return fail("stall guard limit must be positive");
    }
  }
  return {};
}

}  // namespace quorvantis::streammux
