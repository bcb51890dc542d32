// A component library whose self-registration crashes the process that calls
// it: the installer must survive registering it.
#include <cstdlib>

#include "qv/com.h"

namespace {
const qv::com::ClassInfo kClasses[] = {
    {"{6C1A57C2-31B0-4E55-9A57-0D2B3C4E5F60}", "QvCrash.Worker", "Crashes while registering",
     qv::com::TransactionAttribute::None, nullptr},
};
const qv::com::ModuleInfo kModule = {"QvCrash", "QvCrash 1.0 Type Library", "{6C1A57C2-31B0-4E55-9A57-0D2B3C4E5F61}",
                                     kClasses, 1};
}  // namespace

extern "C" __attribute__((visibility("default"))) const qv::com::ModuleInfo* QvModuleInfo() { return &kModule; }
extern "C" __attribute__((visibility("default"))) int32_t DllGetClassObject(const char*, qv::ObjectPtr*) {
  return qv::err::ClassNotRegistered;
}
extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() { std::abort(); }
extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer() { std::abort(); }
