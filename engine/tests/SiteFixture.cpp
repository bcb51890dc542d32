/*
 * Helpers that build a throwaway site for each test and run the kit's tools against it. A TestSite
 * creates the site and starts it with qvsite, opens an Env on its registry and the fixed clock,
 * and drops it again when destroyed. Exec, Query, Scalar and Dump connect to a data source through
 * a connection string built from that site's registry values. RunTool gives every started program
 * the fixed clock, and the registry of the site made last (g_lastRegistry), unless the caller's
 * environment sets them.
 */
#include "SiteFixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "qv/env.h"
#include "qv/registry.h"

namespace fs = std::filesystem;

namespace qvtest {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* BackendName(Backend b) { return b == Backend::SQLite ? "SQLite" : "PostgreSQL"; }

std::unique_ptr<TestSite> OpenSite(Backend b, std::initializer_list<SiteData> data) {
  if (b == Backend::PostgreSQL && !std::getenv("QV_TEST_POSTGRES")) {
    ADD_FAILURE() << "QV_TEST_POSTGRES is not set: start the test servers with "
                     "'scripts/services start' and source services.env (scripts/test does both)";
    return nullptr;
  }
  auto site = std::make_unique<TestSite>(b);
  // Statements run in the order given, each through Exec, so later data may rely on earlier rows.
  for (const SiteData& d : data) site->Exec(d.dsn, d.sql);
  return site;
}

std::string BinaryDir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

namespace {
// The registry of the site made last: the one the tools started by RunTool work on.
std::string g_lastRegistry;
}  // namespace

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  // A bare name resolves against the test program's folder ("qvsite" becomes
  // "<BinaryDir>/qvsite"); any name with a slash, such as "./x" or "/bin/sh", is used as given.
  std::vector<std::string> argv{program.find('/') == std::string::npos ? BinaryDir() + "/" + program : program};
  argv.insert(argv.end(), args.begin(), args.end());
  qv::process::Options options;
  options.environment = env;
  // The site's programs run on the tests' fixed clock unless told otherwise.
  auto sets = [&env](const char* name) {
    // This is a prefix test: "QVELORA_NOW=2020-01-01" counts as setting the clock, but
    // "XQVELORA_NOW=" does not.
    return std::any_of(env.begin(), env.end(), [name](const std::string& s) { return s.rfind(name, 0) == 0; });
  };
  if (!sets("QVELORA_NOW=")) options.environment.push_back(std::string("QVELORA_NOW=") + kNow);
  // Before any TestSite exists g_lastRegistry is empty, so nothing is added and the tool sees only
  // the inherited environment.
  if (!sets("QVELORA_REGISTRY=") && !g_lastRegistry.empty())
    options.environment.push_back("QVELORA_REGISTRY=" + g_lastRegistry);
  return qv::process::Run(argv, options);
}

TestSite::TestSite(Backend backend, const std::vector<std::string>& createOptions) : backend_(backend) {
  // The generator is seeded once per process; the low 40 bits give up to ten hex digits, so sites
  // in one run and in parallel processes get different folders.
  static std::mt19937_64 rng(std::random_device{}());
  char name[64];
  std::snprintf(name, sizeof name, "qvt%llx", static_cast<unsigned long long>(rng() & 0xffffffffffULL));
  dir_ = (fs::temp_directory_path() / name).string();
  std::vector<std::string> create{"create", dir_, "--backend", backend == Backend::SQLite ? "sqlite" : "postgresql"};
  create.insert(create.end(), createOptions.begin(), createOptions.end());
  ToolResult r = RunTool("qvsite", create);
  if (r.status != 0) throw std::runtime_error("qvsite create failed: " + r.err + r.out);
  // An internal run converts the spend limits of the offices' members in the
  // site's own directory server.
  r = RunTool("qvsite", {"start", dir_});
  // The constructor throws here, so no destructor runs; the site that was just created is dropped
  // so that no folder or database is left behind.
  if (r.status != 0) {
    RunTool("qvsite", {"drop", dir_});
    throw std::runtime_error("qvsite start failed: " + r.err + r.out);
  }
  registry_ = dir_ + "/registry.reg";
  // Set only after a successful start, so RunTool never points at a site that failed to come up.
  g_lastRegistry = registry_;
  qv::Env::Options site;
  site.registryPath = registry_;
  site.now = qv::db::ParseDateText(kNow);
  env_ = qv::Env::Open(std::move(site));
  scope_.emplace(env_);
}

TestSite::~TestSite() {
  // The thread's scope on the site ends before drop, so nothing activated in this process works on
  // a site being removed.
  scope_.reset();
  ToolResult r = RunTool("qvsite", {"drop", dir_});
  if (r.status != 0) {
    // A test that broke the site's registry on purpose: drop refuses it, so the
    // site's directory server is stopped on its own before the folder goes.
    RunTool("qvsite", {"stop", dir_});
  }
  // What the site's runs kept beside it (backups, the runs' proofs) goes too.
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the folder is already gone or
  // cannot be removed.
  fs::remove_all(dir_, ec);
}

std::string TestSite::Cnn(const std::string& dsn) const {
  const std::string key = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\" + dsn;
  auto get = [&](const char* v) {
    // A missing registry value becomes an empty text rather than failing here.
    return qv::db::ConnectionStringValue(qv::reg::GetString(*env_, key, v).value_or(""));
  };
  return "driver={SQL Server};server=" + get("SERVER") + ";uid=" + get("UID") + ";pwd=" + get("PWD") +
         ";database=" + get("Database");
}

void TestSite::Exec(const std::string& dsn, const std::string& sql) const {
  qv::db::Connection c(env_);
  c.Open(Cnn(dsn));
  // Statements end with ';' at the end of a line.
  std::string stmt;
  std::istringstream in(sql);
  std::string line;
  auto flush = [&] {
    // Text made only of blanks and line breaks, such as a trailing empty line, never reaches
    // Execute.
    if (stmt.find_first_not_of(" \t\r\n") != std::string::npos) c.Execute(stmt);
    stmt.clear();
  };
  while (std::getline(in, line)) {
    std::string t = line;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r')) t.pop_back();
    if (!t.empty() && t.back() == ';') {
      stmt += t.substr(0, t.size() - 1);
      flush();
    } else {
      stmt += line + "\n";
    }
  }
  // A last statement without a final ';' still runs.
  flush();
  c.Close();
}

qv::db::RecordsetPtr TestSite::Query(const std::string& dsn, const std::string& sql) const {
  qv::db::Connection c(env_);
  c.Open(Cnn(dsn));
  qv::db::RecordsetPtr rs = c.Query(sql);
  c.Close();
  return rs;
}

void TestSite::RedefineColumn(const std::string& dsn, const std::string& table, const std::string& column,
                              const std::string& type) const {
  qv::db::Connection c(env_);
  c.Open(Cnn(dsn));
  if (backend_ == Backend::SQLite) {
    // SQLite changes no column in place: the table is made again from its own
    // definition with the column's line replaced, and its rows are copied over.
    auto rs = c.Query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'");
    if (rs->IsEOF()) throw std::runtime_error("no table " + table);
    const std::string ddl = rs->Value("sql").toString();
    // Matches the column's own line after its line break: for "\n  qty INTEGER NOT NULL," the
    // replacement yields "\n  qty SMALLINT,". Only the first match is replaced.
    const std::regex line("(\\n[ \\t]*)" + column + "[ \\t][^,\\n]*");
    if (!std::regex_search(ddl, line)) throw std::runtime_error("no column " + column + " in " + table);
    const std::string redefined = std::regex_replace(ddl, line, "$1" + column + " " + type,
                                                     std::regex_constants::format_first_only);
    // The copy keeps the original name. INSERT ... SELECT * relies on the new definition listing
    // the columns in the same order as the old one.
    c.Execute("ALTER TABLE " + table + " RENAME TO " + table + "_before");
    c.Execute(redefined);
    c.Execute("INSERT INTO " + table + " SELECT * FROM " + table + "_before");
    c.Execute("DROP TABLE " + table + "_before");
  } else {
    // Finds a primary key constraint that includes this column; it is dropped first because the
    // column keeps no key of its own.
    auto pk = c.Query(
        "SELECT tc.constraint_name AS name FROM information_schema.table_constraints tc "
        "JOIN information_schema.key_column_usage k ON k.constraint_name = tc.constraint_name "
        "AND k.table_name = tc.table_name WHERE tc.constraint_type = 'PRIMARY KEY' "
        "AND tc.table_name = lower('" + table + "') AND k.column_name = lower('" + column + "')");
    if (!pk->IsEOF()) c.Execute("ALTER TABLE " + table + " DROP CONSTRAINT " + pk->Value("name").toString());
    const std::string alter = "ALTER TABLE " + table + " ALTER COLUMN " + column;
    // Identity, default and NOT NULL are removed before the type changes, leaving the column with
    // only the new type; the USING cast converts the existing rows.
    c.Execute(alter + " DROP IDENTITY IF EXISTS");
    c.Execute(alter + " DROP DEFAULT");
    c.Execute(alter + " DROP NOT NULL");
    c.Execute(alter + " TYPE " + type + " USING " + column + "::" + type);
  }
  c.Close();
}

std::string Text(const qv::Variant& v) {
  if (v.isNull()) return "NULL";
  // Dates are written by toIso rather than toString.
  if (auto d = std::get_if<qv::Date>(&v.storage())) return d->toIso();
  return v.toString();
}

std::string TestSite::Scalar(const std::string& dsn, const std::string& sql) const {
  auto rs = Query(dsn, sql);
  // Kept distinct from "NULL", so a test can tell a missing row from a null value.
  if (rs->IsEOF()) return "(no row)";
  return Text(rs->Value(rs->Fields().at(0).name));
}

std::string TestSite::Dump(const std::string& dsn) const {
  const std::string tablesSql =
      backend_ == Backend::SQLite
          ? "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"
          : "SELECT table_name AS name FROM information_schema.tables WHERE table_schema = 'public' "
            "ORDER BY table_name";
  std::ostringstream out;
  auto tables = Query(dsn, tablesSql);
  for (; !tables->IsEOF(); tables->MoveNext()) {
    const std::string table = tables->Value("name").toString();
    out << "[" << table << "]\n";
    auto rows = Query(dsn, "SELECT * FROM " + table);
    std::vector<std::string> lines;
    for (; !rows->IsEOF(); rows->MoveNext()) {
      std::string l;
      for (const auto& f : rows->Fields()) l += f.name + "=" + Text(rows->Value(f.name)) + ";";
      lines.push_back(l);
    }
    // SELECT * has no ORDER BY, so rows are sorted as text to make two dumps comparable whatever
    // order the backend returns.
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) out << l << "\n";
  }
  return out.str();
}

std::string TestSite::DumpAll() const {
  std::string all;
  // Fixed order of data sources, so DumpAll texts from before and after a run compare line for
  // line.
  for (const char* dsn : {"QVCommon", "QListing", "QVendo", "QAcquire"}) all += Dump(dsn);
  return all;
}

std::string ReportOf(const std::string& out) {
  size_t cut = out.size();
  // The report ends at the earliest of the markers. For "Done.\n\nBackup: x" the cut is at the
  // first LF, and cut + 1 keeps it, giving "Done.\n". With no marker the whole output is returned.
  for (const char* line : {"\n\nBackup: ", "\n\nAudit trail: ", "\n\nReconciliation: "}) {
    const size_t at = out.find(line);
    if (at != std::string::npos && at < cut) cut = at;
  }
  return cut == out.size() ? out : out.substr(0, cut + 1);
}

ToolResult TestSite::Valtrane(const std::vector<std::string>& args) const {
  // Both values are set explicitly, so this site is used even when another TestSite was made
  // later.
  return RunTool("valtrane", args, {"QVELORA_REGISTRY=" + registry_, std::string("QVELORA_NOW=") + kNow});
}

}  // namespace qvtest
