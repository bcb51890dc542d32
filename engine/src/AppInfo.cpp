#include "Components.h"
#include "qv/registry.h"

namespace valtrane {

using namespace qv::reg;

bool AppInfo::IsModuleInstalled(const std::string& iModule) {
  qv::mts::MethodScope scope(*this);
  const qv::Variant value =
      ReadRegValue("SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig\\Modules\\" + iModule,
                   "Installed", qv::Variant(int32_t{0}));
  return qv::LeadingNumber(value.toString()) == 1.0;
}

qv::Variant AppInfo::ReadRegValue(const std::string& keyPath, const std::string& valueName,
                                  const qv::Variant& defaultValue) {
  qv::Variant result = defaultValue;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return result;
  std::string buffer(1024, '\0');
  DWORD size = 1024;
  DWORD type = REG_SZ;
  if (RegQueryValueExA(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                       &size) == ERROR_SUCCESS) {
    // The returned size counts the terminating NUL.
    result = qv::Variant(buffer.substr(0, size > 0 ? size - 1 : 0));
  }
  RegCloseKey(key);
  return result;
}

}  // namespace valtrane
