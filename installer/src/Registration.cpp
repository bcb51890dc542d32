/*
 * Registers and unregisters component libraries for the installer. AdminFiles and
 * CatalogCollection::SaveChanges run the registration tool in a child process whose
 * QVELORA_REGISTRY points at the site's registry. Catalog reads and removals go through
 * qv::mts::catalog inside an EnvScope for the run's site. A CatalogCollection is filled by
 * Populate and queues Remove and InstallComponent requests; only SaveChanges applies them,
 * removals first. Find, RegistrationsOfLibrary and ForgetLibrary look up and delete what the
 * registry and catalog still hold for one library path.
 */
#include "Registration.h"

#include <filesystem>
#include <string_view>

#include "InstallerRun.h"
#include "WinPath.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/mts.h"
#include "qv/process.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace qvinstall {

namespace {

// The registration tool of the kit (the regsvr32 role).
constexpr const char* kRegistrationTool = "qvregsvr";

// A library path as the catalog records it: native, absolute, without "." parts.
std::string CatalogPath(const std::string& path) {
  std::filesystem::path p(NativePath(path));
  std::error_code ec;
  // If absolute() fails, the native path is normalized as given instead of throwing.
  const auto absolute = std::filesystem::absolute(p, ec);
  return (ec ? p : absolute).lexically_normal().string();
}

// What a program that failed said, and how it ended when it was killed or said nothing.
std::string FailureText(const qv::process::Result& r) {
  // Standard error is preferred, and standard output is used only when nothing was written to
  // standard error. Trailing line breaks are trimmed so a note can be appended on its own line.
  std::string text = r.err.empty() ? r.out : r.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A status above 128 is read as 128 plus a signal number, e.g. 137 gives signal 9. That note is
  // added even after the program's own text.
  if (r.status > 128) {
    if (!text.empty()) text += '\n';
    text += "the registration tool ended on signal " + std::to_string(r.status - 128);
  } else if (text.empty()) {
    text = "the registration tool ended with status " + std::to_string(r.status);
  }
  return text;
}

// The program path becomes the first argument. The child gets QVELORA_REGISTRY so the tool works
// on this site's registry.
qv::process::Result RunTool(const std::string& program, const std::string& registryPath,
                            std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), program);
  qv::process::Options options;
  options.environment.push_back("QVELORA_REGISTRY=" + registryPath);
  return qv::process::Run(arguments, options);
}

}  // namespace

// ---- Commerce.AdminFiles ----

AdminFiles::AdminFiles(const InstallerRun& run)
    : registryPath_(run.site->registryPath()), program_(FindCommand(run, kRegistrationTool)) {
  // An AdminFiles without a tool cannot exist, so a missing tool is found here rather than at the
  // first call.
  if (program_.empty())
    throw qv::ComError(qv::err::ClassNotRegistered, "Commerce.AdminFiles",
                       "Class not registered: the registration tool \"qvregsvr\" was found neither beside the "
                       "installer nor on the path");
}

std::string AdminFiles::Call(const std::vector<std::string>& arguments) {
  const qv::process::Result r = RunTool(program_, registryPath_, arguments);
  // An empty string means success; callers test for it.
  return r.ok() ? std::string() : FailureText(r);
}

// "/s" comes before the path, and unregistration adds "/u".
std::string AdminFiles::RegisterDLL(const std::string& dllPath) { return Call({"/s", NativePath(dllPath)}); }

std::string AdminFiles::UnregisterDLL(const std::string& dllPath) {
  return Call({"/s", "/u", NativePath(dllPath)});
}

// ---- MTSAdmin.Catalog.1 ----

CatalogCollection::CatalogCollection(const InstallerRun& run, Kind kind, std::string packageId)
    : run_(&run), kind_(kind), packageId_(std::move(packageId)) {}

void CatalogCollection::Populate() {
  // Refilling drops removals not yet saved, but installations queued by InstallComponent are kept.
  qv::EnvScope scope(run_->site);
  items_.clear();
  removed_.clear();
  if (kind_ == Kind::Packages) {
    // Packages have no library, so their dll is "".
    for (const auto& p : qv::mts::catalog::Packages()) items_.push_back({p.id, p.name, ""});
  } else {
    for (const auto& c : qv::mts::catalog::ComponentsInPackage(packageId_))
      items_.push_back({c.clsid, c.progId, c.library});
  }
}

const CatalogItem& CatalogCollection::Item(long index) const {
  if (index < 0 || index >= Count())
    throw qv::ComError(qv::err::InvalidArgument, "MTSAdmin.Catalog.1",
                       "No item " + std::to_string(index) + " in a collection of " + std::to_string(Count()));
  return items_[static_cast<size_t>(index)];
}

void CatalogCollection::Remove(long index) {
  if (kind_ != Kind::Components)
    throw qv::ComError(qv::err::InvalidArgument, "MTSAdmin.Catalog.1", "Packages are not removed here");
  // The key is recorded before erasing. Every later item shifts down by one, so a caller looping
  // over indexes must not advance after a removal.
  removed_.push_back(Item(index).key);
  items_.erase(items_.begin() + index);
}

void CatalogCollection::InstallComponent(const std::string& dllPath, const std::string& typeLibPath,
                                         const std::string& proxyStubPath) {
  if (kind_ != Kind::Components)
    throw qv::ComError(qv::err::InvalidArgument, "MTSAdmin.Catalog.1", "Only a package's components can be installed");
  if (!typeLibPath.empty() || !proxyStubPath.empty())
    throw qv::ComError(qv::err::InvalidArgument, "MTSAdmin.Catalog.1",
                       "A component library describes its own classes: no type library or proxy/stub library is taken");
  // Only the normalized path is queued; nothing runs until SaveChanges.
  installing_.push_back(CatalogPath(dllPath));
}

void CatalogCollection::SaveChanges() {
  {
    // Removals run inside the site scope, which closes before any tool process is started.
    qv::EnvScope scope(run_->site);
    for (const std::string& key : removed_) qv::mts::catalog::RemoveComponent(key);
  }
  removed_.clear();
  // The queue is emptied before anything can throw. A failed SaveChanges therefore does not retry
  // these libraries on the next call.
  const std::vector<std::string> libraries = std::move(installing_);
  installing_.clear();
  if (libraries.empty()) return;
  // The library's classes are read in a process of its own.
  const std::string program = FindCommand(*run_, kRegistrationTool);
  if (program.empty())
    throw qv::ComError(qv::err::ClassNotRegistered, "MTSAdmin.Catalog.1",
                       "The registration tool \"qvregsvr\" was found neither beside the installer nor on the path");
  std::string failures;
  // Every library is tried. Failures are joined one per line and thrown together after the loop.
  for (const std::string& library : libraries) {
    const qv::process::Result r =
        RunTool(program, run_->site->registryPath(), {"/s", "/packageid", packageId_, library});
    if (r.ok()) continue;
    if (!failures.empty()) failures += '\n';
    failures += FailureText(r);
  }
  if (!failures.empty()) throw qv::ComError(qv::err::Fail, "MTSAdmin.Catalog.1", failures);
}

CatalogCollection MtsCatalog::Packages() const {
  return CatalogCollection(*run_, CatalogCollection::Kind::Packages, "");
}

CatalogCollection MtsCatalog::ComponentsInPackage(const std::string& packageId) const {
  bool found = false;
  {
    qv::EnvScope scope(run_->site);
    // The given id is compared in the form NormalizeGuid gives, and the collection keeps that form
    // for the tool's "/packageid".
    for (const auto& p : qv::mts::catalog::Packages()) found = found || p.id == qv::com::NormalizeGuid(packageId);
  }
  if (!found)
    throw qv::ComError(qv::err::FileNotFound, "MTSAdmin.Catalog.1",
                       "The transaction server has no package with the id " + packageId);
  return CatalogCollection(*run_, CatalogCollection::Kind::Components, qv::com::NormalizeGuid(packageId));
}

// ---- the installer's two registrations ----

void registerMtsComponent(const InstallerRun& run, const std::string& dllPath, const std::string& packageName,
                          bool install) {
  const MtsCatalog catalog(run);
  CatalogCollection packages = catalog.Packages();
  packages.Populate();
  // From the last package to the first: of two packages of one name the later wins.
  std::string packageId;
  for (long i = packages.Count() - 1; i >= 0; --i) {
    if (packages.Item(i).name == packageName) {
      packageId = packages.Item(i).key;
      break;
    }
  }
  if (packageId.empty())
    throw qv::ComError(qv::err::FileNotFound, "MTSAdmin.Catalog.1",
                       "The transaction server has no package named \"" + packageName + "\"");
  CatalogCollection components = catalog.ComponentsInPackage(packageId);
  if (install) {
    // Installing needs no Populate; SaveChanges applies the queued library.
    components.InstallComponent(dllPath, "", "");
  } else {
    components.Populate();
    // Both sides pass through CatalogPath and ASCII lower case, so relative or differently cased
    // paths to one file match.
    const std::string wanted = qv::text::AsciiLower(CatalogPath(dllPath));
    // i advances only when nothing was removed, because Remove shifts the following items down.
    for (long i = 0; i < components.Count();) {
      if (qv::text::AsciiLower(CatalogPath(components.Item(i).dll)) == wanted) components.Remove(i);
      else ++i;
    }
  }
  // Both branches end here, and only this call changes the catalog.
  components.SaveChanges();
}

std::string registerComComponent(const InstallerRun& run, const std::string& dllPath, bool doRegister) {
  AdminFiles admin(run);
  try {
    // Exceptions thrown inside RegisterDLL or UnregisterDLL become the returned text. The
    // AdminFiles constructor above is outside the try, so its failure reaches the caller.
    return doRegister ? admin.RegisterDLL(dllPath) : admin.UnregisterDLL(dllPath);
  } catch (const std::exception& e) {
    return e.what();
  }
}

namespace {

// Prefix of every registry key this file reads or deletes directly.
const std::string kClassesRoot = "HKEY_CLASSES_ROOT\\";

struct LibraryRegistrations {
  std::vector<std::pair<std::string, std::string>> classes;  // clsid, ProgID
  std::vector<qv::mts::catalog::Component> components;
};

// Scans every CLSID key for an InprocServer32 default value naming the same file, skipping missing
// or empty values. It then scans every component of every package. A class without a ProgID key
// gets an empty ProgID.
LibraryRegistrations Find(const InstallerRun& run, const std::string& dllPath) {
  qv::EnvScope scope(run.site);
  const std::string wanted = qv::text::AsciiLower(CatalogPath(dllPath));
  LibraryRegistrations found;
  for (const std::string& clsid : qv::reg::SubKeys(kClassesRoot + "CLSID")) {
    const auto library = qv::reg::GetString(kClassesRoot + "CLSID\\" + clsid + "\\InprocServer32", "");
    if (!library || library->empty() || qv::text::AsciiLower(CatalogPath(*library)) != wanted) continue;
    found.classes.emplace_back(clsid,
                               qv::reg::GetString(kClassesRoot + "CLSID\\" + clsid + "\\ProgID", "").value_or(""));
  }
  for (const auto& package : qv::mts::catalog::Packages())
    for (const auto& c : qv::mts::catalog::ComponentsInPackage(package.id))
      if (qv::text::AsciiLower(CatalogPath(c.library)) == wanted) found.components.push_back(c);
  return found;
}

}  // namespace

// One line per class, then one per catalog component, e.g. "class {clsid} Shop.Cart".
std::vector<std::string> RegistrationsOfLibrary(const InstallerRun& run, const std::string& dllPath) {
  const LibraryRegistrations found = Find(run, dllPath);
  std::vector<std::string> out;
  for (const auto& [clsid, progId] : found.classes) out.push_back("class " + clsid + " " + progId);
  for (const auto& c : found.components) out.push_back("package " + c.packageId + " " + c.clsid);
  return out;
}

void ForgetLibrary(const InstallerRun& run, const std::string& dllPath) {
  const LibraryRegistrations found = Find(run, dllPath);
  // Find opens and closes its own scope, so this scope covers only the deletions. Catalog
  // components go first, then classes.
  qv::EnvScope scope(run.site);
  for (const auto& c : found.components) qv::mts::catalog::RemoveComponent(c.clsid);
  for (const auto& [clsid, progId] : found.classes) {
    // The ProgID only while it still names this class.
    if (!progId.empty()) {
      const auto current = qv::reg::GetString(kClassesRoot + progId + "\\CLSID", "");
      // A ProgID without a CLSID value is deleted too. A ProgID that now names another class is
      // kept.
      if (!current || qv::text::AsciiLower(*current) == qv::text::AsciiLower(clsid))
        qv::reg::DeleteKeyTree(kClassesRoot + progId);
    }
    qv::reg::DeleteKeyTree(kClassesRoot + "CLSID\\" + clsid);
  }
}

// Endings are matched on the ASCII-lowered path, e.g. "Shop.DLL" ends in "dll".
bool IsLibraryPath(const std::string& targetPath) {
  const std::string lower = qv::text::AsciiLower(targetPath);
  auto ends = [&](std::string_view s) {
    return lower.size() >= s.size() && std::string_view(lower).substr(lower.size() - s.size()) == s;
  };
  return ends("dll") || ends("ocx") || ends(".so");
}

}  // namespace qvinstall
