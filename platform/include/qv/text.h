// Text helpers shared by the whole kit: ASCII case folding and comparison (as the
// suite compares names, codes and keywords) and trimming of blanks.
#pragma once

#include <string>
#include <string_view>

namespace qv::text {

std::string AsciiLower(std::string s);
std::string AsciiUpper(std::string s);
// Equal but for the case of ASCII letters.
bool EqualsNoCase(std::string_view a, std::string_view b);
// Orders as EqualsNoCase compares, byte by byte after folding ASCII letters to
// lower case (never by the process's locale): negative, zero or positive.
int CompareNoCase(std::string_view a, std::string_view b);
// Without leading and trailing blanks (space, tab, CR, LF, VT, FF).
std::string_view Trim(std::string_view s);
std::string_view TrimEnd(std::string_view s);
// Without leading and trailing spaces only (as the suite's scripts trim a key
// field; a tab or line break stays).
std::string_view TrimSpaces(std::string_view s);

// The value of one hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char c);

}  // namespace qv::text
