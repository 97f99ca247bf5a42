#pragma once

#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvantis::dataplane {

// Flow id → the local sender it names. One per run, filled by the
// local-to-relay direction and read by the relay-to-local one. Both run on
// the one io thread, so no lock is needed; entries live as long as the run.
class flowRegistry {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  void set(const std::string& flow_id, const Endpoint& sender) { flows_[flow_id] = sender; }
  std::optional<Endpoint> get(const std::string& flow_id) const {
    auto it = flows_.find(flow_id);
    if (it == flows_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const { return flows_.size(); }

 private:
  std::unordered_map<std::string, Endpoint> flows_;
};

}  // namespace quorvantis::dataplane
