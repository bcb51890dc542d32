// Backups of a whole site (see qv/site_backup.h).
#include "qv/site_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "qv/db.h"
#include "qv/ds.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/posix_file.h"
#include "qv/process.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace qv::backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSource = "QVelora.Backup";
constexpr const char* kSuiteKey = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora";
constexpr const char* kOdbcKey = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI";
constexpr const char* kBrokServersKey = "HKLM\\SOFTWARE\\Site Server\\Membership\\BrokServers";
constexpr const char* kAUOConfigKey = "HKLM\\SOFTWARE\\Site Server\\Membership\\AUOConfig";
constexpr const char* kMembersSuffix = "o=Q-Velora";
const char* const kDataSources[] = {"QVCommon", "QListing", "QVendo", "QAcquire", "QVMetabase"};

[[noreturn]] void Fail(const std::string& description) { throw ComError(err::Fail, kSource, description); }

std::string Errno(int e) {
  if (e == ENOSPC) return "the disk is full";
  if (e == EDQUOT) return "the disk quota is used up";
  if (e == EFBIG) return "the file is larger than this process may write";
  return std::strerror(e);
}

// A text that the manifest can carry in one tab-separated field.
void CheckField(const std::string& what, const std::string& text) {
  for (char c : text)
    if (c == '\t' || c == '\n' || c == '\r')
      Fail(what + " \"" + text + "\" holds a tab or a line break, which a backup's manifest cannot carry");
}

// The local time as "2026-12-13 10:45:01", or for a folder name "2026-12-13_104501".
std::string LocalTime(bool forName) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[64];
  if (forName) {
    std::strftime(text, sizeof text, "%Y-%m-%d_%H%M%S", &tm);
  } else {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  }
  return text;
}

// Writes `data` into the new file `path` and makes it durable.
void WriteNewFile(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) Fail("Cannot write " + path + ": " + Errno(errno));
  int e = detail::WriteAll(fd, data);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  ::close(fd);
  if (e != 0) Fail("Cannot write " + path + ": " + Errno(e));
}

void SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) Fail("Cannot write " + path + ": " + Errno(e));
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Fail("Cannot read " + path + ": " + Errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The copies of every SQLite file, read inside one read transaction of one
// connection that has the other files attached: together they are one moment.
void BackupSqlite(const std::vector<std::pair<std::string, std::string>>& fileAndCopy) {
  if (fileAndCopy.empty()) return;
  for (const auto& [file, copy] : fileAndCopy)
    if (::access(file.c_str(), R_OK) != 0) Fail("Cannot read the database file " + file + ": " + Errno(errno));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(fileAndCopy.front().first.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  auto check = [&](int code, const std::string& what) {
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW)
      Fail(what + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(code)));
  };
  check(rc, "Cannot open the database file " + fileAndCopy.front().first);
  sqlite3_busy_timeout(db.get(), 60000);
  std::vector<std::string> schemas{"main"};
  for (size_t i = 1; i < fileAndCopy.size(); ++i) {
    schemas.push_back("qvbackup" + std::to_string(i));
    check(sqlite3_exec(db.get(), ("ATTACH DATABASE " + Quote(fileAndCopy[i].first) + " AS " + schemas[i]).c_str(),
                       nullptr, nullptr, nullptr),
          "Cannot open the database file " + fileAndCopy[i].first);
  }
  check(sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr), "Cannot begin reading the SQLite files");
  struct EndRead {
    sqlite3* db;
    ~EndRead() { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
  } endRead{db.get()};
  // Reading each schema starts the read transaction on every file now.
  for (size_t i = 0; i < schemas.size(); ++i)
    check(sqlite3_exec(db.get(), ("SELECT count(*) FROM " + schemas[i] + ".sqlite_master").c_str(), nullptr, nullptr,
                       nullptr),
          "Cannot read the database file " + fileAndCopy[i].first);
  for (size_t i = 0; i < schemas.size(); ++i) {
    const std::string& copy = fileAndCopy[i].second;
    sqlite3* rawCopy = nullptr;
    rc = sqlite3_open_v2(copy.c_str(), &rawCopy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> out(rawCopy, &sqlite3_close);
    if (rc != SQLITE_OK) Fail("Cannot write " + copy + ": " + (out ? sqlite3_errmsg(out.get()) : sqlite3_errstr(rc)));
    sqlite3_backup* b = sqlite3_backup_init(out.get(), "main", db.get(), schemas[i].c_str());
    if (b == nullptr) Fail("Cannot copy " + fileAndCopy[i].first + ": " + sqlite3_errmsg(out.get()));
    sqlite3_backup_step(b, -1);
    rc = sqlite3_backup_finish(b);
    if (rc != SQLITE_OK) {
      const std::string why = rc == SQLITE_FULL ? "the disk is full" : sqlite3_errmsg(out.get());
      Fail("Cannot copy " + fileAndCopy[i].first + " into " + copy + ": " + why);
    }
    // The copy stands alone: no journal mode of the live file comes with it.
    if (sqlite3_exec(out.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail("Cannot write " + copy + ": " + sqlite3_errmsg(out.get()));
    out.reset();
    SyncFile(copy);
  }
}

void DumpPostgres(const Database& d, const std::string& copy) {
  process::Options options;
  options.environment = PostgresToolEnvironment(d);
  options.environment.push_back("PGDATABASE=" + d.database);
  const process::Result r = process::Run({"pg_dump", "--format=custom", "--file=" + copy, "--no-password"}, options);
  if (!r.ok()) {
    std::string said(text::Trim(r.err));
    if (said.find("No space left") != std::string::npos) said += " (the disk is full)";
    Fail("pg_dump of the PostgreSQL database \"" + d.database + "\" failed: " +
         (said.empty() ? "status " + std::to_string(r.status) : said));
  }
  SyncFile(copy);
}

void DumpDirectory(const std::string& folder, const std::string& copy) {
  process::Options options;
  options.outputFile = copy + ".out";
  std::string slapcat = "slapcat";
  for (const char* dir : {"/usr/sbin/", "/usr/local/sbin/"})
    if (::access((std::string(dir) + "slapcat").c_str(), X_OK) == 0) slapcat = std::string(dir) + "slapcat";
  const process::Result r =
      process::Run({slapcat, "-f", folder + "/slapd.conf", "-b", kMembersSuffix, "-l", copy}, options);
  std::string said;
  detail::ReadWholeFile(options.outputFile, said);
  ::unlink(options.outputFile.c_str());
  if (!r.ok())
    Fail("slapcat of the directory server in " + folder + " failed: " +
         (text::Trim(said).empty() ? "status " + std::to_string(r.status) : std::string(text::Trim(said))));
  SyncFile(copy);
}

void CopyFile(const std::string& from, const std::string& to) {
  std::string data;
  if (const int e = detail::ReadWholeFile(from, data)) Fail("Cannot read " + from + ": " + Errno(e));
  WriteNewFile(to, data);
}

std::string ManifestText(const Manifest& m) {
  std::string s = std::string(kManifestHeader) + "\n";
  s += "site\t" + m.site + "\n";
  s += "made\t" + m.made + "\n";
  s += "directory\t" + m.directory + "\n";
  for (const File& f : m.files)
    s += "file\t" + f.name + "\t" + std::to_string(f.size) + "\t" + f.sha256 + "\t" + f.kind + "\t" + f.target + "\n";
  return s;
}

}  // namespace

std::vector<std::string> PostgresToolEnvironment(const Database& d) {
  const db::PostgresEndpoint endpoint = db::SplitPostgresServer(d.server);
  std::vector<std::string> env;
  if (!endpoint.host.empty()) env.push_back("PGHOST=" + endpoint.host);
  if (!endpoint.port.empty()) env.push_back("PGPORT=" + endpoint.port);
  if (!d.user.empty()) env.push_back("PGUSER=" + d.user);
  if (!d.password.empty()) env.push_back("PGPASSWORD=" + d.password);
  if (!d.sslMode.empty()) env.push_back("PGSSLMODE=" + d.sslMode);
  if (!d.sslRootCert.empty()) env.push_back("PGSSLROOTCERT=" + d.sslRootCert);
  return env;
}

std::vector<Database> SiteDatabases(const std::string& siteFolder) {
  std::vector<Database> out;
  for (const char* name : kDataSources) {
    const std::string key = std::string(kOdbcKey) + "\\" + name;
    if (!reg::KeyExists(key)) continue;
    const std::string server(text::Trim(reg::GetString(key, "SERVER").value_or("")));
    const std::string database = reg::GetString(key, "Database").value_or("");
    if (database.empty()) continue;
    Database d;
    d.sqlite = text::AsciiLower(server) == "sqlite";
    if (d.sqlite) {
      fs::path file = fs::path(database).is_absolute() ? fs::path(database) : fs::path(siteFolder) / database;
      std::error_code ec;
      const fs::path resolved = fs::weakly_canonical(file, ec);
      d.path = (ec ? file.lexically_normal() : resolved).string();
    } else {
      d.server = server;
      d.database = database;
      d.user = reg::GetString(key, "UID").value_or("");
      d.password = reg::GetString(key, "PWD").value_or("");
      d.sslMode = text::Trim(reg::GetString(key, "SSLMode").value_or(""));
      d.sslRootCert = text::Trim(reg::GetString(key, "SSLRootCert").value_or(""));
    }
    bool merged = false;
    for (Database& known : out) {
      if (known.sqlite == d.sqlite && known.path == d.path && known.server == d.server &&
          known.database == d.database) {
        known.dataSources.push_back(name);
        merged = true;
      }
    }
    if (!merged) {
      d.dataSources.push_back(name);
      out.push_back(std::move(d));
    }
  }
  return out;
}

DirectoryServer SiteDirectoryServer(const std::string& siteFolder) {
  DirectoryServer s;
  s.folder = (fs::path(siteFolder) / "ldap").string();
  s.server = ds::ServerPathPrefix(s.folder);
  const std::string instance = reg::GetString(kSuiteKey, "IISVirtId").value_or("1");
  const auto broker =
      reg::GetString(std::string(kBrokServersKey) + "\\W3SVC", std::string(text::Trim(instance)));
  std::string configured;
  if (broker)
    configured = reg::GetString(std::string(kAUOConfigKey) + "\\" + std::string(text::Trim(*broker)), "ADsPath")
                     .value_or("");
  if (!configured.empty()) {
    const ds::Path path = ds::ParsePath(configured);
    const std::string server = "LDAP://" + path.host;
    if (!text::EqualsNoCase(server, s.server)) {
      s.own = false;
      s.server = server;
    }
  }
  std::error_code ec;
  s.configured = s.own && fs::exists(fs::path(s.folder) / "slapd.conf", ec);
  return s;
}

std::string FileSha256(const std::string& path) {
  const process::Result r = process::Run({"sha256sum", "--binary", path});
  const std::string out(text::Trim(r.out));
  if (!r.ok() || out.size() < 64)
    Fail("Cannot read " + path + " for its checksum: " + std::string(text::Trim(r.err)));
  return out.substr(0, 64);
}

Manifest BackupSite(const std::string& destIn, const std::function<void(const std::string&)>& progress) {
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  const std::shared_ptr<Env> env = Env::Current();
  const std::string site = env->siteFolder();
  const std::string registry = env->identity();
  if (::access(registry.c_str(), R_OK) != 0)
    Fail("There is no site to back up: the registry file " + registry + " cannot be read (" + Errno(errno) + ")");
  const std::string dest = fs::absolute(fs::path(destIn)).lexically_normal().string();
  CheckField("The backup folder", dest);
  CheckField("The site folder", site);
  std::error_code ec;
  const fs::path destPath(dest);
  if (fs::exists(destPath, ec) && !(fs::is_directory(destPath, ec) && fs::is_empty(destPath, ec)))
    Fail("The backup folder " + dest + " is there already and not empty; give a new folder");
  // Inside a SQLite file's folder is fine; inside a folder the backup copies is not.
  const bool made = !fs::exists(destPath, ec);
  fs::create_directories(destPath, ec);
  if (ec) Fail("Cannot make the backup folder " + dest + ": " + ec.message());
  ::chmod(dest.c_str(), 0700);  // the registry copy holds passwords

  // The lock first: no conversion starts while the copy is made.
  const RunLock lock = env->runLock();
  const std::thread::id owner = lock.Acquire();
  struct Unlock {
    const RunLock& lock;
    std::thread::id owner;
    ~Unlock() { lock.Release(owner); }
  } unlock{lock, owner};

  try {
    // A run interrupted between the two phases of its commit is finished first,
    // so the copy holds no half-decided transaction.
    db::RecoverSite();

    Manifest m;
    m.site = site;
    m.made = LocalTime(false);
    const std::vector<Database> databases = SiteDatabases(site);
    const DirectoryServer directory = SiteDirectoryServer(site);

    say("backing up the site in " + site + " into " + dest);
    CopyFile(registry, dest + "/registry.reg");
    m.files.push_back({"registry.reg", 0, "", "registry", "registry.reg"});
    for (const char* suffix : {".txlog", ".spendlimits"}) {
      const std::string companion = registry + suffix;
      if (::access(companion.c_str(), F_OK) != 0) continue;
      CopyFile(companion, dest + "/registry.reg" + suffix);
      m.files.push_back({std::string("registry.reg") + suffix, 0, "", "companion", std::string("registry.reg") + suffix});
    }

    std::vector<std::pair<std::string, std::string>> sqliteCopies;
    std::set<std::string> names;
    for (const Database& d : databases) {
      if (!d.sqlite) continue;
      CheckField("The database file", d.path);
      if (sqliteCopies.empty()) fs::create_directories(destPath / "sqlite", ec);
      std::string name = "sqlite/" + fs::path(d.path).filename().string();
      for (int n = 2; names.count(name); ++n) name = "sqlite/" + std::to_string(n) + "-" + fs::path(d.path).filename().string();
      names.insert(name);
      sqliteCopies.emplace_back(d.path, dest + "/" + name);
      m.files.push_back({name, 0, "", "sqlite", d.path});
    }
    if (!sqliteCopies.empty()) say("copying " + std::to_string(sqliteCopies.size()) + " SQLite file(s)");
    BackupSqlite(sqliteCopies);

    for (const Database& d : databases) {
      if (d.sqlite) continue;
      CheckField("The database name", d.database);
      fs::create_directories(destPath / "postgresql", ec);
      std::string name = "postgresql/" + d.database + ".dump";
      for (int n = 2; names.count(name); ++n) name = "postgresql/" + d.database + "-" + std::to_string(n) + ".dump";
      names.insert(name);
      say("dumping the PostgreSQL database \"" + d.database + "\"");
      DumpPostgres(d, dest + "/" + name);
      m.files.push_back({name, 0, "", "postgresql", d.database});
    }

    if (!directory.own) {
      m.directory = "other " + directory.server;
      say("the members are on the directory server " + directory.server +
          ", which the site's settings name: back it up with that server's own tools");
    } else if (!directory.configured) {
      m.directory = "none";
    } else {
      say("copying the members of the directory server in " + directory.folder);
      DumpDirectory(directory.folder, dest + "/directory.ldif");
      m.directory = "own";
      m.files.push_back({"directory.ldif", 0, "", "directory", kMembersSuffix});
    }

    for (File& f : m.files) {
      const std::string path = dest + "/" + f.name;
      f.size = FileSize(path);
      f.sha256 = FileSha256(path);
    }
    const std::string temp = dest + "/" + kManifestName + ".tmp";
    WriteNewFile(temp, ManifestText(m));
    if (::rename(temp.c_str(), (dest + "/" + kManifestName).c_str()) != 0)
      Fail("Cannot write the manifest of " + dest + ": " + Errno(errno));
    detail::SyncFolder(dest);
    return m;
  } catch (...) {
    // Nothing of a failed backup stays behind.
    std::error_code ignored;
    if (made) {
      fs::remove_all(destPath, ignored);
    } else {
      for (const auto& entry : fs::directory_iterator(destPath, ignored)) fs::remove_all(entry.path(), ignored);
    }
    throw;
  }
}

Manifest ReadManifest(const std::string& folderIn) {
  const std::string folder = fs::absolute(fs::path(folderIn)).lexically_normal().string();
  std::string text;
  const std::string path = folder + "/" + kManifestName;
  if (const int e = detail::ReadWholeFile(path, text))
    Fail("No backup in " + folder + ": its manifest " + path + " cannot be read (" + Errno(e) + ")");
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kManifestHeader)
    Fail("The manifest " + path + " is not one of a site backup (its first line is not \"" + kManifestHeader + "\")");
  Manifest m;
  int lineNo = 1;
  auto bad = [&](const std::string& why) {
    Fail("The manifest " + path + " is damaged on line " + std::to_string(lineNo) + ": " + why);
  };
  while (std::getline(in, line)) {
    ++lineNo;
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    if (f[0] == "site" && f.size() == 2) {
      m.site = f[1];
    } else if (f[0] == "made" && f.size() == 2) {
      m.made = f[1];
    } else if (f[0] == "directory" && f.size() == 2) {
      m.directory = f[1];
    } else if (f[0] == "file" && f.size() == 6) {
      File file;
      file.name = f[1];
      char* end = nullptr;
      file.size = std::strtoull(f[2].c_str(), &end, 10);
      if (f[2].empty() || *end != '\0') bad("the size \"" + f[2] + "\" is no number");
      file.sha256 = f[3];
      file.kind = f[4];
      file.target = f[5];
      // A name leads nowhere outside the backup.
      const fs::path name(file.name);
      if (file.name.empty() || name.is_absolute() || file.name.find("..") != std::string::npos)
        bad("the file name \"" + file.name + "\" does not lie inside the backup");
      if (file.sha256.size() != 64) bad("the checksum of " + file.name + " is not a SHA-256");
      m.files.push_back(file);
    } else if (!line.empty()) {
      bad("\"" + line.substr(0, 60) + "\" is not understood");
    }
  }
  if (m.site.empty()) Fail("The manifest " + path + " names no site");
  bool registry = false;
  for (const File& f : m.files) registry = registry || f.kind == "registry";
  if (!registry) Fail("The manifest " + path + " lists no registry file");
  for (const File& f : m.files) {
    const std::string file = folder + "/" + f.name;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      Fail("The backup in " + folder + " is incomplete: " + f.name + " is missing");
    if (static_cast<uint64_t>(st.st_size) != f.size || FileSha256(file) != f.sha256)
      Fail("The backup in " + folder + " was altered: " + f.name + " is not the file that was backed up (its size or "
           "checksum differs from the manifest)");
  }
  return m;
}

bool BackupBeforeRun() {
  const auto value = reg::GetString(kSuiteKey, kBackupBeforeRunValue);
  return !value || std::string(text::Trim(*value)) != "0";
}

std::string SiteBackupFolder() {
  const std::string configured(text::Trim(reg::GetString(kSuiteKey, kBackupFolderValue).value_or("")));
  const fs::path folder(configured.empty() ? kDefaultBackupFolder : configured);
  return (folder.is_absolute() ? folder : fs::path(Env::Current()->siteFolder()) / folder).lexically_normal().string();
}

std::string NewTimedFolder(const std::string& parent, const std::string& suffix) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) Fail("Cannot make the folder " + parent + ": " + ec.message());
  const std::string base = (fs::path(parent) / LocalTime(true)).string() + suffix;
  // Made here, so that two runs that start in the same second get one each.
  std::string name = base;
  for (int n = 2; ::mkdir(name.c_str(), 0700) != 0; ++n) {
    if (errno != EEXIST) Fail("Cannot make the folder " + name + ": " + Errno(errno));
    name = base + "-" + std::to_string(n);
  }
  return name;
}

}  // namespace qv::backup
