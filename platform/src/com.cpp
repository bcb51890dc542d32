// Component activation: class registrations under HKEY_CLASSES_ROOT, component
// libraries loaded once per process, and the exported functions every component
// library defines with QV_COMPONENT_MODULE.
#include "qv/com.h"

#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "qv/registry.h"
#include "qv/text.h"

namespace qv::com {

namespace {

// The trailing backslash lets a subkey name be appended directly.
const std::string kClassesRoot = "HKEY_CLASSES_ROOT\\";



// A ProgID names a key directly below HKEY_CLASSES_ROOT: it may not climb or
// descend into other keys.
bool IsValidProgId(const std::string& progId) {
  // A leading brace is refused because CreateObjectInContext reads any text starting with "{" as a
  // class id.
  if (progId.empty() || progId.size() > 255) return false;
  for (char c : progId)
    if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
  return progId.front() != '{';
}

// When a class cannot be found, the registry file itself may be the cause: it
// is missing, or holds no keys at all (an empty or a wrong file). Empty when the
// file holds keys.
std::string RegistryFileProblem() {
  const std::string path = reg::RegistryPath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return "the registry file \"" + path + "\" does not exist (QVELORA_REGISTRY names the site's file)";
  try {
    // A key under either root counts as a usable file. A read failure becomes the problem text
    // instead of escaping.
    if (!reg::SubKeys("HKEY_CLASSES_ROOT").empty() || !reg::SubKeys("HKEY_LOCAL_MACHINE").empty()) return {};
  } catch (const ComError& e) {
    return "the registry file \"" + path + "\" cannot be read: " + e.description();
  }
  return "the registry file \"" + path + "\" holds no keys (an empty file, or not the site's registry)";
}

// When the registry file is sound, the error keeps its short text. Otherwise the name and the
// file's problem are added, e.g. "Invalid class string: "A.B" cannot be found, as the registry
// file ... does not exist".
[[noreturn]] void RaiseNotFound(int32_t number, const char* text, const std::string& name) {
  const std::string problem = RegistryFileProblem();
  if (problem.empty()) throw ComError(number, "", text);
  throw ComError(number, "", std::string(text) + ": \"" + name + "\" cannot be found, as " + problem);
}
[[noreturn]] void RaiseUnknownProgId(const std::string& progId) {
  RaiseNotFound(err::UnknownProgId, "Invalid class string", progId);
}
[[noreturn]] void RaiseClassNotRegistered(const std::string& clsid) {
  RaiseNotFound(err::ClassNotRegistered, "Class not registered", clsid);
}

// Falls back to the given text when absolute() fails. lexically_normal drops "." and ".." parts,
// so one library has a single key in Modules().
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

// The four entry points resolved by Load. `info` points into the library and stays valid because
// the handle is never closed.
struct LoadedModule {
  void* handle = nullptr;
  const ModuleInfo* info = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  RegisterFn registerServer = nullptr;
  RegisterFn unregisterServer = nullptr;
};

// Recursive: a library's static initialisers may themselves create objects.
std::recursive_mutex& ModulesMutex() {
  static std::recursive_mutex m;
  return m;
}

// Keyed by the normalised absolute path and used only under ModulesMutex.
std::map<std::string, LoadedModule>& Modules() {
  static std::map<std::string, LoadedModule> modules;
  return modules;
}

[[noreturn]] void RaiseCannotLoad(const std::string& path, const std::string& reason) {
  throw ComError(err::ModuleNotFound, "",
                 "The component library \"" + path + "\" cannot be loaded: " + reason);
}

// Loads a component library once per process; the handle is never closed so that
// objects and code of the library stay valid for the process's lifetime.
const LoadedModule& Load(const std::string& libraryPath) {
  if (libraryPath.empty()) RaiseCannotLoad(libraryPath, "no library path is registered");
  // dlopen searches the library path for a name without a slash; a registered
  // library is always named by its full path.
  const std::string path = AbsolutePath(libraryPath);
  // Held from lookup to emplace, so each path is opened and stored once even when threads race.
  std::lock_guard lock(ModulesMutex());
  auto& modules = Modules();
  if (auto it = modules.find(path); it != modules.end()) return it->second;

  // Clears any earlier error, so the text read after a failed dlopen belongs to this call.
  dlerror();
  // RTLD_LOCAL: every component library exports the same names, and one library's
  // definitions must never stand in for another's.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    RaiseCannotLoad(path, reason ? reason : "unknown reason");
  }
  LoadedModule m;
  m.handle = handle;
  auto moduleInfo = reinterpret_cast<ModuleInfoFn>(dlsym(handle, "QvModuleInfo"));
  m.getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  m.registerServer = reinterpret_cast<RegisterFn>(dlsym(handle, "DllRegisterServer"));
  m.unregisterServer = reinterpret_cast<RegisterFn>(dlsym(handle, "DllUnregisterServer"));
  // A library lacking any of the four exports is refused before its module table is read.
  if (!moduleInfo || !m.getClassObject || !m.registerServer || !m.unregisterServer)
    RaiseCannotLoad(path, "it is not a component library (it does not export QvModuleInfo, "
                          "DllGetClassObject, DllRegisterServer and DllUnregisterServer)");
  m.info = moduleInfo();
  if (!m.info) RaiseCannotLoad(path, "its module table is empty");
  // std::map keeps references valid across later insertions, so callers may hold the returned
  // entry.
  return modules.emplace(path, m).first->second;
}

std::string ClassKey(const std::string& clsid) { return kClassesRoot + "CLSID\\" + clsid; }

// Set by SetActivationHook and read without the modules lock; null means no catalog lookup and no
// configuration of created objects.
std::atomic<ActivationHook*> g_hook{nullptr};

// ProgID -> class id through the catalog, for a class installed into a package
// but not registered for COM.
std::optional<std::string> CatalogClsidOfProgId(const std::string& progId) {
  ActivationHook* hook = g_hook.load();
  return hook ? hook->ClsidOfProgId(progId) : std::nullopt;
}

// Factories and registration functions leave their ComError here. A caller resets it before the
// call and rethrows it only when its number matches the returned code, so an error left by an
// earlier call is never taken.
thread_local std::optional<ComError> t_lastError;

}  // namespace

const char* AttributeName(TransactionAttribute a) {
  switch (a) {
    case TransactionAttribute::None: return "None";
    case TransactionAttribute::NotSupported: return "NotSupported";
    case TransactionAttribute::Supported: return "Supported";
    case TransactionAttribute::Required: return "Required";
    case TransactionAttribute::RequiresNew: return "RequiresNew";
  }
  // Reached only for a value outside the enumerators.
  return "None";
}

// Matches ignoring case. None is not in the list, so "None" and any unknown text both give None.
TransactionAttribute AttributeFromName(const std::string& name) {
  for (auto a : {TransactionAttribute::NotSupported, TransactionAttribute::Supported,
                 TransactionAttribute::Required, TransactionAttribute::RequiresNew})
    if (text::EqualsNoCase(name, AttributeName(a))) return a;
  return TransactionAttribute::None;
}

// Upper-cases and adds braces when the first character is not "{": "ab-1" becomes "{AB-1}".
// Nothing is checked, and empty text stays empty.
std::string NormalizeGuid(const std::string& id) {
  std::string s = text::AsciiUpper(id);
  if (!s.empty() && s.front() != '{') s = "{" + s + "}";
  return s;
}

// 38 characters: braces, 32 hex digits and dashes at 9, 14, 19 and 24.
bool IsGuidText(const std::string& s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const char c = s[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string NewGuid() {
  unsigned char b[16] = {};
  bool ok = false;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size_t got = 0;
    // Retries after EINTR and continues after short reads. End of file or any other error stops
    // the loop, and anything under 16 bytes fails.
    while (got < sizeof b) {
      const ssize_t n = ::read(fd, b + got, sizeof b - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == sizeof b;
    ::close(fd);
  }
  if (!ok) throw ComError(err::Fail, "", "Cannot read random bytes from /dev/urandom for a new GUID");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[40];
  // Upper-case hex in 8-4-4-4-12 groups inside braces: 38 characters plus NUL fit `text`, and the
  // result passes IsGuidText.
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// For each class, writes its CLSID key with the description, the absolute library path and
// Apartment threading. It then links the class both ways to its ProgID and type library, and
// finally writes the type library's version 1.0 entry.
void RegisterModule(const ModuleInfo& module, const std::string& libraryPath) {
  const std::string path = AbsolutePath(libraryPath);
  for (size_t i = 0; i < module.classCount; ++i) {
    const ClassInfo& c = module.classes[i];
    const std::string clsid = NormalizeGuid(c.clsid);
    const std::string description = c.description ? c.description : "";
    const std::string key = ClassKey(clsid);
    reg::SetString(key, "", description);
    reg::SetString(key + "\\InprocServer32", "", path);
    reg::SetString(key + "\\InprocServer32", "ThreadingModel", "Apartment");
    // The type library and the ProgID are optional; a null or empty pointer skips their keys.
    if (module.typeLibId && *module.typeLibId)
      reg::SetString(key + "\\TypeLib", "", NormalizeGuid(module.typeLibId));
    if (c.progId && *c.progId) {
      reg::SetString(key + "\\ProgID", "", c.progId);
      reg::SetString(kClassesRoot + c.progId, "", description);
      reg::SetString(kClassesRoot + c.progId + "\\CLSID", "", clsid);
    }
  }
  if (module.typeLibId && *module.typeLibId) {
    const std::string key = kClassesRoot + "TypeLib\\" + NormalizeGuid(module.typeLibId) + "\\1.0";
    reg::SetString(key, "", module.description ? module.description : "");
    reg::SetString(key + "\\0\\win32", "", path);
    reg::SetString(key + "\\FLAGS", "", "0");
    // HELPDIR is the folder that holds the library.
    reg::SetString(key + "\\HELPDIR", "", std::filesystem::path(path).parent_path().string());
  }
}

void UnregisterModule(const ModuleInfo& module) {
  for (size_t i = 0; i < module.classCount; ++i) {
    const ClassInfo& c = module.classes[i];
    const std::string clsid = NormalizeGuid(c.clsid);
    if (c.progId && *c.progId) {
      // Only the ProgID that still names this class: another library may have
      // taken it over since.
      const auto current = reg::GetString(kClassesRoot + c.progId + "\\CLSID", "");
      // A ProgID key with no CLSID value is removed as well.
      if (!current || text::EqualsNoCase(*current, clsid)) reg::DeleteKeyTree(kClassesRoot + c.progId);
    }
    // The class key and the whole type library tree, every version under it, are removed without
    // an ownership check.
    reg::DeleteKeyTree(ClassKey(clsid));
  }
  if (module.typeLibId && *module.typeLibId)
    reg::DeleteKeyTree(kClassesRoot + "TypeLib\\" + NormalizeGuid(module.typeLibId));
}

const ModuleInfo& LoadModule(const std::string& libraryPath) { return *Load(libraryPath).info; }

// Finds the library that contains `address` through dladdr. RegisterServer uses it so a library
// records its own path.
std::string LibraryPathOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname)
    throw ComError(err::Fail, "", "Cannot tell which library holds the given address");
  return AbsolutePath(info.dli_fname);
}

namespace {
void CallRegistration(const std::string& libraryPath, bool doRegister) {
  const LoadedModule& m = Load(libraryPath);
  t_lastError.reset();
  // Only a negative result counts as failure.
  const int32_t hr = doRegister ? m.registerServer() : m.unregisterServer();
  if (hr >= 0) return;
  // The library's own error is rethrown when its number equals the code, which Guarded ensures for
  // the errors it stores; otherwise a generic error with the hex code is raised.
  if (t_lastError && t_lastError->number() == hr) throw *t_lastError;
  throw ComError(hr, "",
                 std::string(doRegister ? "DllRegisterServer" : "DllUnregisterServer") + " in \"" +
                     AbsolutePath(libraryPath) + "\" failed with code 0x" + HexNumber(hr));
}
}  // namespace

void RegisterLibrary(const std::string& libraryPath) { CallRegistration(libraryPath, true); }
void UnregisterLibrary(const std::string& libraryPath) { CallRegistration(libraryPath, false); }

std::string ClsidFromProgId(const std::string& progId) {
  // A malformed ProgID raises the same error as an unknown one and never reaches the registry.
  if (!IsValidProgId(progId)) RaiseUnknownProgId(progId);
  const auto clsid = reg::GetString(kClassesRoot + progId + "\\CLSID", "");
  // A CLSID value that is present but empty counts as missing.
  if (!clsid || clsid->empty()) RaiseUnknownProgId(progId);
  return NormalizeGuid(*clsid);
}

std::string LibraryOfClsid(const std::string& clsid) {
  const std::string id = NormalizeGuid(clsid);
  // Malformed ids raise with the caller's text; a well-formed unregistered id raises with the
  // normalised one.
  if (!IsGuidText(id)) RaiseClassNotRegistered(clsid);
  const auto path = reg::GetString(ClassKey(id) + "\\InprocServer32", "");
  if (!path || path->empty()) RaiseClassNotRegistered(id);
  // Returned as stored; Load makes it absolute.
  return *path;
}

ObjectPtr CreateObject(const std::string& progId) { return CreateObjectInContext(progId, nullptr); }

ObjectPtr CreateObjectByClsid(const std::string& clsid) {
  return CreateObjectInContext(NormalizeGuid(clsid), nullptr);
}

ObjectPtr CreateObjectInContext(const std::string& clsidOrProgId,
                                const std::shared_ptr<mts::ObjectContext>& creator) {
  std::string clsid;
  // Text with a leading brace is a class id; all other text is a ProgID.
  if (!clsidOrProgId.empty() && clsidOrProgId.front() == '{') {
    clsid = NormalizeGuid(clsidOrProgId);
    if (!IsGuidText(clsid)) RaiseClassNotRegistered(clsidOrProgId);
  } else {
    try {
      clsid = ClsidFromProgId(clsidOrProgId);
    } catch (const ComError& e) {
      if (e.number() != err::UnknownProgId) throw;
      // The catalog is asked only after an unknown-ProgID error and only for a valid ProgID. Any
      // other error, or no catalog match, rethrows the original.
      auto fromCatalog = IsValidProgId(clsidOrProgId) ? CatalogClsidOfProgId(clsidOrProgId) : std::nullopt;
      if (!fromCatalog) throw;
      clsid = NormalizeGuid(*fromCatalog);
    }
  }

  ActivationHook* hook = g_hook.load();
  // Looked up whether or not the class is registered for COM, so a catalog component is configured
  // after creation in either case.
  const auto component = hook ? hook->FindConfigured(clsid) : std::nullopt;
  std::string library;
  try {
    library = LibraryOfClsid(clsid);
  } catch (const ComError& e) {
    // The catalog's library is used only when the registry has no class entry.
    if (e.number() != err::ClassNotRegistered || !component || component->library.empty()) throw;
    library = component->library;
  }

  const LoadedModule& m = Load(library);
  ObjectPtr obj;
  t_lastError.reset();
  const int32_t hr = m.getClassObject(clsid.c_str(), &obj);
  if (hr < 0) {
    // The factory's own error, a run-time error (5, 13 …) included, reaches the
    // creator with its number, source and description.
    if (t_lastError && detail::FactoryCode(t_lastError->number()) == hr) throw *t_lastError;
    if (hr == err::ClassNotRegistered) RaiseClassNotRegistered(clsid);
    throw ComError(hr, "", "The class factory of \"" + library + "\" failed to create " + clsid);
  }
  if (!obj) throw ComError(err::Unexpected, "", "The class factory of \"" + library + "\" returned no object");

  // `hook` is non-null here because `component` can only come from it.
  if (component) hook->Configure(obj, clsid, component->transaction, creator);
  return obj;
}

void SetActivationHook(ActivationHook* hook) { g_hook.store(hook); }

// The pointer stays valid until the thread's next SetLastError or reset.
const ComError* LastError() { return t_lastError ? &*t_lastError : nullptr; }
void SetLastError(const ComError& e) { t_lastError = e; }

namespace detail {

// Negative codes pass unchanged; 1 to 0xFFFF become 0x800A0000 plus the number (5 gives
// 0x800A0005); 0 and larger numbers give Fail.
int32_t FactoryCode(int32_t number) {
  if (number < 0) return number;
  // A run-time error travels as the automation code 0x800A0000 + number.
  if (number > 0 && number <= 0xFFFF) return static_cast<int32_t>(0x800A0000u | static_cast<uint32_t>(number));
  return err::Fail;
}

// Both ids are normalised, so case and braces do not matter, and the first matching class wins.
// Null arguments give InvalidArgument, and no match gives ClassNotRegistered.
int32_t GetClassObject(const ModuleInfo& m, const char* clsid, ObjectPtr* out) {
  if (!clsid || !out) return err::InvalidArgument;
  const std::string wanted = NormalizeGuid(clsid);
  for (size_t i = 0; i < m.classCount; ++i) {
    const ClassInfo& c = m.classes[i];
    if (NormalizeGuid(c.clsid) != wanted) continue;
    try {
      *out = c.create();
      return 0;
    } catch (const ComError& e) {
      SetLastError(e);
      return FactoryCode(e.number());
    } catch (const std::exception& e) {
      SetLastError(ComError(err::Fail, "", e.what()));
      return err::Fail;
    }
  }
  return err::ClassNotRegistered;
}

namespace {
int32_t Guarded(const std::function<void()>& f) {
  try {
    f();
    return 0;
  } catch (const ComError& e) {
    // A non-negative number, such as a run-time error, becomes Fail. The stored error is rebuilt
    // with that code and keeps its source and description, so CallRegistration's number check
    // still matches.
    const int32_t hr = e.number() < 0 ? e.number() : err::Fail;
    SetLastError(hr == e.number() ? e : ComError(hr, e.source(), e.description()));
    return hr;
  } catch (const std::exception& e) {
    SetLastError(ComError(err::Fail, "", e.what()));
    return err::Fail;
  }
}
}  // namespace

int32_t RegisterServer(const ModuleInfo& m, const void* addressInLibrary) {
  // Registers under the path of the library holding `addressInLibrary`, not the path it was loaded
  // by.
  return Guarded([&] { RegisterModule(m, LibraryPathOf(addressInLibrary)); });
}

int32_t UnregisterServer(const ModuleInfo& m) {
  return Guarded([&] { UnregisterModule(m); });
}

}  // namespace detail

}  // namespace qv::com
