// Text helpers of the registry file: encodings, case folding, root names.
#include <array>
#include <cstdint>
#include <string>

#include "registry_document.h"

namespace qv::reg::detail {
namespace {

// Writes cp as UTF-8 in 1 to 4 bytes chosen by its range (0xE9 gives C3 A9). Surrogate values
// 0xD800..0xDFFF are not refused, so an unpaired UTF-16 unit comes out as three bytes.
void PutUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point at i (advancing i). Unpaired surrogates encoded in three
// bytes are accepted; an invalid sequence gives -1 and advances one byte.
int32_t NextCodePoint(const std::string& s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte sets n, the number of continuation bytes, and its payload bits: 0xC3 gives n =
  // 1, cp = 3.
  int n = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    cp = c & 0x07;
  } else {
    ++i;
    return -1;
  }
  for (int k = 1; k <= n; ++k) {
    // A sequence cut off by the end of the string, or with a non-continuation byte, fails. The
    // caller then resumes at the very next byte.
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms by the least value each length may carry. C0 80 decodes to 0, which is
  // below 0x80, so it gives -1. Surrogates are not refused here.
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF) {
    ++i;
    return -1;
  }
  i += n + 1;
  return static_cast<int32_t>(cp);
}

// Windows-1252 code points of the bytes 0x80..0x9F (undefined ones map to C1).
constexpr std::array<uint16_t, 32> kCp1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

uint32_t FoldCodePoint(uint32_t cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 32;
  if (cp < 0x80) return cp;
  // Latin-1 lower case sits 0x20 above upper case (0xE9 becomes 0xC9). 0xF7 is left as is, and
  // 0xFF folds into Latin Extended-A at 0x178.
  if ((cp >= 0xE0 && cp <= 0xFE && cp != 0xF7)) return cp - 0x20;
  if (cp == 0xFF) return 0x178;
  if (cp >= 0x100 && cp <= 0x17F) {
    // Latin Extended-A pairs: even upper, odd lower, except the shifted runs.
    if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) {
      // In these runs the odd code point is the upper form: 0x13A folds to 0x139.
      return (cp % 2 == 0) ? cp - 1 : cp;
    }
    if (cp == 0x131 || cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;
    // Elsewhere the even code point is upper (0x101 folds to 0x100); the four listed code points
    // have no pair and stay.
    return (cp % 2 == 1) ? cp - 1 : cp;
  }
  // Cyrillic а..я fold by 0x20 and ѐ..џ by 0x50 (0x451 gives 0x401). Greek folds by 0x20, except
  // final sigma 0x3C2.
  if (cp >= 0x430 && cp <= 0x44F) return cp - 0x20;
  if (cp >= 0x450 && cp <= 0x45F) return cp - 0x50;
  if (cp >= 0x3B1 && cp <= 0x3C9 && cp != 0x3C2) return cp - 0x20;
  return cp;
}

}  // namespace

std::string TextAsUtf8(const std::string& text) {
  // Surrogates pass: they are how unpaired UTF-16 of a regedit file is kept.
  size_t i = 0;
  // ASCII bytes are skipped. One invalid sequence anywhere makes the whole text be read as
  // Windows-1252, so valid UTF-8, surrogates included, is returned unchanged.
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
    } else if (NextCodePoint(text, i) < 0) {
      return AnsiToUtf8(text);
    }
  }
  return text;
}

std::string Fold(const std::string& anyName) {
  const std::string name = TextAsUtf8(anyName);
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  // ASCII is upper-cased directly. An invalid sequence is copied byte for byte instead of being
  // dropped.
  while (i < name.size()) {
    uint8_t c = static_cast<uint8_t>(name[i]);
    if (c < 0x80) {
      out += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
      ++i;
      continue;
    }
    size_t start = i;
    int32_t cp = NextCodePoint(name, i);
    if (cp < 0) {
      out.append(name, start, i - start);
    } else {
      PutUtf8(out, FoldCodePoint(static_cast<uint32_t>(cp)));
    }
  }
  return out;
}

std::string Utf16LeToUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  // With 7 bytes, n is 3 and the last byte is ignored.
  size_t n = bytes.size() / 2;  // an odd last byte cannot be a character
  auto unit = [&](size_t k) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * k]) |
                                 (static_cast<uint8_t>(bytes[2 * k + 1]) << 8));
  };
  for (size_t k = 0; k < n; ++k) {
    uint32_t u = unit(k);
    // A high surrogate followed by a low one becomes one code point: D83D DE00 gives 0x1F600. Any
    // other unit, unpaired surrogates included, goes out alone as 3-byte UTF-8.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      uint32_t l = unit(k + 1);
      if (l >= 0xDC00 && l <= 0xDFFF) {
        PutUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
        ++k;
        continue;
      }
    }
    PutUtf8(out, u);
  }
  return out;
}

std::string Utf8ToUtf16Le(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  size_t i = 0;
  while (i < text.size()) {
    int32_t cp = NextCodePoint(text, i);
    // Invalid bytes become U+FFFD. A 3-byte surrogate is written back as the same single unit,
    // which keeps a UTF-16 file byte-exact.
    if (cp < 0) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // 0x1F600 leaves v = 0xF600, giving units D83D (0xD800 + 0x3D) and DE00 (0xDC00 + 0x200).
      uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(static_cast<uint32_t>(cp));
    }
  }
  return out;
}

bool IsValidUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    int32_t cp = NextCodePoint(bytes, i);
    // Unlike NextCodePoint, encoded surrogates count as invalid here.
    if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

std::string AnsiToUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    uint8_t c = static_cast<uint8_t>(ch);
    // Only 0x80..0x9F differ from Latin-1 and go through the table. Every other byte is its own
    // code point.
    if (c >= 0x80 && c <= 0x9F) {
      PutUtf8(out, kCp1252[c - 0x80]);
    } else {
      PutUtf8(out, c);
    }
  }
  return out;
}

std::string Utf8ToAnsi(const std::string& text, const std::string& fileName) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    int32_t cp = NextCodePoint(text, i);
    if (cp >= 0 && cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    bool found = false;
    // 0xA0..0xFF are the same single byte in Windows-1252.
    if (cp >= 0xA0 && cp <= 0xFF) {
      out += static_cast<char>(cp);
      found = true;
    }
    // Otherwise the table is searched, and a match k becomes byte 0x80 + k. An invalid sequence
    // (cp = -1), or a code point in neither range, leaves found false and throws.
    for (size_t k = 0; !found && cp >= 0 && k < kCp1252.size(); ++k) {
      if (kCp1252[k] == static_cast<uint32_t>(cp)) {
        out += static_cast<char>(0x80 + k);
        found = true;
      }
    }
    if (!found) {
      throw RegError(ERROR_INVALID_PARAMETER,
                     "registry file " + fileName +
                         ": the text cannot be written in the file's Windows-1252 encoding");
    }
  }
  return out;
}

const char* RootLongName(HKEY root) {
  // Compares the handle against the four predefined roots listed here; any other handle gives
  // nullptr.
  if (root == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (root == HKEY_USERS) return "HKEY_USERS";
  return nullptr;
}

std::string CanonicalRoot(const std::string& name) {
  // Folding makes the match case-blind: "hkcu" becomes "HKCU" and then "HKEY_CURRENT_USER".
  std::string f = Fold(name);
  if (f == "HKEY_LOCAL_MACHINE" || f == "HKLM") return "HKEY_LOCAL_MACHINE";
  if (f == "HKEY_CLASSES_ROOT" || f == "HKCR") return "HKEY_CLASSES_ROOT";
  if (f == "HKEY_CURRENT_USER" || f == "HKCU") return "HKEY_CURRENT_USER";
  if (f == "HKEY_USERS" || f == "HKU") return "HKEY_USERS";
  if (f == "HKEY_CURRENT_CONFIG" || f == "HKCC") return "HKEY_CURRENT_CONFIG";
  return {};
}

std::string JoinPath(const Path& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // Parts are joined by single backslashes: {"HKEY_CURRENT_USER", "Software"} gives
    // "HKEY_CURRENT_USER\Software".
    if (i) out += '\\';
    out += path[i];
  }
  return out;
}

// Two paths differing only in letter case yield the same key.
std::string PathKey(const Path& path) { return Fold(JoinPath(path)); }

}  // namespace qv::reg::detail
