/*
 * Creates and removes a site: a folder with its registry file, one database per data source on
 * SQLite or PostgreSQL, and an optional directory server, components and transaction-server
 * package. CreateSite checks every input and reaches the database server before it makes anything,
 * then queues SetupSteps that RunSteps runs and, on failure, takes back newest first. DropSite
 * reads the data sources from the site's registry, checks them all, drops server databases before
 * file databases, and then removes the directory, the registry with its companion files, and the
 * empty folders. Admin turns backend errors into SiteError.
 */
#include "Site.h"

#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "SampleCompany.h"
#include "SetupSteps.h"
#include "SiteDirectory.h"
#include "SiteRegistry.h"
#include "SiteSchema.h"
#include "qv/db.h"
#include "qv/db_backend.h"
#include "qv/ds.h"
#include "qv/env.h"
#include "qv/mts.h"
#include "qv/registry.h"
#include "qv/error.h"
#include "qv/text.h"

namespace fs = std::filesystem;

namespace qvsite {

namespace {

// Runs an operation on a site's databases; its failure is one the
// administrator can act on, shown as the backend says it.
template <typename F>
void Admin(F&& operation) {
  // Only qv::ComError is converted; every other exception passes through unchanged.
  try {
    operation();
  } catch (const qv::ComError& e) {
    throw SiteError(e.description());
  }
}

fs::path AbsoluteDir(const fs::path& dir) {
  if (dir.empty()) throw SiteError("no site folder given");
  // Resolved against the current folder; lexically_normal removes "." and ".." without touching
  // the file system, so symbolic links are not followed.
  fs::path abs = fs::absolute(dir).lexically_normal();
  // "/srv/site/" normalises to "/srv/site/" with an empty file name.
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

// A file the kit reads at every connection: absolute, so that it does not depend
// on the folder the kit runs in, and readable now.
std::string ReadableFile(const std::string& file, const std::string& what) {
  // An empty name means no file was given and is returned as it is, so the setting stays unset.
  if (file.empty()) return file;
  const fs::path abs = fs::absolute(file).lexically_normal();
  if (::access(abs.c_str(), R_OK) != 0)
    throw SiteError("the " + what + " " + abs.string() + " cannot be read: " + std::strerror(errno));
  return abs.string();
}

// Checks the settings of a site on servers of the suite's own; returns them with
// absolute file names.
DirectorySettings CheckedDirectory(const DirectorySettings& in) {
  DirectorySettings d = in;
  // With no server named, every other directory setting must also be empty; an all-empty set is
  // returned unchanged.
  if (d.server.empty()) {
    if (!d.caFile.empty() || !d.certFile.empty() || !d.keyFile.empty() || d.allowPlainBind || !d.scriptCode.empty())
      throw SiteError("directory settings were given without the directory server they are for");
    return d;
  }
  try {
    // Parsed only to reject server text that cannot form a directory path; the result is
    // discarded.
    qv::ds::ParsePath("LDAP://" + d.server + "/" + kDirectorySuffix);
  } catch (const qv::ComError& e) {
    throw SiteError("\"" + d.server + "\" names no directory server: " + e.description());
  }
  if (d.scriptCode.empty())
    throw SiteError("a site on the directory server " + d.server +
                    " needs the password of its script account " + kScriptUserDn);
  // The suite reads MemScriptCode into a buffer of 40 bytes.
  if (d.scriptCode.size() > 39)
    throw SiteError("the script account's password has " + std::to_string(d.scriptCode.size()) +
                    " bytes; the suite reads at most 39");
  // The cast keeps bytes of 0x80 and above, such as UTF-8, from turning negative and being
  // rejected.
  for (char c : d.scriptCode)
    if (static_cast<unsigned char>(c) < 0x20) throw SiteError("the script account's password holds a control character");
  // The certificate and the key must be given together, or both left out.
  if (d.certFile.empty() != d.keyFile.empty())
    throw SiteError("the kit's certificate for the directory server needs both its certificate and its key file");
  d.caFile = ReadableFile(d.caFile, "CA file of the directory server");
  d.certFile = ReadableFile(d.certFile, "certificate file for the directory server");
  d.keyFile = ReadableFile(d.keyFile, "key file for the directory server");
  return d;
}

// The setup step that proves the directory server of a site on servers of the
// suite's own: the script account binds (over TLS unless allowed otherwise) and
// sees the members container. Nothing is written there.
SetupStep DirectoryCheckStep(const fs::path& registryFile, const DirectorySettings& directory) {
  // This step has no undo, because it only binds and reads.
  const std::string server = "LDAP://" + directory.server;
  return {"directory server " + server + " (the site starts none of its own)",
          [registryFile, server, directory] {
            // Opens the registry that the earlier registry step wrote, so this step must run after
            // that one.
            qv::EnvScope scope(qv::Env::Open(registryFile.string()));
            try {
              qv::ds::OpenDSObject(server + "/" + kMembersDn, kScriptUserDn, directory.scriptCode);
            } catch (const qv::ComError& e) {
              throw SiteError("the script account " + std::string(kScriptUserDn) + " cannot read the members on " +
                              server + ": " + e.description());
            }
          },
          {}};
}

}  // namespace

std::string DirectoryServerOfUri(const std::string& uri) {
  const std::string lower = qv::text::AsciiLower(uri);
  const bool tls = lower.rfind("ldaps://", 0) == 0;
  if (!tls && lower.rfind("ldap://", 0) != 0)
    throw SiteError("\"" + uri + "\" is no directory server URI (ldap://host[:port] or ldaps://host[:port])");
  std::string server = uri.substr(tls ? 8 : 7);
  if (!server.empty() && server.back() == '/') server.pop_back();
  if (server.empty() || server.find('/') != std::string::npos)
    throw SiteError("\"" + uri + "\" names no directory server: give ldap://host[:port]");
  const size_t colon = server.rfind(':');
  // A ']' after the last colon means that colon lies inside an IPv6 literal, so no port was given.
  const bool hasPort = colon != std::string::npos && server.find(']', colon) == std::string::npos;
  if (!hasPort) server += tls ? ":636" : ":389";
  if (tls && server.substr(server.rfind(':')) != ":636")
    throw SiteError("\"" + uri + "\": the kit speaks TLS from the start on port 636 only; on any other port it "
                    "uses StartTLS (give ldap://host:port)");
  return server;
}

// QVMetabase must stay last: CreateSite takes the metabase as databases.back().
const std::vector<std::string>& DataSourceNames() {
  static const std::vector<std::string> names{"QVCommon", "QListing", "QVendo", "QAcquire",
                                              "QVMetabase"};
  return names;
}

const std::vector<std::string>& SiteModules() {
  static const std::vector<std::string> modules{"Q-Basis", "Q-Vendo", "Q-Acquire"};
  return modules;
}

std::string SqliteFileName(const std::string& dataSource) {
  const qv::db::Provider& sqlite = qv::db::ProviderOf(Backend::SQLite);
  // Asks the SQLite provider for a site database under "/" with no server reached, and keeps only
  // the file name.
  return fs::path(sqlite.SiteDatabase("/", dataSource, {}).database).filename().string();
}

std::string PostgresDatabaseName(const fs::path& siteDir, const std::string& dataSource) {
  // The database name is derived from the absolute site folder, so the same folder always yields
  // the same name.
  return qv::db::ProviderOf(Backend::PostgreSQL).SiteDatabase(AbsoluteDir(siteDir).string(), dataSource, {}).database;
}

// The installer reads the metabase as its own login (kMetabaseUser, no
// password), shared by every site of the server; it may only read OBJECT. When
// the administrator may not make logins, the site works without it and the
// installer finds no recorded checksums.
void GrantMetabaseReader(const qv::db::Provider& provider, const qv::db::Target& metabase,
                         const std::function<void(const std::string&)>& progress) {
  try {
    // A login that cannot be made only produces a warning and skips the grant; a grant that fails
    // after the login exists is an error.
    provider.MakeLogin(metabase, kMetabaseUser);
  } catch (const qv::ComError& e) {
    Report(progress, "warning: " + e.description() + "; the installer will find no recorded checksums in the metabase");
    return;
  }
  Admin([&] {
    provider.GrantSelect(metabase, "OBJECT", kMetabaseUser,
                         "cannot let \"" + std::string(kMetabaseUser) + "\" read the metabase \"" + metabase.database +
                             "\"");
  });
}

SiteAccess AccessFor(const std::string& group) {
  SiteAccess access;
  // Without a group, default access is returned and no group is set on folders or files.
  if (group.empty()) return access;
  const struct group* g = ::getgrnam(group.c_str());
  if (!g) throw SiteError("there is no group \"" + group + "\" on this machine");
  access.withGroup = true;
  access.gid = g->gr_gid;
  return access;
}

fs::path CreateSite(const CreateOptions& options,
                    const std::function<void(const std::string&)>& progress) {
  const fs::path dir = AbsoluteDir(options.dir);
  CheckPathText(dir);
  // The group is looked up before anything is made, so an unknown group refuses the site at once.
  const SiteAccess access = AccessFor(options.group);
  const fs::path registryFile = dir / kRegistryFileName;
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
    throw SiteError(dir.string() + " exists and is not a folder");
  }

  // Everything is checked before anything is made: a refused site is left as it was.
  if (fs::exists(fs::symlink_status(registryFile, ec))) {
    throw SiteError("a site already exists in " + dir.string() + ": " + registryFile.string() +
                    " is there (remove it with \"qvsite drop\" first)");
  }
  CheckDirectoryFolder(dir);
  const DirectorySettings directory = CheckedDirectory(options.directory);
  const PostgresSettings& pg = options.postgres;
  if (options.backend == Backend::SQLite && (!pg.host.empty() || !pg.sslMode.empty() || !pg.sslRootCert.empty()))
    throw SiteError("PostgreSQL settings were given for a site on SQLite (add --backend postgresql)");
  const qv::db::Provider& provider = qv::db::ProviderOf(options.backend);
  qv::db::Target server;
  server.backend = options.backend;
  server.server = pg.host;
  server.sslMode = pg.sslMode;
  // Made absolute and checked for reading here, so that a bad CA file refuses the site before any
  // step runs.
  server.sslRootCert = ReadableFile(pg.sslRootCert, "CA file of the PostgreSQL server");
  std::vector<DataSourceEntry> sources;
  std::vector<qv::db::Target> databases;
  // The server is reached once. Each data source then gets its target, and any database already
  // there aborts the whole site. `sources` (the registry values) and `databases` (the targets)
  // stay parallel by index.
  Admin([&] {
    const qv::db::Target reached = provider.Reach(server);
    for (const std::string& name : DataSourceNames()) {
      qv::db::Target database = provider.SiteDatabase(dir.string(), name, reached);
      if (const auto there = provider.AlreadyThere(dir.string(), database)) throw SiteError(*there);
      sources.push_back({name, database.server, provider.DatabaseValue(dir.string(), database), database.user,
                         database.password, database.sslMode, database.sslRootCert});
      databases.push_back(database);
    }
  });

  std::optional<SampleSize> sample;
  // A positive scale uses Scaled, which throws above 100; otherwise the small sample is used.
  if (options.sample) sample = options.scale > 0 ? SampleSize::Scaled(options.scale) : SampleSize::Small();

  std::vector<SetupStep> steps;
  // Steps run in this order: folder, main folder, registry, directory, data sources, metabase
  // reader, components, package; a failure undoes them in reverse.
  steps.push_back(FolderStep(dir, access));
  steps.push_back(FolderStep(dir / kMainFolderName, access));
  steps.push_back({"registry " + registryFile.string(),
                   [registryFile, dir, sources, directory] { WriteSiteRegistry(registryFile, dir, sources, directory); },
                   [registryFile] { ::unlink(registryFile.c_str()); }});
  // A folder too deep for a socket of its own still makes a site; its members
  // then live on a directory server that its membership settings name.
  if (!directory.server.empty()) {
    steps.push_back(DirectoryCheckStep(registryFile, directory));
    if (sample)
      Report(progress, "the sample company's members are not written into the directory server LDAP://" +
                           directory.server + ", which is not the site's own");
  } else if (const std::string problem = DirectoryFolderProblem(dir); problem.empty()) {
    steps.push_back(DirectoryStep(dir, registryFile, sample));
  } else {
    Report(progress, "warning: " + problem + "; the site is made without a directory server");
  }
  qv::db::FileAccess fileAccess;
  fileAccess.mode = access.fileMode();
  if (access.withGroup) fileAccess.gid = access.gid;
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string script = SchemaFor(provider.name(), sources[i].name);
    const std::string name = sources[i].name;
    const qv::db::Target database = databases[i];
    // The provider is captured by pointer because the step's lambdas outlive this loop.
    const qv::db::Provider* backend = &provider;
    std::function<void(qv::db::RowLoader&)> fill;
    // Without a sample, `fill` stays empty and each database gets only its schema.
    if (sample) fill = [name, sample](qv::db::RowLoader& rows) { WriteSampleRows(name, *sample, rows); };
    // A database that was there before is never removed: the step fails first.
    auto made = std::make_shared<bool>(false);
    // `made` is set only after Create returns, so a Create that throws leaves the flag false and
    // the undo drops nothing.
    steps.push_back({"data source " + name + ": " + provider.Describe(database),
                     [backend, database, script, fill, made, fileAccess] {
                       Admin([&] { backend->Create(database, script, fill, fileAccess); });
                       *made = true;
                     },
                     [backend, database, made] {
                       if (*made) Admin([&] { backend->Drop(database, {}); });
                     }});
  }
  if (provider.HasLogins()) {
    const qv::db::Provider* backend = &provider;
    // Relies on DataSourceNames listing QVMetabase last.
    const qv::db::Target metabase = databases.back();  // QVMetabase
    steps.push_back({std::string("metabase reader ") + kMetabaseUser,
                     [backend, metabase, progress] { GrantMetabaseReader(*backend, metabase, progress); },
                     {}});
  }
  // A site for the kit's installer still has the suite's own components.
  const auto libraries = options.components.empty() && options.suitePackage
                             ? FindKitComponents(DefaultComponentFolder(), true)
                             : options.components;
  // When no components are given, a site with the suite's package still registers the kit's
  // components from the default folder.
  if (!libraries.empty()) {
    steps.push_back({"components", [registryFile, libraries, progress] {
                       RegisterComponents(registryFile, libraries, true, progress);
                     },
                     {}});
  }
  if (options.suitePackage) {
    steps.push_back({std::string("transaction-server package \"") + kPackageName + "\"",
                     [registryFile] {
                       qv::EnvScope scope(qv::Env::Open(registryFile.string()));
                       qv::mts::catalog::EnsurePackage(kPackageName);
                     },
                     {}});
  }
  // If a step fails, RunSteps undoes the finished steps and rethrows, so the registry path is
  // returned only for a complete site.
  RunSteps(steps, progress);
  return registryFile;
}

void DropSite(const fs::path& dirArg, const std::function<void(const std::string&)>& progress) {
  const fs::path dir = AbsoluteDir(dirArg);
  const fs::path registryFile = dir / kRegistryFileName;
  std::error_code ec;
  // A directory or symbolic link pointing elsewhere is not accepted as a registry file.
  if (!fs::is_regular_file(registryFile, ec)) {
    throw SiteError("no site in " + dir.string() + ": " + registryFile.string() +
                    " does not exist");
  }
  // Scopes qv::reg to this site's registry for the reads below.
  qv::EnvScope siteScope(qv::Env::Open(registryFile.string()));

  // Read and check every data source before removing anything.
  std::vector<qv::db::Target> databases;
  for (const std::string& name : DataSourceNames()) {
    const std::string key = std::string(kOdbcKey) + "\\" + name;
    // Data sources missing from the registry, or without a database value, are skipped rather than
    // treated as errors.
    if (!qv::reg::KeyExists(key)) continue;
    qv::db::Target target;
    target.server = qv::reg::GetString(key, "SERVER").value_or("");
    target.database = qv::reg::GetString(key, "Database").value_or("");
    if (target.database.empty()) continue;
    // The backend is chosen from the SERVER value.
    const qv::db::Provider& provider = qv::db::ProviderOfServer(target.server);
    target.backend = provider.backend();
    if (provider.FileDatabase()) {
      // A relative file name is resolved against the site folder. For example, in /srv/site a
      // database of "../other.db" normalises to /srv/other.db, whose relative path starts with
      // "..", so the drop is refused before anything is removed.
      fs::path file = fs::path(target.database).is_absolute() ? fs::path(target.database) : dir / target.database;
      file = file.lexically_normal();
      fs::path inside = file.lexically_relative(dir);
      if (inside.empty() || *inside.begin() == "..") {
        throw SiteError("the data source " + name + " names " + file.string() +
                        ", which is outside the site folder; nothing was removed");
      }
      target.database = file.string();
    } else {
      target.user = qv::reg::GetString(key, "UID").value_or("");
      target.password = qv::reg::GetString(key, "PWD").value_or("");
      target.sslMode = qv::reg::GetString(key, "SSLMode").value_or("");
      target.sslRootCert = qv::reg::GetString(key, "SSLRootCert").value_or("");
    }
    databases.push_back(target);
  }
  // The databases on servers go first: one that cannot be reached stops the
  // drop before any file of the site is removed.
  for (const bool files : {false, true}) {
    for (const qv::db::Target& target : databases) {
      const qv::db::Provider& provider = qv::db::ProviderOf(target.backend);
      if (provider.FileDatabase() == files) Admin([&] { provider.Drop(target, progress); });
    }
  }
  DropSiteDirectory(dir, progress);
  Report(progress, "removing " + registryFile.string());
  fs::remove(registryFile, ec);
  // Only a failure to remove the registry itself is an error; the cleanup after it ignores errors.
  if (ec) throw SiteError("cannot remove " + registryFile.string() + ": " + ec.message());
  // The registry's companions beside it: its write lock, the conversion run lock, the
  // transaction decision log ("registry.reg.*") and a writer's left-over temporary
  // file (".registry.reg.*").
  const std::string base = registryFile.filename().string();
  std::vector<fs::path> companions;
  // Companion files are collected first and removed after the listing ends, so the folder does not
  // change while it is being read.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(base + ".", 0) == 0 || name.rfind("." + base + ".", 0) == 0) {
      companions.push_back(entry.path());
    }
  }
  for (const fs::path& companion : companions) fs::remove(companion, ec);
  // The main folder is removed before the site folder, which can only become empty after that; a
  // folder that still holds anything is kept.
  for (const fs::path& folder : {dir / kMainFolderName, dir}) {
    if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) fs::remove(folder, ec);
  }
}

}  // namespace qvsite
