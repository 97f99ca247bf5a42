#pragma once

// The multiplexer parks its tasks with the shared waiter of support/.

#include "support/waiter.hpp"

namespace quorvantis::streammux::detail {

using support::Waiter;
using support::WaitHook;
using support::WaitList;
using support::wake_all;
using support::wake_one;

}  // namespace quorvantis::streammux::detail
