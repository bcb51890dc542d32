// The run lock of a site. Two runs on one site must never convert anything
// twice, so a transaction's first enlistment takes an exclusive flock on
// "<registry file>.runlock" (the file's resolved path: a symbolic link or a
// relative path to the same registry finds the same lock) and holds it until the
// last session of the transaction is resolved.
//
// Each thread that runs a transaction holds the lock through an open file of its
// own: flock() locks of two open files exclude each other also inside one
// process, so a run on another thread waits as a run in another process does,
// while transactions nested on one thread share that thread's hold.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "qv/env.h"
#include "qv/error.h"

namespace qv {

namespace {

struct Hold {
  int fd = -1;
  int count = 0;
};

struct Holds {
  std::mutex mu;
  std::map<std::pair<std::string, std::thread::id>, Hold> byLockAndThread;
};

Holds& TheHolds() {
  static Holds holds;
  return holds;
}

// A child process made by fork() holds no run lock of its own: it starts
// without the parent's holds (the lock belongs to the parent's open files).
void PrepareFork() { TheHolds().mu.lock(); }
void ParentAfterFork() { TheHolds().mu.unlock(); }
void ChildAfterFork() {
  Holds& h = TheHolds();
  for (auto& [key, hold] : h.byLockAndThread) ::close(hold.fd);
  h.byLockAndThread.clear();
  h.mu.unlock();
}
[[maybe_unused]] const bool g_forkHandlers = [] {
  pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
  return true;
}();

[[noreturn]] void RaiseLockError(const std::string& path, int e) {
  throw ComError(err::Fail, "QVelora.Data", "Cannot lock the run lock \"" + path + "\": " + std::strerror(e));
}

}  // namespace

std::thread::id RunLock::Acquire() const {
  const std::thread::id self = std::this_thread::get_id();
  Holds& h = TheHolds();
  {
    std::lock_guard<std::mutex> guard(h.mu);
    auto it = h.byLockAndThread.find({path_, self});
    if (it != h.byLockAndThread.end()) {
      ++it->second.count;
      return self;
    }
  }
  // Waiting for another run: not under the mutex, so that it can end.
  File f;
  const int e = env_->LockFile(path_, O_RDWR | O_CREAT, LOCK_EX, 0666, f);
  if (e != 0 && e != EINTR) {
    File readOnly;
    if (int r = env_->LockFile(path_, O_RDONLY, LOCK_EX, 0, readOnly)) RaiseLockError(path_, r);
    std::lock_guard<std::mutex> guard(h.mu);
    h.byLockAndThread[{path_, self}] = Hold{readOnly.release(), 1};
    return self;
  }
  if (e != 0) RaiseLockError(path_, e);
  std::lock_guard<std::mutex> guard(h.mu);
  h.byLockAndThread[{path_, self}] = Hold{f.release(), 1};
  return self;
}

bool RunLock::HeldElsewhere() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    held = errno == EWOULDBLOCK;
    break;
  }
  ::close(fd);
  return held;
}

void RunLock::Release(std::thread::id owner) const {
  Holds& h = TheHolds();
  std::lock_guard<std::mutex> guard(h.mu);
  auto it = h.byLockAndThread.find({path_, owner});
  if (it == h.byLockAndThread.end()) return;
  if (--it->second.count <= 0) {
    ::close(it->second.fd);  // ends the flock
    h.byLockAndThread.erase(it);
  }
}

}  // namespace qv
