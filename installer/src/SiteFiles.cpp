#include "SiteFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "Checksum.h"

namespace qvinstall {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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

std::string Joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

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
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (!create && (errno == ENOENT)) return Fd();
    Fail("Cannot open the folder", root, errno);
  }
  for (size_t i = 0; i < count; ++i) {
    const std::string here = JoinNative(root, Joined(parts, i + 1));
    int fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST)
        Fail("Cannot create the folder", here, errno);
      fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT && !create) return Fd();
      struct stat st;
      if ((e == ELOOP || e == ENOTDIR) &&
          ::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) Refuse(here, "a symbolic link");
        if (!S_ISDIR(st.st_mode)) Fail("Cannot open the folder", here, ENOTDIR);
      }
      Fail("Cannot open the folder", here, e);
    }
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
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int e = errno;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      Refuse(shown, KindOf(st.st_mode));
    Fail("Cannot open", shown, e);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) Fail("Cannot read", shown, errno);
  if (!S_ISREG(st.st_mode)) Refuse(shown, KindOf(st.st_mode));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Fd OpenRegular(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) Fail("Cannot open the folder", folder, errno);
  return OpenRegularAt(dir.get(), name, path);
}

// Writes the content of `in` into a new file in `dir` and renames it to `name`.
void WriteReplacing(int in, mode_t mode, int dir, const std::string& name, const std::string& shown) {
  RegularAt(dir, name, shown);  // refuses a link or a FIFO at the destination
  static std::mt19937_64 rng(std::random_device{}());
  std::string temp;
  Fd out;
  for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
    temp = "." + name + ".qvcopy-" + std::to_string(rng() & 0xffffffffu);
    out = Fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 && errno != EEXIST) Fail("Cannot create a file beside", shown, errno);
  }
  if (out.get() < 0) Fail("Cannot create a file beside", shown, EEXIST);
  try {
    std::vector<char> buf(1 << 18);
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail("Cannot read the file for", shown, errno);
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) Fail("Cannot write", shown, errno);
        done += w;
      }
    }
    if (::fchmod(out.get(), (mode & 07777) | S_IRUSR | S_IWUSR) != 0 || ::fsync(out.get()) != 0 ||
        ::close(out.release()) != 0)
      Fail("Cannot write", shown, errno);
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) Fail("Cannot replace", shown, errno);
  } catch (...) {
    ::unlinkat(dir, temp.c_str(), 0);
    throw;
  }
  ::fsync(dir);
}

void CopyFd(int in, const std::string& root, const std::string& relative) {
  const std::vector<std::string> parts = Parts(relative);
  CheckParts(root, parts);
  struct stat st;
  if (::fstat(in, &st) != 0) Fail("Cannot read the file for", JoinNative(root, relative), errno);
  Fd dir = OpenFolder(root, parts, parts.size() - 1, true);
  WriteReplacing(in, st.st_mode, dir.get(), parts.back(), JoinNative(root, Joined(parts, parts.size())));
}

void Walk(const std::string& root, const std::string& relative, int dir, std::vector<std::string>* irregular,
          std::vector<std::string>* files) {
  Fd copy(::dup(dir));
  DIR* d = copy.get() >= 0 ? ::fdopendir(copy.get()) : nullptr;
  if (!d) Fail("Cannot read the folder", JoinNative(root, relative), errno);
  copy.release();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string rel = relative.empty() ? name : relative + "\\" + name;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) Fail("Cannot look at", JoinNative(root, rel), errno);
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) Fail("Cannot open the folder", JoinNative(root, rel), errno);
      Walk(root, rel, sub.get(), irregular, files);
    } else if (S_ISREG(st.st_mode)) {
      if (files) files->push_back(rel);
    } else if (irregular) {
      irregular->push_back(rel + " (" + KindOf(st.st_mode) + ")");
    }
  }
}

}  // namespace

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

bool ExistsBelow(const std::string& root, const std::string& relative) {
  const std::vector<std::string> parts = Parts(relative);
  CheckParts(root, parts);
  Fd dir = OpenFolder(root, parts, parts.size() - 1, false);
  if (dir.get() < 0) return false;
  return RegularAt(dir.get(), parts.back(), JoinNative(root, relative));
}

std::string ChecksumBelow(const std::string& root, const std::string& relative) {
  const std::vector<std::string> parts = Parts(relative);
  CheckParts(root, parts);
  Fd dir = OpenFolder(root, parts, parts.size() - 1, false);
  if (dir.get() < 0) return "0";
  const std::string shown = JoinNative(root, relative);
  if (!RegularAt(dir.get(), parts.back(), shown)) return "0";
  Fd fd = OpenRegularAt(dir.get(), parts.back(), shown);
  std::vector<unsigned char> buf(1 << 20);
  uint16_t crc = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot read", shown, errno);
    if (n == 0) break;
    crc = Crc16(crc, buf.data(), static_cast<size_t>(n));
  }
  return ChecksumText(crc);
}

void CopyIntoBelow(const std::string& source, const std::string& root, const std::string& relative) {
  Fd in = OpenRegular(source);
  CopyFd(in.get(), root, relative);
}

void CopyWithinBelow(const std::string& root, const std::string& sourceRelative,
                     const std::string& destinationRelative) {
  const std::vector<std::string> parts = Parts(sourceRelative);
  CheckParts(root, parts);
  const std::string shown = JoinNative(root, sourceRelative);
  Fd dir = OpenFolder(root, parts, parts.size() - 1, false);
  if (dir.get() < 0) Fail("Cannot open", shown, ENOENT);
  Fd in = OpenRegularAt(dir.get(), parts.back(), shown);
  CopyFd(in.get(), root, destinationRelative);
}

void DeleteBelow(const std::string& root, const std::string& relative) {
  const std::vector<std::string> parts = Parts(relative);
  CheckParts(root, parts);
  const std::string shown = JoinNative(root, relative);
  Fd dir = OpenFolder(root, parts, parts.size() - 1, false);
  if (dir.get() < 0 || !RegularAt(dir.get(), parts.back(), shown)) Fail("Cannot delete", shown, ENOENT);
  if (::unlinkat(dir.get(), parts.back().c_str(), 0) != 0) Fail("Cannot delete", shown, errno);
  ::fsync(dir.get());
}

void RemoveEmptyFoldersBelow(const std::string& root, const std::string& relativeFolder, size_t keep) {
  const std::vector<std::string> parts = Parts(relativeFolder);
  CheckParts(root, parts);
  for (size_t count = parts.size(); count > keep; --count) {
    Fd parent = OpenFolder(root, parts, count - 1, false);
    if (parent.get() < 0) return;
    if (::unlinkat(parent.get(), parts[count - 1].c_str(), AT_REMOVEDIR) != 0) return;
  }
}

std::vector<std::string> IrregularEntriesBelow(const std::string& root) {
  std::vector<std::string> out;
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) Fail("Cannot open the folder", root, errno);
  Walk(root, "", dir.get(), &out, nullptr);
  return out;
}

std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> out;
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) Fail("Cannot open the folder", root, errno);
  Walk(root, "", dir.get(), nullptr, &out);
  return out;
}

}  // namespace qvinstall
