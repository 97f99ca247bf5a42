/*
 * Converts between UTF-8 and UTF-16 on Windows; each function asks for the needed length first,
 * then converts into a string of that size.
 */
#include "support/platform_utf16.hpp"

#ifdef _WIN32

#include <windows.h>

namespace quorvantis::support::platform {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int wide_size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (wide_size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), wide_size);
  return wide;
}

std::string Utf8(const wchar_t* wide) {
  // With length -1 the count includes the terminating null: "abc" gives 4, so the string gets 3
  // characters. The second call writes that null over the string's own terminator.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string text(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  return text;
}

}  // namespace quorvantis::support::platform

#endif
