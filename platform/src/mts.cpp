// The transaction server: transactions over enlisted resource sessions with a
// durable decision log, object contexts and votes of configured objects, and the
// catalog of packages and components kept in the registry.
#include "qv/mts.h"

#include <fcntl.h>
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

namespace qv::mts {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EqualsNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

[[noreturn]] void RaiseAborted() {
  throw ComError(kContextAborted, "", "The root transaction wanted to commit, but transaction aborted");
}

// The contexts of the configured methods running on this thread, innermost last;
// an unconfigured object's method pushes null.
thread_local std::vector<std::shared_ptr<ObjectContext>> t_contexts;

}  // namespace

// ---- Transaction ----

Transaction::Transaction() : id_(com::NewGuid()), env_(Env::Current()) {}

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
      rollbackAll();
      RaiseAborted();
    }
    state_ = State::Committed;
    return;
  }

  // Two-phase commit: every session prepares, the decision is made durable, and
  // only then is every prepared session told to commit.
  try {
    for (auto& r : resources_) r.second->prepare(id_);
    env_->decisionLog().RecordCommit(id_);
  } catch (...) {
    rollbackAll();
    RaiseAborted();
  }
  // A session without a prepared state commits first: until it has, the
  // decision can still be taken back.
  for (auto& r : resources_) {
    if (r.second->canPrepare()) continue;
    try {
      r.second->commitPrepared(id_);
    } catch (...) {
      try {
        env_->decisionLog().RecordAbort(id_);
      } catch (...) {
      }
      rollbackAll();
      try {
        env_->decisionLog().RecordDone(id_);
      } catch (...) {
      }
      RaiseAborted();
    }
  }
  state_ = State::Committed;
  std::string failures;
  for (auto& r : resources_) {
    if (!r.second->canPrepare()) continue;
    try {
      r.second->commitPrepared(id_);
    } catch (const std::exception& e) {
      failures += (failures.empty() ? "" : "; ") + r.first + ": " + e.what();
    } catch (...) {
      failures += (failures.empty() ? "" : "; ") + r.first;
    }
  }
  if (!failures.empty())
    // The decision stays in the log (no "done" record), so recovery finishes it.
    throw ComError(kInDoubt, "",
                   "The transaction " + id_ + " was committed, but not every resource could finish it (" +
                       failures + "); it will be completed by recovery");
  try {
    env_->decisionLog().RecordDone(id_);
  } catch (...) {
    // The outcome is committed everywhere; a missing "done" record only keeps
    // the decision in the log longer.
  }
}

// ---- decision log of the current site ----

namespace decision_log {
std::string Path() { return Env::Current()->decisionLog().path(); }
void RecordCommit(const std::string& txId) { Env::Current()->decisionLog().RecordCommit(txId); }
void RecordAbort(const std::string& txId) { Env::Current()->decisionLog().RecordAbort(txId); }
void RecordDone(const std::string& txId) { Env::Current()->decisionLog().RecordDone(txId); }
bool IsCommitted(const std::string& txId) { return Env::Current()->decisionLog().IsCommitted(txId); }
}  // namespace decision_log

// ---- ObjectContext ----

ObjectContext::ObjectContext(std::string clsid, com::TransactionAttribute attribute,
                             std::shared_ptr<Transaction> transaction, bool isRoot)
    : clsid_(std::move(clsid)),
      attribute_(attribute),
      transaction_(std::move(transaction)),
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
    if (EqualsNoCase(item.first, name)) return item.second;
  return nullptr;
}

void ObjectContext::SetItem(const std::string& name, ObjectPtr value) {
  for (auto& item : items_)
    if (EqualsNoCase(item.first, name)) {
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
    transaction_ = std::make_shared<Transaction>();
}

void ObjectContext::endCall(bool exceptionInFlight) {
  if (--depth_ > 0) return;
  if (!isRoot_ || !transaction_ || vote_ == Vote::None) return;
  if (transaction_->state() != Transaction::State::Active) return;
  const bool commit = vote_ == Vote::Complete;
  if (exceptionInFlight) {
    try {
      transaction_->resolve(commit);
    } catch (...) {
      // The error already leaving the call is the one the caller sees.
    }
    return;
  }
  transaction_->resolve(commit);
}

std::shared_ptr<ObjectContext> GetObjectContext() {
  return t_contexts.empty() ? nullptr : t_contexts.back();
}

// ---- MethodScope ----

MethodScope::MethodScope(const ConfiguredObject& obj)
    : ctx_(obj.objectContext()), uncaught_(std::uncaught_exceptions()) {
  t_contexts.push_back(ctx_);
  if (ctx_) ctx_->beginCall();
}

MethodScope::~MethodScope() noexcept(false) {
  t_contexts.pop_back();
  if (ctx_) ctx_->endCall(std::uncaught_exceptions() > uncaught_);
}

// ---- contexts at creation ----

namespace detail {

std::shared_ptr<ObjectContext> NewContext(const std::string& clsid, com::TransactionAttribute attribute,
                                          const std::shared_ptr<ObjectContext>& creator) {
  using A = com::TransactionAttribute;
  std::shared_ptr<Transaction> inherited;
  if (creator && creator->transaction() && creator->transaction()->state() == Transaction::State::Active)
    inherited = creator->transaction();
  switch (attribute) {
    case A::Required:
      if (inherited) return std::make_shared<ObjectContext>(clsid, attribute, inherited, false);
      return std::make_shared<ObjectContext>(clsid, attribute, std::make_shared<Transaction>(), true);
    case A::RequiresNew:
      return std::make_shared<ObjectContext>(clsid, attribute, std::make_shared<Transaction>(), true);
    case A::Supported:
      return std::make_shared<ObjectContext>(clsid, attribute, inherited, false);
    case A::None:
    case A::NotSupported:
      break;
  }
  return std::make_shared<ObjectContext>(clsid, attribute, nullptr, false);
}

}  // namespace detail

// ---- catalog ----

namespace catalog {

namespace {

const std::string kRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Transaction Server";
const std::string kPackages = kRoot + "\\Packages";
const std::string kComponents = kRoot + "\\Components";

using com::IsGuidText;
using com::NormalizeGuid;

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

std::optional<Component> ReadComponent(const std::string& clsidKeyName) {
  const std::string key = kComponents + "\\" + clsidKeyName;
  if (!reg::KeyExists(key)) return std::nullopt;
  Component c;
  c.clsid = NormalizeGuid(clsidKeyName);
  for (const auto& v : reg::Values(key)) {
    if (v.type != reg::REG_SZ && v.type != reg::REG_EXPAND_SZ) continue;
    if (EqualsNoCase(v.name, "Package")) c.packageId = NormalizeGuid(v.text());
    else if (EqualsNoCase(v.name, "DLL")) c.library = v.text();
    else if (EqualsNoCase(v.name, "ProgID")) c.progId = v.text();
    else if (EqualsNoCase(v.name, "Transaction")) c.transaction = com::AttributeFromName(v.text());
  }
  if (c.packageId.empty()) return std::nullopt;  // not installed in any package
  return c;
}

std::vector<Component> AllComponents() {
  std::vector<Component> out;
  if (!reg::KeyExists(kComponents)) return out;
  for (const auto& name : reg::SubKeys(kComponents))
    if (auto c = ReadComponent(name)) out.push_back(std::move(*c));
  return out;
}

[[noreturn]] void RaiseNoPackage(const std::string& what) {
  throw ComError(err::FileNotFound, "", "The transaction server has no package " + what);
}

}  // namespace

std::vector<Package> Packages() {
  std::vector<Package> out;
  if (!reg::KeyExists(kPackages)) return out;
  for (const auto& id : reg::SubKeys(kPackages)) {
    Package p;
    p.id = NormalizeGuid(id);
    p.name = reg::GetString(kPackages + "\\" + id, "Name").value_or("");
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<Package> FindPackage(const std::string& name) {
  // As the catalog's collection is searched: the last package of that name
  // (names compare exactly).
  const auto all = Packages();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->name == name) return *it;
  return std::nullopt;
}

Package EnsurePackage(const std::string& name) {
  if (name.empty()) throw ComError(err::InvalidArgument, "", "A package needs a name");
  if (auto p = FindPackage(name)) return *p;
  Package p{com::NewGuid(), name};
  reg::SetString(kPackages + "\\" + p.id, "Name", name);
  return p;
}

void DeletePackage(const std::string& name) {
  bool found = false;
  for (const auto& p : Packages()) {
    if (p.name != name) continue;
    found = true;
    for (const auto& c : ComponentsInPackage(p.id)) RemoveComponent(c.clsid);
    reg::DeleteKeyTree(kPackages + "\\" + p.id);
  }
  if (!found) RaiseNoPackage("named \"" + name + "\"");
}

void InstallLibraryInPackage(const std::string& packageId, const std::string& libraryPath) {
  const std::string id = NormalizeGuid(packageId);
  if (!IsGuidText(id) || !reg::KeyExists(kPackages + "\\" + id)) RaiseNoPackage("with id " + packageId);
  const std::string path = AbsolutePath(libraryPath);
  const com::ModuleInfo& module = com::LoadModule(path);
  for (size_t i = 0; i < module.classCount; ++i) {
    const com::ClassInfo& c = module.classes[i];
    const std::string key = kComponents + "\\" + NormalizeGuid(c.clsid);
    reg::SetString(key, "Package", id);
    reg::SetString(key, "DLL", path);
    reg::SetString(key, "ProgID", c.progId ? c.progId : "");
    reg::SetString(key, "Transaction", com::AttributeName(c.transaction));
    reg::SetString(key, "Description", c.description ? c.description : "");
  }
}

void InstallLibrary(const std::string& packageName, const std::string& libraryPath) {
  // The library is read before the package is created, so that a library that
  // cannot be loaded leaves the catalog as it was.
  com::LoadModule(AbsolutePath(libraryPath));
  InstallLibraryInPackage(EnsurePackage(packageName).id, libraryPath);
}

void RemoveLibraryFromPackage(const std::string& packageId, const std::string& libraryPath) {
  const std::string id = NormalizeGuid(packageId);
  const std::string path = Lower(AbsolutePath(libraryPath));
  for (const auto& c : AllComponents())
    if (c.packageId == id && Lower(AbsolutePath(c.library)) == path) RemoveComponent(c.clsid);
}

void RemoveLibrary(const std::string& libraryPath) {
  const std::string path = Lower(AbsolutePath(libraryPath));
  for (const auto& c : AllComponents())
    if (Lower(AbsolutePath(c.library)) == path) RemoveComponent(c.clsid);
}

void RemoveComponent(const std::string& clsid) {
  const std::string id = NormalizeGuid(clsid);
  if (!IsGuidText(id)) return;
  reg::DeleteKeyTree(kComponents + "\\" + id);
}

std::optional<Component> FindComponent(const std::string& clsid) {
  const std::string id = NormalizeGuid(clsid);
  if (!IsGuidText(id)) return std::nullopt;
  return ReadComponent(id);
}

std::vector<Component> ComponentsInPackage(const std::string& packageId) {
  const std::string id = NormalizeGuid(packageId);
  std::vector<Component> out;
  for (auto& c : AllComponents())
    if (c.packageId == id) out.push_back(std::move(c));
  return out;
}

std::vector<Component> Components(const std::string& packageName) {
  const auto p = FindPackage(packageName);
  if (!p) return {};
  return ComponentsInPackage(p->id);
}

}  // namespace catalog

namespace {

// Activation's view of the catalog.
class CatalogHook : public com::ActivationHook {
 public:
  std::optional<std::string> ClsidOfProgId(const std::string& progId) override {
    for (const auto& pkg : catalog::Packages())
      for (const auto& c : catalog::ComponentsInPackage(pkg.id))
        if (!c.progId.empty() && EqualsNoCase(c.progId, progId)) return c.clsid;
    return std::nullopt;
  }
  std::optional<Configured> FindConfigured(const std::string& clsid) override {
    const auto c = catalog::FindComponent(clsid);
    if (!c) return std::nullopt;
    return Configured{c->library, c->transaction};
  }
  void Configure(const ObjectPtr& object, const std::string& clsid, com::TransactionAttribute transaction,
                 const std::shared_ptr<ObjectContext>& creator) override {
    if (auto* configured = dynamic_cast<ConfiguredObject*>(object.get()))
      configured->attachContext(detail::NewContext(clsid, transaction, creator));
  }
};

[[maybe_unused]] const bool g_catalogHooked = [] {
  static CatalogHook hook;
  com::SetActivationHook(&hook);
  return true;
}();

}  // namespace

}  // namespace qv::mts
