// The API's JSON records as the relay sends them: the tunnel, the list
// answer, the control envelope and its payloads. A decoded record encodes,
// and the encoding decodes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/v1/types.hpp"

using namespace quorvantis::v1;

namespace {
template <class Record>
void RoundTrip(std::string_view text) {
  auto decoded = Decode<Record>(text);
  if (!decoded) return;
  auto encoded = Encode(*decoded);
  if (!encoded) return;  // some values have no JSON form (a time out of range)
  if (!Decode<Record>(*encoded)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      RoundTrip<Tunnel>(text);
      break;
    case 1:
      RoundTrip<TunnelListResponse>(text);
      break;
    case 2:
      RoundTrip<Envelope>(text);
      break;
    case 3:
      RoundTrip<LifecycleEventPayload>(text);
      break;
    default:
      RoundTrip<ErrorPayload>(text);
      break;
  }
  return 0;
}
