#include "Site.h"

#include <fcntl.h>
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

#include "SiteSchema.h"
#include "qv/db.h"
#include "qv/env.h"
#include "qv/registry.h"

namespace fs = std::filesystem;

namespace qvsite {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsSqliteServer(const std::string& server) { return Lower(server) == "sqlite"; }

const char* BackendName(Backend backend) {
  return backend == Backend::SQLite ? "sqlite" : "postgresql";
}

void Report(const std::function<void(const std::string&)>& progress, const std::string& line) {
  if (progress) progress(line);
}

fs::path AbsoluteDir(const fs::path& dir) {
  if (dir.empty()) throw SiteError("no site folder given");
  fs::path abs = fs::absolute(dir).lexically_normal();
  // "/srv/site/" normalises to "/srv/site/" with an empty file name.
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

// ---------------------------------------------------------------- PostgreSQL

struct PgServer {
  std::string host;  // host name, address or socket folder
  std::string port;
  std::string user;
  std::string password;
};

class PgConnection {
 public:
  // Connects to `database`; parameters not given in `server` come from the libpq
  // environment (PGHOST, PGPORT, PGUSER, PGPASSWORD, ~/.pgpass).
  PgConnection(const std::optional<PgServer>& server, const std::string& database) {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    auto add = [&](const char* key, const std::string& value) {
      if (value.empty()) return;
      keys.push_back(key);
      values.push_back(value.c_str());
    };
    if (server) {
      add("host", server->host);
      add("port", server->port);
      add("user", server->user);
      add("password", server->password);
    }
    add("dbname", database);
    keys.push_back("fallback_application_name");
    values.push_back("qvsite");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    if (conn_ == nullptr) throw SiteError("PostgreSQL: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = Trim(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      throw SiteError("cannot connect to the PostgreSQL database \"" + database + "\": " + message);
    }
  }
  ~PgConnection() {
    if (conn_ != nullptr) PQfinish(conn_);
  }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  void Execute(const std::string& sql, const std::string& what) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn_, sql.c_str()), &PQclear);
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw SiteError(what + ": " + Trim(result ? PQresultErrorMessage(result.get())
                                                : PQerrorMessage(conn_)));
    }
  }

  bool DatabaseExists(const std::string& name) {
    const char* params[] = {name.c_str()};
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexecParams(conn_, "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr, params,
                     nullptr, nullptr, 0),
        &PQclear);
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      throw SiteError("cannot list the PostgreSQL databases: " +
                      Trim(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn_)));
    }
    return PQntuples(result.get()) > 0;
  }

  std::string QuoteIdentifier(const std::string& name) {
    char* quoted = PQescapeIdentifier(conn_, name.c_str(), name.size());
    if (quoted == nullptr) throw SiteError("invalid database name \"" + name + "\"");
    std::string text(quoted);
    PQfreemem(quoted);
    return text;
  }

  void DropDatabase(const std::string& name) {
    std::string sql = "DROP DATABASE IF EXISTS " + QuoteIdentifier(name);
    // Sessions still open on the database (a crashed test, a psql) would block it.
    if (PQserverVersion(conn_) >= 130000) sql += " WITH (FORCE)";
    Execute(sql, "cannot drop the database \"" + name + "\"");
  }

  // Rolls back the transactions prepared in this database (two-phase commit) that no
  // decision will finish any more.
  void RollbackPrepared() {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexec(conn_, "SELECT gid FROM pg_prepared_xacts WHERE database = current_database()"),
        &PQclear);
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) return;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      const char* gid = PQgetvalue(result.get(), row, 0);
      char* quoted = PQescapeLiteral(conn_, gid, std::strlen(gid));
      if (quoted == nullptr) continue;
      std::string sql = std::string("ROLLBACK PREPARED ") + quoted;
      PQfreemem(quoted);
      Execute(sql, "cannot roll back the prepared transaction " + std::string(gid));
    }
  }

  // The server as the site's data sources name it: host (or socket folder) and port.
  std::string ServerText() const {
    std::string host = PQhost(conn_) ? PQhost(conn_) : "";
    std::string port = PQport(conn_) ? PQport(conn_) : "";
    return port.empty() ? host : host + ":" + port;
  }
  std::string User() const { return PQuser(conn_) ? PQuser(conn_) : ""; }

  static std::string Trim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
  }

 private:
  PGconn* conn_ = nullptr;
};

const char* kMaintenanceDatabase = "postgres";

// "host:port" (the port when the text after the last ":" is a number), or a host.
PgServer ParseServer(const std::string& server, const std::string& user,
                     const std::string& password) {
  PgServer result{server, "", user, password};
  auto colon = server.rfind(':');
  if (colon != std::string::npos && colon + 1 < server.size() &&
      std::all_of(server.begin() + static_cast<std::ptrdiff_t>(colon) + 1, server.end(),
                  [](unsigned char c) { return std::isdigit(c) != 0; })) {
    result.host = server.substr(0, colon);
    result.port = server.substr(colon + 1);
  }
  return result;
}

// PostgreSQL objects the kit's SQL Server text relies on in every database
// (GETDATE() and its kin), as the data-access layer defines them.
std::string PostgresDialectDdl() { return qv::db::kPostgresDialectSql; }

// The installer reads the metabase as its own login (kMetabaseUser, no password).
// The role is shared by every site of the server; it may only read OBJECT. When the
// administrator may not create roles, the site works without it and the installer
// finds no recorded checksums.
void GrantMetabaseReader(PgConnection& admin, const std::string& metabase,
                         const std::function<void(const std::string&)>& progress) {
  const std::string role = admin.QuoteIdentifier(kMetabaseUser);
  try {
    admin.Execute(std::string("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '") +
                      kMetabaseUser + "') THEN CREATE ROLE " + role +
                      " LOGIN; END IF; EXCEPTION WHEN duplicate_object THEN NULL; END$$",
                  "cannot create the login role " + role);
  } catch (const SiteError& e) {
    Report(progress, std::string("warning: ") + e.what() +
                         "; the installer will find no recorded checksums in the metabase");
    return;
  }
  PgConnection site(std::nullopt, metabase);
  site.Execute("GRANT SELECT ON OBJECT TO " + role,
               "cannot let " + role + " read the metabase \"" + metabase + "\"");
}

// After rows with explicit ids: every identity column continues after its
// highest value, so that the next row without an id gets a free one.
const char* const kRestartIdentities = R"(;
DO $$DECLARE c record; BEGIN
  FOR c IN SELECT table_name, column_name FROM information_schema.columns
           WHERE table_schema = current_schema() AND is_identity = 'YES' LOOP
    EXECUTE format('SELECT setval(pg_get_serial_sequence(%L, %L), '
                   'COALESCE((SELECT max(%I) FROM %I), 0) + 1, false)',
                   c.table_name, c.column_name, c.column_name, c.table_name);
  END LOOP;
END$$;
)";

// -------------------------------------------------------------------- SQLite

void CreateSqliteDatabase(const fs::path& file, const std::string& script) {
  // Claim the name first: a file that appeared since the check is not overwritten.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw SiteError("cannot create " + file.string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, &sqlite3_close);
  if (rc != SQLITE_OK) {
    throw SiteError("cannot open " + file.string() + ": " +
                    (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  char* error = nullptr;
  rc = sqlite3_exec(db, ("BEGIN;\n" + script + "\nCOMMIT;").c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SiteError("cannot create the schema in " + file.string() + ": " + message);
  }
}

void RemoveSqliteDatabase(const fs::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::remove(fs::path(file.string() + suffix), ec);
  }
}

// ------------------------------------------------------------------ registry

// A value in the .reg text form: backslashes and quotes escaped.
std::string RegText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string RegKey(const std::string& shortPath) {
  // "HKLM\..." in the file's long root form.
  return "[HKEY_LOCAL_MACHINE" + shortPath.substr(4) + "]\r\n";
}

struct DataSourceEntry {
  std::string name;
  std::string server;
  std::string database;
  std::string user;
  std::string password;
};

std::string RandomSecret() {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[32];
  size_t got = 0;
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

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::string RegistryText(const fs::path& dir, const std::vector<DataSourceEntry>& sources) {
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  auto key = [&](const std::string& path) { text += RegKey(path); };
  auto value = [&](const std::string& name, const std::string& data) {
    text += RegText(name) + "=" + RegText(data) + "\r\n";
  };
  key(kSuiteKey);
  value("InstallDir", dir.string());
  value("InstMainDir", (dir / kMainFolderName).string());
  value("Logging", "0");
  value("IISVirtId", "1");
  value("MemScriptCode", RandomSecret());
  text += "\r\n";
  key(kWebServerConfigKey);
  value("HostName", HostName());
  value("SiteName", "QVelora");
  text += "\r\n";
  key(kModulesKey);
  text += "\r\n";
  for (const std::string& module : SiteModules()) {
    key(std::string(kModulesKey) + "\\" + module);
    value("Installed", "1");
    value("AppVersion", kModuleVersion);
    text += "\r\n";
  }
  key(kOdbcKey);
  text += "\r\n";
  for (const DataSourceEntry& source : sources) {
    key(std::string(kOdbcKey) + "\\" + source.name);
    value("UID", source.user);
    value("PWD", source.password);
    value("SERVER", source.server);
    value("Database", source.database);
    text += "\r\n";
  }
  return text;
}

// The file may hold a database password: only its owner reads it.
void WriteRegistryFile(const fs::path& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw SiteError("cannot create " + file.string() + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(file.c_str());
    throw SiteError("cannot write " + file.string() + ": " + std::strerror(saved));
  }
}

// The suite reads "InstallDir" and "InstMainDir" into buffers of 255 bytes: a
// longer path would read as missing.
constexpr size_t kLongestDirText = 254;

void CheckPathText(const fs::path& dir) {
  for (char c : dir.string()) {
    if (static_cast<unsigned char>(c) < 0x20) {
      throw SiteError("the site folder's path contains a control character");
    }
  }
  const std::string mainDir = (dir / kMainFolderName).string();
  if (mainDir.size() > kLongestDirText) {
    throw SiteError("the site folder's path is too long: the suite reads at most " +
                    std::to_string(kLongestDirText) + " bytes of InstMainDir (" + mainDir + ", " +
                    std::to_string(mainDir.size()) + " bytes)");
  }
}

// Runs the steps in order; when one fails, takes back the ones done, newest first.
void RunSteps(const std::vector<SetupStep>& steps,
              const std::function<void(const std::string&)>& progress) {
  size_t done = 0;
  try {
    for (; done < steps.size(); ++done) {
      Report(progress, steps[done].what);
      steps[done].run();
    }
  } catch (...) {
    while (done > 0) {
      --done;
      if (steps[done].undo) {
        try {
          steps[done].undo();
        } catch (const std::exception& e) {
          Report(progress, "could not take back \"" + steps[done].what + "\": " + e.what());
        }
      }
    }
    throw;
  }
}

// A folder made by a step: removed again only when it was made and is empty.
SetupStep FolderStep(const fs::path& folder) {
  auto made = std::make_shared<bool>(false);
  return {"folder " + folder.string(),
          [folder, made] {
            std::error_code ec;
            if (fs::is_directory(folder, ec)) return;
            if (!fs::create_directories(folder, ec) || ec) {
              throw SiteError("cannot create the folder " + folder.string() + ": " +
                              ec.message());
            }
            *made = true;
          },
          [folder, made] {
            std::error_code ec;
            if (*made && fs::is_empty(folder, ec)) fs::remove(folder, ec);
          }};
}

}  // namespace

const std::vector<std::string>& DataSourceNames() {
  static const std::vector<std::string> names{"QVCommon", "QListing", "QVendo", "QAcquire",
                                              "QVMetabase"};
  return names;
}

const std::vector<std::string>& SiteModules() {
  static const std::vector<std::string> modules{"Q-Basis", "Q-Vendo", "Q-Acquire"};
  return modules;
}

std::string SqliteFileName(const std::string& dataSource) { return Lower(dataSource) + ".db"; }

std::string PostgresDatabaseName(const fs::path& siteDir, const std::string& dataSource) {
  std::string base;
  for (char c : AbsoluteDir(siteDir).filename().string()) {
    unsigned char u = static_cast<unsigned char>(c);
    base += (std::isalnum(u) && u < 0x80) ? static_cast<char>(std::tolower(u)) : '_';
  }
  if (base.empty()) base = "qvelora";
  std::string suffix = "_" + Lower(dataSource);
  const size_t maxLength = 63;  // PostgreSQL's identifier length
  if (base.size() + suffix.size() > maxLength) base.resize(maxLength - suffix.size());
  return base + suffix;
}

fs::path CreateSite(const CreateOptions& options,
                    const std::function<void(const std::string&)>& progress) {
  const fs::path dir = AbsoluteDir(options.dir);
  CheckPathText(dir);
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
  std::vector<DataSourceEntry> sources;
  std::unique_ptr<PgConnection> maintenance;
  if (options.backend == Backend::SQLite) {
    for (const std::string& name : DataSourceNames()) {
      std::string file = SqliteFileName(name);
      if (fs::exists(fs::symlink_status(dir / file, ec))) {
        throw SiteError("a site already exists in " + dir.string() + ": the database file " +
                        (dir / file).string() + " is there");
      }
      sources.push_back({name, "sqlite", file, "qvelora", ""});
    }
  } else {
    maintenance = std::make_unique<PgConnection>(std::nullopt, kMaintenanceDatabase);
    const char* password = std::getenv("PGPASSWORD");
    // The kit joins these values into "server=S;uid=U;pwd=P;..." without quoting.
    const std::pair<const char*, std::string> values[] = {
        {"PGHOST/PGPORT", maintenance->ServerText()},
        {"PGUSER", maintenance->User()},
        {"PGPASSWORD", password ? password : ""}};
    for (const auto& [what, text] : values) {
      if (text.find(';') != std::string::npos) {
        throw SiteError(std::string("the ") + what +
                        " value contains \";\", which the suite's connection strings cannot carry");
      }
    }
    for (const std::string& name : DataSourceNames()) {
      std::string database = PostgresDatabaseName(dir, name);
      if (maintenance->DatabaseExists(database)) {
        throw SiteError("a site already exists for " + dir.string() + ": the database \"" +
                        database + "\" is there on " + maintenance->ServerText());
      }
      sources.push_back({name, maintenance->ServerText(), database, maintenance->User(),
                         password ? password : ""});
    }
  }

  std::vector<SetupStep> steps;
  steps.push_back(FolderStep(dir));
  steps.push_back(FolderStep(dir / kMainFolderName));
  const std::string registryText = RegistryText(dir, sources);
  steps.push_back({"registry " + registryFile.string(),
                   [registryFile, registryText] { WriteRegistryFile(registryFile, registryText); },
                   [registryFile] { ::unlink(registryFile.c_str()); }});
  for (const DataSourceEntry& source : sources) {
    std::string script = SchemaFor(BackendName(options.backend), source.name);
    const char* sample = options.sample ? SampleFor(source.name) : nullptr;
    if (sample != nullptr) {
      script += "\n";
      script += sample;
      if (options.backend == Backend::PostgreSQL) script += kRestartIdentities;
    }
    if (options.backend == Backend::SQLite) {
      const fs::path file = dir / source.database;
      // A file that was there before is never removed: the step fails first.
      auto made = std::make_shared<bool>(false);
      steps.push_back({"data source " + source.name + ": SQLite database " + file.string(),
                       [file, script, made] {
                         CreateSqliteDatabase(file, script);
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
           [admin, database, script, made] {
             admin->Execute("CREATE DATABASE " + admin->QuoteIdentifier(database),
                            "cannot create the database \"" + database + "\"");
             *made = true;
             PgConnection site(std::nullopt, database);
             site.Execute(PostgresDialectDdl(),
                          "cannot create the SQL Server functions in \"" + database + "\"");
             site.Execute(script, "cannot create the schema in \"" + database + "\"");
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
                     [admin, metabase, progress] { GrantMetabaseReader(*admin, metabase, progress); },
                     {}});
  }
  if (!options.components.empty()) {
    const auto libraries = options.components;
    steps.push_back({"components", [registryFile, libraries, progress] {
                       RegisterComponents(registryFile, libraries, true, progress);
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
                                         qv::reg::GetString(key, "PWD").value_or("")),
                             database);
    }
  }
  for (const auto& [server, database] : databases) {
    Report(progress, "dropping the PostgreSQL database \"" + database + "\"");
    PgConnection admin(server, kMaintenanceDatabase);
    if (!admin.DatabaseExists(database)) continue;
    {
      // Transactions left prepared by an interrupted run would keep the database.
      PgConnection site(server, database);
      site.RollbackPrepared();
    }
    admin.DropDatabase(database);
  }
  for (const fs::path& file : files) {
    Report(progress, "removing " + file.string());
    RemoveSqliteDatabase(file);
  }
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
