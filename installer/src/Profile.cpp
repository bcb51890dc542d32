/*
 * Reads one key's value from a profile file. The whole file is loaded and a leading UTF-8
 * byte-order mark is dropped. Lines are then scanned for the first section header of the wanted
 * name, and inside it for the first line with that key.
 */
#include "Profile.h"

#include <fstream>
#include <sstream>

#include "WinPath.h"
#include "qv/text.h"

namespace qvinstall {

std::string readIniValue(const std::string& file, const std::string& section, const std::string& key) {
  std::ifstream in(NativePath(file), std::ios::binary);
  if (!in) return "";
  std::ostringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

  const std::string_view wantSection = qv::text::Trim(section);
  const std::string_view wantKey = qv::text::Trim(key);
  bool inSection = false;
  bool seenSection = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string_view t = qv::text::Trim(line);
    if (!t.empty() && t.front() == '[') {
      if (inSection) return "";  // the first section of the name ends here
      const size_t close = t.find(']');
      const std::string_view name = qv::text::Trim(t.substr(1, close == std::string_view::npos ? t.npos : close - 1));
      // seenSection keeps a later section of the same name from being entered, so only the first
      // one is searched.
      inSection = !seenSection && qv::text::EqualsNoCase(name, wantSection);
      seenSection = seenSection || inSection;
      continue;
    }
    if (!inSection) continue;
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    // Lines without '=' are skipped, and the text before '=' is compared trimmed and without ASCII
    // case.
    if (!qv::text::EqualsNoCase(qv::text::Trim(t.substr(0, eq)), wantKey)) continue;
    std::string_view value = qv::text::Trim(t.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (value.size() > kProfileValueLimit) {
      size_t cut = kProfileValueLimit;
      // Back off to the start of a UTF-8 character.
      while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
      value = value.substr(0, cut);
    }
    return std::string(value);
  }
  return "";
}

}  // namespace qvinstall
