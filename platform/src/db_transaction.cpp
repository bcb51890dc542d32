// What the sessions of one transaction share: the site's run lock and the
// numbering of prepared PostgreSQL transactions.
//
// Run lock: two runs on one site must never convert anything twice, so the first
// enlistment of a transaction takes an exclusive flock on "<registry file>.runlock"
// (a second run, in any process, waits there) and the lock is held until the last
// session of the transaction is resolved. Transactions of one thread share the
// thread's hold on it, so that a transaction started inside another one on the
// same thread cannot wait for itself; a run on another thread waits.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "db_impl.h"
#include "qv/registry.h"

namespace qv::db::detail {

namespace {

// Each thread that runs a transaction holds the lock through an open file of its
// own: flock() locks of two open files exclude each other also inside one
// process, so a run on another thread waits as a run in another process does,
// while transactions nested on one thread share that thread's hold.
struct Hold {
  int fd = -1;
  int count = 0;
};

struct RunLock {
  std::mutex mu;
  std::map<std::thread::id, Hold> holds;
};

RunLock& TheRunLock() {
  static RunLock lock;
  return lock;
}

std::thread::id AcquireRunLock() {
  const std::thread::id self = std::this_thread::get_id();
  RunLock& rl = TheRunLock();
  {
    std::lock_guard<std::mutex> guard(rl.mu);
    auto it = rl.holds.find(self);
    if (it != rl.holds.end()) {
      ++it->second.count;
      return self;
    }
  }
  // Waiting for another run: not under the mutex, so that it can end.
  std::string path = reg::RegistryPath() + ".runlock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    Raise(err::Fail, "Cannot open the run lock \"" + path + "\": " + std::strerror(errno));
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      close(fd);
      Raise(err::Fail, "Cannot lock the run lock \"" + path + "\": " + std::strerror(e));
    }
  }
  std::lock_guard<std::mutex> guard(rl.mu);
  rl.holds[self] = Hold{fd, 1};
  return self;
}

// A child process made by fork() holds no run lock of its own: it starts
// without the parent's holds (the lock belongs to the parent's open files).
void PrepareFork() { TheRunLock().mu.lock(); }
void ParentAfterFork() { TheRunLock().mu.unlock(); }
void ChildAfterFork() {
  RunLock& rl = TheRunLock();
  for (auto& [thread, hold] : rl.holds) close(hold.fd);
  rl.holds.clear();
  rl.mu.unlock();
}
[[maybe_unused]] const bool g_forkHandlers = [] {
  pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
  return true;
}();

// Releases one hold taken by AcquireRunLock on `owner` (the release may happen
// on another thread, where the transaction resolved).
void ReleaseRunLock(std::thread::id owner) {
  RunLock& rl = TheRunLock();
  std::lock_guard<std::mutex> guard(rl.mu);
  auto it = rl.holds.find(owner);
  if (it == rl.holds.end()) return;
  if (--it->second.count <= 0) {
    close(it->second.fd);  // ends the flock
    rl.holds.erase(it);
  }
}

std::mutex g_liveMu;
std::map<std::string, std::weak_ptr<TxShared>>& Live() {
  static std::map<std::string, std::weak_ptr<TxShared>> live;
  return live;
}

}  // namespace

TxShared::TxShared(std::string txId) : txId_(std::move(txId)) {
  lockOwner_ = AcquireRunLock();
  locked_ = true;
}

TxShared::~TxShared() {
  releaseLock();
  std::lock_guard<std::mutex> guard(g_liveMu);
  auto it = Live().find(txId_);
  if (it != Live().end() && it->second.expired()) Live().erase(it);
}

int TxShared::nextParticipant() {
  std::lock_guard<std::mutex> guard(mu_);
  return ++participants_;
}

void TxShared::sessionStarted() {
  std::lock_guard<std::mutex> guard(mu_);
  ++open_;
}

void TxShared::sessionResolved() {
  bool release = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    release = --open_ <= 0;
  }
  if (release) releaseLock();
}

void TxShared::releaseLock() {
  bool was;
  {
    std::lock_guard<std::mutex> guard(mu_);
    was = locked_;
    locked_ = false;
  }
  if (was) ReleaseRunLock(lockOwner_);
}

std::shared_ptr<TxShared> TxShared::For(const mts::Transaction& tx) {
  {
    std::lock_guard<std::mutex> guard(g_liveMu);
    auto it = Live().find(tx.id());
    if (it != Live().end())
      if (auto p = it->second.lock()) return p;
  }
  // Taking the run lock may wait for another run: not under the map's mutex.
  auto made = std::make_shared<TxShared>(tx.id());
  std::lock_guard<std::mutex> guard(g_liveMu);
  auto& slot = Live()[tx.id()];
  if (auto p = slot.lock()) return p;
  slot = made;
  return made;
}

bool TxShared::IsLive(const std::string& txId) {
  std::lock_guard<std::mutex> guard(g_liveMu);
  auto it = Live().find(txId);
  return it != Live().end() && !it->second.expired();
}

void AcquireRunLockForRecovery() { AcquireRunLock(); }
void ReleaseRunLockForRecovery() { ReleaseRunLock(std::this_thread::get_id()); }

}  // namespace qv::db::detail
