// The POSIX environment: the outside world as the system gives it, and the
// open-file holder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "posix_file.h"
#include "qv/env.h"

namespace qv {

// Examples: "a/b.txt" gives "a", "b.txt" gives ".", "/b.txt" gives "/", and "a/" gives "a".
std::string FolderOf(const std::string& path) {
  const size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return path.substr(0, s);
}

// The object's own descriptor is closed before it takes o's, and o is left at -1 so it no longer
// closes the descriptor it gave away.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

// The caller takes over the descriptor; this object will not close it.
int File::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Calling this on a closed object returns 0. The descriptor counts as closed even when close
// fails, and the errno is returned.
int File::reset() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

int PosixEnv::OpenFile(const std::string& path, int flags, mode_t mode, File& out) const {
  // O_CLOEXEC is added to every open, so programs started later do not inherit these descriptors.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  out = File(fd, path);
  return 0;
}

// Appends to `out` until end of file and retries when a signal interrupts. On an error, `out`
// keeps what was read up to then.
int PosixEnv::ReadRest(File& file, std::string& out) const {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

int PosixEnv::Write(File& file, const std::string& data) const { return detail::WriteAll(file.fd(), data); }

// pwrite writes at `offset` without moving the file position. Short writes are continued from
// where they stopped.
int PosixEnv::WriteAt(File& file, const std::string& data, off_t offset) const {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(file.fd(), data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write of zero bytes is taken as EIO, so the loop cannot spin without progress.
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int PosixEnv::Sync(File& file, bool dataOnly) const {
  const int rc = dataOnly ? ::fdatasync(file.fd()) : ::fsync(file.fd());
  return rc == 0 ? 0 : errno;
}

// Syncing the folder makes new and renamed entries in it durable.
int PosixEnv::SyncFolder(const std::string& folder) const {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  const int rc = ::fsync(dfd);
  // errno is saved before close, which could overwrite it.
  const int e = errno;
  ::close(dfd);
  // A file system that cannot sync a folder (EINVAL) keeps its entries as it can.
  return rc == 0 || e == EINVAL ? 0 : e;
}

int PosixEnv::Rename(const std::string& from, const std::string& to) const {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixEnv::Link(const std::string& from, const std::string& to) const {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixEnv::RemoveFile(const std::string& path) const { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// lockType is passed to flock unchanged, so it takes flock's LOCK_SH, LOCK_EX, LOCK_UN and LOCK_NB
// flags. A wait interrupted by a signal is retried.
int PosixEnv::Lock(File& file, int lockType) const {
  while (::flock(file.fd(), lockType) != 0) {
    if (errno == EINTR) continue;
    return errno;
  }
  return 0;
}

std::chrono::system_clock::time_point PosixEnv::SystemNow() const { return std::chrono::system_clock::now(); }

process::Result PosixEnv::Spawn(const std::vector<std::string>& args, const process::Options& options) const {
  return process::Run(args, ChildOptions(options));
}

// getrandom can return fewer bytes than asked, so it is called until n bytes are filled. An error
// or a zero-byte result gives false.
bool PosixEnv::RandomBytes(void* out, size_t n) const {
  auto* p = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace qv
