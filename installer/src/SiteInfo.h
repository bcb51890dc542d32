// What the suite site has: its folders and settings under the suite's registry
// key, its installed modules with their versions, and for each file of a
// package the checksum of the file now installed and the one the metabase
// recorded at the last installation. All of it is read from the run's site.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SolutionInfo.h"

namespace qvinstall {

struct InstallerRun;
class CLog;

struct SiteInfo {
  std::string installationFolder;      // "InstallDir"
  std::string mainInstallationFolder;  // "InstMainDir"
  int32_t virtualSiteId = 0;           // "IISVirtId"
  std::string membershipScriptCode;    // "MemScriptCode"
  std::vector<ModuleInfo> modules;     // name and version
};

// Registry keys below HKEY_LOCAL_MACHINE.
inline constexpr const char* kSuiteKey = "SOFTWARE\\Morvik\\Morvik Q-Velora";
inline constexpr const char* kWebServerConfigKey = "SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig\\";
inline constexpr const char* kModulesKey = "SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig\\Modules";

// The whole reader; writes the log file "Gathering Current Site Information".
// Any failure is raised as 1010 "Could not read the Siteinformation.".
SiteInfo readSiteInfo(const InstallerRun& run);
// Name and version of every installed module; logs into `log` when given.
std::vector<ModuleInfo> readInstalledModules(const InstallerRun& run, CLog* log = nullptr);
// The subkeys of the modules key; 1010 "Modules info could not be found" when
// there is none.
std::vector<std::string> readSiteModuleNames(const InstallerRun& run);
ModuleInfo readSiteModuleInfo(const InstallerRun& run, const std::string& name);
// Fills the current and the metabase checksum of every file of `info`.
void readFileStates(const InstallerRun& run, SolutionInfo& info);

// One string value of a key below HKEY_LOCAL_MACHINE (1024-character buffer);
// `defaultValue` when the key or the value cannot be read.
std::string readRegistryValue(const InstallerRun& run, const std::string& key, const std::string& valueName,
                              const std::string& defaultValue);
// The subkeys of a key below HKEY_LOCAL_MACHINE: a missing key is shown ("Key
// not available in registry: " + key) and gives nothing; a key without subkeys
// gives one empty name.
std::vector<std::string> enumRegistrySubkeys(const InstallerRun& run, const std::string& key);
std::string readModuleVersion(const InstallerRun& run, const std::string& module);
std::string readHostname(const InstallerRun& run);

// A value of the suite's root key read into a buffer of `bufferSize` characters:
// "" when the key or the value is missing or the value does not fit.
std::string ReadRootValue(const InstallerRun& run, const char* valueName, uint32_t bufferSize);
// "InstMainDir" (255-character buffer).
std::string ReadMainInstallationFolder(const InstallerRun& run);
// A setting of the suite's root key that stands for something the original
// platform fixed; `defaultValue` when it is missing.
std::string ReadSuiteSetting(const InstallerRun& run, const std::string& valueName,
                             const std::string& defaultValue);

}  // namespace qvinstall
