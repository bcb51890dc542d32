#include "Site.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <sqlite3.h>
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

#include "PgAdmin.h"
#include "SampleCompany.h"
#include "SetupSteps.h"
#include "SiteDirectory.h"
#include "SiteRegistry.h"
#include "SiteSchema.h"
#include "qv/db.h"
#include "qv/ds.h"
#include "qv/env.h"
#include "qv/mts.h"
#include "qv/registry.h"
#include "qv/error.h"
#include "qv/text.h"

namespace fs = std::filesystem;

namespace qvsite {

namespace {

bool IsSqliteServer(const std::string& server) { return qv::text::AsciiLower(server) == "sqlite"; }

const char* BackendName(Backend backend) {
  return backend == Backend::SQLite ? "sqlite" : "postgresql";
}

fs::path AbsoluteDir(const fs::path& dir) {
  if (dir.empty()) throw SiteError("no site folder given");
  fs::path abs = fs::absolute(dir).lexically_normal();
  // "/srv/site/" normalises to "/srv/site/" with an empty file name.
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

// Inserts sample rows through one prepared statement per table.
class SqliteRowSink : public SampleRowSink {
 public:
  SqliteRowSink(sqlite3* db, const fs::path& file) : db_(db), file_(file) {}
  ~SqliteRowSink() override { sqlite3_finalize(insert_); }
  void Begin(const std::string& table, const std::vector<std::string>& columns) override {
    std::string sql = "INSERT INTO " + table + " (";
    std::string marks;
    for (const std::string& column : columns) {
      sql += (marks.empty() ? "" : ", ") + column;
      marks += marks.empty() ? "?" : ", ?";
    }
    sql += ") VALUES (" + marks + ")";
    table_ = table;
    Check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert_, nullptr));
  }
  void Row(const std::vector<std::optional<std::string>>& values) override {
    for (size_t i = 0; i < values.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      Check(values[i] ? sqlite3_bind_text(insert_, at, values[i]->data(), static_cast<int>(values[i]->size()),
                                          SQLITE_STATIC)
                      : sqlite3_bind_null(insert_, at));
    }
    if (sqlite3_step(insert_) != SQLITE_DONE) Check(sqlite3_errcode(db_));
    sqlite3_reset(insert_);
  }
  void End() override {
    sqlite3_finalize(insert_);
    insert_ = nullptr;
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK)
      throw SiteError("cannot write the sample rows of " + table_ + " into " + file_.string() + ": " +
                      sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  fs::path file_;
  std::string table_;
  sqlite3_stmt* insert_ = nullptr;
};

void Exec(sqlite3* db, const std::string& sql, const std::string& what) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SiteError(what + ": " + message);
  }
}

// Makes the database file with the schema and, when `sample` is given, the sample
// rows of the data source, all in one transaction.
void CreateSqliteDatabase(const fs::path& file, const std::string& script, const std::string& dataSource,
                          const std::optional<SampleSize>& sample, const SiteAccess& access) {
  // Claim the name first: a file that appeared since the check is not overwritten.
  // The business data is for the site's owner (and its group) alone; SQLite gives
  // its journal the file's mode and group.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, access.fileMode());
  if (fd < 0) {
    throw SiteError("cannot create " + file.string() + ": " + std::strerror(errno));
  }
  if ((access.withGroup && ::fchown(fd, static_cast<uid_t>(-1), access.gid) != 0) ||
      ::fchmod(fd, access.fileMode()) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(file.c_str());
    throw SiteError("cannot set who may read " + file.string() + ": " + std::strerror(e));
  }
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, &sqlite3_close);
  if (rc != SQLITE_OK) {
    throw SiteError("cannot open " + file.string() + ": " +
                    (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  Exec(db, "BEGIN;\n" + script, "cannot create the schema in " + file.string());
  try {
    if (sample) {
      SqliteRowSink sink(db, file);
      WriteSampleRows(dataSource, *sample, sink);
    }
    Exec(db, "COMMIT", "cannot create the schema in " + file.string());
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// A file the kit reads at every connection: absolute, so that it does not depend
// on the folder the kit runs in, and readable now.
std::string ReadableFile(const std::string& file, const std::string& what) {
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
  if (d.server.empty()) {
    if (!d.caFile.empty() || !d.certFile.empty() || !d.keyFile.empty() || d.allowPlainBind || !d.scriptCode.empty())
      throw SiteError("directory settings were given without the directory server they are for");
    return d;
  }
  try {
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
  for (char c : d.scriptCode)
    if (static_cast<unsigned char>(c) < 0x20) throw SiteError("the script account's password holds a control character");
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
  const std::string server = "LDAP://" + directory.server;
  return {"directory server " + server + " (the site starts none of its own)",
          [registryFile, server, directory] {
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

void RemoveSqliteDatabase(const fs::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::remove(fs::path(file.string() + suffix), ec);
  }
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
  const bool hasPort = colon != std::string::npos && server.find(']', colon) == std::string::npos;
  if (!hasPort) server += tls ? ":636" : ":389";
  if (tls && server.substr(server.rfind(':')) != ":636")
    throw SiteError("\"" + uri + "\": the kit speaks TLS from the start on port 636 only; on any other port it "
                    "uses StartTLS (give ldap://host:port)");
  return server;
}

const std::vector<std::string>& DataSourceNames() {
  static const std::vector<std::string> names{"QVCommon", "QListing", "QVendo", "QAcquire",
                                              "QVMetabase"};
  return names;
}

const std::vector<std::string>& SiteModules() {
  static const std::vector<std::string> modules{"Q-Basis", "Q-Vendo", "Q-Acquire"};
  return modules;
}

std::string SqliteFileName(const std::string& dataSource) { return qv::text::AsciiLower(dataSource) + ".db"; }

std::string PostgresDatabaseName(const fs::path& siteDir, const std::string& dataSource) {
  std::string base;
  for (char c : AbsoluteDir(siteDir).filename().string()) {
    unsigned char u = static_cast<unsigned char>(c);
    base += (std::isalnum(u) && u < 0x80) ? static_cast<char>(std::tolower(u)) : '_';
  }
  if (base.empty()) base = "qvelora";
  std::string suffix = "_" + qv::text::AsciiLower(dataSource);
  const size_t maxLength = 63;  // PostgreSQL's identifier length
  if (base.size() + suffix.size() > maxLength) base.resize(maxLength - suffix.size());
  return base + suffix;
}

SiteAccess AccessFor(const std::string& group) {
  SiteAccess access;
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
  std::optional<PgServer> pgServer;
  if (!pg.host.empty() || !pg.sslMode.empty() || !pg.sslRootCert.empty())
    pgServer = ParseServer(pg.host, "", "", pg.sslMode, ReadableFile(pg.sslRootCert, "CA file of the PostgreSQL server"));
  std::vector<DataSourceEntry> sources;
  std::unique_ptr<PgConnection> maintenance;
  if (options.backend == Backend::SQLite) {
    for (const std::string& name : DataSourceNames()) {
      std::string file = SqliteFileName(name);
      if (fs::exists(fs::symlink_status(dir / file, ec))) {
        throw SiteError("a site already exists in " + dir.string() + ": the database file " +
                        (dir / file).string() + " is there");
      }
      sources.push_back({name, "sqlite", file, "qvelora", "", "", ""});
    }
  } else {
    maintenance = std::make_unique<PgConnection>(pgServer, kMaintenanceDatabase);
    const char* password = std::getenv("PGPASSWORD");
    for (const std::string& name : DataSourceNames()) {
      std::string database = PostgresDatabaseName(dir, name);
      if (maintenance->DatabaseExists(database)) {
        throw SiteError("a site already exists for " + dir.string() + ": the database \"" +
                        database + "\" is there on " + maintenance->ServerText());
      }
      sources.push_back({name, maintenance->ServerText(), database, maintenance->User(), password ? password : "",
                         pgServer ? pgServer->sslMode : "", pgServer ? pgServer->sslRootCert : ""});
    }
  }

  std::optional<SampleSize> sample;
  if (options.sample) sample = options.scale > 0 ? SampleSize::Scaled(options.scale) : SampleSize::Small();

  std::vector<SetupStep> steps;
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
  for (const DataSourceEntry& source : sources) {
    const std::string script = SchemaFor(BackendName(options.backend), source.name);
    const std::string name = source.name;
    if (options.backend == Backend::SQLite) {
      const fs::path file = dir / source.database;
      // A file that was there before is never removed: the step fails first.
      auto made = std::make_shared<bool>(false);
      steps.push_back({"data source " + source.name + ": SQLite database " + file.string(),
                       [file, script, name, sample, made, access] {
                         CreateSqliteDatabase(file, script, name, sample, access);
                         *made = true;
                       },
                       [file, made] {
                         if (*made) RemoveSqliteDatabase(file);
                       }});
    } else {
      PgConnection* admin = maintenance.get();
      const std::string database = source.database;
      auto made = std::make_shared<bool>(false);
      steps.push_back(
          {"data source " + source.name + ": PostgreSQL database \"" + database + "\" on " +
               source.server,
           [admin, pgServer, database, script, name, sample, made] {
             admin->Execute("CREATE DATABASE " + admin->QuoteIdentifier(database),
                            "cannot create the database \"" + database + "\"");
             *made = true;
             PgConnection site(pgServer, database);
             site.Execute(PostgresDialectDdl(),
                          "cannot create the SQL Server functions in \"" + database + "\"");
             const std::string what = "cannot create the schema in \"" + database + "\"";
             site.Execute("BEGIN", what);
             site.Execute(script, what);
             if (sample) {
               PgCopySink sink(site, database);
               WriteSampleRows(name, *sample, sink);
               site.Execute(kRestartIdentities, what);
             }
             site.Execute("COMMIT", what);
           },
           [admin, database, made] {
             if (*made) admin->DropDatabase(database);
           }});
    }
  }
  if (options.backend == Backend::PostgreSQL) {
    PgConnection* admin = maintenance.get();
    const std::string metabase = PostgresDatabaseName(dir, "QVMetabase");
    steps.push_back({std::string("metabase reader ") + kMetabaseUser,
                     [admin, pgServer, metabase, progress] { GrantMetabaseReader(*admin, pgServer, metabase, progress); },
                     {}});
  }
  // A site for the kit's installer still has the suite's own components.
  const auto libraries = options.components.empty() && options.suitePackage
                             ? FindKitComponents(DefaultComponentFolder(), true)
                             : options.components;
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
  RunSteps(steps, progress);
  return registryFile;
}

void DropSite(const fs::path& dirArg, const std::function<void(const std::string&)>& progress) {
  const fs::path dir = AbsoluteDir(dirArg);
  const fs::path registryFile = dir / kRegistryFileName;
  std::error_code ec;
  if (!fs::is_regular_file(registryFile, ec)) {
    throw SiteError("no site in " + dir.string() + ": " + registryFile.string() +
                    " does not exist");
  }
  qv::EnvScope siteScope(qv::Env::Open(registryFile.string()));

  // Read and check every data source before removing anything.
  std::vector<fs::path> files;
  std::vector<std::pair<PgServer, std::string>> databases;
  for (const std::string& name : DataSourceNames()) {
    const std::string key = std::string(kOdbcKey) + "\\" + name;
    if (!qv::reg::KeyExists(key)) continue;
    std::string server = qv::reg::GetString(key, "SERVER").value_or("");
    std::string database = qv::reg::GetString(key, "Database").value_or("");
    if (database.empty()) continue;
    if (IsSqliteServer(server)) {
      fs::path file = fs::path(database).is_absolute() ? fs::path(database) : dir / database;
      file = file.lexically_normal();
      fs::path inside = file.lexically_relative(dir);
      if (inside.empty() || *inside.begin() == "..") {
        throw SiteError("the data source " + name + " names " + file.string() +
                        ", which is outside the site folder; nothing was removed");
      }
      files.push_back(file);
    } else {
      databases.emplace_back(ParseServer(server, qv::reg::GetString(key, "UID").value_or(""),
                                         qv::reg::GetString(key, "PWD").value_or(""),
                                         qv::reg::GetString(key, "SSLMode").value_or(""),
                                         qv::reg::GetString(key, "SSLRootCert").value_or("")),
                             database);
    }
  }
  for (const auto& [server, database] : databases) {
    PgConnection admin(server, kMaintenanceDatabase);
    if (!admin.DatabaseExists(database)) {
      Report(progress, "the PostgreSQL database \"" + database + "\" is not there");
      continue;
    }
    Report(progress, "dropping the PostgreSQL database \"" + database + "\"");
    {
      // Transactions left prepared by an interrupted run would keep the database.
      PgConnection site(server, database);
      site.RollbackPrepared();
    }
    admin.DropDatabase(database);
  }
  for (const fs::path& file : files) {
    Report(progress, fs::exists(fs::symlink_status(file, ec)) ? "removing " + file.string()
                                                               : file.string() + " is not there");
    RemoveSqliteDatabase(file);  // and what a writer left beside it
  }
  DropSiteDirectory(dir, progress);
  Report(progress, "removing " + registryFile.string());
  fs::remove(registryFile, ec);
  if (ec) throw SiteError("cannot remove " + registryFile.string() + ": " + ec.message());
  // The registry's companions beside it: its write lock, the conversion run lock, the
  // transaction decision log ("registry.reg.*") and a writer's left-over temporary
  // file (".registry.reg.*").
  const std::string base = registryFile.filename().string();
  std::vector<fs::path> companions;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(base + ".", 0) == 0 || name.rfind("." + base + ".", 0) == 0) {
      companions.push_back(entry.path());
    }
  }
  for (const fs::path& companion : companions) fs::remove(companion, ec);
  for (const fs::path& folder : {dir / kMainFolderName, dir}) {
    if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) fs::remove(folder, ec);
  }
}

}  // namespace qvsite
