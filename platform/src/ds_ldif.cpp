// LDIF lines (RFC 2849) for the files the kit hands to the directory's own
// tools (slapadd, ldapadd, ldapmodify) and reads back from them (ldapsearch,
// slapcat).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "qv/ds.h"

namespace qv::ds {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A SAFE-STRING of RFC 2849: ASCII without NUL, CR or LF, not beginning with a
// blank, ":" or "<"; a trailing blank is encoded too, since readers may drop it.
bool IsSafeString(std::string_view value) {
  if (value.empty()) return true;
  if (value.front() == ' ' || value.front() == ':' || value.front() == '<' || value.back() == ' ') return false;
  for (unsigned char c : value)
    if (c == 0 || c == '\n' || c == '\r' || c > 127) return false;
  return true;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < data.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=' || c == ' ' || c == '\n' || c == '\r') continue;
    const void* at = c == '\0' ? nullptr : std::char_traits<char>::find(kAlphabet, 64, c);
    if (at == nullptr) throw std::invalid_argument("not base64: \"" + std::string(text) + "\"");
    bits = (bits << 6) | static_cast<uint32_t>(static_cast<const char*>(at) - kAlphabet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::string LdifLine(std::string_view name, std::string_view value) {
  std::string line(name);
  if (IsSafeString(value)) {
    line += ": ";
    line += value;
  } else {
    line += ":: ";
    line += Base64Encode(value);
  }
  line += '\n';
  return line;
}

}  // namespace qv::ds
