#pragma once

// Windows speaks UTF-16; the client keeps every text in UTF-8. The one pair
// of conversions the platform helpers share (Windows only).
#ifdef _WIN32

#include <string>
#include <string_view>

namespace quorvantis::support::platform {

// Empty for empty or invalid input.
std::wstring Wide(std::string_view utf8);
std::string Utf8(const wchar_t* wide);

}  // namespace quorvantis::support::platform

#endif
