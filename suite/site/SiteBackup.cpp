/*
 * Backs up a site through the shared backup library, and restores one in phases. A restore first
 * checks the manifest and that it is of this site, takes the site's run lock, and matches each
 * database named by the backup's registry with its copy in the manifest. It then lays every copy
 * beside its live target, and only after that swaps them in. A failure while preparing runs
 * undoPrepared, which removes only what was made, and adds "; nothing was restored" to the
 * message. The swap order is: server databases, file databases, the directory data folder, the
 * registry and its companion files; then the folder is synced and a stopped directory server
 * restarted. The Unlock guard releases the run lock on every exit.
 */
#include "SiteBackup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "SetupSteps.h"
#include "Site.h"
#include "qv/db.h"
#include "qv/db_backend.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/process.h"
#include "qv/site_backup.h"
#include "qv/text.h"

namespace fs = std::filesystem;

namespace qvsite {

namespace {

// Suffix of each temporary copy laid beside its live target, e.g. "registry.reg.qvrestore", the
// directory data folder "data.qvrestore" and the server configuration "slapd.qvrestore.conf".
constexpr const char* kRestoreSuffix = ".qvrestore";

// A trailing separator leaves an empty filename after normalizing ("/srv/shop/"), so the parent
// "/srv/shop" is taken. When weakly_canonical succeeds, symlinks are resolved too, so the site
// comparison in RestoreSiteFrom sees one spelling.
fs::path SiteFolderOf(const fs::path& dir) {
  if (dir.empty()) throw SiteError("no site folder given");
  fs::path abs = fs::absolute(dir).lexically_normal();
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(abs, ec);
  return ec ? abs : resolved;
}

// Returns the first executable found in these folders, in this order; when none is found, the bare
// name is returned as given.
std::string Program(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/local/sbin/", "/usr/bin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
  return name;
}

// Error text for a tool run: its trimmed output and error text together, or "status N" when it
// printed nothing.
std::string Said(const qv::process::Result& r) {
  const std::string said(qv::text::Trim(r.out + r.err));
  return said.empty() ? "status " + std::to_string(r.status) : said;
}

// A database of the site and its copy in the backup, put beside it first.
struct DatabasePlan {
  // Points at the provider that ProviderOf returned for the target's backend; it makes, discards
  // and swaps in the copy beside.
  const qv::db::Provider* provider;
  qv::db::Target target;
  fs::path copy;
  std::optional<qv::db::Target> beside;  // once it is made
};

// A plain file to restore: the copy in the backup, the live target, and the temporary file beside
// it.
struct FilePlan {
  fs::path copy;    // empty: the site has no such file at the backup's moment
  fs::path target, temp;
  bool made = false;
};

}  // namespace

// The site's registry is opened and made current while the library writes the backup; library
// errors reach the caller as a SiteError with the library's description.
void BackupSiteTo(const fs::path& dirIn, const fs::path& dest, const std::function<void(const std::string&)>& progress) {
  const fs::path dir = SiteFolderOf(dirIn);
  const fs::path registry = dir / kRegistryFileName;
  std::error_code ec;
  if (!fs::is_regular_file(registry, ec))
    throw SiteError("there is no site in " + dir.string() + " (" + registry.string() + " is missing)");
  const std::shared_ptr<qv::Env> site = qv::Env::Open(registry.string());
  qv::EnvScope scope(site);
  try {
    const qv::backup::Manifest m = qv::backup::BackupSite(site, dest.string(), progress);
    Report(progress, "backed up " + std::to_string(m.files.size()) + " file(s) into " +
                         fs::absolute(dest).lexically_normal().string());
  } catch (const qv::ComError& e) {
    throw SiteError(e.description());
  }
}

void RestoreSiteFrom(const fs::path& dirIn, const fs::path& backupIn,
                     const std::function<void(const std::string&)>& progress) {
  const fs::path dir = SiteFolderOf(dirIn);
  // The backup path is only made absolute and normalized, not resolved, because it only locates
  // files.
  const fs::path backup = fs::absolute(backupIn).lexically_normal();
  // Added to every failure raised up to the end of preparation, where no live target has been
  // touched.
  const std::string nothing = "; nothing was restored";

  // 1. The backup proves itself and is of this site.
  qv::backup::Manifest manifest;
  try {
    manifest = qv::backup::ReadManifest(backup.string());
  } catch (const qv::ComError& e) {
    throw SiteError(e.description() + nothing);
  }
  // An exact path comparison: a backup made of "/srv/shop" is refused for "/srv/shop2", and also
  // for a differently spelled path to the same folder that was recorded before canonicalizing.
  if (fs::path(manifest.site) != dir)
    throw SiteError("the backup in " + backup.string() + " is of the site in " + manifest.site + ", not of the one in " +
                    dir.string() + nothing);

  // 2. No run may be under way, and none may start until the restore is done.
  const fs::path registry = dir / kRegistryFileName;
  const std::shared_ptr<qv::Env> site = qv::Env::Open(registry.string());
  const qv::RunLock lock = site->runLock();
  // Checked before acquiring, so a lock held by a running conversion gives this message instead of
  // a wait or a generic error.
  if (lock.HeldElsewhere())
    throw SiteError("a conversion run holds the site's run lock (" + lock.path() +
                    "); wait until it has ended" + nothing);
  std::thread::id owner;
  {
    qv::EnvScope scope(site);
    // Acquire returns the owner id that Release needs; the guard below keeps it.
    owner = lock.Acquire();
  }
  // Releases the lock on every return or exception from here on, including failures during the
  // swap.
  struct Unlock {
    const qv::RunLock& lock;
    std::thread::id owner;
    ~Unlock() { lock.Release(owner); }
  } unlock{lock, owner};

  // 3. What the backup's registry names, matched with the backup's files.
  std::vector<qv::backup::Database> databases;
  qv::backup::DirectoryServer directory;
  try {
    // The backup's own registry, not the live one, decides which databases and which directory
    // server are restored; their paths are resolved against the live site folder.
    const auto saved = qv::Env::Open((backup / "registry.reg").string());
    databases = qv::backup::SiteDatabases(*saved, dir.string());
    directory = qv::backup::SiteDirectoryServer(*saved, dir.string());
  } catch (const qv::ComError& e) {
    throw SiteError("the registry file of the backup in " + backup.string() + " cannot be read: " + e.description() +
                    nothing);
  }
  // Manifest entry with this kind and target, the first one that matches; null when the backup has
  // none.
  auto fileOf = [&](const std::string& kind, const std::string& target) -> const qv::backup::File* {
    for (const auto& f : manifest.files)
      if (f.kind == kind && f.target == target) return &f;
    return nullptr;
  };
  std::vector<DatabasePlan> plans;
  for (const auto& d : databases) {
    const qv::db::Target target = qv::backup::DatabaseTarget(d);
    const qv::db::Provider& provider = qv::db::ProviderOf(target.backend);
    // A database the registry names but the backup has no copy of aborts the restore before
    // anything is laid out.
    const qv::backup::File* f = fileOf(provider.name(), provider.CopyTarget(target));
    if (f == nullptr)
      throw SiteError("the backup in " + backup.string() + " holds no copy of " +
                      (provider.FileDatabase() ? "the database file " + d.path : "the PostgreSQL database \"" + d.database + "\"") +
                      nothing);
    plans.push_back({&provider, target, backup / f->name, std::nullopt});
  }
  // The backends in their order (files first), each database in the site's.
  std::stable_sort(plans.begin(), plans.end(), [](const DatabasePlan& a, const DatabasePlan& b) {
    return a.provider->FileDatabase() && !b.provider->FileDatabase();
  });
  const qv::backup::File* ldif = fileOf("directory", "o=Q-Velora");
  // The members are restored only when the backup was taken of the site's own server and holds the
  // LDIF of the suffix entry.
  const bool restoreDirectory = manifest.directory == "own" && ldif != nullptr;
  std::error_code ec;
  // The live site must also run its own server with a slapd.conf, since that file is rewritten to
  // load the members.
  if (restoreDirectory && !(directory.own && fs::exists(fs::path(directory.folder) / "slapd.conf", ec)))
    throw SiteError("the backup holds the members of the site's own directory server, but " + directory.folder +
                    "/slapd.conf is missing" + nothing);
  std::vector<FilePlan> files;
  // The registry always has a copy. The companions ".txlog" and ".spendlimits" may have none, and
  // then the live file is removed in the swap.
  files.push_back({backup / "registry.reg", registry, registry.string() + kRestoreSuffix});
  for (const char* suffix : {".txlog", ".spendlimits"}) {
    const std::string name = std::string("registry.reg") + suffix;
    const qv::backup::File* f = fileOf("companion", name);
    const fs::path live = registry.string() + suffix;
    files.push_back({f ? backup / f->name : fs::path(), live, live.string() + kRestoreSuffix});
  }
  const fs::path ldapFolder = directory.folder;
  const fs::path newData = ldapFolder / ("data" + std::string(kRestoreSuffix));
  const fs::path restoreConf = ldapFolder / ("slapd" + std::string(kRestoreSuffix) + ".conf");

  // 4. Everything is laid beside its target; the site is not touched yet.
  auto undoPrepared = [&] {
    std::error_code ignored;
    for (auto& f : files)
      if (f.made) fs::remove(f.temp, ignored);
    for (auto& p : plans)
      if (p.beside) p.provider->Discard(*p.beside);
    if (restoreDirectory) {
      fs::remove_all(newData, ignored);
      fs::remove(restoreConf, ignored);
    }
  };
  try {
    for (auto& f : files) {
      if (f.copy.empty()) continue;
      // Marked before copying, so a partly written temp file is also removed by undoPrepared.
      f.made = true;
      qv::backup::CopyBeside(f.copy.string(), f.temp.string(), f.target.string());
    }
    // RestoreBeside returns the target holding the copy; Replace and Discard take it.
    for (auto& p : plans) p.beside = p.provider->RestoreBeside(p.target, p.copy.string(), progress);
    if (restoreDirectory) {
      Report(progress, "loading the members into " + newData.string());
      std::string conf;
      if (const int e = site->ReadFile((ldapFolder / "slapd.conf").string(), conf))
        throw SiteError("cannot read " + (ldapFolder / "slapd.conf").string() + ": " + std::strerror(e));
      // The first "directory" line that names the live data folder is pointed at newData, so
      // slapadd loads into the new folder and the live members stay untouched.
      const std::string line = "directory \"" + (ldapFolder / "data").string() + "\"";
      const size_t at = conf.find(line);
      if (at == std::string::npos)
        throw SiteError((ldapFolder / "slapd.conf").string() + " does not keep its database in " +
                        (ldapFolder / "data").string());
      conf.replace(at, line.size(), "directory \"" + newData.string() + "\"");
      // Clears a leftover from an earlier restore before making the folder afresh.
      fs::remove_all(newData, ec);
      fs::create_directories(newData, ec);
      if (ec) throw SiteError("cannot make " + newData.string() + ": " + ec.message());
      // The access of the database folder it is to replace.
      struct stat st {};
      // newData takes the group and permission bits of the live data folder, so the server can
      // read it after the swap; without a live folder it gets 0700.
      if (::stat((ldapFolder / "data").c_str(), &st) == 0) {
        if (::chown(newData.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0) {
          // Only the mode, then.
        }
        ::chmod(newData.c_str(), st.st_mode & 07777);
      } else {
        ::chmod(newData.c_str(), 0700);
      }
      {
        std::ofstream out(restoreConf, std::ios::trunc);
        out << conf;
        out.close();
        if (!out) throw SiteError("cannot write " + restoreConf.string());
      }
      qv::process::Options options;
      options.mergeErrors = true;
      // slapadd in quick mode (-q), with the rewritten configuration (-f) and the backup's LDIF
      // (-l); output and errors come back merged for Said.
      const auto r = qv::process::Run({Program("slapadd"), "-q", "-f", restoreConf.string(), "-l",
                                       (backup / ldif->name).string()},
                                      options);
      if (!r.ok()) throw SiteError("slapadd of " + (backup / ldif->name).string() + " failed: " + Said(r));
    }
  } catch (const SiteError& e) {
    undoPrepared();
    throw SiteError(e.what() + nothing);
  } catch (const qv::ComError& e) {
    undoPrepared();
    throw SiteError(e.description() + nothing);
  } catch (const std::exception& e) {
    undoPrepared();
    throw SiteError(std::string(e.what()) + nothing);
  }

  // 5. The copies take the targets' places.
  bool wasRunning = false;
  // The server is stopped only when it was running, and wasRunning decides whether it is started
  // again at the end.
  if (restoreDirectory) {
    wasRunning = qv::ds::ServerRunning(ldapFolder.string());
    if (wasRunning) {
      Report(progress, "stopping the directory server of the site");
      try {
        qv::ds::StopServer(ldapFolder.string());
      } catch (const qv::ComError& e) {
        undoPrepared();
        throw SiteError(e.description() + nothing);
      }
    }
  }
  // The databases on servers first, then the files.
  for (const bool fileDatabases : {false, true}) {
    for (auto& p : plans) {
      if (p.provider->FileDatabase() != fileDatabases) continue;
      try {
        p.provider->Replace(p.target, *p.beside, progress);
      } catch (const qv::ComError& e) {
        throw SiteError(e.description());
      }
    }
  }
  if (restoreDirectory) {
    Report(progress, "replacing the members of the directory server");
    // The live data is moved aside to data.qvold, the new folder takes its name, and the old one
    // is removed; a leftover data.qvold from an earlier run is cleared first.
    const fs::path oldData = ldapFolder / "data.qvold";
    fs::remove_all(oldData, ec);
    fs::rename(ldapFolder / "data", oldData, ec);
    if (ec) throw SiteError("cannot move " + (ldapFolder / "data").string() + " aside: " + ec.message());
    fs::rename(newData, ldapFolder / "data", ec);
    if (ec) throw SiteError("cannot put " + newData.string() + " in place: " + ec.message());
    fs::remove_all(oldData, ec);
    fs::remove(restoreConf, ec);
  }
  for (auto& f : files) {
    // A companion the site did not have at the backup's moment is removed, so the site matches the
    // backup.
    if (f.copy.empty()) {
      if (fs::exists(f.target, ec)) {
        Report(progress, "removing " + f.target.string() + " (the site had none at the backup)");
        fs::remove(f.target, ec);
      }
      continue;
    }
    Report(progress, "replacing " + f.target.string());
    // The temp file lies beside its target in the same folder, so rename replaces the target in
    // one step.
    if (::rename(f.temp.c_str(), f.target.c_str()) != 0)
      throw SiteError("cannot put " + f.temp.string() + " in the place of " + f.target.string() + ": " +
                      std::strerror(errno));
  }
  site->SyncFolder(dir.string());
  // A failed restart is reported with the restore itself already done.
  if (wasRunning) {
    Report(progress, "starting the directory server of the site again");
    try {
      qv::ds::StartServer(ldapFolder.string());
    } catch (const qv::ComError& e) {
      throw SiteError("the site was restored, but its directory server did not start again: " + e.description());
    }
  }
  Report(progress, "restored the site in " + dir.string() + " as it was at " + manifest.made);
}

}  // namespace qvsite
