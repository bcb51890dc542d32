// The site's own directory server: a slapd configured below the site folder
// (DIR/ldap) that holds the suite's members under "o=Q-Velora", started and
// stopped by qvsite. Unless the site's membership settings point the suite at
// another directory server (a farm of web servers shares one), in which case the
// kit starts nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "SampleCompany.h"
#include "Site.h"

namespace qvsite {

// The folder of the directory server below the site folder, and its socket.
inline constexpr const char* kDirectoryFolderName = "ldap";
std::filesystem::path DirectoryFolder(const std::filesystem::path& siteDir);
// "LDAP://%2F...%2Fldap%2Fldapi": the server part of the site's member paths.
std::string OwnDirectoryPrefix(const std::filesystem::path& siteDir);

// The directory layout and the script account.
inline constexpr const char* kDirectorySuffix = "o=Q-Velora";
inline constexpr const char* kMembersDn = "ou=Members,o=Q-Velora";
inline constexpr const char* kScriptUserDn = "cn=QVMemScriptUser,ou=members,o=Q-Velora";

// The member schema (suite/schema/member.schema).
const char* MemberSchemaText();

// The access rules of a site's server: the script account reads the members,
// the Unix user that runs the kit (SASL EXTERNAL on the socket) reads and writes
// them, nobody else anything; passwords serve only to bind.
std::string SiteAccessRules();

// Refuses a site folder that already holds a directory server folder.
void CheckDirectoryFolder(const std::filesystem::path& siteDir);
// Why the site folder cannot have a directory server of its own (its socket path
// would be too long for a Unix socket, or slapd's configuration cannot carry the
// path); empty when it can.
std::string DirectoryFolderProblem(const std::filesystem::path& siteDir);

// The setup step of CreateSite: writes DIR/ldap (configuration, member schema,
// database with "o=Q-Velora", "ou=Members" and the script account whose password
// is the site registry's MemScriptCode, stored hashed), and with `sample` the
// members of the sample company's offices. Its undo removes DIR/ldap.
SetupStep DirectoryStep(const std::filesystem::path& siteDir, const std::filesystem::path& registryFile,
                        const std::optional<SampleSize>& sample);

// What "qvsite start" and "qvsite stop" did.
struct DirectoryAction {
  bool own = true;       // the site's own server (false: the settings name another one)
  bool changed = false;  // started or stopped now (false: it already ran, or was stopped)
  std::string uri;       // the server's LDAP URI, as OpenLDAP's clients take it in LDAPURI
  std::string server;    // the server part of the member paths in the site's settings
};
// Starts the site's server (also on 127.0.0.1:port when port > 0).
DirectoryAction StartSiteDirectory(const std::filesystem::path& siteDir, int port = 0);
DirectoryAction StopSiteDirectory(const std::filesystem::path& siteDir);
// Stops the site's server and removes DIR/ldap.
void DropSiteDirectory(const std::filesystem::path& siteDir,
                       const std::function<void(const std::string&)>& progress = {});

}  // namespace qvsite
