// The component library's module table and its exported factory and
// self-registration functions.
#include "Components.h"
#include "qv/com.h"

namespace affilio {
namespace {

template <class T>
qv::ObjectPtr Make() {
  return std::make_shared<T>();
}

using qv::com::TransactionAttribute;

const qv::com::ClassInfo kClasses[] = {
    {kClsidMembers, kProgIdMembers, "Affilio.Members", TransactionAttribute::None, &Make<Members>},
    {kClsidServerInfo, kProgIdServerInfo, "Affilio.ServerInfo", TransactionAttribute::None, &Make<ServerInfo>},
    {kClsidUser, kProgIdUser, "Affilio.User", TransactionAttribute::None, &Make<User>},
    {kClsidRegistry, kProgIdRegistry, "Affilio.Registry", TransactionAttribute::None, &Make<Registry>},
};

const qv::com::ModuleInfo kModule = {
    kLibraryName, kLibraryDescription, kTypeLibId, kClasses, sizeof kClasses / sizeof kClasses[0],
};

}  // namespace
}  // namespace affilio

QV_COMPONENT_MODULE(affilio::kModule)
