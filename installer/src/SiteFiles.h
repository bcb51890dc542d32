// Files below a root folder (the site's main installation folder, the site's
// Windows folder, the package's Solution folder) reached without following a
// symbolic link out of it: every folder along a relative path is opened with
// openat(O_NOFOLLOW | O_DIRECTORY) from the one before it, and the file itself is
// opened, replaced or deleted relative to its opened folder. The root is taken as
// the site or package names it (it may itself be a link); below it a link, a
// FIFO, a device or a socket is refused with an error naming it, never followed
// or opened.
//
// Relative paths are in Windows form (Components\Valtrane\libValtrane.so); "/"
// counts as a separator too. Errors are SiteFileError with the cause in words.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace qv {
class Env;
}

namespace qvinstall {

// A refused or failed file operation below a root; what() names the path and
// the cause ("… is a symbolic link", "… : Not a directory").
class SiteFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The native form of root + relative, for messages.
std::string JoinNative(const std::string& root, const std::string& relative);
// The Windows form (every "/" a "\") of root + "\" + relative, as logs show it.
std::string JoinWindows(const std::string& root, const std::string& relative);
// The Windows form of a path.
std::string WindowsPath(std::string path);

// Whether the file exists below the root; a link or another kind of file at
// the path, or a link along it, fails.
bool ExistsBelow(const std::string& root, const std::string& relative);
// The checksum text of the file below the root; "0" when it (or a folder along
// its path) does not exist.
std::string ChecksumBelow(const std::string& root, const std::string& relative);
// The content of `source` (a native path; a link or anything but a regular file
// is refused) written to root\relative: missing folders are made, and the new
// content goes to a new file beside the destination that then replaces it, so a
// process that has the old file open or mapped keeps the old content. The
// site's `env` writes, syncs and renames it.
void CopyIntoBelow(const qv::Env& env, const std::string& source, const std::string& root,
                   const std::string& relative);
// The file root\sourceRelative as it stands copied to root\destinationRelative.
void CopyWithinBelow(const qv::Env& env, const std::string& root, const std::string& sourceRelative,
                     const std::string& destinationRelative);
// Deletes root\relative (a regular file only).
void DeleteBelow(const std::string& root, const std::string& relative);
// Removes the folders along `relativeFolder` that are empty, from the deepest
// up, keeping the first `keep` parts (at least the root itself); stops at the
// first folder that is not empty.
void RemoveEmptyFoldersBelow(const std::string& root, const std::string& relativeFolder, size_t keep);

// Every entry below the root that is not a regular file or a folder (a link, a
// FIFO, a device, a socket), as "relative path (what it is)".
std::vector<std::string> IrregularEntriesBelow(const std::string& root);
// The regular files below `root`, as relative paths in Windows form, by name.
std::vector<std::string> FilesBelow(const std::string& root);

}  // namespace qvinstall
