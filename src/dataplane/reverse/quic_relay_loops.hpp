#pragma once

// The two directions of the UDP reverse mode over QUIC datagrams, run over
// a listening socket that is already bound and a dialled connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>

#include "dataplane/reverse/flow_registry.hpp"
#include "dataplane/reverse/quic_conn.hpp"
#include "dataplane/reverse/quic_message.hpp"
#include "metrics/registry.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

struct QUICRunOptions {
  QUICMessageHeader header;  // auth, dst, tunnel id of every message
  // A datagram too large for one QUIC datagram is dropped and logged at most
  // this often per flow, so one sender cannot end the run or flood the log.
  std::chrono::steady_clock::duration oversize_log_interval{std::chrono::minutes(1)};
  // How long senders are remembered for their answers, and how many.
  FlowLimits flows;
  // The tunnel's UDP counters, when measured.
  metrics::UDPCounters* counters{nullptr};
};

// Local datagrams to the relay and the relay's messages to their flows,
// until either side fails: the local side's error, a send error, or the
// connection's end (the relay's close names its code and reason, as in
// "Application error 0x2 (remote): unauthorized"). Closes nothing.
boost::asio::awaitable<support::Error> run_quic_datagrams(boost::asio::ip::udp::socket& listener,
                                                          std::shared_ptr<QUICConnection> conn,
                                                          QUICRunOptions options);

}  // namespace quorvantis::dataplane
