/*
 * Reads, copies, checks and deletes files below a root folder. Relative paths may use either
 * slash; Parts splits them and CheckParts rejects parts that would leave the root. OpenFolder
 * walks the folders one openat at a time with O_NOFOLLOW, and every later stat, open, replace or
 * unlink is made relative to that folder descriptor. Symbolic links, FIFOs, devices and sockets
 * are refused with SiteFileError instead of being followed. Copies go through
 * qv::Env::ReplaceFile. Walk lists a tree in sorted order for FilesBelow and
 * IrregularEntriesBelow.
 */
#include "SiteFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Checksum.h"
#include "qv/env.h"

namespace qvinstall {

namespace {

using Fd = qv::File;

// Empty parts from doubled, leading or trailing separators are dropped, e.g. "\a//b\" gives {"a",
// "b"}.
std::vector<std::string> Parts(const std::string& relative) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : relative) {
    if (c == '\\' || c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Joins at most count parts with '/', e.g. {"a", "b", "c"} with 2 gives "a/b".
std::string Joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// The link test comes first, because the mode comes from a stat that does not follow links.
std::string KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

[[noreturn]] void Refuse(const std::string& path, const std::string& what) {
  throw SiteFileError("\"" + path + "\" is " + what + ": the installer does not follow or replace it");
}

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw SiteFileError(what + " \"" + path + "\": " + std::strerror(error));
}

// A path of separators only gives no parts and is reported as empty. Any "." or ".." part, or a
// part containing ':', is rejected first.
void CheckParts(const std::string& root, const std::vector<std::string>& parts) {
  if (root.empty()) throw SiteFileError("No folder is named for the files");
  for (const std::string& p : parts)
    if (p == "." || p == ".." || p.find(':') != std::string::npos)
      throw SiteFileError("The path \"" + JoinNative(root, Joined(parts, parts.size())) +
                          "\" would lead outside \"" + root + "\"");
  if (parts.empty()) throw SiteFileError("An empty path below \"" + root + "\"");
}

// Opens the folder of the first `count` parts below the root, each part without
// following a link; missing folders are made when `create` is set. Without
// `create`, a missing folder gives an invalid Fd.
Fd OpenFolder(const std::string& root, const std::vector<std::string>& parts, size_t count, bool create) {
  // The root itself is opened normally; only the parts below it are opened with O_NOFOLLOW.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) {
    if (!create && (errno == ENOENT)) return Fd();
    Fail("Cannot open the folder", root, errno);
  }
  for (size_t i = 0; i < count; ++i) {
    const std::string here = JoinNative(root, Joined(parts, i + 1));
    int fd = ::openat(dir.fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted, so a folder made meanwhile by someone else is simply opened.
      if (::mkdirat(dir.fd(), parts[i].c_str(), 0777) != 0 && errno != EEXIST)
        Fail("Cannot create the folder", here, errno);
      fd = ::openat(dir.fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT && !create) return Fd();
      struct stat st;
      // O_NOFOLLOW on a link fails with ELOOP or ENOTDIR. A stat without following tells a link,
      // which is refused, from a non-folder in the way.
      if ((e == ELOOP || e == ENOTDIR) &&
          ::fstatat(dir.fd(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) Refuse(here, "a symbolic link");
        if (!S_ISDIR(st.st_mode)) Fail("Cannot open the folder", here, ENOTDIR);
      }
      Fail("Cannot open the folder", here, e);
    }
    // Each step replaces dir, so the loop ends holding the folder of the first count parts.
    dir = Fd(fd);
  }
  return dir;
}

// What is at `name` in the folder: 0 when nothing; refuses anything but a
// regular file.
bool RegularAt(int dir, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    Fail("Cannot look at", shown, errno);
  }
  if (!S_ISREG(st.st_mode)) Refuse(shown, KindOf(st.st_mode));
  return true;
}

// Opens a regular file for reading without following a link and without
// blocking on a FIFO; anything else is refused.
Fd OpenRegularAt(int dir, const std::string& name, const std::string& shown) {
  // O_NONBLOCK keeps an open of a FIFO from waiting for a writer. It is cleared again below, once
  // fstat shows a regular file.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.fd() < 0) {
    const int e = errno;
    struct stat st;
    // After a failed open, a stat tells a refused kind of entry from an ordinary error, which is
    // reported with the open's errno.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      Refuse(shown, KindOf(st.st_mode));
    Fail("Cannot open", shown, e);
  }
  struct stat st;
  if (::fstat(fd.fd(), &st) != 0) Fail("Cannot read", shown, errno);
  if (!S_ISREG(st.st_mode)) Refuse(shown, KindOf(st.st_mode));
  const int flags = ::fcntl(fd.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Fd OpenRegular(const std::string& path) {
  // "a/b" gives folder "a" and name "b", "/x" gives "/" and "x", and "x" gives "." and "x". Only
  // the last part is opened without following a link.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) Fail("Cannot open the folder", folder, errno);
  return OpenRegularAt(dir.fd(), name, path);
}

// Writes the content of `in` into a new file in `dir` and renames it to
// `name`. The file is reached through the open folder (/proc/self/fd/N), so a
// folder along the path that is replaced meanwhile is not followed.
void WriteReplacing(const qv::Env& env, int in, mode_t mode, int dir, const std::string& name,
                    const std::string& shown) {
  RegularAt(dir, name, shown);  // refuses a link or a FIFO at the destination
  qv::ReplaceOptions options;
  // The source's permission bits are kept and owner read and write are added, e.g. 0444 becomes
  // 0644.
  options.mode = (mode & 07777) | S_IRUSR | S_IWUSR;
  options.exactMode = true;
  const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  const qv::FileFailure f = env.ReplaceFile(
      path,
      [&](qv::File& out) {
        // Copies in 256 KiB reads. It returns 0 at end of input; a nonzero write error stops the
        // copy and is returned to ReplaceFile.
        std::string buf(1 << 18, '\0');
        for (;;) {
          const ssize_t n = ::read(in, buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) Fail("Cannot read the file for", shown, errno);
          if (n == 0) return 0;
          if (int e = env.Write(out, buf.substr(0, static_cast<size_t>(n)))) return e;
        }
      },
      options);
  // f tests false when nothing failed; otherwise its step picks the message.
  if (!f) return;
  if (f.step == "create") Fail("Cannot create a file beside", shown, f.error);
  if (f.step == "replace") Fail("Cannot replace", shown, f.error);
  Fail("Cannot write", shown, f.error);
}

void CopyFd(const qv::Env& env, int in, const std::string& root, const std::string& relative) {
  const std::vector<std::string> parts = Parts(relative);
  CheckParts(root, parts);
  struct stat st;
  if (::fstat(in, &st) != 0) Fail("Cannot read the file for", JoinNative(root, relative), errno);
  // Destination folders are created as needed; the last part is the file name.
  Fd dir = OpenFolder(root, parts, parts.size() - 1, true);
  WriteReplacing(env, in, st.st_mode, dir.fd(), parts.back(), JoinNative(root, Joined(parts, parts.size())));
}

void Walk(const std::string& root, const std::string& relative, int dir, std::vector<std::string>* irregular,
          std::vector<std::string>* files) {
  // fdopendir takes over the descriptor it is given, so closedir closes it. A duplicate is handed
  // over and released from its Fd, leaving dir open for the fstatat and openat calls below.
  Fd copy(::dup(dir));
  DIR* d = copy.fd() >= 0 ? ::fdopendir(copy.fd()) : nullptr;
  if (!d) Fail("Cannot read the folder", JoinNative(root, relative), errno);
  copy.release();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // Names are sorted so the lists come out in a stable order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Listed paths use backslashes, e.g. "bin\lib.dll".
    const std::string rel = relative.empty() ? name : relative + "\\" + name;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) Fail("Cannot look at", JoinNative(root, rel), errno);
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd() < 0) Fail("Cannot open the folder", JoinNative(root, rel), errno);
      Walk(root, rel, sub.fd(), irregular, files);
    } else if (S_ISREG(st.st_mode)) {
      // Regular files are recorded only when files is given. Other entries are recorded with their
      // kind only when irregular is given.
      if (files) files->push_back(rel);
    } else if (irregular) {
      irregular->push_back(rel + " (" + KindOf(st.st_mode) + ")");
    }
  }
}

}  // namespace

// Trailing separators are trimmed, but a root of "/" keeps its one character. Every backslash
// becomes '/', e.g. ("C:\site\", "a\b") gives "C:/site/a/b".
std::string JoinNative(const std::string& root, const std::string& relative) {
  std::string out = root;
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  if (!relative.empty()) out += "/" + relative;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string WindowsPath(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

std::string JoinWindows(const std::string& root, const std::string& relative) {
  return WindowsPath(JoinNative(root, relative));
}

// A missing folder or file gives false, but an entry that is not a regular file throws.
bool ExistsBelow(const std::string& root, const std::string& relative) {
  const std::vector<std::string> parts = Parts(relative);
  CheckParts(root, parts);
  Fd dir = OpenFolder(root, parts, parts.size() - 1, false);
  if (dir.fd() < 0) return false;
  return RegularAt(dir.fd(), parts.back(), JoinNative(root, relative));
}

std::string ChecksumBelow(const std::string& root, const std::string& relative) {
  const std::vector<std::string> parts = Parts(relative);
  CheckParts(root, parts);
  Fd dir = OpenFolder(root, parts, parts.size() - 1, false);
  // A missing folder or file gives "0" instead of a checksum. Otherwise the CRC-16 runs from 0
  // over 1 MiB reads.
  if (dir.fd() < 0) return "0";
  const std::string shown = JoinNative(root, relative);
  if (!RegularAt(dir.fd(), parts.back(), shown)) return "0";
  Fd fd = OpenRegularAt(dir.fd(), parts.back(), shown);
  std::vector<unsigned char> buf(1 << 20);
  uint16_t crc = 0;
  for (;;) {
    const ssize_t n = ::read(fd.fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot read", shown, errno);
    if (n == 0) break;
    crc = Crc16(crc, buf.data(), static_cast<size_t>(n));
  }
  return ChecksumText(crc);
}

void CopyIntoBelow(const qv::Env& env, const std::string& source, const std::string& root,
                   const std::string& relative) {
  // The source's folder is opened normally; only its last part must be a regular file, not a link.
  Fd in = OpenRegular(source);
  CopyFd(env, in.fd(), root, relative);
}

void CopyWithinBelow(const qv::Env& env, const std::string& root, const std::string& sourceRelative,
                     const std::string& destinationRelative) {
  const std::vector<std::string> parts = Parts(sourceRelative);
  CheckParts(root, parts);
  const std::string shown = JoinNative(root, sourceRelative);
  Fd dir = OpenFolder(root, parts, parts.size() - 1, false);
  // A missing source folder is reported like a missing file.
  if (dir.fd() < 0) Fail("Cannot open", shown, ENOENT);
  Fd in = OpenRegularAt(dir.fd(), parts.back(), shown);
  CopyFd(env, in.fd(), root, destinationRelative);
}

void DeleteBelow(const std::string& root, const std::string& relative) {
  const std::vector<std::string> parts = Parts(relative);
  CheckParts(root, parts);
  const std::string shown = JoinNative(root, relative);
  Fd dir = OpenFolder(root, parts, parts.size() - 1, false);
  // Deleting a file that is not there is an error, not a no-op.
  if (dir.fd() < 0 || !RegularAt(dir.fd(), parts.back(), shown)) Fail("Cannot delete", shown, ENOENT);
  if (::unlinkat(dir.fd(), parts.back().c_str(), 0) != 0) Fail("Cannot delete", shown, errno);
  ::fsync(dir.fd());
}

void RemoveEmptyFoldersBelow(const std::string& root, const std::string& relativeFolder, size_t keep) {
  const std::vector<std::string> parts = Parts(relativeFolder);
  CheckParts(root, parts);
  // Removes from the deepest folder up, and the first keep parts are never removed. It stops at
  // the first folder that is missing or cannot be removed, for example one that is not empty. E.g.
  // "a\b\c" with keep 1 tries a/b/c, then a/b.
  for (size_t count = parts.size(); count > keep; --count) {
    Fd parent = OpenFolder(root, parts, count - 1, false);
    if (parent.fd() < 0) return;
    if (::unlinkat(parent.fd(), parts[count - 1].c_str(), AT_REMOVEDIR) != 0) return;
  }
}

// Only entries that are neither folders nor regular files are listed, with their kind.
std::vector<std::string> IrregularEntriesBelow(const std::string& root) {
  std::vector<std::string> out;
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) Fail("Cannot open the folder", root, errno);
  Walk(root, "", dir.fd(), &out, nullptr);
  return out;
}

// Every regular file below the root, as backslash-joined relative paths in sorted order.
std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> out;
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) Fail("Cannot open the folder", root, errno);
  Walk(root, "", dir.fd(), nullptr, &out);
  return out;
}

}  // namespace qvinstall
