// The registry file on disk: reading with a cache, the write lock and the atomic
// replacement of the file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qv/posix_file.h"
#include "registry_store.h"

namespace qv::reg::detail {
namespace {

using qv::detail::LockedFile;
using qv::detail::ReadWholeFile;
using qv::detail::SyncFolder;
using qv::detail::WriteAll;

std::string Dir(const std::string& file) { return qv::detail::FolderOf(file); }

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
  const int e = ReadWholeFile(file, out);
  if (e == 0) return true;
  if (e == ENOENT || e == ENOTDIR) return false;
  throw RegError(e == EACCES ? ERROR_ACCESS_DENIED : ERROR_BADDB,
                 "registry file " + file + " cannot be read: " + ErrnoText(e));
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

// The write lock of a registry file: an flock on "<file>.lock" (a lock file of
// its own, since the file itself is replaced by every write).
std::unique_ptr<LockedFile> LockForWriting(const std::string& file) {
  const std::string path = file + ".lock";
  auto lock = std::make_unique<LockedFile>(path, O_RDWR | O_CREAT, LOCK_EX, 0644);
  if (!lock->ok() && lock->error() != EINTR) lock = std::make_unique<LockedFile>(path, O_RDONLY, LOCK_EX);
  if (!lock->ok()) {
    const int e = lock->error();
    throw RegError(CodeOf(e), "registry lock file " + path + " cannot be locked: " + ErrnoText(e));
  }
  return lock;
}

// A writer killed between mkstemp and rename leaves its temporary copy
// (".<file>.XXXXXX", with the passwords in it). Writers hold the write lock while
// theirs exists, so under the lock every such file is a left-over: removed.
void RemoveLeftOverCopies(const std::string& file) {
  const std::string prefix = "." + Base(file) + ".";
  DIR* d = ::opendir(Dir(file).c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool random = true;
    for (size_t i = prefix.size(); i < name.size(); ++i)
      random = random && std::isalnum(static_cast<unsigned char>(name[i]));
    if (random) stale.push_back(Dir(file) + "/" + name);
  }
  ::closedir(d);
  for (const std::string& path : stale) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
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
    }
    // A new registry file keeps mkstemp's owner-only mode: it holds the data
    // sources' passwords.
    if (int e = WriteAll(fd, data); e != 0)
      throw RegError(CodeOf(e), "registry file " + tmp + " cannot be written: " + ErrnoText(e));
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
  SyncFolder(dir);
}

}  // namespace

std::shared_ptr<const Document> Store::Remember(bool exists, std::string bytes, Document doc) {
  auto p = std::make_shared<const Document>(std::move(doc));
  std::lock_guard<std::mutex> lk(mu_);
  exists_ = exists;
  bytes_ = std::move(bytes);
  doc_ = p;
  return p;
}

std::shared_ptr<const Document> Store::Load() {
  std::string bytes;
  bool exists = ReadFile(file_, bytes);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (doc_ && exists_ == exists && bytes_ == bytes) return doc_;
  }
  Document doc = exists ? Document::Parse(bytes, file_) : Document::Empty();
  return Remember(exists, std::move(bytes), std::move(doc));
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

bool Store::Modify(const std::function<bool(Document&)>& change) {
  // A registry reached through a symbolic link is changed where the link points,
  // so that the link stays and every writer locks the same file.
  std::string file = file_;
  struct stat lst {};
  if (::lstat(file_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(file_.c_str(), nullptr)) {
      file = real;
      std::free(real);
    }
  }
  if (!detail::Writable(file)) {
    throw RegError(ERROR_ACCESS_DENIED, "registry file " + file + " is read-only for this process");
  }
  MakeDirs(Dir(file));
  auto lock = LockForWriting(file);
  RemoveLeftOverCopies(file);
  std::string bytes;
  bool exists = ReadFile(file, bytes);
  Document doc = exists ? Document::Parse(bytes, file) : Document::Empty();
  if (!change(doc)) return false;
  std::string out = doc.Serialize();
  ReplaceAtomically(file, out);
  Remember(true, std::move(out), std::move(doc));
  return true;
}

}  // namespace qv::reg::detail
