// Backups of a whole site (see qv/site_backup.h).
#include "qv/site_backup.h"

#include <fcntl.h>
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

#include "db_impl.h"
#include "qv/db.h"
#include "qv/db_backend.h"
#include "qv/ds.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/error.h"
#include "posix_file.h"
#include "qv/process.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace qv::backup {

namespace fs = std::filesystem;

namespace {

// The suite's own settings key; the instance id, the backup-before-run value and the backup folder
// value are read under it.
constexpr const char* kSuiteKey = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora";
// Each data source of the site is a subkey of this, named as in kDataSources, holding SERVER,
// Database, UID, PWD, SSLMode and SSLRootCert.
constexpr const char* kOdbcKey = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI";
// SiteDirectoryServer maps the instance id to a broker name under this key, then reads that
// broker's ADsPath under kAUOConfigKey.
constexpr const char* kBrokServersKey = "HKLM\\SOFTWARE\\Site Server\\Membership\\BrokServers";
constexpr const char* kAUOConfigKey = "HKLM\\SOFTWARE\\Site Server\\Membership\\AUOConfig";
// The base under which slapcat dumps the members; the manifest records it as the target of
// directory.ldif.
constexpr const char* kMembersSuffix = "o=Q-Velora";
// Only these data sources are looked for, and in this order, so SiteDatabases returns its entries
// in the order their first data source appears here.
const char* const kDataSources[] = {"QVCommon", "QListing", "QVendo", "QAcquire", "QVMetabase"};

// Every failure in this code ends in RaiseBackup, which throws a ComError, so callers unwind
// instead of receiving a status.
[[noreturn]] void Fail(const std::string& description) { db::detail::RaiseBackup(description); }

std::string Errno(int e) { return db::detail::CopyErrno(e); }

// A text that the manifest can carry in one tab-separated field.
void CheckField(const std::string& what, const std::string& text) {
  // ReadManifest splits lines on newlines and fields on tabs, so any of these characters inside a
  // field would break the line into extra fields or lines.
  for (char c : text)
    if (c == '\t' || c == '\n' || c == '\r')
      Fail(what + " \"" + text + "\" holds a tab or a line break, which a backup's manifest cannot carry");
}

// The local time as "2026-12-13 10:45:01", or for a folder name "2026-12-13_104501".
std::string LocalTime(bool forName) {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local tm rather than a shared static one.
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[64];
  if (forName) {
    // The name form has no colons or spaces, so it can serve as a folder name.
    std::strftime(text, sizeof text, "%Y-%m-%d_%H%M%S", &tm);
  } else {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  }
  return text;
}

// Writes `data` into the new file `path` and makes it durable.
void WriteNewFile(const std::string& path, const std::string& data) {
  // O_EXCL makes the call fail when path exists, so nothing already there is overwritten; mode
  // 0600 keeps the copies, the registry with its passwords among them, readable by the owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) Fail("Cannot write " + path + ": " + Errno(errno));
  int e = detail::WriteAll(fd, data);
  // fsync runs only after a complete write, and its errno is kept in e because close may change
  // errno.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  ::close(fd);
  // The descriptor is closed before the failure is raised, so an error does not leave it open.
  if (e != 0) Fail("Cannot write " + path + ": " + Errno(e));
}

// Flushes an existing copy to disk; a file that cannot be opened is skipped silently, and only a
// failing fsync raises.
void SyncFile(const std::string& path) { db::detail::SyncCopy(path); }

// The size in bytes that the manifest records and that ReadManifest compares again.
uint64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Fail("Cannot read " + path + ": " + Errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

// Dumps the members under kMembersSuffix, using the slapd.conf in folder, into the LDIF file copy;
// what the tool prints goes to copy + ".out" and is read back for the error message.
void DumpDirectory(const std::string& folder, const std::string& copy) {
  process::Options options;
  options.outputFile = copy + ".out";
  std::string slapcat = "slapcat";
  // A later match overwrites an earlier one, so /usr/local/sbin/slapcat wins when both exist; with
  // neither, the bare name is passed to process::Run.
  for (const char* dir : {"/usr/sbin/", "/usr/local/sbin/"})
    if (::access((std::string(dir) + "slapcat").c_str(), X_OK) == 0) slapcat = std::string(dir) + "slapcat";
  const process::Result r =
      process::Run({slapcat, "-f", folder + "/slapd.conf", "-b", kMembersSuffix, "-l", copy}, options);
  std::string said;
  detail::ReadWholeFile(options.outputFile, said);
  ::unlink(options.outputFile.c_str());
  // The message carries the tool's trimmed output, or its exit status when it printed nothing.
  if (!r.ok())
    Fail("slapcat of the directory server in " + folder + " failed: " +
         (text::Trim(said).empty() ? "status " + std::to_string(r.status) : std::string(text::Trim(said))));
  SyncFile(copy);
}

// The whole file is read into memory and then written with WriteNewFile, so the target must not
// exist yet.
void CopyFile(const std::string& from, const std::string& to) {
  std::string data;
  if (const int e = detail::ReadWholeFile(from, data)) Fail("Cannot read " + from + ": " + Errno(e));
  WriteNewFile(to, data);
}

// One header line, then "site", "made" and "directory" lines of two fields and one "file" line per
// copy with name, size, checksum, kind and target; ReadManifest expects exactly these keys and
// field counts.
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

// For SQLite the file path goes into database and the server is the name "sqlite"; other backends
// carry the server and database name, and credentials and SSL settings are passed over as they
// are.
db::Target DatabaseTarget(const Database& d) {
  db::Target t;
  t.backend = d.sqlite ? db::Backend::SQLite : db::Backend::PostgreSQL;
  t.server = d.sqlite ? "sqlite" : d.server;
  t.database = d.sqlite ? d.path : d.database;
  t.user = d.user;
  t.password = d.password;
  t.sslMode = d.sslMode;
  t.sslRootCert = d.sslRootCert;
  return t;
}

// The environment the PostgreSQL command-line tools need for d, built from the same Target the
// backup itself uses.
std::vector<std::string> PostgresToolEnvironment(const Database& d) {
  return db::detail::PostgresToolEnvironment(DatabaseTarget(d));
}

// Copies from to `to` and gives the copy the group and permission bits of like; to is removed
// first so the copy is always a new file.
void CopyBeside(const std::string& from, const std::string& to, const std::string& like) {
  std::error_code ec;
  fs::remove(to, ec);
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) || ec)
    Fail("cannot copy " + from + " to " + to + ": " + ec.message());
  struct stat st {};
  // When like cannot be stat'd, the copy gets mode 0600.
  if (::stat(like.c_str(), &st) == 0) {
    // A uid of -1 leaves the owner unchanged, so only the group is set.
    if (::chown(to.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0) {
      // Another group than the process's own may not be given: the mode alone stays.
    }
    ::chmod(to.c_str(), st.st_mode & 07777);
  } else {
    ::chmod(to.c_str(), 0600);
  }
  // Syncing the parent folder makes the new directory entry durable, not only the file's content.
  detail::SyncFolder(fs::path(to).parent_path().string());
}

// Reads each known data source's settings and returns one Database per distinct database, listing
// every data source name that uses it.
std::vector<Database> SiteDatabases(const Env& registry, const std::string& siteFolder) {
  std::vector<Database> out;
  for (const char* name : kDataSources) {
    const std::string key = std::string(kOdbcKey) + "\\" + name;
    // Data sources absent from the registry, or with an empty Database value, are left out.
    if (!reg::KeyExists(registry, key)) continue;
    const std::string server(text::Trim(reg::GetString(registry, key, "SERVER").value_or("")));
    const std::string database = reg::GetString(registry, key, "Database").value_or("");
    if (database.empty()) continue;
    Database d;
    // The provider chosen from SERVER decides whether the database is a file or lives on a server.
    const db::Provider& provider = db::ProviderOfServer(server);
    d.sqlite = provider.backend() == db::Backend::SQLite;
    if (provider.FileDatabase()) {
      // A relative file name is taken from the site folder, e.g. "data/q.db" becomes
      // siteFolder/data/q.db; weakly_canonical resolves links in the part that exists, and
      // lexically_normal is used if it fails.
      fs::path file = fs::path(database).is_absolute() ? fs::path(database) : fs::path(siteFolder) / database;
      std::error_code ec;
      const fs::path resolved = fs::weakly_canonical(file, ec);
      d.path = (ec ? file.lexically_normal() : resolved).string();
    } else {
      d.server = server;
      d.database = database;
      d.user = reg::GetString(registry, key, "UID").value_or("");
      d.password = reg::GetString(registry, key, "PWD").value_or("");
      d.sslMode = text::Trim(reg::GetString(registry, key, "SSLMode").value_or(""));
      d.sslRootCert = text::Trim(reg::GetString(registry, key, "SSLRootCert").value_or(""));
    }
    // Identity is backend, path, server and database name; user, password and SSL are not
    // compared, so a merged data source keeps the credentials of the first. Entries are added only
    // when none matches, so at most one can match.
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

// Finds where the site's members live: its own server in siteFolder/ldap unless the site's
// settings name another host.
DirectoryServer SiteDirectoryServer(const Env& registry, const std::string& siteFolder) {
  DirectoryServer s;
  s.folder = (fs::path(siteFolder) / "ldap").string();
  s.server = ds::ServerPathPrefix(s.folder);
  // Instance "1" is used when IISVirtId is absent.
  const std::string instance = reg::GetString(registry, kSuiteKey, "IISVirtId").value_or("1");
  const auto broker =
      reg::GetString(registry, std::string(kBrokServersKey) + "\\W3SVC", std::string(text::Trim(instance)));
  std::string configured;
  if (broker)
    configured =
        reg::GetString(registry, std::string(kAUOConfigKey) + "\\" + std::string(text::Trim(*broker)), "ADsPath")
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
  // Only the site's own server with a slapd.conf counts as configured; BackupSite dumps it then
  // and otherwise records "none".
  s.configured = s.own && fs::exists(fs::path(s.folder) / "slapd.conf", ec);
  return s;
}

// sha256sum prints the 64 hex digits of the digest first, then the file name, so only the first 64
// characters are kept.
std::string FileSha256(const std::string& path) {
  const process::Result r = process::Run({"sha256sum", "--binary", path});
  const std::string out(text::Trim(r.out));
  if (!r.ok() || out.size() < 64)
    Fail("Cannot read " + path + " for its checksum: " + std::string(text::Trim(r.err)));
  return out.substr(0, 64);
}

// Copies the registry file and its companions, every database through its provider and the site's
// own directory into a new or empty folder, then writes the manifest with each file's size and
// checksum; any failure inside the try empties the folder and rethrows.
Manifest BackupSite(const std::shared_ptr<Env>& env, const std::string& destIn,
                    const std::function<void(const std::string&)>& progress) {
  // progress may be empty, and then the lines are dropped.
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  const std::string site = env->siteFolder();
  const std::string registry = env->identity();
  // Without a readable registry file there is no site, and this is checked before the destination
  // is touched.
  if (::access(registry.c_str(), R_OK) != 0)
    Fail("There is no site to back up: the registry file " + registry + " cannot be read (" + Errno(errno) + ")");
  // Made absolute and normalised so messages and later checks do not depend on the current
  // directory.
  const std::string dest = fs::absolute(fs::path(destIn)).lexically_normal().string();
  CheckField("The backup folder", dest);
  CheckField("The site folder", site);
  std::error_code ec;
  const fs::path destPath(dest);
  // Only a missing path or an empty directory is accepted; a file at that path is refused as well.
  if (fs::exists(destPath, ec) && !(fs::is_directory(destPath, ec) && fs::is_empty(destPath, ec)))
    Fail("The backup folder " + dest + " is there already and not empty; give a new folder");
  // Inside a SQLite file's folder is fine; inside a folder the backup copies is not.
  const bool made = !fs::exists(destPath, ec);
  // made records whether the folder is created here, so that cleanup removes the folder itself,
  // but only the contents of an empty folder the caller gave.
  fs::create_directories(destPath, ec);
  if (ec) Fail("Cannot make the backup folder " + dest + ": " + ec.message());
  ::chmod(dest.c_str(), 0700);  // the registry copy holds passwords

  // The lock first: no conversion starts while the copy is made.
  const RunLock lock = env->runLock();
  // The lock stays held until the destructor of unlock releases it with the owner Acquire
  // returned, on return and on exception alike.
  const std::thread::id owner = lock.Acquire();
  struct Unlock {
    const RunLock& lock;
    std::thread::id owner;
    ~Unlock() { lock.Release(owner); }
  } unlock{lock, owner};

  try {
    // A run interrupted between the two phases of its commit is finished first,
    // so the copy holds no half-decided transaction.
    db::RecoverSite(env);

    Manifest m;
    m.site = site;
    // The time of the start, taken before anything is copied.
    m.made = LocalTime(false);
    const std::vector<Database> databases = SiteDatabases(*env, site);
    const DirectoryServer directory = SiteDirectoryServer(*env, site);

    say("backing up the site in " + site + " into " + dest);
    // Fields are name, size, checksum, kind and target; size and checksum are filled in once all
    // copies exist.
    CopyFile(registry, dest + "/registry.reg");
    m.files.push_back({"registry.reg", 0, "", "registry", "registry.reg"});
    // Companion files beside the registry are copied only when present, named after registry.reg.
    for (const char* suffix : {".txlog", ".spendlimits"}) {
      const std::string companion = registry + suffix;
      if (::access(companion.c_str(), F_OK) != 0) continue;
      CopyFile(companion, dest + "/registry.reg" + suffix);
      m.files.push_back({std::string("registry.reg") + suffix, 0, "", "companion", std::string("registry.reg") + suffix});
    }

    // Each backend copies its databases in one go, SQLite's files at one moment.
    std::set<std::string> names;
    // Each provider gets one BackUp call with all of its databases, so it can copy them together.
    for (const db::Provider* provider : db::Providers()) {
      std::vector<std::pair<db::Target, std::string>> copies;
      for (const Database& d : databases) {
        const db::Target target = DatabaseTarget(d);
        if (target.backend != provider->backend()) continue;
        // The copy target becomes a manifest field, so it must not hold a tab or line break.
        CheckField(provider->FileDatabase() ? "The database file" : "The database name", provider->CopyTarget(target));
        fs::create_directories(destPath / provider->name(), ec);
        std::string name;
        // The loop runs once with n = 1 because name starts empty, then tries n = 2, 3 and on
        // while the name is taken, so no two databases share a copy file.
        for (int n = 1; name.empty() || names.count(name); ++n)
          name = std::string(provider->name()) + "/" + provider->CopyName(target, n);
        names.insert(name);
        copies.emplace_back(target, dest + "/" + name);
        m.files.push_back({name, 0, "", provider->name(), provider->CopyTarget(target)});
      }
      // Called for every provider, even when none of the site's databases use it and copies is
      // empty.
      provider->BackUp(copies, say);
    }

    // Another host's members are only noted in the manifest; no file is written for them.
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

    // Sizes and checksums are taken after every copy is finished, so they describe the files as
    // they lie on disk.
    for (File& f : m.files) {
      const std::string path = dest + "/" + f.name;
      f.size = FileSize(path);
      f.sha256 = FileSha256(path);
    }
    // The manifest is written last, so a folder that holds one also holds every file it lists.
    if (const FileFailure f = env->ReplaceFile(dest + "/" + kManifestName, ManifestText(m)))
      Fail("Cannot write the manifest of " + dest + ": " + Errno(f.error));
    return m;
  } catch (...) {
    // Nothing of a failed backup stays behind.
    std::error_code ignored;
    // A folder that already existed keeps existing and only loses what this run put into it.
    if (made) {
      fs::remove_all(destPath, ignored);
    } else {
      for (const auto& entry : fs::directory_iterator(destPath, ignored)) fs::remove_all(entry.path(), ignored);
    }
    // The original exception goes on to the caller after the cleanup.
    throw;
  }
}

// Parses and checks the manifest, then checks that each listed file is a regular file with the
// recorded size and checksum.
Manifest ReadManifest(const std::string& folderIn) {
  const std::string folder = fs::absolute(fs::path(folderIn)).lexically_normal().string();
  std::string text;
  const std::string path = folder + "/" + kManifestName;
  if (const int e = detail::ReadWholeFile(path, text))
    Fail("No backup in " + folder + ": its manifest " + path + " cannot be read (" + Errno(e) + ")");
  std::istringstream in(text);
  std::string line;
  // The first line must equal the header exactly, with no blanks around it.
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
    // Splits on every tab: "site\t/srv/a" gives {"site", "/srv/a"}, and a line without tabs gives
    // one field.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    // Unknown keys or wrong field counts fall through to the last branch and fail; empty lines are
    // skipped.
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
      // end must reach the terminating null, so "" and "12x" are both rejected.
      if (f[2].empty() || *end != '\0') bad("the size \"" + f[2] + "\" is no number");
      file.sha256 = f[3];
      file.kind = f[4];
      file.target = f[5];
      // A name leads nowhere outside the backup.
      const fs::path name(file.name);
      // Absolute names and any name containing "..", even inside a component such as "a..b", are
      // rejected.
      if (file.name.empty() || name.is_absolute() || file.name.find("..") != std::string::npos)
        bad("the file name \"" + file.name + "\" does not lie inside the backup");
      // Only the length is checked here; the digest itself is compared with the file below.
      if (file.sha256.size() != 64) bad("the checksum of " + file.name + " is not a SHA-256");
      m.files.push_back(file);
    } else if (!line.empty()) {
      bad("\"" + line.substr(0, 60) + "\" is not understood");
    }
  }
  // A manifest without a site or without any registry file is refused.
  if (m.site.empty()) Fail("The manifest " + path + " names no site");
  bool registry = false;
  for (const File& f : m.files) registry = registry || f.kind == "registry";
  if (!registry) Fail("The manifest " + path + " lists no registry file");
  for (const File& f : m.files) {
    const std::string file = folder + "/" + f.name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of a file counts as missing.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      Fail("The backup in " + folder + " is incomplete: " + f.name + " is missing");
    // When the size already differs, the checksum is not computed.
    if (static_cast<uint64_t>(st.st_size) != f.size || FileSha256(file) != f.sha256)
      Fail("The backup in " + folder + " was altered: " + f.name + " is not the file that was backed up (its size or "
           "checksum differs from the manifest)");
  }
  return m;
}

// On unless the value is present and, trimmed, exactly "0"; a missing value means on.
bool BackupBeforeRun(const Env& env) {
  const auto value = reg::GetString(env, kSuiteKey, kBackupBeforeRunValue);
  return !value || std::string(text::Trim(*value)) != "0";
}

// The configured folder or the default; a relative one is resolved against the site folder.
std::string SiteBackupFolder(const Env& env) {
  const std::string configured(text::Trim(reg::GetString(env, kSuiteKey, kBackupFolderValue).value_or("")));
  const fs::path folder(configured.empty() ? kDefaultBackupFolder : configured);
  return (folder.is_absolute() ? folder : fs::path(env.siteFolder()) / folder).lexically_normal().string();
}

// Creates parent if needed and a new folder named after the local time plus suffix, mode 0700, and
// returns its path.
std::string NewTimedFolder(const std::string& parent, const std::string& suffix) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) Fail("Cannot make the folder " + parent + ": " + ec.message());
  const std::string base = (fs::path(parent) / LocalTime(true)).string() + suffix;
  // Made here, so that two runs that start in the same second get one each.
  std::string name = base;
  // mkdir fails with EEXIST when the name is taken, and then base-2, base-3 and so on are tried;
  // any other error raises.
  for (int n = 2; ::mkdir(name.c_str(), 0700) != 0; ++n) {
    if (errno != EEXIST) Fail("Cannot make the folder " + name + ": " + Errno(errno));
    name = base + "-" + std::to_string(n);
  }
  return name;
}

}  // namespace qv::backup

namespace qv::db::detail {

// Every backup failure becomes an err::Fail ComError with kBackupSource as its source.
void RaiseBackup(const std::string& description) { throw ComError(err::Fail, kBackupSource, description); }

// Plainer texts for the three errno values a full or limited disk gives; any other value gets
// strerror's text.
std::string CopyErrno(int e) {
  if (e == ENOSPC) return "the disk is full";
  if (e == EDQUOT) return "the disk quota is used up";
  if (e == EFBIG) return "the file is larger than this process may write";
  return std::strerror(e);
}

void SyncCopy(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened is not synced and raises nothing.
  if (fd < 0) return;
  const int rc = ::fsync(fd);
  // errno is saved before close, which may change it.
  const int e = errno;
  ::close(fd);
  if (rc != 0) RaiseBackup("Cannot write " + path + ": " + CopyErrno(e));
}

}  // namespace qv::db::detail
