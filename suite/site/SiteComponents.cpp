// The kit's component libraries in a site: COM registration (HKEY_CLASSES_ROOT)
// and installation into the transaction-server package "Q-Velora".
#include <unistd.h>

#include <cstdlib>

#include "Site.h"
#include "qv/com.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/mts.h"

namespace fs = std::filesystem;

namespace qvsite {

namespace {

// The description when there is one, else the exception's own text.
std::string Describe(const qv::ComError& e) {
  return e.description().empty() ? std::string(e.what()) : e.description();
}

}  // namespace

// DefaultComponentFolder probes for the first name, so that library marks a component folder.
const std::vector<std::string>& KitComponentLibraries() {
  static const std::vector<std::string> names = {"libValtrane.so", "libAffilio.so", "libQVelora.so",
                                                  "libMemAdmin.so"};
  return names;
}

bool InstallsIntoPackage(const std::string& fileName) {
  return fileName == "libValtrane.so" || fileName == "libAffilio.so";
}

// With standInsOnly, the two package libraries are skipped. The first missing library throws, and
// the paths found are absolute and normalized.
std::vector<fs::path> FindKitComponents(const fs::path& folder, bool standInsOnly) {
  std::vector<fs::path> found;
  for (const std::string& name : KitComponentLibraries()) {
    if (standInsOnly && InstallsIntoPackage(name)) continue;
    fs::path p = folder / name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) {
      throw SiteError("the component library " + p.string() +
                      " is missing (build the kit, or name the folder with --components)");
    }
    found.push_back(fs::absolute(p).lexically_normal());
  }
  return found;
}

// The variable is returned as given, even when it is set to an empty string. Otherwise, for a
// program at "/opt/kit/bin/qvsite", "/opt/kit/lib" and then the install library folder under
// "/opt/kit" are probed for the first kit library.
fs::path DefaultComponentFolder() {
  if (const char* env = std::getenv("QVELORA_COMPONENTS")) return env;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return QV_INSTALL_FULL_LIBDIR;
  // The build tree: bin/qvsite beside lib/; an installed kit: the library folder
  // beside the program's folder under the same prefix.
  for (const char* libdir : {"lib", QV_INSTALL_LIBDIR}) {
    fs::path lib = exe.parent_path().parent_path() / libdir;
    if (fs::exists(lib / KitComponentLibraries().front(), ec)) return lib;
  }
  return QV_INSTALL_FULL_LIBDIR;
}

void RegisterComponents(const fs::path& registryFile, const std::vector<fs::path>& libraries,
                        bool installIntoPackage,
                        const std::function<void(const std::string&)>& progress) {
  // The registry file stays open as the current environment for every registration below.
  qv::EnvScope scope(qv::Env::Open(registryFile.string()));
  for (const fs::path& lib : libraries) {
    try {
      qv::com::RegisterLibrary(lib.string());
      if (progress) progress("registered the components of " + lib.string());
      if (installIntoPackage && InstallsIntoPackage(lib.filename().string())) {
        // EnsurePackage runs before each install, so the package exists however many libraries go
        // into it.
        qv::mts::catalog::EnsurePackage(kPackageName);
        qv::mts::catalog::InstallLibrary(kPackageName, lib.string());
        if (progress) progress("installed " + lib.filename().string() + " into the package \"" + kPackageName + "\"");
      }
    } catch (const qv::ComError& e) {
      // The first library that fails stops the loop; the ones before it stay registered.
      throw SiteError("cannot register " + lib.string() + ": " + Describe(e));
    }
  }
}

}  // namespace qvsite
