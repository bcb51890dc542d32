// The backends' entries as the site tool uses them, on a real SQLite file and a
// real PostgreSQL server: a site's database made with its schema and first rows
// in one go (and gone again when that fails at any point), never made over one
// that is there, dropped, and copied into a backup and put back.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "db_testing.h"
#include "qv/db.h"
#include "qv/db_backend.h"
#include "qv/error.h"

namespace {

namespace fs = std::filesystem;
using dbtest::Kind;
using qv::db::Provider;
using qv::db::RowLoader;
using qv::db::Target;

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Maps the test's two kinds to a backend provider; any kind other than SQLite gives PostgreSQL.
const Provider& ProviderOfKind(Kind kind) {
  return qv::db::ProviderOf(kind == Kind::SQLite ? qv::db::Backend::SQLite : qv::db::Backend::PostgreSQL);
}

// Builds the SQL Server-style connection string that the data access takes for both backends,
// passing each part through ConnectionStringValue before it is joined.
std::string ConnectionStringOf(const Target& t) {
  return "driver={SQL Server};server=" + qv::db::ConnectionStringValue(t.server) +
         ";uid=" + qv::db::ConnectionStringValue(t.user) + ";pwd=" + qv::db::ConnectionStringValue(t.password) +
         ";database=" + qv::db::ConnectionStringValue(t.database);
}

// The rows of T as "ID|NAME" lines ("NULL" for a missing name), by ID.
std::string RowsOf(const Target& t) {
  std::string out;
  auto rs = qv::db::Recordset::Open("SELECT ID, NAME FROM T ORDER BY ID", ConnectionStringOf(t));
  for (; !rs->IsEOF(); rs->MoveNext()) {
    const qv::Variant name = rs->Value("NAME");
    // A NULL name is written as "NULL", so row 2 of kRows, which has no name, differs from an
    // empty name.
    out += rs->Value("ID").toString() + "|" + (name.isNull() ? "NULL" : name.toString()) + "\n";
  }
  return out;
}

constexpr const char* kScript = "CREATE TABLE T (ID integer NOT NULL PRIMARY KEY, NAME varchar(40))";
// Row 2 has no name, and row 3 holds a tab, a backslash and quotes, so the loader has to carry
// them through unchanged to match kRowsText.
const Rows kRows = {{"1", "plain"}, {"2", std::nullopt}, {"3", "tab\there, back\\slash, 'quote'"}};
constexpr const char* kRowsText = "1|plain\n2|NULL\n3|tab\there, back\\slash, 'quote'\n";

// The rows are captured by value, so the returned filler can run after the caller's vector is
// gone; it calls Begin, then Row for each row, then End, in that order.
std::function<void(RowLoader&)> Fill(const Rows& rows) {
  return [rows](RowLoader& loader) {
    loader.Begin("T", {"ID", "NAME"});
    for (const auto& row : rows) loader.Row(row);
    loader.End();
  };
}

// Each test gets a fresh site directory named by process id and a counter, and the target that
// SiteDatabase derives for "QVCommon" in it from the reached server. RequirePostgres is checked
// first for the PostgreSQL kind.
class SiteDatabaseTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::PostgreSQL) dbtest::RequirePostgres();
    // The counter is shared by all tests in the process, and the process id tells apart processes
    // running at once, so no two tests use one directory.
    static int counter = 0;
    site_ = fs::path(dbtest::SiteEnvironment::Dir()) / ("qvseam_" + std::to_string(getpid()) + "_" +
                                                          std::to_string(++counter));
    fs::create_directories(site_);
    Target server;
    server.backend = ProviderOfKind(GetParam()).backend();
    target_ = provider().SiteDatabase(site_.string(), "QVCommon", provider().Reach(server));
  }
  // Drop errors are swallowed because the database may never have been made, or the test may
  // already have dropped it.
  void TearDown() override {
    try {
      provider().Drop(target_, {});
    } catch (...) {
    }
  }
  const Provider& provider() const { return ProviderOfKind(GetParam()); }
  // AlreadyThere gives a value when the target's database exists.
  bool There() const { return provider().AlreadyThere(site_.string(), target_).has_value(); }

  fs::path site_;
  Target target_;
};

TEST_P(SiteDatabaseTest, ADatabaseIsMadeWithItsSchemaAndRowsAndNeverOverOneThatIsThere) {
  ASSERT_FALSE(There());
  provider().Create(target_, kScript, Fill(kRows), {});
  ASSERT_TRUE(There());
  EXPECT_EQ(RowsOf(target_), kRowsText);

  // A second make fails and leaves the first database as it was.
  EXPECT_THROW(provider().Create(target_, kScript, Fill({{"9", "other"}}), {}), qv::ComError);
  // Row 9 was never added: the failed second make left the first database untouched.
  EXPECT_EQ(RowsOf(target_), kRowsText);

  std::vector<std::string> said;
  provider().Drop(target_, [&](const std::string& line) { said.push_back(line); });
  EXPECT_FALSE(There());
  provider().Drop(target_, [&](const std::string& line) { said.push_back(line); });
  // Each Drop reports one line. Dropping a database that is gone is not an error; it says "is not
  // there".
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[1].find("is not there"), std::string::npos) << said[1];
}

// Each case fails Create at a different step: the schema, a missing rows table, a duplicate key,
// or the filler throwing. After each, the database must be gone and its name free, so the cases
// cannot leak into one another.
TEST_P(SiteDatabaseTest, AMakeThatFailsAtAnyPointLeavesNoDatabaseBehind) {
  struct Case {
    const char* name;
    std::string script;
    std::function<void(RowLoader&)> fill;
    const char* said;  // part of the failure's text; empty: any
  };
  const std::vector<Case> cases = {
      {"the schema does not run", "CREATE TABLE T (ID integer,", nullptr, "cannot create the schema in"},
      {"a table of the rows is missing", kScript,
       [](RowLoader& loader) {
         loader.Begin("NO_SUCH_TABLE", {"ID"});
         loader.Row({"1"});
         loader.End();
       },
       "NO_SUCH_TABLE"},
      {"a row breaks a key", kScript, Fill({{"1", "a"}, {"1", "again"}}), ""},
      {"the rows' writer gives up half-way", kScript,
       [](RowLoader& loader) {
         loader.Begin("T", {"ID", "NAME"});
         loader.Row({"1", "a"});
         // The filler's own exception comes through as std::runtime_error, not wrapped in
         // ComError, hence the second catch below.
         throw std::runtime_error("the rows ran out");
       },
       "the rows ran out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string what;
    try {
      provider().Create(target_, c.script, c.fill, {});
      ADD_FAILURE() << "the make succeeded";
    } catch (const qv::ComError& e) {
      what = e.description();
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    // For the duplicate key case said is empty, and find("") returns 0, so any text passes.
    EXPECT_NE(what.find(c.said), std::string::npos) << what;
    EXPECT_FALSE(There());
    // The name is free again: the next make succeeds.
    provider().Create(target_, kScript, Fill(kRows), {});
    EXPECT_EQ(RowsOf(target_), kRowsText);
    provider().Drop(target_, {});
  }
}

// After a backup the database is changed. RestoreBeside makes a second database under another name
// with the backup's rows, and Discard drops it without touching the original. Replace then puts a
// restored copy in the original's place and removes the beside name.
TEST_P(SiteDatabaseTest, ACopyInABackupIsPutBesideAndThenInThePlaceOfTheDatabase) {
  provider().Create(target_, kScript, Fill(kRows), {});
  const fs::path backup = site_ / "backup";
  fs::create_directories(backup);
  const std::string copy = (backup / provider().CopyName(target_, 1)).string();
  provider().BackUp({{target_, copy}}, {});
  ASSERT_TRUE(fs::is_regular_file(copy));

  // The changes go through an ordinary connection, so the backup's rows and the live rows differ:
  // IDs 1 and 2 are gone and 4 is added.
  qv::db::Connection c(dbtest::Site());
  c.Open(ConnectionStringOf(target_));
  c.Execute("DELETE FROM T WHERE ID < 3");
  c.Execute("INSERT INTO T (ID, NAME) VALUES (4, 'after the backup')");
  c.Close();
  const std::string changed = RowsOf(target_);

  // Put beside and discarded: the database is as it was.
  Target beside = provider().RestoreBeside(target_, copy, {});
  EXPECT_NE(beside.database, target_.database);
  EXPECT_EQ(RowsOf(beside), kRowsText);
  provider().Discard(beside);
  EXPECT_FALSE(provider().AlreadyThere(site_.string(), beside).has_value());
  EXPECT_EQ(RowsOf(target_), changed);

  beside = provider().RestoreBeside(target_, copy, {});
  provider().Replace(target_, beside, {});
  EXPECT_EQ(RowsOf(target_), kRowsText);
  EXPECT_FALSE(provider().AlreadyThere(site_.string(), beside).has_value());
}

// Every TEST_P above runs once per backend, named by KindParamName.
INSTANTIATE_TEST_SUITE_P(Backends, SiteDatabaseTest, ::testing::Values(Kind::SQLite, Kind::PostgreSQL),
                         dbtest::KindParamName);

// ProviderOfServer picks the backend from a server text: "sqlite" in any case gives SQLite, while
// host:port, a socket directory and "(local)" give PostgreSQL. FindProvider and ProviderOf must
// hand back the same provider object, and an unknown name gives nullptr.
TEST(BackendListTest, EachBackendIsFoundByItsNameItsKindAndTheServerADataSourceNames) {
  struct Case {
    const char* server;
    const char* backend;
  };
  for (const Case& c : std::vector<Case>{{"sqlite", "sqlite"},
                                         {"SQLite", "sqlite"},
                                         {"localhost:5432", "postgresql"},
                                         {"/run/postgresql", "postgresql"},
                                         {"(local)", "postgresql"}}) {
    SCOPED_TRACE(c.server);
    const Provider& p = qv::db::ProviderOfServer(c.server);
    EXPECT_STREQ(p.name(), c.backend);
    EXPECT_EQ(qv::db::FindProvider(c.backend), &p);
    EXPECT_EQ(&qv::db::ProviderOf(p.backend()), &p);
  }
  EXPECT_EQ(qv::db::FindProvider("oracle"), nullptr);
}

}  // namespace
