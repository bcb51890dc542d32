// The registry file on disk: reading with a cache, the write lock and the atomic
// replacement of the file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "registry_store.h"

namespace qv::reg::detail {
namespace {

std::string Dir(const std::string& file) {
  size_t s = file.rfind('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return file.substr(0, s);
}

std::string Base(const std::string& file) {
  size_t s = file.rfind('/');
  return s == std::string::npos ? file : file.substr(s + 1);
}

std::string ErrnoText(int e) { return std::strerror(e); }

LONG CodeOf(int e) {
  return (e == EACCES || e == EPERM || e == EROFS) ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
}

// Reads the whole file; false when it does not exist.
bool ReadFile(const std::string& file, std::string& out) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    int e = errno;
    throw RegError(e == EACCES ? ERROR_ACCESS_DENIED : ERROR_BADDB,
                   "registry file " + file + " cannot be read: " + ErrnoText(e));
  }
  out.clear();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw RegError(ERROR_BADDB, "registry file " + file + " cannot be read: " + ErrnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

struct Cache {
  std::mutex mu;
  std::string file;
  bool exists = false;
  std::string bytes;
  std::shared_ptr<const Document> doc;
};

Cache& TheCache() {
  static Cache c;
  return c;
}

std::shared_ptr<const Document> Remember(const std::string& file, bool exists, std::string bytes,
                                         Document doc) {
  auto p = std::make_shared<const Document>(std::move(doc));
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lk(c.mu);
  c.file = file;
  c.exists = exists;
  c.bytes = std::move(bytes);
  c.doc = p;
  return p;
}

// The nearest folder of the path that exists (a missing folder is created by the
// first write).
std::string ExistingDir(const std::string& file) {
  std::string d = Dir(file);
  struct stat st {};
  while (::stat(d.c_str(), &st) != 0) {
    std::string up = Dir(d);
    if (up == d) break;
    d = up;
  }
  return d;
}

void MakeDirs(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return;
  MakeDirs(Dir(dir));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    int e = errno;
    throw RegError(CodeOf(e), "registry folder " + dir + " cannot be created: " + ErrnoText(e));
  }
}

class LockFile {
 public:
  explicit LockFile(const std::string& file) {
    std::string path = file + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      int e = errno;
      throw RegError(CodeOf(e), "registry lock file " + path + " cannot be opened: " + ErrnoText(e));
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd_);
      throw RegError(ERROR_WRITE_FAULT, "registry lock file " + path + " cannot be locked: " + ErrnoText(e));
    }
  }
  ~LockFile() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  int fd_ = -1;
};

void WriteAll(int fd, const std::string& data, const std::string& tmp) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      throw RegError(CodeOf(e), "registry file " + tmp + " cannot be written: " + ErrnoText(e));
    }
    off += static_cast<size_t>(n);
  }
}

void ReplaceAtomically(const std::string& file, const std::string& data) {
  std::string dir = Dir(file);
  std::string tmpl = dir + "/." + Base(file) + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    int e = errno;
    throw RegError(CodeOf(e), "registry file " + file + " cannot be written (temporary file in " +
                                  dir + "): " + ErrnoText(e));
  }
  std::string tmp(name.data());
  try {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      ::fchmod(fd, st.st_mode & 07777);
      if (::geteuid() == 0) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
          // keeping the owner is best effort
        }
      }
    } else {
      mode_t mask = ::umask(0);
      ::umask(mask);
      ::fchmod(fd, 0666 & ~mask);
    }
    WriteAll(fd, data, tmp);
    if (::fsync(fd) != 0) {
      int e = errno;
      throw RegError(ERROR_WRITE_FAULT, "registry file " + tmp + " cannot be synced: " + ErrnoText(e));
    }
    if (::close(fd) != 0) {
      fd = -1;
      int e = errno;
      throw RegError(ERROR_WRITE_FAULT, "registry file " + tmp + " cannot be written: " + ErrnoText(e));
    }
    fd = -1;
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
      int e = errno;
      throw RegError(CodeOf(e), "registry file " + file + " cannot be replaced: " + ErrnoText(e));
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

std::shared_ptr<const Document> Load(const std::string& file) {
  std::string bytes;
  bool exists = ReadFile(file, bytes);
  {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lk(c.mu);
    if (c.doc && c.file == file && c.exists == exists && c.bytes == bytes) return c.doc;
  }
  Document doc = exists ? Document::Parse(bytes, file) : Document::Empty();
  return Remember(file, exists, std::move(bytes), std::move(doc));
}

bool Writable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    if (::access(file.c_str(), W_OK) != 0) return false;
    // root passes access(); a file without any write bit is still read-only.
    if (::geteuid() == 0 && (st.st_mode & 0222) == 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
  }
  std::string dir = ExistingDir(file);
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

bool Modify(const std::string& name, const std::function<bool(Document&)>& change) {
  // A registry reached through a symbolic link is changed where the link points,
  // so that the link stays and every writer locks the same file.
  std::string file = name;
  struct stat lst {};
  if (::lstat(name.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(name.c_str(), nullptr)) {
      file = real;
      std::free(real);
    }
  }
  if (!Writable(file)) {
    throw RegError(ERROR_ACCESS_DENIED, "registry file " + file + " is read-only for this process");
  }
  MakeDirs(Dir(file));
  LockFile lock(file);
  std::string bytes;
  bool exists = ReadFile(file, bytes);
  Document doc = exists ? Document::Parse(bytes, file) : Document::Empty();
  if (!change(doc)) return false;
  std::string out = doc.Serialize();
  ReplaceAtomically(file, out);
  Remember(file, true, std::move(out), std::move(doc));
  return true;
}

}  // namespace qv::reg::detail
