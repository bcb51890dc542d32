// Fixtures of the data-access tests: a private site registry, fresh databases on
// both backends (SQLite files, PostgreSQL databases on the server named by the
// libpq variables), a transaction made current as a configured object's would
// be, and a text rendering of result sets for tables of cases.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv/env.h"
#include "qv/db.h"
#include "qv/mts.h"
#include "qv/registry.h"

namespace dbtest {

namespace fs = std::filesystem;

// A private folder and registry file for the whole test program; the run lock
// and the decision log live beside the registry file.
class SiteEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-dbtest-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/registry.reg") << "REGEDIT4\n\n";
    site_ = qv::Env::Open(dir_ + "/registry.reg");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static const std::string& Dir() { return dir_; }
  // The site of the tests (its registry file in Dir()).
  static const std::shared_ptr<qv::Env>& Site() { return site_; }

 private:
  static inline std::string dir_;
  static inline std::shared_ptr<qv::Env> site_;
};

// The site of the tests.
inline const std::shared_ptr<qv::Env>& Site() { return SiteEnvironment::Site(); }

inline ::testing::Environment* const g_siteEnvironment =
    ::testing::AddGlobalTestEnvironment(new SiteEnvironment);

enum class Kind { SQLite, PostgreSQL };

inline const char* KindName(Kind k) { return k == Kind::SQLite ? "SQLite" : "PostgreSQL"; }

inline std::string KindParamName(const ::testing::TestParamInfo<Kind>& info) {
  return KindName(info.param);
}

// The PostgreSQL server of the tests: the libpq variables; CI sets them and
// QV_TEST_POSTGRES. A missing server is a failure, not a reason to skip.
inline void RequirePostgres() {
  if (!std::getenv("QV_TEST_POSTGRES"))
    FAIL() << "QV_TEST_POSTGRES is not set: start the test server with scripts/services and "
              "source its services.env";
}

inline std::string PgServer() {
  std::string host = std::getenv("PGHOST") ? std::getenv("PGHOST") : "";
  std::string port = std::getenv("PGPORT") ? std::getenv("PGPORT") : "";
  if (host.empty()) host = "localhost";
  return port.empty() ? host : host + ":" + port;
}

inline std::string PgUser() { return std::getenv("PGUSER") ? std::getenv("PGUSER") : ""; }

inline std::string PgConnectionString(const std::string& database) {
  return "driver={SQL Server};server=" + PgServer() + ";uid=" + PgUser() + ";pwd=;database=" + database;
}

inline void ExecOn(const std::string& cnn, const std::string& sql) {
  qv::db::Connection c(SiteEnvironment::Site());
  c.Open(cnn);
  c.Execute(sql);
  c.Close();
}

// Column types of the test schemas, per backend, as the site schema uses them:
// codes and texts that compare without trailing blanks, exact amounts on
// PostgreSQL, 0/1 flags as small integers, dates with milliseconds.
inline std::string SchemaText(Kind kind, std::string ddl) {
  const std::map<std::string, std::pair<std::string, std::string>> types = {
      {"{CODE}", {"TEXT COLLATE RTRIM", "char(3)"}},
      {"{TEXT}", {"TEXT COLLATE RTRIM", "varchar(255)"}},
      {"{AMOUNT}", {"REAL", "numeric(19,4)"}},
      {"{RATE}", {"REAL", "numeric(19,6)"}},
      {"{FLAG}", {"INTEGER", "smallint"}},
      {"{ID}", {"INTEGER", "integer"}},
      {"{DATE}", {"DATETIME", "timestamp(3)"}},
      {"{FLOAT}", {"REAL", "double precision"}},
  };
  for (const auto& [key, t] : types) {
    size_t pos;
    while ((pos = ddl.find(key)) != std::string::npos)
      ddl.replace(pos, key.size(), kind == Kind::SQLite ? t.first : t.second);
  }
  return ddl;
}

// A fresh, empty database: a new SQLite file, or a new PostgreSQL database
// (with the dialect functions), dropped again at the end.
class TestDatabase {
 public:
  TestDatabase(Kind kind, const std::string& tag) : kind_(kind) {
    static int counter = 0;
    name_ = "qvt_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" + tag;
    if (kind == Kind::SQLite) {
      path_ = SiteEnvironment::Dir() + "/" + name_ + ".db";
      std::ofstream(path_).flush();  // an empty file is an empty database
      cnn_ = "driver={SQL Server};server=sqlite;uid=;pwd=;database=" + path_;
    } else {
      ExecOn(PgConnectionString("postgres"), "CREATE DATABASE " + name_);
      cnn_ = PgConnectionString(name_);
      qv::db::Connection c(SiteEnvironment::Site());
      c.Open(cnn_);
      qv::db::InstallDialect(c);
      c.Close();
    }
  }
  ~TestDatabase() {
    try {
      if (kind_ == Kind::PostgreSQL) {
        // A test that failed half-way may leave transactions prepared in its
        // database; they would keep it from being dropped.
        qv::db::Connection c(SiteEnvironment::Site());
        c.Open(cnn_);
        std::vector<std::string> gids;
        auto rs = c.Query("SELECT gid FROM pg_prepared_xacts WHERE database = current_database()");
        for (; rs && !rs->IsEOF(); rs->MoveNext()) gids.push_back(rs->Value("gid").toString());
        for (const std::string& gid : gids) c.Execute("ROLLBACK PREPARED '" + gid + "'");
        c.Close();
        ExecOn(PgConnectionString("postgres"), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      } else
        std::remove(path_.c_str());
    } catch (...) {
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& cnn() const { return cnn_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  Kind kind() const { return kind_; }
  void exec(const std::string& sql) const { ExecOn(cnn_, SchemaText(kind_, sql)); }
  qv::db::RecordsetPtr query(const std::string& sql) const { return qv::db::Recordset::Open(sql, cnn_); }
  int count(const std::string& where) const;

 private:
  Kind kind_;
  std::string name_, path_, cnn_;
};

// One value as text: NULL, numbers with up to 15 significant digits, dates in
// GETDATE()'s form, booleans as true/false.
inline std::string Text(const qv::Variant& v) {
  const auto& s = v.storage();
  if (v.isNull()) return "NULL";
  if (v.isEmpty()) return "EMPTY";
  if (auto p = std::get_if<std::string>(&s)) return *p;
  if (auto p = std::get_if<int32_t>(&s)) return std::to_string(*p);
  if (auto p = std::get_if<int16_t>(&s)) return std::to_string(*p);
  if (auto p = std::get_if<bool>(&s)) return *p ? "true" : "false";
  if (auto p = std::get_if<qv::Date>(&s)) return qv::db::DateText(*p);
  if (auto p = std::get_if<double>(&s)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", *p);
    return buf;
  }
  if (auto p = std::get_if<qv::Currency>(&s)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", p->toDouble());
    return buf;
  }
  return "?";
}

// Rows as "a|b;c|d" in result order.
inline std::string Rows(const qv::db::RecordsetPtr& rs) {
  std::string out;
  const auto& fields = rs->Fields();
  for (rs->MoveFirst(); !rs->IsEOF(); rs->MoveNext()) {
    if (!out.empty()) out += ";";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) out += "|";
      out += Text(rs->Value(fields[i].name));
    }
  }
  return out;
}

inline int TestDatabase::count(const std::string& where) const {
  auto rs = query("SELECT COUNT(*) AS N FROM " + where);
  return rs->Value("N").toLong();
}

class TestObject : public qv::mts::ConfiguredObject {};

// A transaction on `site` (the tests' own unless given) made current on this
// thread, as inside a configured object's method that requires one; ended by
// end(commit).
class TxRun {
 public:
  explicit TxRun(std::shared_ptr<qv::Env> site = SiteEnvironment::Site())
      : tx_(std::make_shared<qv::mts::Transaction>(std::move(site))), obj_(std::make_shared<TestObject>()) {
    obj_->attachContext(std::make_shared<qv::mts::ObjectContext>(
        "{6B1C1E9A-3D44-4B7E-9C55-0D1B8F6A2E10}", qv::com::TransactionAttribute::Required, tx_, false));
    scope_ = std::make_unique<qv::mts::MethodScope>(*obj_);
  }
  ~TxRun() {
    try {
      scope_.reset();
      if (tx_->state() == qv::mts::Transaction::State::Active) tx_->resolve(false);
    } catch (...) {
    }
  }
  void end(bool commit) {
    if (scope_) scope_->End();
    scope_.reset();
    tx_->resolve(commit);
  }
  const std::shared_ptr<qv::mts::Transaction>& tx() const { return tx_; }

 private:
  std::shared_ptr<qv::mts::Transaction> tx_;
  std::shared_ptr<TestObject> obj_;
  std::unique_ptr<qv::mts::MethodScope> scope_;
};

}  // namespace dbtest
