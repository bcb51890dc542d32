/*
 * Plain descriptor helpers: reading a whole file into a string, writing a whole buffer to a
 * descriptor, and a best-effort sync of a folder's entries. The two loops retry reads and writes
 * interrupted by signals and report failures as errno values.
 */
#include "posix_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv::detail {

int ReadWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // `out` is cleared only after the open succeeds, so a missing file leaves it unchanged.
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which could overwrite it.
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
    // A write of zero bytes is taken as EIO, so the loop cannot spin without progress.
    if (n == 0) return EIO;
    off += static_cast<size_t>(n);
  }
  return 0;
}

void SyncFolder(const std::string& folder) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Errors are ignored, as a best effort.
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace qv::detail
