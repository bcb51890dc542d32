// The component library's module table and its exported factory and
// self-registration functions.
#include "Components.h"
#include "qv/com.h"

#include <iterator>

namespace affilio {
namespace {

using qv::com::MakeObject;
using qv::com::TransactionAttribute;

// One entry per exported class: class id, ProgID, description, transaction attribute and factory.
// All four entries ask for no transaction.
const qv::com::ClassInfo kClasses[] = {
    {kClsidMembers, kProgIdMembers, "Affilio.Members", TransactionAttribute::None, &MakeObject<Members>},
    {kClsidServerInfo, kProgIdServerInfo, "Affilio.ServerInfo", TransactionAttribute::None, &MakeObject<ServerInfo>},
    {kClsidUser, kProgIdUser, "Affilio.User", TransactionAttribute::None, &MakeObject<User>},
    {kClsidRegistry, kProgIdRegistry, "Affilio.Registry", TransactionAttribute::None, &MakeObject<Registry>},
};

// std::size counts the class table, so an entry added above is exported without changing this
// line.
const qv::com::ModuleInfo kModule = {
    kLibraryName, kLibraryDescription, kTypeLibId, kClasses, std::size(kClasses),
};

}  // namespace
}  // namespace affilio

QV_COMPONENT_MODULE(affilio::kModule)
