// Registry: the suite's settings under HKEY_LOCAL_MACHINE
// "SOFTWARE\Morvik\Morvik Q-Velora", read into fixed buffers as the suite reads
// them (a value that does not fit with its NUL reads as missing).
#include <cstring>

#include "Components.h"
#include "Lib_ErrorHandling.h"
#include "qv/com.h"
#include "qv/suite_flags.h"
#include "qvelora/qvelora.h"

namespace affilio {

using namespace qv::reg;

namespace {

constexpr const char* kSuitePath = "SOFTWARE\\Morvik\\Morvik Q-Velora";
constexpr const char* kWebServerConfigPath = "SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig";
constexpr const char* kModulesPath = "SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig\\Modules\\";
constexpr const char* kRegistrySource = "QVelora.Registry";

// Buffer sizes of the fixed-buffer reads, in bytes with the terminating NUL.
constexpr DWORD kIISVirtIdBuffer = 10;
constexpr DWORD kMemScriptCodeBuffer = 40;
constexpr DWORD kTextBuffer = 255;

// Queries `value` of an open key into a buffer of `size` bytes that starts all
// NUL; the text up to the first NUL, or nullopt when the query failed.
std::optional<std::string> QueryFixed(HKEY key, const char* value, DWORD size) {
  std::string buffer(size, '\0');
  DWORD type = REG_SZ;
  DWORD cb = size;
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &cb) != ERROR_SUCCESS)
    return std::nullopt;
  return std::string(buffer.c_str());
}

// Opens, reads and closes; nullopt when the key was not opened or the query failed.
std::optional<std::string> ReadFixed(HKEY key, const char* value, DWORD size) {
  if (!key) return std::nullopt;
  auto text = QueryFixed(key, value, size);
  RegCloseKey(key);
  return text;
}

HKEY OpenForQuery(const char* path) {
  HKEY key = nullptr;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key);
  return key;
}

// Logs the registry error through the suite log (created through `ctx` when
// given) and raises it. A failure of the log replaces it.
[[noreturn]] void RaiseNotInRegistry(int32_t number, const std::string& description,
                                     const std::shared_ptr<qv::mts::ObjectContext>& ctx) {
  const qv::ComError pending(number, kRegistrySource, description);
  auto log = qv::com::QueryInterface<qvelora::IQVLog>(ctx ? ctx->CreateInstance(qvelora::kProgIdLog)
                                                          : qv::com::CreateObject(qvelora::kProgIdLog));
  log->WriteLogEntry(pending.source(), pending.description(), 0);
  throw pending;
}

std::string Missing(const char* what) {
  return std::string("Key SOFTWARE\\Morvik\\Morvik Q-Velora\\") + what + " not in registry";
}

}  // namespace

HKEY Registry::OpenSuiteKey(bool forWriting) {
  HKEY key = nullptr;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSuitePath, 0, forWriting ? KEY_SET_VALUE : KEY_QUERY_VALUE, &key);
  return key;
}

std::string Registry::GetInstallDir() {
  return qv::mts::Call(*this, [&]() -> std::string {
    if (auto text = ReadFixed(OpenSuiteKey(false), "InstallDir", kTextBuffer)) return *text;
    RaiseNotInRegistry(kErrKeyNotInRegistry, Missing("InstallDir"), qv::mts::GetObjectContext());
  });
}

std::string Registry::getHostName() {
  return qv::mts::Call(*this, [&]() -> std::string {
    if (auto text = ReadFixed(OpenForQuery(kWebServerConfigPath), "HostName", kTextBuffer)) return *text;
    RaiseNotInRegistry(kErrKeyNotInRegistry, Missing("HostName"), qv::mts::GetObjectContext());
  });
}

std::string Registry::GetSiteURL() {
  return qv::mts::Call(*this, [&]() -> std::string {
    HKEY key = OpenForQuery(kWebServerConfigPath);
    if (!key) RaiseNotInRegistry(kErrKeyNotInRegistry, Missing("SiteName or HostName"), qv::mts::GetObjectContext());
    std::string host;
    try {
      host = getHostName();
    } catch (...) {
      RegCloseKey(key);
      throw;
    }
    auto site = ReadFixed(key, "SiteName", kTextBuffer);
    if (!site) RaiseNotInRegistry(kErrKeyNotInRegistry, Missing("SiteName or HostName"), qv::mts::GetObjectContext());
    return "HTTP://" + host + "/" + *site;
  });
}

int16_t Registry::GetLogging() {
  return qv::mts::Call(*this, [&]() -> int16_t {
    // A failed read leaves the buffer all NUL: an empty text.
    const std::string text = ReadFixed(OpenSuiteKey(false), "Logging", kTextBuffer).value_or("");
    if (text.empty()) return 0;
    return qv::Variant(text).toInteger();
  });
}

bool Registry::UpdateLogging(bool iEnable) {
  return qv::mts::Call(*this, [&]() -> bool {
    const char text = iEnable ? '1' : '0';
    HKEY key = OpenSuiteKey(true);
    if (!key) return false;
    // One byte: the character without a terminating NUL.
    const LONG rc = RegSetValueExA(key, "Logging", 0, REG_SZ, reinterpret_cast<const BYTE*>(&text), 1);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
  });
}

std::string Registry::GetIISVirtID() {
  return qv::mts::Call(*this, [&]() -> std::string {
    if (auto text = ReadFixed(OpenSuiteKey(false), "IISVirtId", kIISVirtIdBuffer)) return *text;
    RaiseNotInRegistry(kErrKeyNotInRegistry, Missing("IISVirtId"), nullptr);
  });
}

std::string Registry::GetMemScriptCode() {
  return qv::mts::Call(*this, [&]() -> std::string {
    if (auto text = ReadFixed(OpenSuiteKey(false), "MemScriptCode", kMemScriptCodeBuffer)) return *text;
    RaiseNotInRegistry(kErrMemScriptCodeNotInRegistry, Missing("MemScriptCode"), nullptr);
  });
}

bool Registry::IsModuleInstalled(const std::string& iModule) {
  return qv::mts::Call(*this, [&]() -> bool {
    try {
      const qv::Variant value =
          ReadRegValue(HKEY_LOCAL_MACHINE, kModulesPath + iModule, "Installed", qv::Variant(int32_t{0}));
      return qv::LeadingDecimalNumber(value.toString()) == 1.0;
    } catch (...) {
      Err_Reraise(PendingError(), "QVelora.Registry.IsModuleInstalled");
      return false;
    }
  });
}

bool Registry::IsAppQVendoInstalled() {
  return qv::mts::Call(*this, [&]() -> bool {
    return IsModuleInstalled("Q-Vendo");
  });
}

}  // namespace affilio
