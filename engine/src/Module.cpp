// The component library's module table: every creatable class with its class id,
// ProgID and transaction attribute, and the exported factory and
// self-registration functions.
#include "Components.h"
#include "qv/com.h"

#include <iterator>

namespace valtrane {
namespace {

using qv::com::MakeObject;
using qv::com::TransactionAttribute;

const qv::com::ClassInfo kClasses[] = {
    {kClsidConverter, kProgIdConverter, "Valtrane.Converter", TransactionAttribute::Required, &MakeObject<Converter>},
    {kClsidEnums, kProgIdEnums, "Valtrane.Enums", TransactionAttribute::None, &MakeObject<Enums>},
    {kClsidQUtils, kProgIdQUtils, "Valtrane.QUtils", TransactionAttribute::None, &MakeObject<QUtils>},
    {kClsidAppInfo, kProgIdAppInfo, "Valtrane.AppInfo", TransactionAttribute::None, &MakeObject<AppInfo>},
    {kClsidQBasis, kProgIdQBasis, "Valtrane.QBasis", TransactionAttribute::Supported, &MakeObject<QBasis>},
    {kClsidQVendo, kProgIdQVendo, "Valtrane.QVendo", TransactionAttribute::Supported, &MakeObject<QVendo>},
    {kClsidQAcq, kProgIdQAcq, "Valtrane.QAcq", TransactionAttribute::Supported, &MakeObject<QAcq>},
};

const qv::com::ModuleInfo kModule = {
    kLibraryName, "Valtrane 1.0 Type Library", kTypeLibId, kClasses, std::size(kClasses),
};

}  // namespace
}  // namespace valtrane

QV_COMPONENT_MODULE(valtrane::kModule)
