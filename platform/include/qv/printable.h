// Text for line-oriented output: one record per line, its fields separated by
// tabs. A value read from a database or the registry may hold line breaks, tabs
// or terminal escape sequences, which would let it start a record of its own or
// drive the terminal; PrintableText writes them as escapes instead:
//
//   \\  a backslash          \t  a tab          \n  a line feed      \r  a carriage return
//   \xHH  any other control character (C0, DEL, and C1 as UTF-8, byte by byte)
//         and every byte that is not part of valid UTF-8
//
// Everything else, UTF-8 letters included, stays as it is, so reading the
// escapes back gives the original bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

namespace printable_detail {

// Length of the valid UTF-8 sequence starting at text[i], or 0.
inline size_t Utf8Length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

inline void AppendHex(std::string& out, unsigned char b) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 0x0F];
}

}  // namespace printable_detail

inline std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
          if (b < 0x20 || b == 0x7F)
            printable_detail::AppendHex(out, b);
          else
            out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const size_t n = printable_detail::Utf8Length(text, i);
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    const bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (n == 0 || c1) {
      for (size_t k = 0; k < (n == 0 ? 1 : n); ++k)
        printable_detail::AppendHex(out, static_cast<unsigned char>(text[i + k]));
      i += n == 0 ? 1 : n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace qv
