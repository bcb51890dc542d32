// What the sessions of one transaction share: the site's run lock and the
// numbering of prepared PostgreSQL transactions.
//
// Run lock: the first enlistment of a transaction takes its site's run lock
// (qv::RunLock) and the lock is held until the last session of the transaction
// is resolved.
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

std::mutex g_liveMu;
std::map<std::string, std::weak_ptr<TxShared>>& Live() {
  static std::map<std::string, std::weak_ptr<TxShared>> live;
  return live;
}

}  // namespace

TxShared::TxShared(std::string txId, std::shared_ptr<Env> env) : txId_(std::move(txId)), env_(std::move(env)) {
  lockOwner_ = env_->runLock().Acquire();
  locked_ = true;
  // No run starts while a transaction of its site is left in doubt.
  try {
    RecoverSite(env_);
  } catch (...) {
    releaseLock();
    throw;
  }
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
  if (was) env_->runLock().Release(lockOwner_);
}

std::shared_ptr<TxShared> TxShared::For(const mts::Transaction& tx) {
  {
    std::lock_guard<std::mutex> guard(g_liveMu);
    auto it = Live().find(tx.id());
    if (it != Live().end())
      if (auto p = it->second.lock()) return p;
  }
  // Taking the run lock may wait for another run: not under the map's mutex.
  auto made = std::make_shared<TxShared>(tx.id(), tx.env());
  std::lock_guard<std::mutex> guard(g_liveMu);
  auto& slot = Live()[tx.id()];
  if (auto p = slot.lock()) return p;
  slot = made;
  return made;
}

std::shared_ptr<TxShared> TxShared::Existing(const mts::Transaction& tx) {
  std::lock_guard<std::mutex> guard(g_liveMu);
  auto it = Live().find(tx.id());
  return it == Live().end() ? nullptr : it->second.lock();
}

std::optional<Target> TxShared::knownTarget(const std::string& connectionString) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = targets_.find(connectionString);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

void TxShared::rememberTarget(const std::string& connectionString, const Target& target) {
  std::lock_guard<std::mutex> guard(mu_);
  targets_.emplace(connectionString, target);
}

bool TxShared::IsLive(const std::string& txId) {
  std::lock_guard<std::mutex> guard(g_liveMu);
  auto it = Live().find(txId);
  return it != Live().end() && !it->second.expired();
}


}  // namespace qv::db::detail
