/*
 * Trims, compares, quotes and escapes text that is meant to be UTF-8 but may hold invalid bytes.
 * Scans that need whole characters step through DecodeRune, which consumes at least one byte each
 * time, so they end on malformed input too. Quote builds on the printable test, EscapeControl and
 * HasControl on the control test. Letter case is changed for ASCII letters alone.
 */
#include "support/strings.hpp"

#include <cstdint>

namespace quorvantis::support {

namespace {

// Lies far above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalidRune = 0xFFFFFFFF;

struct Decoded {
  char32_t rune;  // kInvalidRune for a byte that does not start valid UTF-8
  std::size_t width;
};

// Strict UTF-8 decoding: overlong forms, surrogates and values above
// U+10FFFF are refused one byte at a time.
Decoded DecodeRune(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // The bounds test comes first, so a sequence cut off at the end of the text is refused without
  // reading past it.
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  // 0xC0 and 0xC1 are left out because they could encode just values below 0x80. The bytes C3 A9
  // give (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be an overlong form of a value under 0x800; after
    // 0xED one above 0x9F would be a surrogate, U+D800 to U+DFFF.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {
          static_cast<char32_t>(((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)),
          3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // The same idea for four bytes: 0xF0 needs 0x90 or more to reach U+10000, and 0xF4 allows at
    // most 0x8F to stay within U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) |
                                    ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F)),
              4};
    }
  }
  // Width 1 makes the caller look at the next byte afresh, so a valid character after a broken one
  // is still found.
  return {kInvalidRune, 1};
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Characters that a terminal would not show as themselves: controls, white
// space other than the ASCII blank, format characters, private use,
// noncharacters and the unassigned planes.
bool IsPrintRune(char32_t r) {
  // The ASCII range is settled first, which is why the blank counts as printable although
  // IsSpaceRune below refuses other spaces.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (IsSpaceRune(r)) return false;
  if (r == 0xAD || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0xFEFF ||
      r == 0x110BD || r == 0xE0001)
    return false;
  if ((r >= 0x600 && r <= 0x605) || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) ||
      (r >= 0xE0020 && r <= 0xE007F))
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;   // private use
  if (r >= 0xF0000) return false;                 // private use planes
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;   // noncharacters
  // The mask ignores the lowest bit and the plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;       // U+xFFFE, U+xFFFF
  if (r >= 0x40000 && r < 0xE0000) return false;  // unassigned planes
  return true;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Takes four bits at a time from the top: 0x1B with 2 digits gives '1' at shift 4, then 'b' at
  // shift 0. Higher bits beyond the requested digits are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = DecodeRune(text, begin);
    // An invalid byte counts as text, so trimming stops there and keeps it.
    if (d.rune == kInvalidRune || !IsSpaceRune(d.rune)) break;
    begin += d.width;
  }
  // The scan runs forward because the decoder cannot step backwards. For " a b " begin is 1 and
  // end moves to 2, then 4, giving "a b"; the inner blank stays. Text of spaces alone leaves end
  // at begin, so the result is empty.
  std::size_t end = begin;  // end of the last non-space rune seen so far
  for (std::size_t i = begin; i < text.size();) {
    Decoded d = DecodeRune(text, i);
    i += d.width;
    if (d.rune == kInvalidRune || !IsSpaceRune(d.rune)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the length, so texts of different size cannot match. Bytes outside
  // ASCII must be identical.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = DecodeRune(text, i);
    if (d.rune == kInvalidRune) {
      out += "\\x";
      // Shows the raw byte, as there is no character to name: a lone 0xFF becomes \xff.
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    // Escaping the quote and the backslash keeps the closing quote and the added escapes
    // unambiguous.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(text.substr(i, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

namespace {

// The length of the control character at `i` (0 when there is none): one
// byte for C0, DEL and a stray 0x80-0x9f, two for C1 encoded in UTF-8.
std::size_t ControlAt(std::string_view text, std::size_t i, unsigned& value) {
  const auto b = static_cast<unsigned char>(text[i]);
  // A tab is let through as ordinary text.
  if ((b < 0x20 && b != '\t') || b == 0x7F) {
    value = b;
    return 1;
  }
  if (b < 0x80) return 0;
  const Decoded d = DecodeRune(text, i);
  // A stray 0x85 and its UTF-8 form C2 85 both report value 0x85, with lengths 1 and 2. Invalid
  // bytes from 0xA0 up are not controls and pass unchanged. The value has meaning just when the
  // length is not 0.
  if (d.rune == kInvalidRune) {
    value = b;
    return b <= 0x9F ? 1 : 0;
  }
  if (d.rune >= 0x80 && d.rune <= 0x9F) {
    value = static_cast<unsigned>(d.rune);
    return d.width;
  }
  return 0;
}

// Width of the ordinary (non-control) character at `i`.
std::size_t OrdinaryWidth(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return 1;
  return DecodeRune(text, i).width;
}

}  // namespace

std::string EscapeControl(std::string_view text) {
  // Text without controls is copied as it is. Existing backslashes are not escaped, so the result
  // is for display and cannot be reliably turned back.
  if (!HasControl(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    unsigned value = 0;
    if (std::size_t n = ControlAt(text, i, value); n > 0) {
      out += "\\x";
      AppendHex(out, value, 2);
      i += n;
      continue;
    }
    const std::size_t n = OrdinaryWidth(text, i);
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

bool IsValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = DecodeRune(text, i);
    if (d.rune == kInvalidRune) return false;
    i += d.width;
  }
  return true;
}

bool HasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned value = 0;
    if (ControlAt(text, i, value) > 0) return true;
    // Skips whole characters, since a continuation byte seen alone could pass for a stray control:
    // the second byte of C3 80 is 0x80.
    i += OrdinaryWidth(text, i);
  }
  return false;
}

std::string lower_first(std::string text) {
  // Upper and lower case ASCII letters lie 32 apart: 'A' is 65 and 'a' is 97.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace quorvantis::support
