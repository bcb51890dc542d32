// Paths of the installer. Package and target paths are data in Windows form
// (QV11\Q-Vendo\default.asp): so they stand in logs, in FileVersion.txt keys and in
// the metabase. A path is turned into a native one only where a file-system call
// receives it: every "\" becomes "/". Folders that the site or the package names
// natively (/srv/shop/wwwroot) may be joined with Windows-form parts; the
// native form of the whole is the same.
#pragma once

#include <string>
#include <string_view>

namespace qvinstall {

// The text after the last "\" (the whole path when there is none).
std::string fileNameOf(std::string_view path);
// The text before the last "\" ("" when there is none).
std::string folderOf(std::string_view path);

// The native form of a path: "\" becomes "/".
std::string NativePath(std::string_view path);

// Whether a relative path (Windows form; "/" counts as a separator too) stays
// below the folder it is joined to: not empty, not absolute (no leading
// separator), no drive such as C: in any part, and no part that is empty, "."
// or "..".
bool StaysBelow(std::string_view relativePath);

// Whether a path holds a ".." part (either separator).
bool HasParentPart(std::string_view path);

}  // namespace qvinstall
