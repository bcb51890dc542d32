#include "qv/posix_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qv::detail {

std::string FolderOf(const std::string& path) {
  const size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return path.substr(0, s);
}

int ReadWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

int WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    off += static_cast<size_t>(n);
  }
  return 0;
}

void SyncFolder(const std::string& folder) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

LockedFile::LockedFile(const std::string& path, int openFlags, int lockType, mode_t mode) : path_(path) {
  fd_ = ::open(path.c_str(), openFlags | O_CLOEXEC, mode);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  while (::flock(fd_, lockType) != 0) {
    if (errno == EINTR) continue;
    error_ = errno;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

int LockedFile::readAll(std::string& out) const {
  out.clear();
  if (fd_ < 0) return error_;
  char buf[4096];
  if (::lseek(fd_, 0, SEEK_SET) < 0) return errno;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      out.clear();
      return e;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

int LockedFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace qv::detail
