// What the sessions of one transaction share: the site's run lock and the
// numbering of prepared PostgreSQL transactions.
//
// Run lock: two runs on one site must never convert anything twice, so the first
// enlistment of a transaction takes an exclusive flock on "<registry file>.runlock"
// (a second run, in any process, waits there) and the lock is held until the last
// session of the transaction is resolved. Transactions of one process share the
// process's hold on it, so that a transaction started inside another one on the
// same thread cannot wait for itself.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "db_impl.h"
#include "qv/registry.h"

namespace qv::db::detail {

namespace {

struct RunLock {
  std::mutex mu;
  int fd = -1;
  int holders = 0;
};

RunLock& TheRunLock() {
  static RunLock lock;
  return lock;
}

void AcquireRunLock() {
  RunLock& rl = TheRunLock();
  std::lock_guard<std::mutex> guard(rl.mu);
  if (rl.holders > 0) {
    ++rl.holders;
    return;
  }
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
  rl.fd = fd;
  rl.holders = 1;
}

// A child process made by fork() holds no run lock of its own: it starts
// without the parent's hold (the lock belongs to the parent's open file).
void PrepareFork() { TheRunLock().mu.lock(); }
void ParentAfterFork() { TheRunLock().mu.unlock(); }
void ChildAfterFork() {
  RunLock& rl = TheRunLock();
  if (rl.fd >= 0) close(rl.fd);
  rl.fd = -1;
  rl.holders = 0;
  rl.mu.unlock();
}
[[maybe_unused]] const bool g_forkHandlers = [] {
  pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
  return true;
}();

void ReleaseRunLock() {
  RunLock& rl = TheRunLock();
  std::lock_guard<std::mutex> guard(rl.mu);
  if (rl.holders <= 0) return;
  if (--rl.holders == 0) {
    close(rl.fd);  // ends the flock
    rl.fd = -1;
  }
}

std::mutex g_liveMu;
std::map<std::string, std::weak_ptr<TxShared>>& Live() {
  static std::map<std::string, std::weak_ptr<TxShared>> live;
  return live;
}

}  // namespace

TxShared::TxShared(std::string txId) : txId_(std::move(txId)) {
  AcquireRunLock();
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
  if (was) ReleaseRunLock();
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
void ReleaseRunLockForRecovery() { ReleaseRunLock(); }

}  // namespace qv::db::detail
