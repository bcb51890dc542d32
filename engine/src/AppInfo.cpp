/*
 * Reads the module's Installed value from the local machine registry inside qv::mts::Call and
 * reports whether it reads as 1.
 */
#include "Components.h"
#include "qv/suite_flags.h"

namespace valtrane {

bool AppInfo::IsModuleInstalled(const std::string& iModule) {
  return qv::mts::Call(*this, [&]() -> bool {
    const qv::Variant value = qv::reg::ReadRegValue(
        qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig\\Modules\\" + iModule,
        "Installed", qv::Variant(int32_t{0}));
    // A missing value falls back to 0, which reads as not installed.
    return qv::LeadingDecimalNumber(value.toString()) == 1.0;
  });
}

}  // namespace valtrane
