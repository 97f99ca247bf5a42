#pragma once

// Content codings undone for display (gzip, deflate, br); the stored bytes
// stay as they came.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvantis::inspect {

struct Decoded {
  std::string bytes;
  bool truncated{false};  // the output limit was reached, or the input was cut short
  std::string error;      // why decoding failed ("" when it did not)
};

// Undoes the codings that a Content-Encoding value lists (applied in order,
// so undone in reverse). "identity" and an empty value change nothing; an
// unknown coding is an error. At most `limit` bytes come out.
Decoded DecodeContent(std::string_view content_encoding, std::string_view body, std::size_t limit);

}  // namespace quorvantis::inspect
