/*
 * Reads one registry string value into a Variant, keeping the given default when the key or value
 * cannot be read, and takes the decimal number at the start of a text as a double, ignoring
 * whatever follows it.
 */
#include "qv/suite_flags.h"

#include <cstdlib>

namespace qv::reg {

Variant ReadRegValue(HKEY root, const std::string& keyPath, const std::string& valueName,
                     const Variant& defaultValue) {
  Variant result = defaultValue;
  HKEY key = nullptr;
  // A key that cannot be opened returns the default unchanged.
  if (RegOpenKeyExA(root, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return result;
  std::string buffer(1024, ' ');
  DWORD size = 1024;
  DWORD type = REG_SZ;
  // size is the buffer length in bytes on the way in and the bytes stored on the way out; the
  // stored count includes the terminating null, which size - 1 drops.
  if (RegQueryValueExA(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) ==
      ERROR_SUCCESS)
    result = Variant(buffer.substr(0, size > 0 ? size - 1 : 0));
  RegCloseKey(key);
  return result;
}

}  // namespace qv::reg

namespace qv {

// Spaces and tabs are skipped, then an optional sign and digits with at most one point are taken:
// "1.2.3" gives 1.2, and "." or "abc" give 0.
double LeadingDecimalNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::string number;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) number += text[i++];
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    number += c;
  }
  // Without a single digit there is no number, so a lone sign or point yields 0.
  if (!digits) return 0.0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    std::string exponent = "e";
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) exponent += text[j++];
    const size_t first = j;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') exponent += text[j++];
    // An exponent counts only with at least one digit: "1.5e" gives 1.5 and "2e3x" gives 2000.
    if (j > first) number += exponent;
  }
  // strtod gives HUGE_VAL beyond the range of a double and 0 below it.
  const double d = std::strtod(number.c_str(), nullptr);
  // A negative zero such as from "-0" compares equal to 0.0 and so comes back as plain 0.
  return d == 0.0 ? 0.0 : d;
}

}  // namespace qv
