#pragma once

// What happens to a tunnel, told to whoever listens on the io thread (the
// events file and the URL file of a run): nothing is done when no one does.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace quorvantis::metrics {

struct Event {
  // tunnel_created, ready, dataplane_lost, dataplane_restored, tunnel_removed.
  std::string_view type;
  std::string_view tunnel_id;
  // dataplane_lost: the bounded word of the loss; tunnel_removed: by whom.
  std::string_view reason{};
  // dataplane_restored: how long the data plane was down.
  std::optional<std::int64_t> down_ms{};
};

using EventSink = std::function<void(const Event&)>;

// The listener of the calling thread (empty: none).
void SetEventSink(EventSink sink);
void Emit(const Event& event);

}  // namespace quorvantis::metrics
