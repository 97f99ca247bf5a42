#include "support/platform_time.hpp"

namespace quorvantis::support::platform {

bool LocalTime(std::time_t when, std::tm* out) {
#ifdef _WIN32
  // The two calls take their arguments in opposite order and signal success differently: 0 here, a
  // non-null pointer below.
  return localtime_s(out, &when) == 0;
#else
  return localtime_r(&when, out) != nullptr;
#endif
}

bool UTCTime(std::time_t when, std::tm* out) {
#ifdef _WIN32
  return gmtime_s(out, &when) == 0;
#else
  return gmtime_r(&when, out) != nullptr;
#endif
}

}  // namespace quorvantis::support::platform
