// The transaction server's catalog: packages and the components installed in
// them, kept in the site's registry, and activation's view of it.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "qv/mts.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace qv::mts {

namespace {


}  // namespace

// ---- catalog ----

namespace catalog {

namespace {

// Packages and components are kept as subkeys of these keys, each subkey named by its GUID.
const std::string kRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Transaction Server";
const std::string kPackages = kRoot + "\\Packages";
const std::string kComponents = kRoot + "\\Components";

using com::IsGuidText;
using com::NormalizeGuid;

// Unlike env's Absolute, a failing absolute() returns the path as given, without normalizing it.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// Only string values count, and their names compare without case. Other names, such as
// "Description", are ignored. A key with no Package value is treated as absent.
std::optional<Component> ReadComponent(const std::string& clsidKeyName) {
  const std::string key = kComponents + "\\" + clsidKeyName;
  if (!reg::KeyExists(key)) return std::nullopt;
  Component c;
  c.clsid = NormalizeGuid(clsidKeyName);
  for (const auto& v : reg::Values(key)) {
    if (v.type != reg::REG_SZ && v.type != reg::REG_EXPAND_SZ) continue;
    if (text::EqualsNoCase(v.name, "Package")) c.packageId = NormalizeGuid(v.text());
    else if (text::EqualsNoCase(v.name, "DLL")) c.library = v.text();
    else if (text::EqualsNoCase(v.name, "ProgID")) c.progId = v.text();
    else if (text::EqualsNoCase(v.name, "Transaction")) c.transaction = com::AttributeFromName(v.text());
  }
  if (c.packageId.empty()) return std::nullopt;  // not installed in any package
  return c;
}

// Empty when the components key is missing; components in no package are skipped.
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

// A package with no Name value gets an empty name. The order is the order SubKeys returns.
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

// Returns an existing package of that name, so installing twice does not make a duplicate.
// Otherwise it registers a new GUID with only a Name value.
Package EnsurePackage(const std::string& name) {
  if (name.empty()) throw ComError(err::InvalidArgument, "", "A package needs a name");
  if (auto p = FindPackage(name)) return *p;
  Package p{com::NewGuid(), name};
  reg::SetString(kPackages + "\\" + p.id, "Name", name);
  return p;
}

// Removes every package of that name together with its components, and raises only when none
// matched.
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

// Each class of the module is written under its normalized CLSID. A key already present for that
// CLSID is overwritten, which moves the component into this package. Null ProgID or description
// texts are stored empty.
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
  // The path is passed as given; InstallLibraryInPackage makes it absolute again.
  InstallLibraryInPackage(EnsurePackage(packageName).id, libraryPath);
}

// Paths compare absolute and ASCII-lowercased, so "/Lib/X.so" and "/lib/x.so" match.
void RemoveLibraryFromPackage(const std::string& packageId, const std::string& libraryPath) {
  const std::string id = NormalizeGuid(packageId);
  const std::string path = text::AsciiLower(AbsolutePath(libraryPath));
  for (const auto& c : AllComponents())
    if (c.packageId == id && text::AsciiLower(AbsolutePath(c.library)) == path) RemoveComponent(c.clsid);
}

void RemoveLibrary(const std::string& libraryPath) {
  const std::string path = text::AsciiLower(AbsolutePath(libraryPath));
  for (const auto& c : AllComponents())
    if (text::AsciiLower(AbsolutePath(c.library)) == path) RemoveComponent(c.clsid);
}

// Text that does not normalize to a GUID is ignored.
void RemoveComponent(const std::string& clsid) {
  const std::string id = NormalizeGuid(clsid);
  if (!IsGuidText(id)) return;
  reg::DeleteKeyTree(kComponents + "\\" + id);
}

// nullopt both for text that is not a GUID and for a component in no package.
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

// An unknown package name gives an empty list, whereas DeletePackage raises.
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
  // Returns the first match, case-insensitively, scanning packages in catalog order; components
  // with an empty ProgID never match.
  std::optional<std::string> ClsidOfProgId(const std::string& progId) override {
    for (const auto& pkg : catalog::Packages())
      for (const auto& c : catalog::ComponentsInPackage(pkg.id))
        if (!c.progId.empty() && text::EqualsNoCase(c.progId, progId)) return c.clsid;
    return std::nullopt;
  }
  std::optional<Configured> FindConfigured(const std::string& clsid) override {
    const auto c = catalog::FindComponent(clsid);
    if (!c) return std::nullopt;
    return Configured{c->library, c->transaction};
  }
  // Objects that are not ConfiguredObject get no context. A new context also copies the creator's
  // items.
  void Configure(const ObjectPtr& object, const std::string& clsid, com::TransactionAttribute transaction,
                 const std::shared_ptr<ObjectContext>& creator) override {
    if (auto* configured = dynamic_cast<ConfiguredObject*>(object.get()))
      configured->attachContext(detail::NewContext(clsid, transaction, creator));
  }
};

// Registers the hook during static initialization, so activation consults the catalog as soon as
// this code is loaded. The static hook lives until the program ends.
[[maybe_unused]] const bool g_catalogHooked = [] {
  static CatalogHook hook;
  com::SetActivationHook(&hook);
  return true;
}();

}  // namespace

}  // namespace qv::mts
