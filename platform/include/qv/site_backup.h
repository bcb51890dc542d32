// A backup of a whole site: one consistent copy of every database its data
// sources name, of the members in its own directory server, and of its registry
// file, with a manifest that gives each file's size and SHA-256 checksum.
//
// A backup folder holds:
//   manifest          "Q-Velora site backup 1", the site's folder, when it was
//                     made, what the directory part is, and one line per file
//   registry.reg      the registry file; registry.reg.txlog and
//                     registry.reg.spendlimits beside it when the site has them
//   sqlite/NAME       each SQLite file (SQLite's online backup; all files read
//                     inside one read transaction)
//   postgresql/NAME.dump  each PostgreSQL database (pg_dump, custom format)
//   directory.ldif    the entries of the site's own directory server (slapcat)
//
// The manifest is written last: a folder without one is no backup.
//
// Failures raise ComError (source "QVelora.Backup", err::Fail) with a text the
// administrator can act on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/db.h"

namespace qv {
class Env;
}

namespace qv::backup {

inline constexpr const char* kManifestName = "manifest";
inline constexpr const char* kManifestHeader = "Q-Velora site backup 1";

// The site settings that govern the backup a real run takes first (values of
// "HKLM\SOFTWARE\Morvik\Morvik Q-Velora"): "BackupBeforeRun" (0 turns it off,
// default on) and "BackupFolder" (relative to the site's folder, default
// "backups").
inline constexpr const char* kBackupBeforeRunValue = "BackupBeforeRun";
inline constexpr const char* kBackupFolderValue = "BackupFolder";
inline constexpr const char* kDefaultBackupFolder = "backups";

// One data source's database as the current site's registry names it.
struct Database {
  std::vector<std::string> dataSources;  // every data source that names it
  bool sqlite = false;
  std::string path;                      // SQLite: the file, resolved
  std::string server, database, user, password;  // PostgreSQL
  std::string sslMode, sslRootCert;              // PostgreSQL: the data source's TLS settings, if any
};
// The database as a connection to it names it (its backend's Target).
db::Target DatabaseTarget(const Database& d);
// The environment under which PostgreSQL's own tools (pg_dump, pg_restore)
// reach `d` as the run does: server, port, login and TLS settings; the password
// goes through the environment, never on a command line.
std::vector<std::string> PostgresToolEnvironment(const Database& d);
// The databases of the data sources in the registry of `registry` (each once),
// SQLite files taken relative to `siteFolder`.
std::vector<Database> SiteDatabases(const Env& registry, const std::string& siteFolder);

// Where the members of the site in `siteFolder` live, as the registry of
// `registry` configures it.
struct DirectoryServer {
  bool own = true;      // the site's own server in SITE/ldap
  bool configured = true;  // own: its slapd.conf is there
  std::string folder;   // own: SITE/ldap
  std::string server;   // the server part of the member paths ("LDAP://...")
};
DirectoryServer SiteDirectoryServer(const Env& registry, const std::string& siteFolder);

// One file of a backup, as its manifest lists it.
struct File {
  std::string name;    // relative to the backup folder
  uint64_t size = 0;
  std::string sha256;  // lower-case hex
  std::string kind;    // "registry", "companion", "sqlite", "postgresql", "directory"
  std::string target;  // registry/companion: file name; sqlite: the file; postgresql: the database
};

struct Manifest {
  std::string site;       // the site's folder (resolved)
  std::string made;       // "YYYY-MM-DD HH:MM:SS"
  std::string directory;  // "own", "none" or "other <server>"
  std::vector<File> files;
};

// Writes a backup of the site of `env` into `dest`, which must
// not exist yet or be an empty folder. Finishes in-doubt transactions first and
// holds the site's run lock while it copies, so no conversion runs meanwhile.
// On a failure (a full disk, a database that cannot be read) nothing of the
// backup is left behind. Returns the manifest. Progress lines go to `progress`.
Manifest BackupSite(const std::shared_ptr<Env>& env, const std::string& dest,
                    const std::function<void(const std::string&)>& progress = {});

// Reads the manifest of the backup in `folder` and checks every file it lists
// (present, of its size and checksum). Raises a ComError naming the first
// problem; reads nothing else.
Manifest ReadManifest(const std::string& folder);

// Copies the file `from` to `to` (replacing it), durable, giving it the
// access (mode and group) of `like`, the file it is to replace, else its
// owner's alone. A restore lays its copies so beside their targets.
void CopyBeside(const std::string& from, const std::string& to, const std::string& like);

// The SHA-256 of a file, in lower-case hex.
std::string FileSha256(const std::string& path);

// Whether the site of `env` takes a backup before a real run, and into which
// folder (resolved against the site's folder).
bool BackupBeforeRun(const Env& env);
std::string SiteBackupFolder(const Env& env);
// Makes a new, empty folder inside `parent` (made when missing) named after the
// local time and `suffix` ("2026-12-13_104501-internal"; "-2" ... added when
// taken) and returns its path.
std::string NewTimedFolder(const std::string& parent, const std::string& suffix = "");

}  // namespace qv::backup
