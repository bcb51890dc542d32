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

#include "qv/env.h"
#include "registry_store.h"

namespace qv::reg::detail {
namespace {

std::string Dir(const std::string& file) { return qv::FolderOf(file); }

std::string Base(const std::string& file) {
  size_t s = file.rfind('/');
  return s == std::string::npos ? file : file.substr(s + 1);
}

std::string ErrnoText(int e) { return std::strerror(e); }

LONG CodeOf(int e) {
  return (e == EACCES || e == EPERM || e == EROFS) ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
}

// Reads the whole file; false when it does not exist.
bool ReadFile(const Env& env, const std::string& file, std::string& out) {
  const int e = env.ReadFile(file, out);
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
File LockForWriting(const Env& env, const std::string& file) {
  const std::string path = file + ".lock";
  File lock;
  int e = env.LockFile(path, O_RDWR | O_CREAT, LOCK_EX, 0644, lock);
  if (e != 0 && e != EINTR) e = env.LockFile(path, O_RDONLY, LOCK_EX, 0, lock);
  if (e != 0) throw RegError(CodeOf(e), "registry lock file " + path + " cannot be locked: " + ErrnoText(e));
  return lock;
}

// A writer killed between creating its copy and the rename leaves its temporary copy
// (".<file>.XXXXXX", with the passwords in it). Writers hold the write lock while
// theirs exists, so under the lock every such file is a left-over: removed.
void RemoveLeftOverCopies(const std::string& file) {
  DIR* d = ::opendir(Dir(file).c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (Env::IsReplacementCopyOf(name, Base(file))) stale.push_back(Dir(file) + "/" + name);
  }
  ::closedir(d);
  for (const std::string& path : stale) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

// Replaces the file by `data`. The file keeps its mode (and, as root, its
// owner); a new registry file is owner-only: it holds the data sources'
// passwords.
void ReplaceAtomically(const Env& env, const std::string& file, const std::string& data) {
  ReplaceOptions options;
  options.mode = 0600;
  options.keepAccess = true;
  const FileFailure f = env.ReplaceFile(file, data, options);
  if (!f) return;
  if (f.step == "create")
    throw RegError(CodeOf(f.error), "registry file " + file + " cannot be written (temporary file in " + Dir(file) +
                                        "): " + ErrnoText(f.error));
  if (f.step == "sync")
    throw RegError(ERROR_WRITE_FAULT, "registry file " + file + " cannot be synced (its new copy " + f.path +
                                          "): " + ErrnoText(f.error));
  if (f.step == "sync folder")
    throw RegError(ERROR_WRITE_FAULT, "registry file " + file + " was replaced, but its folder " + f.path +
                                          " cannot be synced: " + ErrnoText(f.error));
  if (f.step == "replace")
    throw RegError(CodeOf(f.error), "registry file " + file + " cannot be replaced: " + ErrnoText(f.error));
  throw RegError(CodeOf(f.error),
                 "registry file " + file + " cannot be written (its new copy " + f.path + "): " + ErrnoText(f.error));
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
  bool exists = ReadFile(env_, file_, bytes);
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
  File lock = LockForWriting(env_, file);
  RemoveLeftOverCopies(file);
  std::string bytes;
  bool exists = ReadFile(env_, file, bytes);
  Document doc = exists ? Document::Parse(bytes, file) : Document::Empty();
  if (!change(doc)) return false;
  std::string out = doc.Serialize();
  ReplaceAtomically(env_, file, out);
  Remember(true, std::move(out), std::move(doc));
  return true;
}

}  // namespace qv::reg::detail
