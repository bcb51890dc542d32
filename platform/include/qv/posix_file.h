// Files as the platform uses them: whole-file reads, complete writes, folder
// syncs and an open file with an flock held for the object's life. The registry
// store, the decision log and the run lock all go through these.
#pragma once

#include <sys/types.h>

#include <string>

namespace qv::detail {

// The folder part of a path ("." for a bare name, "/" for a file in the root).
std::string FolderOf(const std::string& path);

// Reads a whole file. Returns 0, or the errno of the failure (ENOENT for a
// missing file).
int ReadWholeFile(const std::string& path, std::string& out);
// Writes all of `data` to `fd`. Returns 0 or the errno of the failure.
int WriteAll(int fd, const std::string& data);
// Makes a new or renamed directory entry in `folder` durable (best effort).
void SyncFolder(const std::string& folder);

// An open file with an flock of `lockType` (LOCK_SH or LOCK_EX) on it, waiting
// for it as long as another open file holds a conflicting lock; the lock ends
// when the object goes. ok() is false when the file could not be opened or
// locked; error() is the errno then.
class LockedFile {
 public:
  LockedFile(const std::string& path, int openFlags, int lockType, mode_t mode = 0666);
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int error() const { return error_; }
  const std::string& path() const { return path_; }
  // Reads the whole file from its start into `out`. Returns 0, or the errno
  // of the failure (`out` is empty then).
  int readAll(std::string& out) const;
  // Gives the open file (and its lock) to the caller, who closes it.
  int release();

 private:
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace qv::detail
