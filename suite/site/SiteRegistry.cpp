/*
 * Creates a new site's registry file and fills in the values the suite reads. RandomSecret makes
 * the membership script account's password. CheckPathText refuses site folders whose paths the
 * suite could not read back. WriteSiteRegistry first creates the file privately with an empty
 * export header. It then writes, through the platform's registry layer, the suite, web server,
 * module, membership and ODBC values into that file. It removes the file again when writing the
 * header fails or a registry call throws ComError.
 */
#include "SiteRegistry.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Site.h"
#include "SiteDirectory.h"
#include "qv/ds.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/registry.h"

namespace fs = std::filesystem;

namespace qvsite {

namespace {

// Gives the web server's HostName value, falling back to "localhost" when gethostname fails or
// returns an empty name.
std::string HostName() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so a name cut at 255 bytes
  // still ends in a terminator.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The suite reads "InstallDir" and "InstMainDir" into buffers of 255 bytes: a
// longer path would read as missing.
constexpr size_t kLongestDirText = 254;

}  // namespace

// Fills 32 bytes from getrandom and maps each one to one of the 62 letters and digits, so the
// secret is always 32 characters long; a byte of 200 gives 200 % 62 = 14, the letter O.
std::string RandomSecret() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, or be interrupted by a signal; the loop asks
  // again for the rest, retries on EINTR and throws on any other error.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SiteError(std::string("cannot obtain random bytes: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string secret;
  for (unsigned char b : bytes) secret += alphabet[b % 62];  // 62 * 4 = 248: slight bias only
  return secret;
}

// Throws SiteError for any byte below 0x20, tabs and newlines included, and for a main-folder path
// over 254 bytes. Only InstMainDir is measured, since it is the site folder plus one more
// component and so always the longer of the two.
void CheckPathText(const fs::path& dir) {
  for (char c : dir.string()) {
    if (static_cast<unsigned char>(c) < 0x20) {
      throw SiteError("the site folder's path contains a control character");
    }
  }
  // With a seven-byte main folder name, a site folder of 246 bytes gives 246 + 1 + 7 = 254 bytes
  // and passes, while a 247-byte folder gives 255 and is refused.
  const std::string mainDir = (dir / kMainFolderName).string();
  if (mainDir.size() > kLongestDirText) {
    throw SiteError("the site folder's path is too long: the suite reads at most " +
                    std::to_string(kLongestDirText) + " bytes of InstMainDir (" + mainDir + ", " +
                    std::to_string(mainDir.size()) + " bytes)");
  }
}

void WriteSiteRegistry(const fs::path& file, const fs::path& dir, const std::vector<DataSourceEntry>& sources,
                       const DirectorySettings& directory) {
  // The file starts as regedit's empty export, owned and readable by this user only;
  // every write after this keeps its mode.
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
  // O_EXCL makes open fail when the file already exists, so an existing site's registry is never
  // overwritten.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw SiteError("cannot create " + file.string() + ": " + std::strerror(errno));
  // fchmod sets exactly 0600 whatever the umask removed from open's mode. The chain stops at the
  // first call that fails, and that call's errno is saved before close can change it.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size()) &&
            ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(file.c_str());
    throw SiteError("cannot write " + file.string() + ": " + std::strerror(saved));
  }
  try {
    // Every set call below writes through the registry layer into this file; a failing call throws
    // ComError, which is caught at the end.
    const std::shared_ptr<qv::Env> site = qv::Env::Open(file.string());
    auto set = [&site](const std::string& key, const std::string& name, const std::string& value) {
      qv::reg::SetString(*site, key, name, value);
    };
    set(kSuiteKey, "InstallDir", dir.string());
    set(kSuiteKey, "InstMainDir", (dir / kMainFolderName).string());
    set(kSuiteKey, "Logging", "0");
    set(kSuiteKey, "IISVirtId", "1");
    set(kSuiteKey, "MemScriptCode", directory.scriptCode.empty() ? RandomSecret() : directory.scriptCode);
    set(kSuiteKey, "LogFile", kLogFileName);
    set(kWebServerConfigKey, "HostName", HostName());
    set(kWebServerConfigKey, "SiteName", "QVelora");
    qv::reg::CreateKey(*site, kModulesKey);
    for (const std::string& module : SiteModules()) {
      const std::string key = std::string(kModulesKey) + "\\" + module;
      set(key, "Installed", "1");
      set(key, "AppVersion", kModuleVersion);
    }
    // The membership service: web site 1 is served by membership server 1, whose
    // members live in the site's own directory server, or in the one named.
    set(std::string(kBrokServersKey) + "\\W3SVC", "1", "1");
    const std::string server = directory.server.empty() ? OwnDirectoryPrefix(dir) : "LDAP://" + directory.server;
    set(std::string(kAUOConfigKey) + "\\1", "ADsPath", server + "/" + kDirectorySuffix);
    // The TLS files and the plain-bind switch are written only for another server, and each of
    // them only when it is given.
    if (!directory.server.empty()) {
      qv::reg::CreateKey(*site, qv::ds::kDirectorySettingsKey);
      for (const auto& [name, value] : {std::pair{qv::ds::kCaFileValue, directory.caFile},
                                        std::pair{qv::ds::kCertFileValue, directory.certFile},
                                        std::pair{qv::ds::kKeyFileValue, directory.keyFile}})
        if (!value.empty()) set(qv::ds::kDirectorySettingsKey, name, value);
      if (directory.allowPlainBind) set(qv::ds::kDirectorySettingsKey, qv::ds::kAllowPlainBindValue, "1");
    }
    // The ODBC key is created even when sources is empty.
    qv::reg::CreateKey(*site, kOdbcKey);
    for (const DataSourceEntry& source : sources) {
      const std::string key = std::string(kOdbcKey) + "\\" + source.name;
      set(key, "UID", source.user);
      set(key, "PWD", source.password);
      set(key, "SERVER", source.server);
      set(key, "Database", source.database);
      if (!source.sslMode.empty()) set(key, "SSLMode", source.sslMode);
      if (!source.sslRootCert.empty()) set(key, "SSLRootCert", source.sslRootCert);
    }
  } catch (const qv::ComError& e) {
    ::unlink(file.c_str());
    // The partly written file has just been removed, so the error reports the registry layer's
    // description with nothing left behind.
    throw SiteError("cannot write " + file.string() + ": " + e.description());
  }
}

}  // namespace qvsite
