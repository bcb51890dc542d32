// Profile files ("Solution.info", the module .ini files, "FileVersion.txt"): a
// section header in square brackets followed by its key=value lines, read with
// the rules of the Win32 profile reader.
#pragma once

#include <string>

namespace qvinstall {

// The longest value a read returns (the reader's 320-character buffer less its NUL).
inline constexpr size_t kProfileValueLimit = 319;

// One value of a profile file. Section and key names match without regard to the
// case of ASCII letters and to blanks around them; the first section of the name
// and its first line of the key count; blanks around the value go, and so do
// quotes (' or ") that enclose the whole value. A missing file, section or key
// gives "". The value is cut to kProfileValueLimit bytes (never inside a UTF-8
// character).
std::string readIniValue(const std::string& file, const std::string& section, const std::string& key);

}  // namespace qvinstall
