// The transaction server: a catalog of packages and the components installed in
// them (kept in the registry), object contexts for configured objects, votes, and
// transactions that resolve when the root object's call ends. Resource managers
// (the data access) enlist sessions in the current transaction.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "qv/com.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/object.h"

namespace qv::mts {

// CONTEXT_E_ABORTED: the root voted commit but the transaction was doomed or a
// resource refused to commit.
constexpr int32_t kContextAborted = static_cast<int32_t>(0x8004E002u);
// XACT_E_INDOUBT-like: the outcome is decided (committed) but a resource could not
// be reached to finish; recovery finishes it.
constexpr int32_t kInDoubt = static_cast<int32_t>(0x8004D01Bu);

// One enlisted session of a resource manager. Resolution calls, for a transaction
// with one participant, commitOnePhase(); with several, prepare() on each, then
// the decision, then commitPrepared() on each; rollback() on abort, also after
// a successful prepare. rollback() must not throw.
// A resource that keeps no prepared state (canPrepare() false, as SQLite) takes
// part as the last resource: after every other one has prepared, its
// commitPrepared(txId) is the decision, and it must record txId durably in the
// decision database (DecisionLog::databasePath) within that same commit, so
// that the id is there exactly when its work is. When that commit fails (and
// the id is not there), the prepared ones roll back. A transaction has at most
// one such resource; without one, the decision is the log file's COMMIT line.
class Resource {
 public:
  virtual ~Resource() = default;
  virtual bool canPrepare() const { return true; }
  virtual void prepare(const std::string& txId) { (void)txId; }
  virtual void commitPrepared(const std::string& txId) { (void)txId; commitOnePhase(); }
  virtual void commitOnePhase() = 0;
  virtual void rollback() noexcept = 0;
};

class Transaction : public std::enable_shared_from_this<Transaction> {
 public:
  enum class State { Active, Committed, Aborted };

  // A transaction on the site of `env`.
  explicit Transaction(std::shared_ptr<Env> env);
  ~Transaction();
  const std::string& id() const { return id_; }  // GUID text
  // The site the transaction works on.
  const std::shared_ptr<Env>& env() const { return env_; }
  State state() const { return state_; }
  bool doomed() const { return doomed_; }
  void doom() { doomed_ = true; }

  // The session enlisted under `key` (one per target), created by `make` at the
  // first request. Sessions resolve in enlistment order.
  std::shared_ptr<Resource> enlist(const std::string& key,
                                   const std::function<std::shared_ptr<Resource>()>& make);
  std::shared_ptr<Resource> find(const std::string& key) const;

  // Commit (when `commit` and not doomed) or roll back every session. Throws
  // ComError(kContextAborted) when a commit was wanted but did not happen.
  void resolve(bool commit);

 private:
  std::string id_;
  std::shared_ptr<Env> env_;
  State state_ = State::Active;
  bool doomed_ = false;
  std::vector<std::pair<std::string, std::shared_ptr<Resource>>> resources_;
};

// The points of a transaction's commit with several participants, in order:
// "before-prepare", "after-prepare", "after-decision", "after-first-commit"
// (the first prepared participant committed, the others not yet),
// "after-commits" (every participant committed, the decision not yet marked
// done) and "after-everything". A test strikes a run at one of them through
// the environment of the transaction's site (Env::Variable):
// QV_TEST_CRASH_AT=<point> kills the process there (SIGKILL),
// QV_TEST_PAUSE_AT=<point> stops it (SIGSTOP) until it is continued.
void CommitPoint(const Env& env, const char* point);

// The decision log of a site (qv::DecisionLog, kept beside the registry file
// as "<registry>.txlog", or the file named by QVELORA_TXLOG).
namespace decision_log {
std::string Path(const Env& env);
void RecordCommit(const Env& env, const std::string& txId);
void RecordAbort(const Env& env, const std::string& txId);
void RecordDone(const Env& env, const std::string& txId);
bool IsCommitted(const Env& env, const std::string& txId);
}  // namespace decision_log

class ObjectContext : public std::enable_shared_from_this<ObjectContext> {
 public:
  // The context works on the site of its transaction, else on `env`.
  ObjectContext(std::string clsid, com::TransactionAttribute attribute,
                std::shared_ptr<Transaction> transaction, bool isRoot, std::shared_ptr<Env> env = nullptr);
  ~ObjectContext();  // a root released with its transaction still open rolls it back

  void SetAbort();     // dooms the transaction; the object is done
  void SetComplete();  // votes commit; the object is done
  void EnableCommit();
  void DisableCommit();
  bool IsInTransaction() const { return transaction_ != nullptr; }
  bool IsCallerInRole(const std::string&) const { return true; }
  bool IsSecurityEnabled() const { return false; }

  // Creates an object in this context's transaction (when its attribute says so).
  ObjectPtr CreateInstance(const std::string& progIdOrClsid);

  // Items of the context ("Request", "Application" for web pages), set by hosts
  // (PageScope). A context made for an object created in this one starts with
  // the same items, so the components of a page reach the page's objects.
  ObjectPtr Item(const std::string& name) const;
  void SetItem(const std::string& name, ObjectPtr value);
  const std::vector<std::pair<std::string, ObjectPtr>>& items() const { return items_; }

  const std::shared_ptr<Transaction>& transaction() const { return transaction_; }
  // The site the object works on (its components' registry, files and clock).
  const std::shared_ptr<Env>& env() const { return env_; }
  com::TransactionAttribute attribute() const { return attribute_; }
  bool isRoot() const { return isRoot_; }
  const std::string& clsid() const { return clsid_; }

  enum class Vote { None, Complete, Abort };
  Vote vote() const { return vote_; }

 private:
  friend class MethodScope;
  void beginCall();
  // Whether the call leaving now is the root's outermost one, with a vote on a
  // transaction still open.
  bool leaveCall();
  void endCall();               // resolves by the vote (root only); may raise
  void abandonCall() noexcept;  // a call left by an error: rolls a voted root back

  std::string clsid_;
  com::TransactionAttribute attribute_;
  std::shared_ptr<Transaction> transaction_;
  std::shared_ptr<Env> env_;
  bool isRoot_;
  Vote vote_ = Vote::None;
  int depth_ = 0;
  std::vector<std::pair<std::string, ObjectPtr>> items_;
};

// The context of the configured object whose method runs on this thread, or null.
std::shared_ptr<ObjectContext> GetObjectContext();

// Base of configured classes: the platform hands the object its context at creation.
class ConfiguredObject : public virtual Object {
 public:
  const std::shared_ptr<ObjectContext>& objectContext() const { return context_; }
  void attachContext(std::shared_ptr<ObjectContext> ctx) { context_ = std::move(ctx); }

 private:
  std::shared_ptr<ObjectContext> context_;
};

// The site a configured object works on: its context's; for an object in no
// package (which gets no context), the site of the thread that called it.
std::shared_ptr<Env> SiteOf(const ConfiguredObject& object);
// The site of the code running on this thread: the context of the configured
// object whose method runs, else the thread's current environment (code of an
// object in no package, or outside any object).
std::shared_ptr<Env> CallerSite();

// The call of a configured object's method: makes the object's context current
// for the call (null for an object in no package) and restores the outer one when
// the call ends. End() ends the call in ordinary code: when it is the root
// object's outermost call and a vote was cast, the transaction resolves there,
// and a wanted commit that fails raises ComError(kContextAborted) from End().
// A scope left without End() (an error on its way out) only rolls back: the
// root's voted transaction is rolled back and nothing is raised.
// Methods use Call(), which runs the body in a scope and then ends it.
class MethodScope {
 public:
  explicit MethodScope(const ConfiguredObject& obj);
  ~MethodScope();
  MethodScope(const MethodScope&) = delete;
  MethodScope& operator=(const MethodScope&) = delete;

  void End();

 private:
  std::shared_ptr<ObjectContext> ctx_;
  bool ended_ = false;
};

// Runs `body` as a method of `obj` and returns its result: the body works inside
// the object's MethodScope, and the call ends once it returns (so a failed commit
// of the root's transaction is raised here); an error out of the body leaves
// with the call rolled back.
template <class Body>
auto Call(const ConfiguredObject& obj, Body&& body) -> decltype(body()) {
  MethodScope scope(obj);
  if constexpr (std::is_void_v<decltype(body())>) {
    body();
    scope.End();
  } else {
    auto result = body();
    scope.End();
    return result;
  }
}

// A page host's context (the web server's, for one page): a context without
// transaction that holds the items the host gives ("Request", "Application"),
// current on this thread while the scope lives. Create the page's components
// with context()->CreateInstance, as a page's Server.CreateObject does; a
// configured component then finds the items through its own context's Item.
class PageScope {
 public:
  explicit PageScope(const std::vector<std::pair<std::string, ObjectPtr>>& items);
  ~PageScope();
  PageScope(const PageScope&) = delete;
  PageScope& operator=(const PageScope&) = delete;
  const std::shared_ptr<ObjectContext>& context() const { return ctx_; }

 private:
  std::shared_ptr<ObjectContext> ctx_;
};

// The catalog, stored under HKLM\SOFTWARE\Microsoft\Transaction Server.
namespace catalog {
struct Package {
  std::string id;    // GUID text
  std::string name;  // "Q-Velora"
};
struct Component {
  std::string clsid;
  std::string progId;
  std::string packageId;
  std::string library;  // path
  com::TransactionAttribute transaction = com::TransactionAttribute::None;
};
Package EnsurePackage(const std::string& name);  // creates it when missing
std::optional<Package> FindPackage(const std::string& name);
std::vector<Package> Packages();
void DeletePackage(const std::string& name);  // with its components
// Installs every class of the library into the package (registers none of them
// for COM: that is the registration tool's work).
void InstallLibrary(const std::string& packageName, const std::string& libraryPath);
void RemoveLibrary(const std::string& libraryPath);
void RemoveComponent(const std::string& clsid);
std::optional<Component> FindComponent(const std::string& clsid);
std::vector<Component> Components(const std::string& packageName);
// By package id, for callers that walk Packages() (two packages may share a name).
std::vector<Component> ComponentsInPackage(const std::string& packageId);
void InstallLibraryInPackage(const std::string& packageId, const std::string& libraryPath);
// Removes the library's components from that package only.
void RemoveLibraryFromPackage(const std::string& packageId, const std::string& libraryPath);
}  // namespace catalog

namespace detail {
// The context a configured class gets at creation: its attribute decides whether
// it joins the creator's transaction, starts one of its own (as its root) or has none.
std::shared_ptr<ObjectContext> NewContext(const std::string& clsid, com::TransactionAttribute attribute,
                                          const std::shared_ptr<ObjectContext>& creator);
}  // namespace detail

}  // namespace qv::mts
