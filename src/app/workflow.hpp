#pragma once

#include "config/config.hpp"
#include "support/error.hpp"

namespace quorvantis::app {

// Runs one tunnel from authentication to shutdown. Returns an error for the
// entry to print (exit 1), or success (exit 0).
support::Status RunClientWorkflow(const config::Config& config);

}  // namespace quorvantis::app
