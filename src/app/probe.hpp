#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "config/config.hpp"

namespace quorvantis::app {

// What a look at a tunnel's local target found.
struct ProbeResult {
  bool ok{false};
  std::string line;  // one user-facing line, without its line break
};

// Connects to the target of `config` once (and for http and https also tries
// a TLS handshake) to tell whether the tunnel would reach it: refused or
// unreachable, a TLS server behind a plain-http tunnel, a plain server
// behind an https tunnel. UDP targets have no handshake and are not probed.
boost::asio::awaitable<ProbeResult> ProbeTarget(
    const config::Config& config,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(3));

}  // namespace quorvantis::app
