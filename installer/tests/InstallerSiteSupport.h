// Sites made by the site tool (qvsite) for the installer's tests, on SQLite or
// on the PostgreSQL server that the libpq variables name; each is dropped with
// its object.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "InstallerTestSupport.h"
#include "Site.h"
#include "SiteDirectory.h"
#include "qv/db.h"
#include "qv/env.h"
#include "qv/registry.h"

namespace qvinstall::test {

class QvSite {
 public:
  // `suitePackage`: the site as the suite leaves it for the kit's installer
  // (qvsite create --no-kit): the package "Q-Velora" empty. `sample`: the
  // sample data of a DEM site. `standIns`: with `suitePackage`, the folder of
  // the suite's components (none: the site tool's default folder).
  explicit QvSite(qvsite::Backend backend, bool suitePackage = false, bool sample = false,
                  const std::filesystem::path& standIns = {}) {
    qvsite::CreateOptions options;
    options.dir = SiteDir();
    options.backend = backend;
    options.suitePackage = suitePackage;
    options.sample = sample;
    if (suitePackage && !standIns.empty()) options.components = qvsite::FindKitComponents(standIns, true);
    registry_ = qvsite::CreateSite(options).string();
    env_ = qv::Env::Open(registry_);
  }
  ~QvSite() {
    try {
      qv::EnvScope scope(env_);
      qvsite::DropSite(SiteDir());
    } catch (const std::exception&) {
    }
  }
  QvSite(const QvSite&) = delete;
  QvSite& operator=(const QvSite&) = delete;

  InstallerRun Run(const std::string& runName = "12-13-2026 -- 4.05.31 AM") const {
    return BoxedRun(env_, PackageFolder().string(), runName);
  }
  // Starts the site's directory server (stopped when the site is dropped).
  void StartDirectory() const {
    qv::EnvScope scope(env_);
    qvsite::StartSiteDirectory(SiteDir());
  }
  const std::shared_ptr<qv::Env>& env() const { return env_; }
  const std::string& registry() const { return registry_; }
  // The folder of the installer and its package ("Solution" below it).
  fs::path PackageFolder() const { return dir_.path() / "package"; }
  // Named like its temporary folder, so that its PostgreSQL databases are its own.
  fs::path SiteDir() const { return dir_.path() / dir_.path().filename(); }
  std::string MainFolder() const { return (SiteDir() / qvsite::kMainFolderName).string(); }
  std::string Hostname() const {
    qv::EnvScope scope(env_);
    return qv::reg::GetString(qvsite::kWebServerConfigKey, "Hostname").value_or("");
  }
  // Statements on the metabase as its owner.
  void Metabase(const std::string& sql) const {
    qv::EnvScope scope(env_);
    qv::db::Connection c;
    c.Open("DSN=QVMetabase");
    c.Execute(sql);
    c.Close();
  }
  void Set(const std::string& key, const std::string& name, const std::string& value) const {
    qv::EnvScope scope(env_);
    qv::reg::SetString(key, name, value);
  }

 private:
  TempDir dir_{"qvinstqv"};
  std::string registry_;
  std::shared_ptr<qv::Env> env_;
};

// The PostgreSQL cases need the test servers.
inline bool PostgresAvailable() { return std::getenv("QV_TEST_POSTGRES") != nullptr; }
inline const char* kNoPostgres =
    "QV_TEST_POSTGRES is not set: start the test servers with 'scripts/services start' and source services.env";

inline std::string BackendName(const ::testing::TestParamInfo<qvsite::Backend>& param) {
  return param.param == qvsite::Backend::SQLite ? "SQLite" : "PostgreSQL";
}

}  // namespace qvinstall::test
