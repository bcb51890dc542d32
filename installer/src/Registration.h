// Component registration. COM components are registered through the commerce
// administration object "Commerce.AdminFiles", transaction-server components
// through the catalog "MTSAdmin.Catalog.1". On this platform both are stand-ins
// in the installer: the administration object registers a library by running
// the kit's registration tool (qvregsvr) in a process of its own, so that the
// installer loads none of the libraries it installs and a library that fails or
// crashes while registering cannot take the installer down; the catalog reads
// and changes the transaction server's catalog in the site's registry and has
// the same tool read a library's classes when it installs them.
#pragma once

#include <string>
#include <vector>

namespace qvinstall {

struct InstallerRun;

// The suite's transaction-server package.
inline constexpr const char* kSuitePackage = "Q-Velora";

// "Commerce.AdminFiles".
class AdminFiles {
 public:
  // Fails (ComError "Class not registered") when the registration tool is not
  // beside the installer nor on the command path.
  explicit AdminFiles(const InstallerRun& run);
  // Register and unregister one library; "" when it worked, otherwise what the
  // tool said (or how it ended).
  std::string RegisterDLL(const std::string& dllPath);
  std::string UnregisterDLL(const std::string& dllPath);

 private:
  std::string Call(const std::vector<std::string>& arguments);

  std::string registryPath_;
  std::string program_;
};

// One item of a catalog collection: a package (key = its id, name) or a
// component (key = its class id, name = its ProgID, dll = its library).
struct CatalogItem {
  std::string key;
  std::string name;
  std::string dll;
};

// A collection of "MTSAdmin.Catalog.1": "Packages", or "ComponentsInPackage"
// keyed by a package's id. Changes wait for SaveChanges.
class CatalogCollection {
 public:
  void Populate();
  long Count() const { return static_cast<long>(items_.size()); }
  // Fails (invalid argument 5) for an index outside 0 .. Count-1.
  const CatalogItem& Item(long index) const;
  void Remove(long index);
  // The component-installing method of the collection's utility interface
  // ("ComponentsInPackage" only): all classes of the library, without a separate
  // type library or proxy/stub library (both must be empty).
  void InstallComponent(const std::string& dllPath, const std::string& typeLibPath,
                        const std::string& proxyStubPath);
  // Applies the removals, then the installations. A library the tool could not
  // install fails (ComError with the tool's message); the rest is still applied.
  void SaveChanges();

 private:
  friend class MtsCatalog;
  enum class Kind { Packages, Components };
  CatalogCollection(const InstallerRun& run, Kind kind, std::string packageId);

  const InstallerRun* run_;
  Kind kind_;
  std::string packageId_;
  std::vector<CatalogItem> items_;
  std::vector<std::string> removed_;     // keys
  std::vector<std::string> installing_;  // library paths
};

// "MTSAdmin.Catalog.1": the transaction server's catalog of the run's site.
class MtsCatalog {
 public:
  explicit MtsCatalog(const InstallerRun& run) : run_(&run) {}
  // "Packages".
  CatalogCollection Packages() const;
  // "ComponentsInPackage" of the package with that id; fails (ComError) when the
  // site has no such package.
  CatalogCollection ComponentsInPackage(const std::string& packageId) const;

 private:
  const InstallerRun* run_;
};

// Installs the library's components into the package (`install` set) or removes
// from the package every component whose library is that file, compared without
// regard to case (`install` clear). Of several packages of that name the last one
// in the catalog is used. Failures (no such package, a library that cannot be
// installed) go to the caller.
void registerMtsComponent(const InstallerRun& run, const std::string& dllPath, const std::string& packageName,
                          bool install);

// Registers (`doRegister` set) or unregisters the library. Not finding the
// administration object fails to the caller; a failure of the registration call
// itself is passed over: it returns normally, and what went wrong is returned
// ("" when it worked) for the caller's log.
std::string registerComComponent(const InstallerRun& run, const std::string& dllPath, bool doRegister);

// What the site still has registered for a library file: the classes whose
// InprocServer32 is that file ("class {…} ProgID") and the transaction-server
// catalog's components whose DLL is it ("package … {…}"); paths compared
// without regard to case.
std::vector<std::string> RegistrationsOfLibrary(const InstallerRun& run, const std::string& dllPath);
// Removes those registrations from the site's registry: the classes with their
// ProgIDs, and the catalog's components. For a library that is deleted after its
// own unregistration failed or could not run (the file is gone, the package did
// not describe it). Failures go to the caller.
void ForgetLibrary(const InstallerRun& run, const std::string& dllPath);

// Whether a target path names a component library by its ending ("dll", "ocx",
// ".so"), whatever the package's module files say.
bool IsLibraryPath(const std::string& targetPath);

}  // namespace qvinstall
