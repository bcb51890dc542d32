// Setting up and removing a Q-Velora site on this machine: the registry file with
// the suite's keys and the ODBC data sources, and the site's databases with the
// site schema (SQLite files in the site folder, or PostgreSQL databases).
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/db.h"

namespace qvsite {

// The kind of database of a site's data sources; what each kind does with a
// site's databases is its entry in qv/db_backend.h.
using Backend = qv::db::Backend;

// A failure the administrator can act on; the text is shown as it is.
class SiteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The data sources of a site, in the order they are created.
const std::vector<std::string>& DataSourceNames();

// The suite's registry keys.
inline constexpr const char* kSuiteKey = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora";
inline constexpr const char* kWebServerConfigKey =
    "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig";
inline constexpr const char* kModulesKey =
    "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig\\Modules";
inline constexpr const char* kOdbcKey = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI";
// The membership service's settings (memadmin/memadmin.h): the web site's
// instance (IISVirtId) maps to a membership server under BrokServers\W3SVC, whose
// user-object configuration under AUOConfig\<server> holds the members'
// directory path ("ADsPath").
inline constexpr const char* kBrokServersKey = "HKLM\\SOFTWARE\\Site Server\\Membership\\BrokServers";
inline constexpr const char* kAUOConfigKey = "HKLM\\SOFTWARE\\Site Server\\Membership\\AUOConfig";
// The suite log (value "LogFile" of the suite key), relative to the site folder.
inline constexpr const char* kLogFileName = "qvelora.log";

// The suite modules a new site has installed, and their version.
const std::vector<std::string>& SiteModules();
inline constexpr const char* kModuleVersion = "1.1.0";

// The login with which the installer reads the metabase (with an empty password).
inline constexpr const char* kMetabaseUser = "WWWappsMetabase";

// Name of the registry file inside a site folder.
inline constexpr const char* kRegistryFileName = "registry.reg";
// Folder below the site folder that is the main installation folder (InstMainDir).
inline constexpr const char* kMainFolderName = "wwwroot";

// SQLite file of a data source, relative to the site folder ("qvcommon.db").
std::string SqliteFileName(const std::string& dataSource);
// PostgreSQL database of a data source: the site folder's name, reduced to lower
// case letters, digits and "_", then "_" and the data source in lower case
// ("shop_qvcommon"); at most 63 bytes.
std::string PostgresDatabaseName(const std::filesystem::path& siteDir,
                                 const std::string& dataSource);

// One step of setting up a site: what it does, and how to take it back when a later
// step fails. Component registration and sample data join the sequence as steps.
struct SetupStep {
  std::string what;
  std::function<void()> run;
  std::function<void()> undo;
};

// A site whose members live on a directory server of the suite's own (not one
// that the site starts): where it is, how the kit reaches it over TCP, and the
// password of the script account there.
struct DirectorySettings {
  std::string server;  // "host" or "host:port" (636: TLS from the start); empty: the site's own server
  std::string caFile;  // CA file for the server's certificate; empty: the system's CAs
  std::string certFile, keyFile;  // the kit's certificate for its own binds (SASL EXTERNAL)
  bool allowPlainBind = false;    // simple binds in clear to a server without TLS
  std::string scriptCode;         // the script account's password on that server
};
// The server part ("host:port") of "ldap://host[:port]" or "ldaps://host[:port]"
// (the port defaults to 389 and 636; ldaps is taken on port 636 only).
std::string DirectoryServerOfUri(const std::string& uri);

// PostgreSQL databases on a server of the suite's own, reached over TCP.
struct PostgresSettings {
  std::string host;         // "host", "host:port" or a socket folder; empty: PGHOST and PGPORT
  std::string sslMode;      // libpq's sslmode for the site's connections ("verify-full", ...)
  std::string sslRootCert;  // CA file of the server's certificate
};

struct CreateOptions {
  std::filesystem::path dir;
  Backend backend = Backend::SQLite;
  bool sample = false;  // fill the databases with the sample company (a DEM site)
  double scale = 0;     // with `sample`: 0 the small company, else SampleSize::Scaled(scale)
  // Component libraries to register in the site and install into the package
  // "Q-Velora" (see FindKitComponents); none when empty.
  std::vector<std::filesystem::path> components;
  // Make the package "Q-Velora" also when no component is installed into it, as
  // on a suite site that the kit's installer is to install into.
  bool suitePackage = false;
  // The group that may read the site's business data and logs besides its owner
  // (the web server's, say); none when empty. Nobody else may read them.
  std::string group;
  // With backend PostgreSQL: the server and its TLS settings.
  PostgresSettings postgres;
  // The site's members on an existing directory server: the site gets none of its own.
  DirectorySettings directory;
};

// Who may read what a site keeps: the owner, and the group when there is one.
// Folders the site makes get 0700 (02750 with a group: the group may enter and
// new files below take the group); its database files 0600 (0640).
struct SiteAccess {
  bool withGroup = false;
  unsigned gid = 0;
  unsigned folderMode() const { return withGroup ? 02750 : 0700; }
  unsigned fileMode() const { return withGroup ? 0640 : 0600; }
};
// The access for `group` (empty: none); SiteError when the machine has no such group.
SiteAccess AccessFor(const std::string& group);

// The transaction-server package of the suite's components.
inline constexpr const char* kPackageName = "Q-Velora";

// The kit's component libraries by file name ("libValtrane.so"), and the
// stand-ins of the suite's components and the membership service.
const std::vector<std::string>& KitComponentLibraries();
// Whether a library (by file name) is installed into the package "Q-Velora";
// the stand-ins are only registered.
bool InstallsIntoPackage(const std::string& fileName);
// The kit's libraries in `folder` (with `standInsOnly`, only the stand-ins of
// the suite's components, which a site without the kit has all the same); a
// SiteError names the first one missing.
std::vector<std::filesystem::path> FindKitComponents(const std::filesystem::path& folder,
                                                     bool standInsOnly = false);
// Where the kit's libraries are: $QVELORA_COMPONENTS, else the library folder beside
// the folder of the running program (lib/ in the build tree, the install prefix's
// library folder in an installed kit), else the library folder the kit installs to.
std::filesystem::path DefaultComponentFolder();
// Registers the libraries in the site's registry file (COM registration) and, when
// asked, installs their classes into the package "Q-Velora".
void RegisterComponents(const std::filesystem::path& registryFile,
                        const std::vector<std::filesystem::path>& libraries, bool installIntoPackage,
                        const std::function<void(const std::string&)>& progress = {});

// Creates a site in `dir` (created when missing): refuses, changing nothing, when a
// registry file or any of the site's databases already exists; on a failure takes
// back every step done so far. Returns the absolute path of the registry file.
// Progress lines go to `progress` when given.
std::filesystem::path CreateSite(const CreateOptions& options,
                                 const std::function<void(const std::string&)>& progress = {});

// Removes what CreateSite made: the databases that the registry file's data sources
// name (SQLite files must lie inside the site folder), the registry file, and the
// site folder and its main installation folder when they are left empty.
void DropSite(const std::filesystem::path& dir,
              const std::function<void(const std::string&)>& progress = {});

}  // namespace qvsite
