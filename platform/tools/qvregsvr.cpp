// qvregsvr: registers and unregisters component libraries (the regsvr32 role) and
// installs them into packages of the transaction-server catalog.
//
//   qvregsvr [/s] LIBRARY.so                 register the library's classes
//   qvregsvr [/s] /u LIBRARY.so              unregister them
//   qvregsvr [/s] /package NAME LIBRARY.so   install its classes into package NAME
//                                            (the package is created when missing)
//   qvregsvr [/s] /package NAME /u LIBRARY.so  remove its classes from package NAME
//   qvregsvr [/s] /packageid ID LIBRARY.so   install its classes into the package
//                                            with that id (which must exist)
//   qvregsvr /list                           list packages and their components
//
// The registry file is the one named by QVELORA_REGISTRY. Options may be written
// with "/" or "-" and in any case; an argument that is no option is the library.
// /s suppresses the success messages; errors are always written to standard error.
// Exit code 0 on success, 1 on any failure.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "qv/com.h"
#include "qv/error.h"
#include "qv/mts.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace {

void Usage(std::ostream& out) {
  out << "Usage:\n"
         "  qvregsvr [/s] LIBRARY                  register a component library\n"
         "  qvregsvr [/s] /u LIBRARY               unregister a component library\n"
         "  qvregsvr [/s] /package NAME LIBRARY    install the library's classes into a package\n"
         "  qvregsvr [/s] /package NAME /u LIBRARY remove the library's classes from a package\n"
         "  qvregsvr [/s] /packageid ID LIBRARY    install them into the package with that id\n"
         "  qvregsvr /list                         list the packages and their components\n"
         "The registry file is $QVELORA_REGISTRY (default /etc/qvelora/registry.reg).\n";
}

// "/u", "-u" … -> "u"; nullopt for anything that is not one of the options, so
// that an absolute path such as "/opt/lib.so" stays a path.
std::optional<std::string> OptionName(const std::string& arg) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return std::nullopt;
  const std::string name = qv::text::AsciiLower(arg.substr(1));
  for (const char* known : {"u", "s", "package", "packageid", "list", "?", "h", "help"})
    if (name == known) return name;
  return std::nullopt;
}

void PrintError(const std::string& what, const qv::ComError& e) {
  std::cerr << what << "\n";
  std::cerr << "Return code was: 0x" << qv::HexNumber(e.number()) << "\n";
  if (!e.description().empty()) std::cerr << e.description() << "\n";
}

int List() {
  const auto packages = qv::mts::catalog::Packages();
  std::cout << "Registry: " << qv::reg::RegistryPath() << "\n";
  if (packages.empty()) {
    std::cout << "No packages are installed.\n";
    return 0;
  }
  for (const auto& p : packages) {
    std::cout << "Package \"" << p.name << "\" " << p.id << "\n";
    const auto components = qv::mts::catalog::ComponentsInPackage(p.id);
    if (components.empty()) std::cout << "  (no components)\n";
    for (const auto& c : components)
      std::cout << "  " << c.clsid << "  " << (c.progId.empty() ? "(no ProgID)" : c.progId) << "  "
                << qv::com::AttributeName(c.transaction) << "  " << c.library << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  bool silent = false;
  bool list = false;
  std::optional<std::string> package;
  std::optional<std::string> packageId;
  std::optional<std::string> library;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto opt = OptionName(arg);
    if (!opt) {
      if (library) {
        std::cerr << "qvregsvr: only one library may be given (\"" << *library << "\" and \"" << arg
                  << "\")\n";
        Usage(std::cerr);
        return 1;
      }
      library = arg;
    } else if (*opt == "u") {
      unregister = true;
    } else if (*opt == "s") {
      silent = true;
    } else if (*opt == "list") {
      list = true;
    } else if (*opt == "package") {
      if (i + 1 >= argc || std::string(argv[i + 1]).empty()) {
        std::cerr << "qvregsvr: /package needs a package name\n";
        Usage(std::cerr);
        return 1;
      }
      package = argv[++i];
    } else if (*opt == "packageid") {
      if (i + 1 >= argc || std::string(argv[i + 1]).empty()) {
        std::cerr << "qvregsvr: /packageid needs a package id\n";
        Usage(std::cerr);
        return 1;
      }
      packageId = argv[++i];
    } else {
      Usage(std::cout);
      return 0;
    }
  }

  try {
    if (list) {
      if (library || package || packageId || unregister) {
        std::cerr << "qvregsvr: /list takes no other arguments\n";
        return 1;
      }
      return List();
    }
    if (!library) {
      std::cerr << "qvregsvr: no library given\n";
      Usage(std::cerr);
      return 1;
    }
    const std::string& lib = *library;

    if (packageId) {
      if (package || unregister) {
        std::cerr << "qvregsvr: /packageid installs only and takes no /package\n";
        return 1;
      }
      qv::mts::catalog::InstallLibraryInPackage(*packageId, lib);
      if (!silent)
        std::cout << "The components of " << lib << " were installed into the package " << *packageId << ".\n";
      return 0;
    }

    if (package) {
      if (unregister) {
        const auto found = qv::mts::catalog::FindPackage(*package);
        if (!found) {
          std::cerr << "The transaction server has no package named \"" << *package << "\".\n";
          return 1;
        }
        qv::mts::catalog::RemoveLibraryFromPackage(found->id, lib);
        if (!silent)
          std::cout << "The components of " << lib << " were removed from package \"" << *package << "\".\n";
      } else {
        qv::mts::catalog::InstallLibrary(*package, lib);
        if (!silent)
          std::cout << "The components of " << lib << " were installed into package \"" << *package
                    << "\".\n";
      }
      return 0;
    }

    try {
      if (unregister) qv::com::UnregisterLibrary(lib);
      else qv::com::RegisterLibrary(lib);
    } catch (const qv::ComError& e) {
      if (e.number() == qv::err::ModuleNotFound) {
        PrintError("The module \"" + lib + "\" failed to load.", e);
      } else {
        PrintError(std::string(unregister ? "DllUnregisterServer" : "DllRegisterServer") + " in " + lib +
                       " failed.",
                   e);
      }
      return 1;
    }
    if (!silent)
      std::cout << (unregister ? "DllUnregisterServer" : "DllRegisterServer") << " in " << lib
                << " succeeded.\n";
    return 0;
  } catch (const qv::ComError& e) {
    PrintError("qvregsvr: the operation failed.", e);
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "qvregsvr: " << e.what() << "\n";
    return 1;
  }
}
