#pragma once

// Tells when the machine's network links, addresses or routes change (a cable
// pulled, Wi-Fi joined, a VPN up), so that a connection that may have lost
// its path can be checked at once. Linux: an rtnetlink socket on the io
// thread; Windows: the interface and route change notifications, whose
// callbacks (on a system thread) are posted to the io thread.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace quorvantis::support::platform {

class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};

// Calls `on_change` on `executor` after changes (a burst may give several
// calls) until the returned watch is destroyed. Null when the system offers
// no such notification.
std::unique_ptr<NetworkWatch> WatchNetworkChanges(boost::asio::any_io_executor executor,
                                                  std::function<void()> on_change);

}  // namespace quorvantis::support::platform
