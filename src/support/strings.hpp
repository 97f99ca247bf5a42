#pragma once

#include <string>
#include <string_view>

namespace quorvantis::support {

// Removes leading and trailing white space: ASCII blanks and the Unicode
// white-space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
std::string TrimSpace(std::string_view text);

// ASCII lower case; other bytes are kept as they are.
std::string ToLower(std::string_view text);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control and non-printable characters; invalid UTF-8 bytes become \xNN.
std::string Quote(std::string_view text);

// Text from the relay or the network made safe for a terminal: control
// characters that a terminal acts on (C0 but tab, DEL, and C1 whether encoded
// in UTF-8 or as a stray byte 0x80-0x9f) become "\x1b"-style escapes, so no
// answer can move the cursor, hide lines or set the window title. Other text,
// backslashes included, is returned unchanged.
std::string EscapeControl(std::string_view text);

// Whether the text is well-formed UTF-8 (no overlong forms or surrogates).
bool IsValidUTF8(std::string_view text);

// Whether EscapeControl would change the text.
bool HasControl(std::string_view text);

// The text with its first letter in lower case: strerror-style texts start
// with a capital, while the rest of the system words them in lower case
// ("connection reset by peer").
std::string lower_first(std::string text);

}  // namespace quorvantis::support
