/*
 * Reads the site's state from the registry below HKEY_LOCAL_MACHINE, from the site's files and
 * from the metabase. Each registry read runs inside a qv::EnvScope for run.site, opens its key
 * through the scoped Key holder and copies the value with QueryText, so a missing key or value
 * becomes a default rather than an error. readSiteInfo lists the modules first, then the root
 * values, and folds any failure into one ComError. readFileStates fills the checksums of a
 * SolutionInfo's files from the main installation folder and one shared database connection.
 */
#include "SiteInfo.h"

#include <vector>

#include "CLog.h"
#include "FileOperations.h"
#include "InstallerRun.h"
#include "Metabase.h"
#include "Messages.h"
#include "SiteFiles.h"
#include "qv/db.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace qvinstall {

using namespace qv::reg;

namespace {

// An open key, closed at the end of the scope.
class Key {
 public:
  Key(const std::string& subKey, REGSAM access) {
    // On failure key_ is reset to null, so operator bool reports it and the destructor does not
    // close a handle that was never opened.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  // Copying is deleted because two copies would both close the same handle.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The text of a value read into a buffer of `bufferSize` characters, up to its
// first NUL; nothing when it is missing or does not fit.
bool QueryText(HKEY key, const char* valueName, uint32_t bufferSize, std::string& out) {
  // The buffer starts zeroed; a value longer than bufferSize makes the query fail and gives false.
  std::vector<char> buf(bufferSize, '\0');
  DWORD size = bufferSize;
  if (RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS)
    return false;
  // size comes back as the bytes the value used: a string stored with its NUL, such as "abc",
  // gives 4, is copied as four characters and then cut at the NUL to "abc". The min keeps the copy
  // inside the buffer.
  out.assign(buf.data(), std::min<size_t>(size, buf.size()));
  const size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return true;
}

[[noreturn]] void Raise(const char* source, const char* text) {
  throw qv::ComError(kErrReading, source, text);
}

// "IISVirtId" as a whole number (blanks around it and a sign allowed).
int32_t WholeNumber(const std::string& text) {
  std::string_view digits = qv::text::TrimSpaces(text);
  if (digits.empty()) throw std::runtime_error("not a number");
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) throw std::runtime_error("not a number");
  int64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') throw std::runtime_error("not a number");
    v = v * 10 + (c - '0');
    // The check runs after each digit, so v cannot overflow int64; 2147483648 is let through here
    // because "-2147483648" still fits once negated.
    if (v > 2147483648LL) throw std::runtime_error("overflow");
  }
  v = negative ? -v : v;
  // "2147483648" passes the loop but fails here, while "-2147483648" returns the int32 minimum.
  if (v > 2147483647LL) throw std::runtime_error("overflow");
  return static_cast<int32_t>(v);
}

}  // namespace

std::string ReadRootValue(const InstallerRun& run, const char* valueName, uint32_t bufferSize) {
  qv::EnvScope scope(run.site);
  Key key(kSuiteKey, KEY_QUERY_VALUE);
  std::string text;
  // A missing key, a missing value, a value too long for the buffer and an empty value all give
  // "".
  if (!key || !QueryText(key.get(), valueName, bufferSize, text)) return "";
  return text;
}

std::string ReadMainInstallationFolder(const InstallerRun& run) { return ReadRootValue(run, "InstMainDir", 255); }

std::string ReadSuiteSetting(const InstallerRun& run, const std::string& valueName,
                             const std::string& defaultValue) {
  return readRegistryValue(run, kSuiteKey, valueName, defaultValue);
}

std::string readRegistryValue(const InstallerRun& run, const std::string& key, const std::string& valueName,
                              const std::string& defaultValue) {
  qv::EnvScope scope(run.site);
  Key k(key, KEY_QUERY_VALUE);
  std::string text;
  if (!k || !QueryText(k.get(), valueName.c_str(), 1024, text)) return defaultValue;
  return text;
}

std::vector<std::string> enumRegistrySubkeys(const InstallerRun& run, const std::string& key) {
  qv::EnvScope scope(run.site);
  Key k(key, KEY_READ);
  if (!k) {
    ShowMessage("Key not available in registry: " + key, MsgIcon::None, run);
    return {};
  }
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[2000];
    // size is reset each round because RegEnumKeyExA replaces it with the length of the name it
    // wrote, without its NUL, which emplace_back then uses.
    DWORD size = sizeof name;
    const LONG rc = RegEnumKeyExA(k.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // Any other result, such as a name longer than the buffer, ends the listing with an error
    // instead of skipping that subkey.
    if (rc != ERROR_SUCCESS)
      throw qv::ComError(qv::err::Fail, "enumRegistrySubkeys", "Cannot list the subkeys of " + key);
    names.emplace_back(name, size);
  }
  // A key that exists but has no subkeys gives one empty name, unlike a missing key, which gives
  // an empty list.
  if (names.empty()) names.emplace_back();
  return names;
}

std::string readModuleVersion(const InstallerRun& run, const std::string& module) {
  return readRegistryValue(run, std::string(kWebServerConfigKey) + "Modules\\" + module, "AppVersion", "");
}

std::string readHostname(const InstallerRun& run) {
  return readRegistryValue(run, kWebServerConfigKey, "Hostname", "");
}

std::vector<std::string> readSiteModuleNames(const InstallerRun& run) {
  std::vector<std::string> names = enumRegistrySubkeys(run, kModulesKey);
  // Both forms of nothing raise: the missing key's empty list and the single empty name of a key
  // without subkeys.
  if (names.empty() || names.front().empty())
    Raise("readSiteModuleNames", "Modules info could not be found");
  return names;
}

ModuleInfo readSiteModuleInfo(const InstallerRun& run, const std::string& name) {
  run.progressText("Reading the Modules information");
  try {
    ModuleInfo m;
    m.name = name;
    m.version = readModuleVersion(run, name);
    return m;
  } catch (const std::exception&) {
    Raise("readSiteModuleInfo", "Could not read the info on each module.");
  }
}

std::vector<ModuleInfo> readInstalledModules(const InstallerRun& run, CLog* log) {
  run.progressText("Reading the installed Modules");
  std::vector<ModuleInfo> modules;
  const std::vector<std::string> names = readSiteModuleNames(run);
  if (names.empty()) return modules;
  if (log) log->writeSection("Reading module info per module by reading the registry.");
  if (run.window) run.window->appendSiteSummary("Installed Modules\r\n");
  for (const std::string& name : names) {
    // Each module is logged and added to the window's summary as it is read, so a failure partway
    // leaves the earlier lines shown.
    ModuleInfo m = readSiteModuleInfo(run, name);
    if (log) log->writeLine(m.name + "\t\t" + m.version);
    if (run.window) run.window->appendSiteSummary(m.name + " : " + m.version + "\r\n");
    modules.push_back(std::move(m));
  }
  return modules;
}

SiteInfo readSiteInfo(const InstallerRun& run) {
  CLog log(run);
  try {
    log.openLogFile("Gathering Current Site Information");
    SiteInfo site;
    site.modules = readInstalledModules(run, &log);
    // An empty, missing or over-long "IISVirtId" comes back as "", which WholeNumber rejects, so
    // the whole read fails.
    site.virtualSiteId = WholeNumber(ReadRootValue(run, "IISVirtId", 10));
    site.installationFolder = ReadRootValue(run, "InstallDir", 255);
    site.mainInstallationFolder = ReadRootValue(run, "InstMainDir", 255);
    site.membershipScriptCode = ReadRootValue(run, "MemScriptCode", 40);
    log.closeLogFile();
    return site;
  } catch (const std::exception&) {
    // Every failure, including a ComError from the module reader, is replaced by this one error;
    // the log file is closed only on success.
    Raise("readSiteInfo", "Could not read the Siteinformation.");
  }
}

void readFileStates(const InstallerRun& run, SolutionInfo& info) {
  const std::string main = ReadMainInstallationFolder(run);
  qv::db::Connection connection(run.site);
  info.metabaseProblem.clear();
  for (SolutionFile& f : info.files) {
    run.progressText("Reading the current site info");
    run.progressDetail(f.path);
    // Without a main installation folder nothing of the package is installed.
    // A target that is a link, or lies behind one, or is no regular file ends
    // planning: nothing is installed or removed through it.
    try {
      // An empty main folder makes every current checksum "0", the same value ChecksumBelow gives
      // for a file that does not exist.
      f.currentChecksum = main.empty() ? "0" : ChecksumBelow(main, f.path);
    } catch (const SiteFileError& e) {
      const std::string text = "The site's file " + JoinWindows(main, f.path) + " cannot be used: " + e.what() +
                               ". Nothing is installed or removed.";
      // The SiteFileError becomes a ComError that stops the loop; later files keep whatever
      // checksums they had.
      throw qv::ComError(kErrReading, "readFileStates", text);
    }
    std::string problem;
    f.metabaseChecksum = readMetabaseChecksum(run, connection, readHostname(run), "WebServer", f.path, &problem);
    // Only the first problem is kept; later files are still looked up.
    if (!problem.empty() && info.metabaseProblem.empty()) info.metabaseProblem = problem;
  }
}

}  // namespace qvinstall
