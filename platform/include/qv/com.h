// Components: shared libraries that describe their classes in a module table and
// export the factory and self-registration functions; creation by ProgID or class
// id looks the class up in the registry (HKEY_CLASSES_ROOT), loads its library once
// per process with dlopen (never unloaded) and asks the library's factory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/error.h"
#include "qv/object.h"

namespace qv::mts {
class ObjectContext;
}

namespace qv::com {

// The transaction attribute a library declares for a class; it takes effect once
// the class is installed into a package of the transaction-server catalog.
enum class TransactionAttribute { None, NotSupported, Supported, Required, RequiresNew };
const char* AttributeName(TransactionAttribute a);  // "None", "Supported", "Required" …
TransactionAttribute AttributeFromName(const std::string& name);  // None when unknown

struct ClassInfo {
  const char* clsid;        // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case
  const char* progId;       // "Valtrane.Converter"; nullptr for a class without one
  const char* description;  // shown by the registration tool
  TransactionAttribute transaction;
  ObjectPtr (*create)();
};

// The factory of a class in a module table: a new object of T.
template <class T>
ObjectPtr MakeObject() {
  return std::make_shared<T>();
}

struct ModuleInfo {
  const char* name;         // "Valtrane"
  const char* description;  // "Valtrane 1.0 Type Library"
  const char* typeLibId;    // GUID of the type library
  const ClassInfo* classes;
  size_t classCount;
};

// What every component library exports (see QV_COMPONENT_MODULE):
//   const qv::com::ModuleInfo* QvModuleInfo();
//   int32_t DllGetClassObject(const char* clsid, qv::ObjectPtr* out);  // HRESULT
//   int32_t DllRegisterServer();    // writes ProgIDs and class ids, with this library's path
//   int32_t DllUnregisterServer();
// A failing DllRegisterServer/DllUnregisterServer leaves its ComError in LastError().
using ModuleInfoFn = const ModuleInfo* (*)();
using GetClassObjectFn = int32_t (*)(const char*, ObjectPtr*);
using RegisterFn = int32_t (*)();

// The registration the exported functions perform, for a library at `path`.
void RegisterModule(const ModuleInfo& module, const std::string& libraryPath);
void UnregisterModule(const ModuleInfo& module);

// Loads (once) a component library and returns its module table. Fails with
// err::ModuleNotFound and a description naming the library and dlerror()'s reason.
const ModuleInfo& LoadModule(const std::string& libraryPath);
// The path of the shared object that holds `address` (dladdr).
std::string LibraryPathOf(const void* address);

// dlopen + DllRegisterServer / DllUnregisterServer, as the registration tool does.
void RegisterLibrary(const std::string& libraryPath);
void UnregisterLibrary(const std::string& libraryPath);

// Look-ups in HKEY_CLASSES_ROOT.
std::string ClsidFromProgId(const std::string& progId);  // err::UnknownProgId
std::string LibraryOfClsid(const std::string& clsid);    // err::ClassNotRegistered

// Creation. A class installed into a package of the transaction-server catalog gets
// an object context; `creator` is the context whose transaction a new object may
// join (ObjectContext::CreateInstance passes it; plain creation passes none).
ObjectPtr CreateObject(const std::string& progId);
ObjectPtr CreateObjectByClsid(const std::string& clsid);
ObjectPtr CreateObjectInContext(const std::string& clsidOrProgId,
                                const std::shared_ptr<mts::ObjectContext>& creator);

// What activation asks of the transaction server, which installs itself here
// when it starts: activation depends on this hook, never on the catalog itself.
class ActivationHook {
 public:
  struct Configured {
    std::string library;  // the catalog's DLL entry
    TransactionAttribute transaction = TransactionAttribute::None;
  };
  virtual ~ActivationHook() = default;
  // The class id of a class installed into a package under that ProgID.
  virtual std::optional<std::string> ClsidOfProgId(const std::string& progId) = 0;
  // The package entry of a class installed into a package; nullopt otherwise.
  virtual std::optional<Configured> FindConfigured(const std::string& clsid) = 0;
  // Gives a new object of a configured class its object context.
  virtual void Configure(const ObjectPtr& object, const std::string& clsid, TransactionAttribute transaction,
                         const std::shared_ptr<mts::ObjectContext>& creator) = 0;
};
void SetActivationHook(ActivationHook* hook);

// An interface of an object; fails with err::NoInterface (E_NOINTERFACE).
template <class T>
std::shared_ptr<T> QueryInterface(const ObjectPtr& obj) {
  auto p = std::dynamic_pointer_cast<T>(obj);
  if (!p) throw ComError(err::NoInterface, "", "No such interface supported");
  return p;
}

// A new random (version 4) GUID in registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewGuid();
// A GUID text in the registry's form: upper case, in braces ("{...}" is added
// when missing); nothing else is checked.
std::string NormalizeGuid(const std::string& id);
// Whether a text is a GUID in that form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
bool IsGuidText(const std::string& s);

// The last error of a failing DllRegisterServer / DllUnregisterServer in this process.
const ComError* LastError();
void SetLastError(const ComError& e);

}  // namespace qv::com

// Defines the four exported functions of a component library from a module table.
// Registration finds the library's own path through an object of internal linkage:
// the exported names are the same in every component library, and a reference to
// one of them may resolve to another library's definition.
#define QV_COMPONENT_MODULE(moduleInfoExpr)                                          \
  namespace {                                                                      \
  const char qvComponentModuleAnchor = 0;                                          \
  }                                                                                \
  extern "C" __attribute__((visibility("default"))) const ::qv::com::ModuleInfo*  \
  QvModuleInfo() {                                                                 \
    return &(moduleInfoExpr);                                                      \
  }                                                                                \
  extern "C" __attribute__((visibility("default"))) int32_t DllGetClassObject(    \
      const char* clsid, ::qv::ObjectPtr* out) {                                   \
    return ::qv::com::detail::GetClassObject(moduleInfoExpr, clsid, out);          \
  }                                                                                \
  extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() {  \
    return ::qv::com::detail::RegisterServer(moduleInfoExpr, &qvComponentModuleAnchor); \
  }                                                                                \
  extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer() { \
    return ::qv::com::detail::UnregisterServer(moduleInfoExpr);                    \
  }

namespace qv::com::detail {
// The code a class factory returns for an error of this number (a run-time
// error n travels as 0x800A0000 + n).
int32_t FactoryCode(int32_t number);
int32_t GetClassObject(const ModuleInfo& m, const char* clsid, ObjectPtr* out);
int32_t RegisterServer(const ModuleInfo& m, const void* addressInLibrary);
int32_t UnregisterServer(const ModuleInfo& m);
}  // namespace qv::com::detail
