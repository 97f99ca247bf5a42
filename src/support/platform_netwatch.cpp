#include "support/platform_netwatch.hpp"

#include <boost/asio/post.hpp>

#ifdef _WIN32
#include <iphlpapi.h>
#include <netioapi.h>
#include <winsock2.h>
#include <ws2ipdef.h>
#else
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/generic/raw_protocol.hpp>
#include <cstring>
#endif

namespace quorvantis::support::platform {

namespace asio = boost::asio;

#ifdef _WIN32

namespace {

class WindowsWatch final : public NetworkWatch {
 public:
  WindowsWatch(asio::any_io_executor executor, std::function<void()> on_change)
      : executor_(std::move(executor)),
        handler_(std::make_shared<std::function<void()>>(std::move(on_change))) {}

  ~WindowsWatch() override {
    // Both calls wait for a callback under way, so none runs after this.
    if (interfaces_ != nullptr) CancelMibChangeNotify2(interfaces_);
    if (routes_ != nullptr) CancelMibChangeNotify2(routes_);
  }

  bool start() {
    const bool interfaces =
        NotifyIpInterfaceChange(AF_UNSPEC, &on_interface, this, FALSE, &interfaces_) == NO_ERROR;
    const bool routes = NotifyRouteChange2(AF_UNSPEC, &on_route, this, FALSE, &routes_) == NO_ERROR;
    return interfaces || routes;
  }

 private:
  // On a system thread: only hand the news to the io thread.
  void notify() {
    asio::post(executor_, [weak = std::weak_ptr(handler_)] {
      if (auto handler = weak.lock(); handler && *handler) (*handler)();
    });
  }
  static VOID NETIOAPI_API_ on_interface(PVOID context, PMIB_IPINTERFACE_ROW,
                                         MIB_NOTIFICATION_TYPE) {
    static_cast<WindowsWatch*>(context)->notify();
  }
  static VOID NETIOAPI_API_ on_route(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    static_cast<WindowsWatch*>(context)->notify();
  }

  asio::any_io_executor executor_;
  std::shared_ptr<std::function<void()>> handler_;
  HANDLE interfaces_{nullptr};
  HANDLE routes_{nullptr};
};

}  // namespace

std::unique_ptr<NetworkWatch> WatchNetworkChanges(asio::any_io_executor executor,
                                                  std::function<void()> on_change) {
  auto watch = std::make_unique<WindowsWatch>(std::move(executor), std::move(on_change));
  if (!watch->start()) return nullptr;
  return watch;
}

#else

namespace {

using Netlink = asio::generic::raw_protocol;

// True when the datagram holds a link, address or route change. The headers
// are walked by hand: NLMSG_OK compares a signed length with an unsigned one.
bool has_change(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; size - at >= sizeof(nlmsghdr);) {
    nlmsghdr header;
    std::memcpy(&header, data + at, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - at) break;
    switch (header.nlmsg_type) {
      // A link going down takes its IPv4 routes without a route message.
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        return true;
      default:
        break;
    }
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= size - at) break;
    at += step;
  }
  return false;
}

struct NetlinkState : std::enable_shared_from_this<NetlinkState> {
  NetlinkState(const asio::any_io_executor& executor, std::function<void()> handler)
      : socket(executor), on_change(std::move(handler)) {}

  void receive() {
    socket.async_receive(asio::buffer(buffer),
                         [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                           if (ec == asio::error::operation_aborted || !self->socket.is_open())
                             return;
                           // An overrun (ENOBUFS) lost some news: count it as a change.
                           if ((ec || has_change(self->buffer.data(), n)) && self->on_change) {
                             self->on_change();
                           }
                           if (ec && ec != asio::error::no_buffer_space) return;
                           self->receive();
                         });
  }

  Netlink::socket socket;
  std::function<void()> on_change;
  std::array<std::uint8_t, 16384> buffer{};
};

class NetlinkWatch final : public NetworkWatch {
 public:
  explicit NetlinkWatch(std::shared_ptr<NetlinkState> state) : state_(std::move(state)) {}
  ~NetlinkWatch() override;

 private:
  std::shared_ptr<NetlinkState> state_;
};

NetlinkWatch::~NetlinkWatch() {
  state_->on_change = nullptr;
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

}  // namespace

std::unique_ptr<NetworkWatch> WatchNetworkChanges(asio::any_io_executor executor,
                                                  std::function<void()> on_change) {
  auto state = std::make_shared<NetlinkState>(executor, std::move(on_change));
  boost::system::error_code ec;
  (void)state->socket.open(Netlink(AF_NETLINK, NETLINK_ROUTE), ec);
  if (ec) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  (void)state->socket.bind(Netlink::endpoint(&local, sizeof local, NETLINK_ROUTE), ec);
  if (ec) return nullptr;
  state->receive();
  return std::make_unique<NetlinkWatch>(std::move(state));
}

#endif

}  // namespace quorvantis::support::platform
