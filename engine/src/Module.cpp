// The component library's module table: every creatable class with its class id,
// ProgID and transaction attribute, and the exported factory and
// self-registration functions.
#include "Components.h"
#include "qv/com.h"

namespace valtrane {
namespace {

template <class T>
qv::ObjectPtr Make() {
  return std::make_shared<T>();
}

using qv::com::TransactionAttribute;

const qv::com::ClassInfo kClasses[] = {
    {kClsidConverter, kProgIdConverter, "Valtrane.Converter", TransactionAttribute::Required, &Make<Converter>},
    {kClsidEnums, kProgIdEnums, "Valtrane.Enums", TransactionAttribute::None, &Make<Enums>},
    {kClsidQUtils, kProgIdQUtils, "Valtrane.QUtils", TransactionAttribute::None, &Make<QUtils>},
    {kClsidAppInfo, kProgIdAppInfo, "Valtrane.AppInfo", TransactionAttribute::None, &Make<AppInfo>},
    {kClsidQBasis, kProgIdQBasis, "Valtrane.QBasis", TransactionAttribute::Supported, &Make<QBasis>},
    {kClsidQVendo, kProgIdQVendo, "Valtrane.QVendo", TransactionAttribute::Supported, &Make<QVendo>},
    {kClsidQAcq, kProgIdQAcq, "Valtrane.QAcq", TransactionAttribute::Supported, &Make<QAcq>},
};

const qv::com::ModuleInfo kModule = {
    kLibraryName, "Valtrane 1.0 Type Library", kTypeLibId, kClasses, sizeof kClasses / sizeof kClasses[0],
};

}  // namespace
}  // namespace valtrane

QV_COMPONENT_MODULE(valtrane::kModule)
