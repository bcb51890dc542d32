/*
 * Splits and tests Windows-form paths as text, with no file-system access. NativePath and the two
 * part checks treat "/" as a separator, while fileNameOf and folderOf split at "\" alone.
 */
#include "WinPath.h"

#include <vector>

namespace qvinstall {

namespace {
std::vector<std::string_view> Parts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    // A leading, trailing or doubled separator yields an empty part, which StaysBelow rejects, so
    // a path starting with "\" is refused.
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}
}  // namespace

std::string fileNameOf(std::string_view path) {
  // Only "\" is looked for: "a/b.asp" comes back whole.
  const size_t p = path.rfind('\\');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string folderOf(std::string_view path) {
  const size_t p = path.rfind('\\');
  return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p));
}

std::string NativePath(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool StaysBelow(std::string_view relativePath) {
  if (relativePath.empty()) return false;
  const auto parts = Parts(relativePath);
  // A drive (C:, \\?\C:) at the start or anywhere else: Components\Valtrane\C:evil.
  for (std::string_view p : parts)
    if (p.empty() || p == "." || p == ".." || p.find(':') != std::string_view::npos) return false;
  return true;
}

bool HasParentPart(std::string_view path) {
  for (std::string_view p : Parts(path))
    if (p == "..") return true;
  return false;
}

}  // namespace qvinstall
