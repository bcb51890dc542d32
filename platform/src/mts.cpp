// The transaction server: transactions over enlisted resource sessions (with the
// site's decision log), and object contexts and votes of configured objects.
#include "qv/mts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "qv/env.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace qv::mts {

namespace {


// `cause`: why the commit failed (the failing session's or the decision log's
// description), appended so that a full disk or a log that cannot be written is
// named; empty when the transaction was doomed by a vote.
[[noreturn]] void RaiseAborted(const std::string& cause = {}) {
  throw ComError(kContextAborted, "",
                 "The root transaction wanted to commit, but transaction aborted" + (cause.empty() ? "" : ": " + cause));
}

// The description of the exception being handled.
std::string CurrentCause() {
  try {
    throw;
  } catch (const ComError& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

// The contexts of the configured methods running on this thread, innermost last;
// an unconfigured object's method pushes null.
thread_local std::vector<std::shared_ptr<ObjectContext>> t_contexts;

}  // namespace

// ---- Transaction ----

Transaction::Transaction(std::shared_ptr<Env> env) : id_(com::NewGuid()), env_(std::move(env)) {
  if (!env_) throw ComError(err::InvalidArgument, "", "A transaction needs the site it works on");
}

Transaction::~Transaction() {
  if (state_ == State::Active)
    for (auto& r : resources_) r.second->rollback();
}

std::shared_ptr<Resource> Transaction::enlist(const std::string& key,
                                              const std::function<std::shared_ptr<Resource>()>& make) {
  if (auto existing = find(key)) return existing;
  if (state_ != State::Active)
    throw ComError(err::Unexpected, "", "The transaction " + id_ + " has already ended; no work can join it");
  auto resource = make();
  if (!resource) throw ComError(err::Unexpected, "", "No session was given to enlist in the transaction");
  resources_.emplace_back(key, resource);
  return resource;
}

std::shared_ptr<Resource> Transaction::find(const std::string& key) const {
  for (const auto& r : resources_)
    if (r.first == key) return r.second;
  return nullptr;
}

void Transaction::resolve(bool commit) {
  if (state_ == State::Committed) return;
  if (state_ == State::Aborted) {
    if (commit) RaiseAborted();
    return;
  }
  auto rollbackAll = [this] {
    for (auto& r : resources_) r.second->rollback();
    state_ = State::Aborted;
  };
  if (!commit || doomed_) {
    rollbackAll();
    if (commit) RaiseAborted();
    return;
  }
  if (resources_.empty()) {
    state_ = State::Committed;
    return;
  }
  if (resources_.size() == 1) {
    try {
      resources_.front().second->commitOnePhase();
    } catch (...) {
      const std::string cause = CurrentCause();
      rollbackAll();
      RaiseAborted(cause);
    }
    state_ = State::Committed;
    return;
  }

  // Two-phase commit: every session prepares, the decision is made durable, and
  // only then is every prepared session told to commit. A session without a
  // prepared state is the last resource: its own commit, which records the
  // transaction's id, is the decision.
  std::shared_ptr<Resource> last;
  for (auto& r : resources_) {
    if (r.second->canPrepare()) continue;
    if (last) {
      rollbackAll();
      RaiseAborted("more than one participant of the transaction " + id_ +
                   " keeps no prepared state, so they cannot commit together");
    }
    last = r.second;
  }
  const DecisionLog log = env_->decisionLog();
  bool deciding = false;
  try {
    CommitPoint(*env_, "before-prepare");
    for (auto& r : resources_) r.second->prepare(id_);
    CommitPoint(*env_, "after-prepare");
    deciding = !last;
    if (!last) log.RecordCommit(id_);
  } catch (...) {
    const std::string cause = CurrentCause();
    // A decision that could not be made durable may still stand in the log
    // (written, not synced): it is taken back before anything is rolled back.
    if (deciding) {
      try {
        log.RecordAbort(id_);
      } catch (...) {
      }
    }
    rollbackAll();
    RaiseAborted(cause);
  }
  if (last) {
    try {
      last->commitPrepared(id_);
    } catch (...) {
      const std::string cause = CurrentCause();
      // A commit that reports a failure may still have reached its decision
      // (an error after SQLite's commit point): the id in the decision
      // database tells.
      bool decided = false;
      try {
        decided = log.IsCommitted(id_);
      } catch (...) {
      }
      if (!decided) {
        rollbackAll();
        RaiseAborted(cause);
      }
    }
  }
  CommitPoint(*env_, "after-decision");
  state_ = State::Committed;
  std::string failures;
  bool first = true;
  for (auto& r : resources_) {
    if (r.second == last) continue;
    try {
      r.second->commitPrepared(id_);
    } catch (const std::exception& e) {
      failures += (failures.empty() ? "" : "; ") + r.first + ": " + e.what();
    } catch (...) {
      failures += (failures.empty() ? "" : "; ") + r.first;
    }
    if (first) CommitPoint(*env_, "after-first-commit");
    first = false;
  }
  CommitPoint(*env_, "after-commits");
  if (!failures.empty())
    // The decision stays recorded (not marked done), so recovery finishes it.
    throw ComError(kInDoubt, "",
                   "The transaction " + id_ + " was committed, but not every resource could finish it (" +
                       failures + "); it will be completed by recovery");
  try {
    if (last)
      log.ForgetDecided(id_);
    else
      log.RecordDone(id_);
  } catch (...) {
    // The outcome is committed everywhere; a decision not marked done only
    // stays recorded longer.
  }
  CommitPoint(*env_, "after-everything");
}

void CommitPoint(const Env& env, const char* point) {
  for (const auto& [variable, signal] : {std::pair{"QV_TEST_CRASH_AT", SIGKILL}, std::pair{"QV_TEST_PAUSE_AT", SIGSTOP}}) {
    const std::optional<std::string> at = env.Variable(variable);
    if (at && *at == point) ::raise(signal);
  }
}

// ---- decision log of a site ----

namespace decision_log {
std::string Path(const Env& env) { return env.decisionLog().path(); }
void RecordCommit(const Env& env, const std::string& txId) { env.decisionLog().RecordCommit(txId); }
void RecordAbort(const Env& env, const std::string& txId) { env.decisionLog().RecordAbort(txId); }
void RecordDone(const Env& env, const std::string& txId) { env.decisionLog().RecordDone(txId); }
bool IsCommitted(const Env& env, const std::string& txId) { return env.decisionLog().IsCommitted(txId); }
}  // namespace decision_log

// ---- ObjectContext ----

ObjectContext::ObjectContext(std::string clsid, com::TransactionAttribute attribute,
                             std::shared_ptr<Transaction> transaction, bool isRoot, std::shared_ptr<Env> env)
    : clsid_(std::move(clsid)),
      attribute_(attribute),
      transaction_(std::move(transaction)),
      env_(transaction_ ? transaction_->env() : std::move(env)),
      isRoot_(isRoot && transaction_ != nullptr) {}

ObjectContext::~ObjectContext() {
  if (isRoot_ && transaction_ && transaction_->state() == Transaction::State::Active) {
    try {
      transaction_->resolve(false);
    } catch (...) {
    }
  }
}

void ObjectContext::SetAbort() {
  vote_ = Vote::Abort;
  if (transaction_) transaction_->doom();
}

void ObjectContext::SetComplete() { vote_ = Vote::Complete; }
void ObjectContext::EnableCommit() { vote_ = Vote::None; }
void ObjectContext::DisableCommit() { vote_ = Vote::None; }

ObjectPtr ObjectContext::CreateInstance(const std::string& progIdOrClsid) {
  return com::CreateObjectInContext(progIdOrClsid, shared_from_this());
}

ObjectPtr ObjectContext::Item(const std::string& name) const {
  for (const auto& item : items_)
    if (text::EqualsNoCase(item.first, name)) return item.second;
  return nullptr;
}

void ObjectContext::SetItem(const std::string& name, ObjectPtr value) {
  for (auto& item : items_)
    if (text::EqualsNoCase(item.first, name)) {
      item.second = std::move(value);
      return;
    }
  items_.emplace_back(name, std::move(value));
}

void ObjectContext::beginCall() {
  if (depth_++ > 0) return;
  vote_ = Vote::None;
  // After its transaction resolved, the root's next call works in a new one.
  if (isRoot_ && transaction_ && transaction_->state() != Transaction::State::Active)
    transaction_ = std::make_shared<Transaction>(env_);
}

bool ObjectContext::leaveCall() {
  if (--depth_ > 0) return false;
  return isRoot_ && transaction_ && vote_ != Vote::None && transaction_->state() == Transaction::State::Active;
}

void ObjectContext::endCall() {
  if (leaveCall()) transaction_->resolve(vote_ == Vote::Complete);
}

void ObjectContext::abandonCall() noexcept {
  // A rollback raises nothing (every session's rollback() is noexcept).
  if (leaveCall()) transaction_->resolve(false);
}

std::shared_ptr<ObjectContext> GetObjectContext() {
  return t_contexts.empty() ? nullptr : t_contexts.back();
}

namespace {

// The activation edge: the site of `ctx`, else (for code outside any object,
// or of an object in no package) the calling thread's current environment.
std::shared_ptr<Env> SiteOfContext(const std::shared_ptr<ObjectContext>& ctx) {
  return ctx && ctx->env() ? ctx->env() : Env::Current();
}

}  // namespace

std::shared_ptr<Env> SiteOf(const ConfiguredObject& object) { return SiteOfContext(object.objectContext()); }

std::shared_ptr<Env> CallerSite() { return SiteOfContext(GetObjectContext()); }

// ---- MethodScope ----

MethodScope::MethodScope(const ConfiguredObject& obj) : ctx_(obj.objectContext()) {
  t_contexts.push_back(ctx_);
  if (ctx_) ctx_->beginCall();
}

void MethodScope::End() {
  if (ended_) return;
  ended_ = true;
  t_contexts.pop_back();
  if (ctx_) ctx_->endCall();
}

MethodScope::~MethodScope() {
  if (ended_) return;
  t_contexts.pop_back();
  if (ctx_) ctx_->abandonCall();
}

// ---- page hosts ----

PageScope::PageScope(const std::vector<std::pair<std::string, ObjectPtr>>& items)
    : ctx_(std::make_shared<ObjectContext>("", com::TransactionAttribute::None, nullptr, false)) {
  for (const auto& [name, value] : items) ctx_->SetItem(name, value);
  t_contexts.push_back(ctx_);
}

PageScope::~PageScope() { t_contexts.pop_back(); }

// ---- contexts at creation ----

namespace detail {

std::shared_ptr<ObjectContext> NewContextOfAttribute(const std::string& clsid, com::TransactionAttribute attribute,
                                                     const std::shared_ptr<ObjectContext>& creator);

std::shared_ptr<ObjectContext> NewContext(const std::string& clsid, com::TransactionAttribute attribute,
                                          const std::shared_ptr<ObjectContext>& creator) {
  std::shared_ptr<ObjectContext> ctx = NewContextOfAttribute(clsid, attribute, creator);
  if (creator)
    for (const auto& [name, value] : creator->items()) ctx->SetItem(name, value);
  return ctx;
}

std::shared_ptr<ObjectContext> NewContextOfAttribute(const std::string& clsid, com::TransactionAttribute attribute,
                                                     const std::shared_ptr<ObjectContext>& creator) {
  using A = com::TransactionAttribute;
  std::shared_ptr<Transaction> inherited;
  if (creator && creator->transaction() && creator->transaction()->state() == Transaction::State::Active)
    inherited = creator->transaction();
  // The activation edge: an object works on its creator's site; one created
  // from outside any object, on the site its creator's thread works on.
  const std::shared_ptr<Env> env = SiteOfContext(creator);
  switch (attribute) {
    case A::Required:
      if (inherited) return std::make_shared<ObjectContext>(clsid, attribute, inherited, false);
      return std::make_shared<ObjectContext>(clsid, attribute, std::make_shared<Transaction>(env), true);
    case A::RequiresNew:
      return std::make_shared<ObjectContext>(clsid, attribute, std::make_shared<Transaction>(env), true);
    case A::Supported:
      return std::make_shared<ObjectContext>(clsid, attribute, inherited, false, env);
    case A::None:
    case A::NotSupported:
      break;
  }
  return std::make_shared<ObjectContext>(clsid, attribute, nullptr, false, env);
}

}  // namespace detail

}  // namespace qv::mts
