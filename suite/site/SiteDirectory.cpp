/*
 * Makes, starts, stops and removes a site's own directory server in a folder inside the site
 * folder. DirectoryStep is a setup step: it writes the member schema and the server configuration
 * with access rules and indexes, then loads the base entries and optional sample members; its undo
 * stops the server and removes the folder. StartSiteDirectory and StopSiteDirectory first ask
 * Plan, which follows the site's membership settings in its registry file; when those name another
 * server, nothing is started or stopped. CheckDirectoryFolder and DirectoryFolderProblem give the
 * reasons a new server cannot be made.
 */
#include "SiteDirectory.h"

#include <sys/un.h>

#include <fstream>
#include <system_error>

#include "qv/ds.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/registry.h"
#include "SetupSteps.h"
#include "qv/text.h"

namespace fs = std::filesystem;

namespace qvsite {

namespace {

// Unlike SiteFolderOf in the backup code, symlinks are not resolved; only a trailing separator is
// dropped.
fs::path SiteFolder(const fs::path& dir) {
  fs::path abs = fs::absolute(dir).lexically_normal();
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

std::string Ldif(const std::string& name, const std::string& value) { return qv::ds::LdifLine(name, value); }

// The directory path that the site's settings give for its members, empty when
// the settings name none.
std::string ConfiguredDirectoryPath(const fs::path& siteDir) {
  const fs::path registry = siteDir / kRegistryFileName;
  std::error_code ec;
  if (!fs::is_regular_file(registry, ec))
    throw SiteError("no site in " + siteDir.string() + ": " + registry.string() + " does not exist");
  const std::shared_ptr<qv::Env> site = qv::Env::Open(registry.string());
  // IISVirtId (default "1") names a value under BrokServers\W3SVC; that value names the key under
  // AUOConfig whose ADsPath is the members' path. Both names are trimmed, so " 1 " and "1" find
  // the same value.
  const std::string instance = qv::reg::GetString(*site, kSuiteKey, "IISVirtId").value_or("1");
  const auto server =
      qv::reg::GetString(*site, std::string(kBrokServersKey) + "\\W3SVC", std::string(qv::text::Trim(instance)));
  // Without a mapped server there is no configured path, and Plan keeps the site's own server.
  if (!server) return {};
  return qv::reg::GetString(*site, std::string(kAUOConfigKey) + "\\" + std::string(qv::text::Trim(*server)),
                            "ADsPath")
      .value_or("");
}

// The site's own server, unless its settings name another one.
DirectoryAction Plan(const fs::path& siteDir) {
  // Starts as the site's own server, reached through the socket in its directory folder.
  DirectoryAction action;
  action.server = OwnDirectoryPrefix(siteDir);
  action.uri = qv::ds::ServerSocketUri(DirectoryFolder(siteDir).string());
  const std::string configured = ConfiguredDirectoryPath(siteDir);
  if (configured.empty()) return action;
  const qv::ds::Path path = qv::ds::ParsePath(configured);
  const std::string server = "LDAP://" + path.host;
  // A configured host spelled like the own server's prefix, in any case, still counts as the
  // site's own server.
  if (qv::text::EqualsNoCase(server, action.server)) return action;
  action.own = false;
  action.server = server;
  action.uri = path.uri();
  return action;
}

}  // namespace

fs::path DirectoryFolder(const fs::path& siteDir) { return SiteFolder(siteDir) / kDirectoryFolderName; }

std::string OwnDirectoryPrefix(const fs::path& siteDir) {
  return qv::ds::ServerPathPrefix(DirectoryFolder(siteDir).string());
}

// The server applies the first rule that matches an entry. The process identity may write
// passwords, anonymous clients may only bind with them, the script account may read the members'
// subtree, and everything else is denied.
std::string SiteAccessRules() {
  const std::string me = qv::ds::ProcessIdentityDn();
  return std::string("access to attrs=userPassword\n") +
         "  by dn.exact=\"" + me + "\" write\n"
         "  by anonymous auth\n"
         "  by * none\n"
         // The root entry and the schema tell a bound client what the server offers.
         "access to dn.base=\"\" by users read by * none\n"
         "access to dn.base=\"cn=Subschema\" by users read by * none\n"
         "access to dn.subtree=\"" + kDirectorySuffix + "\"\n"
         "  by dn.exact=\"" + me + "\" write\n"
         "  by dn.exact=\"" + kScriptUserDn + "\" read\n"
         "  by * none\n"
         "access to * by * none\n";
}

void CheckDirectoryFolder(const fs::path& siteDir) {
  std::error_code ec;
  // symlink_status also counts a dangling symlink as an existing folder.
  if (fs::exists(fs::symlink_status(DirectoryFolder(siteDir), ec)))
    throw SiteError("a site already exists in " + siteDir.string() + ": its directory server folder " +
                    DirectoryFolder(siteDir).string() + " is there");
}

std::string DirectoryFolderProblem(const fs::path& siteDir) {
  const std::string socket = (DirectoryFolder(siteDir) / "ldapi").string();
  // sun_path also holds the terminating NUL, so the socket path may have at most one byte fewer
  // than its size.
  if (socket.size() >= sizeof(sockaddr_un{}.sun_path))
    return "the site folder's path is too long for a directory server of its own: its socket " + socket +
           " would have " + std::to_string(socket.size()) + " bytes, a Unix socket at most " +
           std::to_string(sizeof(sockaddr_un{}.sun_path) - 1);
  // The server's configuration carries paths inside double quotes, so these two characters are
  // refused.
  for (char c : siteDir.string())
    if (c == '"' || c == '\\')
      return "the site folder's path holds a quote or a backslash, which a directory server's configuration "
             "cannot carry";
  return {};
}

SetupStep DirectoryStep(const fs::path& siteDirIn, const fs::path& registryFile,
                        const std::optional<SampleSize>& sample) {
  const fs::path siteDir = SiteFolder(siteDirIn);
  const fs::path folder = DirectoryFolder(siteDir);
  return {"directory server " + folder.string(),
          [siteDir, folder, registryFile, sample] {
            std::error_code ec;
            // Refuses an existing folder or link instead of writing into it.
            if (fs::exists(fs::symlink_status(folder, ec)))
              throw SiteError(folder.string() + " is there already; remove it or choose another site folder");
            fs::create_directories(folder, ec);
            if (ec) throw SiteError("cannot make " + folder.string() + ": " + ec.message());
            // Owner-only access on the folder that holds the server's data and configuration.
            fs::permissions(folder, fs::perms::owner_all, ec);
            const fs::path schema = folder / "member.schema";
            {
              std::ofstream out(schema);
              out << MemberSchemaText();
              if (!out) throw SiteError("cannot write " + schema.string());
            }
            // Read when the step runs, so an earlier step must have written MemScriptCode into the
            // registry file; an empty value refuses the step.
            const std::string secret =
                qv::reg::GetString(*qv::Env::Open(registryFile.string()), kSuiteKey, "MemScriptCode").value_or("");
            if (secret.empty()) throw SiteError("the site's registry holds no MemScriptCode for the script account");
            try {
              qv::ds::ServerConfig config;
              config.folder = folder.string();
              config.suffix = kDirectorySuffix;
              config.schemaFiles = {schema.string()};
              config.accessRules = SiteAccessRules();
              // Members are found by their common name and, office by office,
              // by the office that administers them.
              config.indexes = {"objectClass eq", "cn,AdminOffice eq"};
              qv::ds::WriteServerConfig(config);
              // The suffix entry, the Members unit and the script account with its hashed
              // password; each blank line ends one LDIF entry.
              std::string ldif = Ldif("dn", kDirectorySuffix) + "objectClass: organization\no: Q-Velora\n\n" +
                                 Ldif("dn", kMembersDn) + "objectClass: organizationalUnit\nou: Members\n\n" +
                                 Ldif("dn", kScriptUserDn) +
                                 "objectClass: applicationProcess\nobjectClass: simpleSecurityObject\n"
                                 "cn: QVMemScriptUser\n" +
                                 Ldif("userPassword", qv::ds::HashPassword(secret)) + "\n";
              // Sample members follow the base entries, so their parent unit exists when they are
              // loaded.
              if (sample) ldif += SampleMembersLdif(*sample);
              qv::ds::LoadLdif(folder.string(), ldif);
            } catch (const qv::ComError& e) {
              throw SiteError(e.description());
            }
          },
          [folder] {
            // Undo ignores a failure to stop the server and any removal error.
            try {
              qv::ds::StopServer(folder.string());
            } catch (...) {
            }
            std::error_code ec;
            fs::remove_all(folder, ec);
          }};
}

DirectoryAction StartSiteDirectory(const fs::path& siteDirIn, int port) {
  const fs::path siteDir = SiteFolder(siteDirIn);
  DirectoryAction action = Plan(siteDir);
  // For a site whose settings name another server, the action is returned untouched, so changed
  // keeps its default.
  if (!action.own) return action;
  const fs::path folder = DirectoryFolder(siteDir);
  std::error_code ec;
  if (!fs::exists(folder / "slapd.conf", ec)) {
    // The message adds the path problem that may be why no server was made for this site.
    const std::string problem = DirectoryFolderProblem(siteDir);
    throw SiteError("the site in " + siteDir.string() + " has no directory server (" +
                    (folder / "slapd.conf").string() + " is missing" + (problem.empty() ? "" : ": " + problem) +
                    "); point its membership settings at a directory server instead");
  }
  try {
    action.changed = qv::ds::StartServer(folder.string(), port);
  } catch (const qv::ComError& e) {
    throw SiteError(e.description());
  }
  return action;
}

DirectoryAction StopSiteDirectory(const fs::path& siteDirIn) {
  const fs::path siteDir = SiteFolder(siteDirIn);
  DirectoryAction action = Plan(siteDir);
  if (!action.own) return action;
  try {
    action.changed = qv::ds::StopServer(DirectoryFolder(siteDir).string());
  } catch (const qv::ComError& e) {
    throw SiteError(e.description());
  }
  return action;
}

// Does nothing when the folder is absent; a failure to stop the server throws before anything is
// removed.
void DropSiteDirectory(const fs::path& siteDirIn, const std::function<void(const std::string&)>& progress) {
  const fs::path folder = DirectoryFolder(SiteFolder(siteDirIn));
  std::error_code ec;
  if (!fs::exists(folder, ec)) return;
  try {
    if (qv::ds::StopServer(folder.string())) Report(progress, "stopped the directory server of " + folder.string());
  } catch (const qv::ComError& e) {
    throw SiteError(e.description());
  }
  Report(progress, "removing " + folder.string());
  fs::remove_all(folder, ec);
  if (ec) throw SiteError("cannot remove " + folder.string() + ": " + ec.message());
}

}  // namespace qvsite
