#pragma once

// The local inspector: the store of captured exchanges, the taps that fill
// it, and its page and JSON API on the client's local server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "dataplane/stream_tap.hpp"
#include "inspect/local_server.hpp"
#include "inspect/records.hpp"
#include "inspect/settings.hpp"
#include "inspect/store.hpp"
#include "support/error.hpp"

namespace quorvantis::inspect {

class Inspector : public std::enable_shared_from_this<Inspector> {
 public:
  // Listens on the settings' address (an address in use fails here).
  static support::Result<std::shared_ptr<Inspector>> Start(
      const boost::asio::any_io_executor& executor, Settings settings, std::string version);

  // A tunnel whose streams are captured, from its creation until its run
  // ends; its rows stay after that. Several tunnels of one process (start)
  // share the inspector, their rows told apart by tunnel.
  void add_tunnel(TunnelInfo tunnel);
  void remove_tunnel(const std::string& name);
  // Taps for the streams of every added tunnel, by tunnel id; a stream of
  // another tunnel gets none.
  dataplane::StreamTapSource tap_source();

  std::string url() const { return server_->url(); }
  Store& store() { return *store_; }
  const Settings& settings() const { return settings_; }
  // The local server, for other features' routes.
  LocalServer& server() { return *server_; }

  // Serves until cancelled.
  boost::asio::awaitable<void> run();

  // Why a replay did not happen: the answer's status and a message.
  struct ReplayFailure {
    http::status status;
    std::string message;
  };
  // Sends the exchange's request (edited, when `edits` is given) to the
  // tunnel's local target, never through the relay, and captures the answer
  // as a new exchange marked as a replay of the original.
  boost::asio::awaitable<std::expected<ExchangePtr, ReplayFailure>> replay(
      ExchangePtr original, const boost::json::object* edits);

 private:
  Inspector(const boost::asio::any_io_executor& executor, Settings settings, std::string version,
            std::unique_ptr<LocalServer> server);
  void add_routes();
  // Server-sent events of new and changed exchanges on the route's connection.
  boost::asio::awaitable<void> stream_events(RouteContext& context);

  boost::asio::any_io_executor executor_;
  Settings settings_;
  std::string version_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<LocalServer> server_;
  // The tunnel of an exchange (an empty one when it is unknown).
  const TunnelInfo& tunnel_of(const Exchange& exchange) const;
  std::size_t current_tunnels() const;

  struct Known {
    TunnelInfo info;
    bool current{true};
    dataplane::StreamTapFactory taps;
  };
  // Every tunnel seen, by name: a gone one keeps what its rows refer to.
  std::map<std::string, Known, std::less<>> tunnels_;
};

// The page: one HTML document with its styles and script (page.cpp,
// generated from page/index.html at build time).
std::string_view PageHTML();

}  // namespace quorvantis::inspect
