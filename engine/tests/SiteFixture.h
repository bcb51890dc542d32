// Test sites for the engine's tests: a site made by `qvsite create` on SQLite or on
// the PostgreSQL server that the libpq variables name, with the engine registered
// and its directory server running,
// plus helpers to fill its tables, read them back, and run the kit's tools.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/db.h"
#include "qv/env.h"
#include "qv/process.h"

namespace qvtest {

// The whole file as it stands on disk; empty when it cannot be read.
std::string ReadFile(const std::string& path);

enum class Backend { SQLite, PostgreSQL };
const char* BackendName(Backend b);  // "SQLite", "PostgreSQL"
// Both backends, for INSTANTIATE_TEST_SUITE_P.
inline constexpr Backend kBackends[] = {Backend::SQLite, Backend::PostgreSQL};
class TestSite;
// Fixture data: statements for one data source.
struct SiteData {
  const char* dsn;
  const char* sql;
};
// A new site of the backend filled with `data`. A PostgreSQL site needs the test
// server (QV_TEST_POSTGRES): CI always starts one, so a missing server fails the
// test (null is returned) instead of skipping it. Use as
// `site = OpenSite(b, {...}); ASSERT_TRUE(site);` in SetUp.
std::unique_ptr<TestSite> OpenSite(Backend b, std::initializer_list<SiteData> data = {});
// Test name suffix for parameterised suites.
struct BackendParamName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return BackendName(info.param);
  }
};

// The folder of the running test program (tools and tests share it).
std::string BinaryDir();

// Exit status (128 + signal when killed), standard output and standard error.
using ToolResult = qv::process::Result;
// Runs a program of the build (by name, from BinaryDir()) or an absolute path,
// with the current environment plus `env` ("NAME=value"); unless `env` sets
// them, QVELORA_NOW is the tests' fixed clock (kNow) and QVELORA_REGISTRY the
// registry of the TestSite made last.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {});

// The fixed clock of the tests: GETDATE() answers this moment on both backends,
// in this process and in the tools it starts (QVELORA_NOW).
inline constexpr const char* kNow = "2026-06-15 12:00:00.000";
inline constexpr const char* kYesterday = "2026-06-14 12:00:00.000";
inline constexpr const char* kTomorrow = "2026-06-16 12:00:00.000";
inline constexpr const char* kLastYear = "2025-01-01 00:00:00.000";

class TestSite {
 public:
  // Creates a new site with `qvsite create` (engine registered; `createOptions`
  // added to its command line, such as "--sample"), opened on the fixed clock.
  // While it lives, the components this thread activates (and the registry's
  // root keys) work on it.
  explicit TestSite(Backend backend, const std::vector<std::string>& createOptions = {});
  ~TestSite();  // drops the site
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  Backend backend() const { return backend_; }
  const std::string& dir() const { return dir_; }
  const std::string& registry() const { return registry_; }
  // The site's environment (its registry, its fixed clock).
  const std::shared_ptr<qv::Env>& env() const { return env_; }

  // Connection string of a data source, built from its registry values.
  std::string Cnn(const std::string& dsn) const;
  // Runs statements (separated by ';' at line ends) outside any transaction.
  void Exec(const std::string& dsn, const std::string& sql) const;
  qv::db::RecordsetPtr Query(const std::string& dsn, const std::string& sql) const;
  // One value of the first row of a query, as text ("NULL" for a null).
  std::string Scalar(const std::string& dsn, const std::string& sql) const;
  // Gives one column the type `type` alone ("VARCHAR(20)", "SMALLINT"), as a suite
  // database of another make may declare it: no NOT NULL, default, identity or
  // primary key of its own any more. The table keeps its rows.
  void RedefineColumn(const std::string& dsn, const std::string& table, const std::string& column,
                      const std::string& type) const;
  // Every table of a data source with its rows, sorted, as text.
  std::string Dump(const std::string& dsn) const;
  std::string DumpAll() const;

  // Runs the valtrane command on this site.
  ToolResult Valtrane(const std::vector<std::string>& args) const;

 private:
  Backend backend_;
  std::string dir_;
  std::string registry_;
  std::shared_ptr<qv::Env> env_;
  std::optional<qv::EnvScope> scope_;
};

// The report part of valtrane's output: what stands before the lines that name
// the run's backup and proofs ("Backup: ", "Audit trail: ", "Reconciliation: ").
std::string ReportOf(const std::string& out);

// The text of a value as Scalar and Dump write it.
std::string Text(const qv::Variant& v);

}  // namespace qvtest
