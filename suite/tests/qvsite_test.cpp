// qvsite create / drop on both backends: the registry it writes, the schema of the
// databases it makes, the column types the kit's SQL relies on, and its refusal
// to touch an existing site.
#include <fcntl.h>
#include <libpq-fe.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SampleCompany.h"
#include "Site.h"
#include "SiteDirectory.h"
#include "SiteSchema.h"
#include "qv/ds.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/db.h"
#include "qv/error.h"
#include "qv/process.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace fs = std::filesystem;

namespace {

// The two database backends on which every parameterized suite below runs.
enum class Backend { SQLite, PostgreSQL };

// Text for qvsite's --backend option; the test instance names come from ParamName instead.
std::string BackendArg(Backend b) { return b == Backend::SQLite ? "sqlite" : "postgresql"; }

// Reads a file whole, byte for byte, so that a registry can be compared before and after a refused
// create.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using ToolRun = qv::process::Result;

// Runs a program (looked up on PATH) with arguments and, added to this
// process's environment, the settings `environment`; stdout and stderr are collected.
ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {}) {
  // The program name becomes argv[0] and the arguments follow unchanged, so each argument reaches
  // the program as one word, with no shell in between.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  qv::process::Options options;
  options.environment = environment;
  return qv::process::Run(argv, options);
}

// Runs the qvsite program named by QVSITE_PROGRAM; each test judges the status itself.
ToolRun Qvsite(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
  return RunProgram(QVSITE_PROGRAM, args, environment);
}

// The stock sqlite3 program on a file: rows as "a|b|c" lines.
std::string Sqlite3(const fs::path& file, const std::string& sql) {
  // -bail stops at the first failing statement with a nonzero status. That status is recorded as a
  // test failure, but the output printed so far is still returned.
  ToolRun r = RunProgram("sqlite3", {"-batch", "-bail", file.string(), sql});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A PostgreSQL session through libpq (the server of the libpq variables).
class Pg {
 public:
  // Only the database name is given; host, port, user and password come from libpq's PG*
  // environment variables, which qvsite also sees. A failed connection is recorded, but the object
  // is still made, so callers that need it check ok().
  explicit Pg(const std::string& database = "postgres") {
    const char* keys[] = {"dbname", nullptr};
    const char* values[] = {database.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn_) != CONNECTION_OK) {
      ADD_FAILURE() << "cannot connect to " << database << ": " << PQerrorMessage(conn_);
    }
  }
  // PQfinish releases the connection object even when connecting failed.
  ~Pg() { PQfinish(conn_); }
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  // Rows as "a|b|c" lines, like the sqlite3 program.
  std::string Query(const std::string& sql) {
    // PQclear frees the result on every path, including the failing one.
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_, sql.c_str()), &PQclear);
    auto status = PQresultStatus(r.get());
    // Commands such as CREATE DATABASE or PREPARE TRANSACTION give COMMAND_OK with no rows, so
    // Query returns an empty string for them.
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        << sql << ": " << PQresultErrorMessage(r.get());
    std::string out;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      for (int col = 0; col < PQnfields(r.get()); ++col) {
        if (col) out += "|";
        // PQgetvalue reads a NULL field as an empty string, so NULL and empty text look the same
        // here.
        out += PQgetvalue(r.get(), row, col);
      }
      out += "\n";
    }
    return out;
  }
  bool DatabaseExists(const std::string& name) {
    // True when pg_database has at least one row of that name; the name is compared exactly, case
    // included.
    return !Query("SELECT 1 FROM pg_database WHERE datname = '" + name + "'").empty();
  }

 private:
  PGconn* conn_ = nullptr;
};

// ----------------------------------------------------------- expected schema

// What a column's type must give the kit's SQL Server text.
enum class Kind {
  Code,   // currency code: trailing blanks do not count
  Money,  // amount: exact to the cent
  Rate,   // exchange rate or factor
  Date,   // compares with GETDATE()
  Flag,   // 0/1
  Id,     // integer key or number
  Text,   // other text
};

// A column that the kit's SQL touches, and the kind that decides which type the schema must give
// it.
struct Column {
  const char* name;
  Kind kind;
};
// One table of one data source. The schema test also requires that a data source holds no tables
// other than those listed for it.
struct Table {
  const char* dataSource;
  const char* name;
  std::vector<Column> columns;  // every column the kit reads or writes
};

// Built once, on the first call, and shared by the schema, value and sample tests. The value test
// empties every listed table of a data source between cases, and the sample test counts each
// listed table's rows.
const std::vector<Table>& ExpectedTables() {
  using K = Kind;
  static const std::vector<Table> tables{
      {"QVCommon", "CURRENCY",
       {{"CURRENCYCODE", K::Code}, {"EURO", K::Flag}, {"EPC", K::Flag}, {"HOMECURRENCY", K::Flag}}},
      {"QVCommon", "CURRENCYRATE",
       {{"CURRENCYCODE", K::Code}, {"EUROSALESRATE", K::Rate}, {"RATEFACTOR", K::Rate},
        {"HOMESALESRATE", K::Rate}, {"EFFECTIVEDATE", K::Date}, {"EXPIRYDATE", K::Date}}},
      {"QVCommon", "BUSINESSPARTNER",
       {{"BUSINESSPARTNERID", K::Id}, {"NAME", K::Text}, {"CURRENCYCODE", K::Code}}},
      {"QVCommon", "OFFICE",
       {{"OFFICEDESCRIPTION", K::Text}, {"OFFICETYPE", K::Id}, {"CURRENCYCODE", K::Code}}},
      {"QListing", "CATALOGPRODUCTPRICE",
       {{"CURRENCYCODE", K::Code}, {"PRICE", K::Money}, {"DISCOUNTAMOUNT", K::Money},
        {"FREIGHTCOST", K::Money}, {"PRICEEFFECTIVEDATE", K::Date}, {"PRICEEXPIRYDATE", K::Date}}},
      {"QListing", "CONTRACTLINES",
       {{"CURRENCYCODE", K::Code}, {"MAXIMUMVALUE", K::Money}, {"CURRENTVALUE", K::Money},
        {"CLOSEDVALUE", K::Money}}},
      {"QVendo", "PRODUCTPRICE",
       {{"CURRENCYCODE", K::Code}, {"PRICE", K::Money}, {"DISCOUNTAMOUNT", K::Money},
        {"EFFECTIVEDATE", K::Date}, {"EXPIRYDATE", K::Date}}},
      {"QVendo", "FREIGHTPRICE", {{"DELIVERYFREIGHTCOST", K::Money}, {"ITEMFREIGHTCOST", K::Money}}},
      {"QVendo", "FREIGHTPRODUCT", {{"ADDITIONALCOST", K::Money}}},
      {"QVendo", "CUSTOMERPRICE",
       {{"CURRENCYCODE", K::Code}, {"PRICE", K::Money}, {"DISCOUNTAMOUNT", K::Money},
        {"EFFECTIVEDATE", K::Date}, {"EXPIRYDATE", K::Date}, {"BUSINESSPARTNERID", K::Id}}},
      {"QAcquire", "BUDGET", {{"BUDGETCODE", K::Text}, {"CURRENCYCODE", K::Code}}},
      {"QAcquire", "BUDGETLINES",
       {{"BUDGETCODE", K::Text}, {"BUDGETAMNT", K::Money}, {"USEDAPPROVEDAMNT", K::Money},
        {"USEDSENDAMNT", K::Money}, {"USEDNOTAPPROVEDAMNT", K::Money}, {"USEDCLOSEDAMNT", K::Money},
        {"AVAILABLEAMNT", K::Money}, {"USEDPOAMNT", K::Money}, {"USEDRECEIVEDAMNT", K::Money}}},
      {"QAcquire", "DOCUMENTRULES",
       {{"CURRENCYCODE", K::Code}, {"COSTFROM", K::Money}, {"COSTTO", K::Money}}},
      {"QAcquire", "REQUISITIONHEADER",
       {{"REQUISITIONID", K::Id}, {"CURRENCYCODE", K::Code}, {"STATUS", K::Id},
        {"REQUISITIONERPREFIX", K::Text}}},
      {"QAcquire", "REQUISITIONLINE",
       {{"REQUISITIONID", K::Id}, {"RequisitionLineNumber", K::Id}, {"FREIGHT_COST", K::Money},
        {"UNITCOST", K::Money}, {"DISCOUNTAMOUNT", K::Money}}},
      {"QAcquire", "INVOICELINES",
       {{"INVOICELINEID", K::Id}, {"REQUISITIONREFERENCE", K::Text}, {"CURRENCY", K::Code},
        {"AMOUNTINVOICECURRENCY", K::Money}, {"SHIPPINGCHARGES", K::Money},
        {"TAXAMOUNT", K::Money}, {"AMOUNTHOMECURRENCY", K::Money},
        {"AMOUNTORIGINALTRANSACTIONCURRENCY", K::Money}}},
      {"QAcquire", "MODIFY_PRODUCT", {{"PRODUCTID", K::Id}, {"BUSINESSPARTNERID", K::Id}}},
      {"QAcquire", "MODIFY_PRODPRICE",
       {{"CURRENCYCODE", K::Code}, {"PRODUCTID", K::Id}, {"PRICE", K::Money},
        {"DISCOUNTAMOUNT", K::Money}}},
      {"QVMetabase", "OBJECT",
       {{"MACHINE", K::Text}, {"SERVER", K::Text}, {"OBJECT", K::Text}, {"CHECKSUM", K::Text}}},
  };
  return tables;
}

// The declared type each kind has in a schema, as the backend reports it.
std::string SqliteType(Kind k) {
  // The type the SQLite schema declares for each kind. The schema test compares it as a prefix, so
  // a declared VARCHAR(50) matches VARCHAR.
  switch (k) {
    case Kind::Code: return "CHAR(3)";
    case Kind::Money: return "REAL";
    case Kind::Rate: return "REAL";
    case Kind::Date: return "DATETIME";
    case Kind::Flag: return "SMALLINT";
    case Kind::Id: return "INTEGER";
    case Kind::Text: return "VARCHAR";
  }
  return "";
}
// information_schema: data_type, then precision/scale or length where they matter.
std::string PostgresType(Kind k) {
  // The exact text that the Schema query builds from information_schema. numeric gets
  // (precision,scale), character gets its length and timestamps their fractional precision, so
  // numeric(19,4) keeps four decimals and a timestamp keeps milliseconds. character varying gets
  // no length and so matches any length.
  switch (k) {
    case Kind::Code: return "character(3)";
    case Kind::Money: return "numeric(19,4)";
    case Kind::Rate: return "numeric(28,10)";
    case Kind::Date: return "timestamp without time zone(3)";
    case Kind::Flag: return "smallint";
    case Kind::Id: return "integer";
    case Kind::Text: return "character varying";
  }
  return "";
}

// ------------------------------------------------------------------- fixture

class SiteTest : public ::testing::TestWithParam<Backend> {
 protected:
  // PostgreSQL instances fail instead of skipping when QV_TEST_POSTGRES is unset, so a run without
  // the servers cannot pass unnoticed.
  void SetUp() override {
    if (GetParam() == Backend::PostgreSQL && !std::getenv("QV_TEST_POSTGRES")) {
      FAIL() << "QV_TEST_POSTGRES is not set: start the test servers with "
                "'scripts/services start' and source services.env (scripts/test does both)";
    }
    // One generator per process, seeded once. The mask keeps 40 bits, so a name is qvsite followed
    // by at most ten hex digits, for example qvsite3fa9c01b2e, and successive tests get different
    // folders.
    static std::mt19937_64 rng(std::random_device{}());
    char name[64];
    std::snprintf(name, sizeof name, "qvsite%llx",
                  static_cast<unsigned long long>(rng() & 0xffffffffffULL));
    dir_ = fs::temp_directory_path() / name;
  }
  // drop needs a registry to find the site (without one qvsite answers "no site in"), so it runs
  // only when create got that far. remove_all then clears whatever is left and ignores errors.
  void TearDown() override {
    if (fs::exists(dir_ / "registry.reg")) Qvsite({"drop", dir_.string()});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Creates the site in dir_ on this instance's backend and returns the run without judging it.
  ToolRun Create() { return Qvsite({"create", dir_.string(), "--backend", BackendArg(GetParam())}); }
  void CreateOk() {
    ToolRun r = Create();
    ASSERT_EQ(r.status, 0) << r.err;
    UseSite();
  }
  // The site in dir_ becomes this thread's: the registry's root keys and the
  // connections the test opens work on it.
  void UseSite() {
    // emplace first destroys the previous scope, so a second CreateOk switches the thread to the
    // newer site; EachSiteGetsItsOwnScriptPassword reads its second secret this way.
    site_ = qv::Env::Open((dir_ / "registry.reg").string());
    scope_.emplace(site_);
  }
  std::string Database(const std::string& dsn) {
    // Uses qvsite's own naming function, so the test looks for exactly the database names that
    // create used.
    return qvsite::PostgresDatabaseName(dir_, dsn);
  }
  // The engine's connection string of a data source, from its registry values.
  std::string Cnn(const std::string& dsn) {
    // The values come from the registry of the site in scope. Each one goes through
    // ConnectionStringValue, so a value holding ';' or braces stays a single value. A missing
    // value becomes empty.
    const std::string key = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\" + dsn;
    auto get = [&](const char* v) { return qv::db::ConnectionStringValue(qv::reg::GetString(key, v).value_or("")); };
    return "driver={SQL Server};server=" + get("SERVER") + ";uid=" + get("UID") +
           ";pwd=" + get("PWD") + ";database=" + get("Database");
  }
  // Table -> column -> type, as the backend reports the site's schema.
  std::map<std::string, std::map<std::string, std::string>> Schema(const std::string& dsn) {
    std::string rows;
    if (GetParam() == Backend::SQLite) {
      rows = Sqlite3(dir_ / qvsite::SqliteFileName(dsn),
                     "SELECT m.name, p.name, p.type FROM sqlite_master m, "
                     "pragma_table_info(m.name) p WHERE m.type = 'table'");
    } else {
      Pg pg(Database(dsn));
      // Only the public schema is read, so PostgreSQL's own catalogs stay out of the comparison.
      rows = pg.Query(
          "SELECT table_name, column_name, data_type || CASE "
          "WHEN data_type = 'numeric' THEN '(' || numeric_precision || ',' || numeric_scale || ')' "
          "WHEN data_type = 'character' THEN '(' || character_maximum_length || ')' "
          "WHEN data_type LIKE 'timestamp%' THEN '(' || datetime_precision || ')' ELSE '' END "
          "FROM information_schema.columns WHERE table_schema = 'public'");
    }
    std::map<std::string, std::map<std::string, std::string>> schema;
    std::istringstream in(rows);
    std::string line;
    // Each line reads table|column|type. Table and column are lowercased because PostgreSQL folds
    // unquoted names while SQLite keeps the declared case. "CURRENCY|CURRENCYCODE|CHAR(3)" becomes
    // schema["currency"]["currencycode"] = "CHAR(3)".
    while (std::getline(in, line)) {
      auto a = line.find('|');
      auto b = line.find('|', a + 1);
      schema[qv::text::AsciiLower(line.substr(0, a))][qv::text::AsciiLower(line.substr(a + 1, b - a - 1))] = line.substr(b + 1);
    }
    return schema;
  }

  // The site folder of this test, a random name below the temp directory; it need not exist yet.
  fs::path dir_;
  std::shared_ptr<qv::Env> site_;  // the site made by CreateOk or named by UseSite
  // Declared after site_, so it is destroyed first and never outlives the site it made current.
  std::optional<qv::EnvScope> scope_;
};

// Gives the instances the suffixes SQLite and PostgreSQL, used in test names and filters.
std::string ParamName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

// ----------------------------------------------------------------- registry

TEST_P(SiteTest, CreateWritesTheSuiteKeysAndDataSources) {
  ToolRun r = Create();
  ASSERT_EQ(r.status, 0) << r.err;
  // qvsite prints the registry's absolute, normalized path, so the expected text is built the same
  // way.
  const fs::path registry = fs::absolute(dir_).lexically_normal() / "registry.reg";
  // Standard output holds only this one export line and nothing else.
  EXPECT_EQ(r.out, "export QVELORA_REGISTRY=" + registry.string() + "\n");

  struct stat st {};
  ASSERT_EQ(stat(registry.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the registry file may hold a database password";
  // rfind at position 0 returns 0 only when the file starts with the export header.
  EXPECT_EQ(ReadFile(registry).rfind("Windows Registry Editor Version 5.00", 0), 0u);

  UseSite();
  // Read the same way as the kit's HostName: one byte less than the buffer keeps the terminator.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string suite = qvsite::kSuiteKey;
  const std::string web = qvsite::kWebServerConfigKey;
  struct Expect {
    std::string key, value, text;
  } expected[] = {
      {suite, "InstallDir", fs::absolute(dir_).lexically_normal().string()},
      {suite, "InstMainDir", (fs::absolute(dir_).lexically_normal() / "wwwroot").string()},
      {suite, "Logging", "0"},
      {suite, "IISVirtId", "1"},
      {suite, "LogFile", "qvelora.log"},
      {web, "HostName", host},
      {web, "SiteName", "QVelora"},
      // The membership service: web site 1 -> membership server 1 -> the site's
      // directory server on the socket DIR/ldap/ldapi.
      {std::string(qvsite::kBrokServersKey) + "\\W3SVC", "1", "1"},
      {std::string(qvsite::kAUOConfigKey) + "\\1", "ADsPath", qvsite::OwnDirectoryPrefix(dir_) + "/o=Q-Velora"},
  };
  // value_or("(missing)") makes an absent value show up in the failure message instead of
  // comparing as empty.
  for (const auto& e : expected) {
    EXPECT_EQ(qv::reg::GetString(e.key, e.value).value_or("(missing)"), e.text) << e.value;
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "wwwroot"));
  // A later write through the registry API keeps the file private.
  qv::reg::SetString(suite, "Logging", "1");
  ASSERT_EQ(stat(registry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The directory script account's password: a fresh secret that fits the
  // readers' 40-byte buffer.
  std::string secret = qv::reg::GetString(suite, "MemScriptCode").value_or("");
  // RandomSecret gives 32 characters. 39 is the most that fits a 40-byte buffer with its
  // terminator, and 16 is the least accepted here.
  EXPECT_GE(secret.size(), 16u);
  EXPECT_LE(secret.size(), 39u);

  // Only these three modules are checked, each for Installed 1 and the module version.
  for (const std::string module : {"Q-Basis", "Q-Vendo", "Q-Acquire"}) {
    const std::string key = std::string(qvsite::kModulesKey) + "\\" + module;
    EXPECT_EQ(qv::reg::GetString(key, "Installed").value_or(""), "1") << module;
    EXPECT_EQ(qv::reg::GetString(key, "AppVersion").value_or(""), "1.1.0") << module;
  }

  for (const std::string& dsn : qvsite::DataSourceNames()) {
    const std::string key = std::string(qvsite::kOdbcKey) + "\\" + dsn;
    for (const char* v : {"UID", "PWD", "SERVER", "Database"}) {
      EXPECT_TRUE(qv::reg::GetString(key, v).has_value()) << dsn << "\\" << v;
    }
    // A SQLite site keeps each database in the site folder as the lowercased data source name plus
    // .db, for example QVCommon as qvcommon.db, with SERVER set to sqlite.
    if (GetParam() == Backend::SQLite) {
      EXPECT_EQ(qv::reg::GetString(key, "SERVER").value_or(""), "sqlite");
      EXPECT_EQ(qv::reg::GetString(key, "Database").value_or(""), qv::text::AsciiLower(dsn) + ".db");
      EXPECT_TRUE(fs::is_regular_file(dir_ / (qv::text::AsciiLower(dsn) + ".db"))) << dsn;
    } else {
      // A PostgreSQL site records the user from PGUSER and the server as PGHOST:PGPORT, taken from
      // the environment that the test and qvsite share.
      EXPECT_EQ(qv::reg::GetString(key, "Database").value_or(""), Database(dsn));
      EXPECT_EQ(qv::reg::GetString(key, "UID").value_or(""), std::getenv("PGUSER"));
      std::string server = qv::reg::GetString(key, "SERVER").value_or("");
      EXPECT_EQ(server, std::string(std::getenv("PGHOST")) + ":" + std::getenv("PGPORT"));
    }
    // The engine's own connection string reaches the database.
    qv::db::Connection c;
    // Opening through the engine checks that the registry values form a working connection string,
    // not only that they exist.
    EXPECT_NO_THROW(c.Open(Cnn(dsn))) << dsn;
  }
}

TEST_P(SiteTest, TheSitesDataAndLogsAreReadableByItsOwnerAndTheGroupItNamesOnly) {
  // The test process's effective group is one the user surely has, so --group with its name must
  // be accepted.
  const struct group* own = ::getgrgid(::getegid());
  ASSERT_NE(own, nullptr);
  const std::string groupName = own->gr_name;
  const gid_t groupId = own->gr_gid;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    unsigned folder, file;
  } cases[] = {
      {"the owner alone", {}, 0700, 0600},
      {"and a group", {"--group", groupName}, 02750, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"create", dir_.string(), "--backend", BackendArg(GetParam())};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolRun r = Qvsite(args);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    for (const fs::path& folder : {dir_, dir_ / "wwwroot"}) {
      ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
      EXPECT_EQ(st.st_mode & 07777, c.folder) << folder;
      if (!c.extra.empty()) {
        EXPECT_EQ(st.st_gid, groupId) << folder;
      }
    }
    // Only SQLite keeps its databases as files in the folder; PostgreSQL databases live on the
    // server.
    if (GetParam() == Backend::SQLite) {
      for (const std::string& dsn : qvsite::DataSourceNames()) {
        const fs::path file = dir_ / qvsite::SqliteFileName(dsn);
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, c.file) << file;
        if (!c.extra.empty()) {
          EXPECT_EQ(st.st_gid, groupId) << file;
        }
      }
    }
    // The registry stays at 0600 in both cases, since it holds database passwords.
    ASSERT_EQ(::stat((dir_ / "registry.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The site is removed before the next case, because create refuses a folder that already holds
    // one.
    ASSERT_EQ(Qvsite({"drop", dir_.string()}).status, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A group the machine does not have: refused, nothing made.
  const ToolRun r = Qvsite({"create", dir_.string(), "--group", "no-such-group-of-qvsite"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("there is no group \"no-such-group-of-qvsite\""), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_P(SiteTest, EachSiteGetsItsOwnScriptPassword) {
  CreateOk();
  std::string first = qv::reg::GetString(qvsite::kSuiteKey, "MemScriptCode").value_or("");
  fs::path firstDir = dir_;
  // A sibling folder, dir_ with b appended. TearDown drops only the current dir_, so the first
  // site is dropped explicitly below.
  dir_ += "b";
  CreateOk();
  std::string second = qv::reg::GetString(qvsite::kSuiteKey, "MemScriptCode").value_or("");
  EXPECT_NE(first, second);
  EXPECT_EQ(Qvsite({"drop", firstDir.string()}).status, 0);
}

// ------------------------------------------------------------------- schema

TEST_P(SiteTest, EveryTableLivesInExactlyOneDataSourceWithItsColumnTypes) {
  CreateOk();
  // A table found a second time fails the emplace, and the message names both data sources.
  std::map<std::string, std::string> home;  // table -> data source
  for (const std::string& dsn : qvsite::DataSourceNames()) {
    auto schema = Schema(dsn);
    std::set<std::string> expected;
    for (const Table& t : ExpectedTables()) {
      if (t.dataSource == dsn) expected.insert(qv::text::AsciiLower(t.name));
    }
    std::set<std::string> actual;
    for (const auto& [table, columns] : schema) {
      actual.insert(table);
      EXPECT_TRUE(home.emplace(table, dsn).second)
          << table << " is in " << home[table] << " and in " << dsn;
    }
    // Equality also fails when a data source holds a table not listed for it.
    EXPECT_EQ(actual, expected) << dsn;

    for (const Table& t : ExpectedTables()) {
      if (t.dataSource != dsn) continue;
      // operator[] gives an empty column map for a missing table, so each of its columns is then
      // reported as missing.
      const auto& columns = schema[qv::text::AsciiLower(t.name)];
      for (const Column& c : t.columns) {
        auto it = columns.find(qv::text::AsciiLower(c.name));
        if (it == columns.end()) {
          ADD_FAILURE() << t.name << "." << c.name << " is missing";
          continue;
        }
        if (GetParam() == Backend::SQLite) {
          // SQLite types are compared by prefix and PostgreSQL types exactly, as SqliteType and
          // PostgresType describe.
          EXPECT_EQ(it->second.rfind(SqliteType(c.kind), 0), 0u)
              << t.name << "." << c.name << " is " << it->second;
        } else {
          EXPECT_EQ(it->second, PostgresType(c.kind)) << t.name << "." << c.name;
        }
      }
    }
  }
}

// Needs no site: it searches each compiled-in PostgreSQL script for the dialect definitions as one
// exact substring.
TEST(PostgresSchema, EveryScriptDefinesTheFunctionsTheKitCalls) {
  // A database made from a schema file by psql alone (an existing site moved to
  // PostgreSQL) must answer GETDATE() and the kit's ROUND as the data-access
  // layer defines them: each file carries that definition word for word.
  for (const qvsite::SchemaScript& script : qvsite::SchemaScripts()) {
    if (std::string(script.backend) != "postgresql") continue;
    EXPECT_NE(std::string(script.sql).find(qv::db::kPostgresDialectSql), std::string::npos)
        << "suite/schema/postgresql/" << script.dataSource << ".sql";
  }
}

TEST(SqliteSchema, CodeColumnsIgnoreTrailingBlanksWithTheStockTool) {
  // The stock sqlite3 program must read and write a site: the code columns use the
  // built-in RTRIM collation, nothing of the kit's own.
  fs::path dir = fs::temp_directory_path() / ("qvsite-rtrim-" + std::to_string(getpid()));
  ASSERT_EQ(Qvsite({"create", dir.string()}).status, 0);
  for (const Table& t : ExpectedTables()) {
    for (const Column& c : t.columns) {
      if (c.kind != Kind::Code) continue;
      std::string sql = Sqlite3(dir / qvsite::SqliteFileName(t.dataSource),
                                std::string("SELECT sql FROM sqlite_master WHERE name = '") +
                                    t.name + "'");
      // A word boundary, the column name, CHAR(3) and COLLATE RTRIM, with any blanks between them
      // and case ignored. "CurrencyCode char(3) collate rtrim" matches, while a longer name that
      // merely ends in the column's name does not.
      std::regex declared(std::string("\\b") + c.name + "\\s+CHAR\\(3\\)\\s+COLLATE\\s+RTRIM\\b",
                          std::regex::icase);
      EXPECT_TRUE(std::regex_search(sql, declared)) << t.name << "." << c.name << ": " << sql;
    }
  }
  // Under RTRIM, 'DEM  ' with two trailing blanks equals the stored 'DEM', so the count is 1.
  EXPECT_EQ(Sqlite3(dir / "qvcommon.db",
                    "INSERT INTO CURRENCY (CURRENCYCODE, EURO) VALUES ('DEM', 0); "
                    "SELECT COUNT(*) FROM CURRENCY WHERE CURRENCYCODE = 'DEM  ';"),
            "1\n");
  EXPECT_EQ(Qvsite({"drop", dir.string()}).status, 0);
  EXPECT_FALSE(fs::exists(dir));
}

// ------------------------------------------------ values through the kit's SQL

// Statements the kit sends, and what the site's types must make of them.
struct ValueCase {
  // The name shown by SCOPED_TRACE when the case fails.
  const char* name;
  // The data source whose connection runs the setup and the query, and whose tables are emptied
  // afterwards.
  const char* dataSource;
  // Statements run in order before the query; none of them may throw.
  std::vector<const char*> setup;
  const char* query;
  const char* expected;  // rows joined by ",", the columns of a row by " "
};

// Worked numbers: 655.96 / 6.55957 and 6559.57 / 6.55957 round to 100.00 and 1000.00, which read
// back as 100 and 1000. 100 / 1.95583 = 51.129 and 10 / 1.95583 = 5.113 round to 51.13 and 5.11,
// and 1000 / 1.95583 gives 511.29. 0.45 * 1.95583 = 0.880124 rounds to 0.8801. The codes 'FRF '
// and 'DEM ', with a trailing blank, must match the stored ones.
const ValueCase kValueCases[] = {
    {"CodeWithTrailingBlankMatches", "QAcquire",
     {"INSERT INTO DOCUMENTRULES (CURRENCYCODE, COSTFROM, COSTTO) VALUES ('FRF', 655.96, 6559.57)",
      "UPDATE DOCUMENTRULES SET CURRENCYCODE='EUR', COSTFROM=NULLIF(ROUND(COSTFROM/6.55957,2),NULL), "
      "COSTTO=NULLIF(ROUND(COSTTO/6.55957,2),NULL) WHERE CURRENCYCODE='FRF '"},
     "SELECT CURRENCYCODE, COSTFROM, COSTTO FROM DOCUMENTRULES", "EUR 100 1000"},
    {"CodeLookupIgnoresTrailingBlanks", "QVCommon",
     {"INSERT INTO CURRENCY (CURRENCYCODE, EURO, EPC, HOMECURRENCY) VALUES ('DEM', 0, 1, 1)"},
     "SELECT CURRENCYCODE FROM CURRENCY WHERE CURRENCYCODE = 'DEM '", "DEM"},
    {"FlagComparedWithText", "QVCommon",
     {"INSERT INTO CURRENCY (CURRENCYCODE, EURO, EPC, HOMECURRENCY) VALUES ('DEM', 0, 1, 1)",
      "INSERT INTO CURRENCY (CURRENCYCODE, EURO, EPC, HOMECURRENCY) VALUES ('EUR', 1, 0, 0)"},
     "SELECT CURRENCYCODE, EURO, EPC from CURRENCY where HOMECURRENCY = '1'", "DEM 0 1"},
    {"AmountRoundedToTheCent", "QVendo",
     {"INSERT INTO PRODUCTPRICE (CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE) "
      "VALUES ('DEM', 100.00, 10.00, '2026-01-01 00:00:00.000')",
      "UPDATE PRODUCTPRICE SET CURRENCYCODE='EUR',PRICE=ROUND(PRICE/1.95583,2), "
      "DISCOUNTAMOUNT=ROUND(DISCOUNTAMOUNT/1.95583,2) WHERE CURRENCYCODE='DEM' AND "
      "(EFFECTIVEDATE <= GETDATE()) AND (EXPIRYDATE > GETDATE() OR EXPIRYDATE IS NULL)"},
     "SELECT CURRENCYCODE, PRICE, DISCOUNTAMOUNT FROM PRODUCTPRICE "
     "WHERE PRICE = 51.13 AND DISCOUNTAMOUNT = 5.11",
     "EUR 51.13 5.11"},
    {"EmptyAmountStaysEmpty", "QAcquire",
     {"INSERT INTO BUDGETLINES (BUDGETCODE, BUDGETAMNT, USEDPOAMNT) VALUES ('B1', 1000.00, NULL)",
      "UPDATE BUDGETLINES SET BUDGETAMNT=NULLIF(ROUND(BUDGETAMNT/1.95583,2), NULL), "
      "USEDPOAMNT=NULLIF(ROUND(USEDPOAMNT/1.95583,2),NULL) WHERE BUDGETCODE='B1'"},
     "SELECT BUDGETAMNT FROM BUDGETLINES WHERE USEDPOAMNT IS NULL", "511.29"},
    {"HomeRateRoundedToFourDecimals", "QVCommon",
     {"INSERT INTO CURRENCYRATE (CURRENCYCODE, HOMESALESRATE, EFFECTIVEDATE) "
      "VALUES ('USD', 0.45, '2026-01-01 00:00:00.000')",
      "UPDATE CURRENCYRATE SET HOMESALESRATE=ROUND(HOMESALESRATE*1.95583, 4) WHERE "
      "(EFFECTIVEDATE <= GETDATE()) AND (EXPIRYDATE > GETDATE() OR EXPIRYDATE IS NULL)"},
     "SELECT HOMESALESRATE FROM CURRENCYRATE", "0.8801"},
    {"ValidityWindowAgainstGetdate", "QVCommon",
     {"INSERT INTO CURRENCYRATE (CURRENCYCODE, EUROSALESRATE, EFFECTIVEDATE, EXPIRYDATE) VALUES "
      "('DEM', 1.95583, '2026-06-14 12:00:00.000', NULL)",
      "INSERT INTO CURRENCYRATE (CURRENCYCODE, EUROSALESRATE, EFFECTIVEDATE, EXPIRYDATE) VALUES "
      "('FRF', 6.55957, '2026-06-14 12:00:00.000', '2026-06-15 12:00:00.000')",
      "INSERT INTO CURRENCYRATE (CURRENCYCODE, EUROSALESRATE, EFFECTIVEDATE, EXPIRYDATE) VALUES "
      "('ITL', 1936.27, '2026-06-15 12:00:00.001', NULL)",
      "INSERT INTO CURRENCYRATE (CURRENCYCODE, EUROSALESRATE, EFFECTIVEDATE, EXPIRYDATE) VALUES "
      "('BEF', 40.3399, '2026-06-15 12:00:00.000', '2026-06-15 12:00:00.001')"},
     "SELECT CURRENCYCODE, EUROSALESRATE FROM CURRENCYRATE WHERE (EFFECTIVEDATE <= GETDATE()) AND "
     "(EXPIRYDATE > GETDATE() OR EXPIRYDATE IS NULL) ORDER BY CURRENCYCODE",
     "BEF 40.3399,DEM 1.95583"},
    {"DateSetToGetdate", "QVendo",
     {"INSERT INTO PRODUCTPRICE (CURRENCYCODE, PRICE, EFFECTIVEDATE) "
      "VALUES ('DEM', 1, '2026-01-01 00:00:00.000')",
      "UPDATE PRODUCTPRICE SET EXPIRYDATE=GETDATE()WHERE CURRENCYCODE='DEM' AND "
      "(EFFECTIVEDATE <= GETDATE()) AND (EXPIRYDATE > GETDATE() OR EXPIRYDATE IS NULL)"},
     "SELECT CURRENCYCODE FROM PRODUCTPRICE WHERE EXPIRYDATE = GETDATE() AND "
     "EXPIRYDATE > '2026-06-15 11:59:59.999' AND EXPIRYDATE < '2026-06-15 12:00:00.001'",
     "DEM"},
    {"IntegerIdComparedWithQuotedText", "QAcquire",
     {"INSERT INTO REQUISITIONHEADER (REQUISITIONID, REQUISITIONERPREFIX, CURRENCYCODE, STATUS) "
      "VALUES (4711, 'AB  ', 'DEM', 1)",
      "UPDATE REQUISITIONHEADER SET CURRENCYCODE = 'EUR' where REQUISITIONID = '4711'"},
     "SELECT REQUISITIONID, CURRENCYCODE FROM REQUISITIONHEADER WHERE REQUISITIONID = '4711'",
     "4711 EUR"},
    {"PrefixKeepsItsBlanks", "QAcquire",
     {"INSERT INTO REQUISITIONHEADER (REQUISITIONID, REQUISITIONERPREFIX, CURRENCYCODE, STATUS) "
      "VALUES (4711, 'AB  ', 'DEM', 1)"},
     "SELECT '[' || REQUISITIONERPREFIX || ']' FROM REQUISITIONHEADER", "[AB  ]"},
    {"MetabaseLookup", "QVMetabase",
     {"INSERT INTO OBJECT (MACHINE, SERVER, OBJECT, CHECKSUM) "
      "VALUES ('web1', 'WebServer', 'QV11\\Q-Vendo\\default.asp', 'CADB')"},
     "SELECT CHECKSUM from OBJECT WHERE MACHINE = 'web1' AND SERVER = 'WebServer' AND "
     "OBJECT = 'QV11\\Q-Vendo\\default.asp'",
     "CADB"},
};

// A fixture of its own lets the value tests be instantiated and filtered apart from SiteTest.
class SiteValueTest : public SiteTest {};

TEST_P(SiteValueTest, TheKitsStatementsGiveSqlServerResults) {
  CreateOk();
  // The site's clock is fixed at noon of one day. FRF's rate expires exactly then and drops out,
  // and ITL's starts a millisecond later and also drops out. BEF's ends a millisecond later and
  // counts, as does DEM's, which has no end, so the result is "BEF 40.3399,DEM 1.95583" in code
  // order. DateSetToGetdate expects that same time back.
  site_->SetNow(qv::Date::fromParts(2026, 6, 15, 12, 0, 0));
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.name);
    // Opened on site_, whose clock SetNow fixed, so GETDATE() in these statements gives that time.
    qv::db::Connection cn(site_);
    ASSERT_NO_THROW(cn.Open(Cnn(c.dataSource)));
    for (const char* sql : c.setup) {
      EXPECT_NO_THROW(cn.Execute(sql)) << sql;
    }
    std::string got;
    // An error becomes the text "error: ...", so it shows up in the comparison and the remaining
    // cases still run.
    try {
      auto rs = cn.Query(c.query);
      for (; !rs->IsEOF(); rs->MoveNext()) {
        if (!got.empty()) got += ",";
        std::string row;
        for (const auto& field : rs->Fields()) {
          if (!row.empty()) row += " ";
          qv::Variant v = rs->Value(field.name);
          // NULL is written as the word NULL, so an empty amount and a NULL one differ.
          row += v.isNull() ? "NULL" : v.toString();
        }
        got += row;
      }
    } catch (const std::exception& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, c.expected);
    // Each case starts from empty tables.
    for (const Table& t : ExpectedTables()) {
      if (t.dataSource == std::string(c.dataSource)) {
        cn.Execute(std::string("DELETE FROM ") + t.name);
      }
    }
    cn.Close();
  }
  // The real clock returns for any later use of site_.
  site_->SetNow(std::nullopt);
}

// Each amount must read back as the double of its text and print as the same text, for example
// 0.01 as "0.01" and -20.05 as "-20.05". The table is emptied after each amount, so the query sees
// a single row.
TEST_P(SiteValueTest, AnAmountIsStoredAndReadBackExactly) {
  CreateOk();
  qv::db::Connection cn;
  cn.Open(Cnn("QVendo"));
  for (const char* amount : {"51.13", "0.01", "1234567.89", "-20.05"}) {
    cn.Execute(std::string("INSERT INTO FREIGHTPRODUCT (ADDITIONALCOST) VALUES (") + amount + ")");
    auto rs = cn.Query("SELECT ADDITIONALCOST FROM FREIGHTPRODUCT");
    ASSERT_FALSE(rs->IsEOF());
    EXPECT_EQ(rs->Value("ADDITIONALCOST").toDouble(), std::stod(amount)) << amount;
    EXPECT_EQ(qv::DoubleText(rs->Value("ADDITIONALCOST").toDouble()), amount);
    cn.Execute("DELETE FROM FREIGHTPRODUCT");
  }
  // On SQLite, the stock tool must see a real number and the date as ISO text with milliseconds.
  if (GetParam() == Backend::SQLite) {
    // Stored as a double, dates as ISO text: what the stock tool shows.
    cn.Execute("INSERT INTO PRODUCTPRICE (CURRENCYCODE, PRICE, EFFECTIVEDATE) "
               "VALUES ('DEM', 51.13, '2026-06-15 12:00:00.000')");
    // The engine's connection is closed before the separate sqlite3 process reads the file.
    cn.Close();
    EXPECT_EQ(Sqlite3(dir_ / "qvendo.db",
                      "SELECT typeof(PRICE), PRICE, typeof(EFFECTIVEDATE), EFFECTIVEDATE "
                      "FROM PRODUCTPRICE"),
              "real|51.13|text|2026-06-15 12:00:00.000\n");
  }
}

TEST_P(SiteTest, TheInstallerReadsTheMetabaseWithItsOwnLogin) {
  CreateOk();
  qv::db::Connection admin;
  admin.Open(Cnn("QVMetabase"));
  admin.Execute("INSERT INTO OBJECT (MACHINE, SERVER, OBJECT, CHECKSUM) "
                "VALUES ('web1', 'WebServer', 'QV11\\Q-Vendo\\default.asp', '0789')");
  admin.Close();

  // The installer's login names the data source by DSN, with its own user and an empty password
  // instead of the site's UID.
  const std::string installer = "DSN=QVMetabase;UID=WWWappsMetabase;PWD=;";
  qv::db::RecordsetPtr rs;
  ASSERT_NO_THROW(rs = qv::db::Recordset::Open(
                      "SELECT * from OBJECT WHERE MACHINE = 'web1' AND SERVER = 'WebServer' AND "
                      "OBJECT = 'QV11\\Q-Vendo\\default.asp'",
                      installer));
  ASSERT_FALSE(rs->IsEOF());
  EXPECT_EQ(rs->Value("CHECKSUM").toString(), "0789");
  // On PostgreSQL that login may read but not delete; on SQLite only the read is checked.
  if (GetParam() == Backend::PostgreSQL) {
    // The installer's login reads; it does not write.
    qv::db::Connection reader;
    reader.Open(installer);
    EXPECT_THROW(reader.Execute("DELETE FROM OBJECT"), qv::ComError);
  }
}

// Counts the rows of each table that the sample company writes.
struct RowCounter : qvsite::SampleRowSink {
  // Begin records the table name and each Row counts against it. Tables the sample never begins
  // are absent from the map and count as 0 through operator[].
  void Begin(const std::string& table, const std::vector<std::string>&) override { current = table; }
  void Row(const std::vector<std::optional<std::string>>&) override { ++rows[current]; }
  void End() override {}
  std::string current;
  std::map<std::string, long> rows;
};

TEST_P(SiteTest, SampleSiteHoldsTheSampleRowsAndTakesNewOnes) {
  ToolRun r = Qvsite({"create", dir_.string(), "--backend", BackendArg(GetParam()), "--sample"});
  ASSERT_EQ(r.status, 0) << r.err;
  UseSite();
  for (const std::string& dsn : qvsite::DataSourceNames()) {
    // The rows the sample company has, by table: every one of them arrives.
    RowCounter expected;
    // The expected counts come from WriteSampleRows at the small size, the size that --sample
    // alone is checked against here.
    qvsite::WriteSampleRows(dsn, qvsite::SampleSize::Small(), expected);
    for (const Table& t : ExpectedTables()) {
      if (t.dataSource != dsn) continue;
      auto rs = qv::db::Recordset::Open(std::string("SELECT COUNT(*) AS N FROM ") + t.name, Cnn(dsn));
      EXPECT_EQ(rs->Value("N").toLong(), expected.rows[t.name]) << t.name;
    }
  }
  // The sample's home currency, the row with HOMECURRENCY 1, must be DEM.
  auto home = qv::db::Recordset::Open(
      "SELECT CURRENCYCODE, EURO, EPC FROM CURRENCY WHERE HOMECURRENCY=1", Cnn("QVCommon"));
  ASSERT_FALSE(home->IsEOF());
  EXPECT_EQ(home->Value("CURRENCYCODE").toString(), "DEM");

  // Keys given by the sample do not collide with the next generated ones.
  qv::db::Connection cn;
  cn.Open(Cnn("QVCommon"));
  // Neither insert may throw, so keys generated next must not collide with those the sample gave.
  EXPECT_NO_THROW(cn.Execute("INSERT INTO CURRENCYRATE (CURRENCYCODE, EUROSALESRATE, EFFECTIVEDATE) "
                             "VALUES ('FRF', 6.55957, '2026-01-01 00:00:00.000')"));
  EXPECT_NO_THROW(cn.Execute("INSERT INTO BUSINESSPARTNER (NAME, CURRENCYCODE) VALUES ('New', 'EUR')"));
}

// A scaled company: its tables have the counts of a large company times N, the
// twelve EMU currencies their irrevocable rates, and its rows refer to each other.
TEST_P(SiteTest, ScaledSampleHasTheCountsRatesAndReferencesOfACompany) {
  // At scale 0.002, each count is the large company's count times 0.002: 2000 catalog prices stand
  // for 1,000,000 at scale 1.
  ToolRun r = Qvsite({"create", dir_.string(), "--backend", BackendArg(GetParam()), "--sample", "--scale", "0.002"});
  ASSERT_EQ(r.status, 0) << r.err;
  UseSite();
  // Returns the first column of the first row as text, so counts compare as strings such as
  // "2000".
  auto scalar = [&](const std::string& dsn, const std::string& sql) {
    auto rs = qv::db::Recordset::Open(sql, Cnn(dsn));
    return rs->Value(rs->Fields().at(0).name).toString();
  };
  // Besides plain counts, three rows check structure. Prices fall into all three validity buckets,
  // and 40 distinct partners appear in the customer prices. No invoice line's REQUISITIONREFERENCE
  // lacks a matching requisition line; the reference reads id-prefix-line, for example 4711-AB-2.
  const struct {
    const char* dsn;
    const char* sql;
    const char* expected;
  } counts[] = {
      {"QListing", "SELECT COUNT(*) FROM CATALOGPRODUCTPRICE", "2000"},
      {"QListing", "SELECT COUNT(*) FROM CONTRACTLINES", "200"},
      {"QVendo", "SELECT COUNT(*) FROM PRODUCTPRICE", "400"},
      {"QVendo", "SELECT COUNT(*) FROM CUSTOMERPRICE", "1000"},
      {"QVCommon", "SELECT COUNT(*) FROM BUSINESSPARTNER", "40"},
      {"QVCommon", "SELECT COUNT(*) FROM OFFICE", "10"},
      {"QAcquire", "SELECT COUNT(*) FROM BUDGET", "40"},
      {"QAcquire", "SELECT COUNT(*) FROM BUDGETLINES", "200"},
      {"QAcquire", "SELECT COUNT(*) FROM REQUISITIONHEADER WHERE STATUS = 1", "100"},
      {"QAcquire",
       "SELECT COUNT(*) FROM REQUISITIONLINE WHERE REQUISITIONID IN "
       "(SELECT REQUISITIONID FROM REQUISITIONHEADER WHERE STATUS = 1)",
       "400"},
      {"QAcquire", "SELECT COUNT(*) FROM INVOICELINES", "200"},
      {"QAcquire", "SELECT COUNT(*) FROM MODIFY_PRODPRICE", "100"},
      // Some prices are valid today, some expired, some only in the future.
      {"QListing",
       "SELECT COUNT(DISTINCT CASE WHEN PRICEEFFECTIVEDATE > GETDATE() THEN 'future' WHEN PRICEEXPIRYDATE <= "
       "GETDATE() THEN 'expired' ELSE 'valid' END) FROM CATALOGPRODUCTPRICE",
       "3"},
      // A customer's prices are in its own currency.
      {"QVendo", "SELECT COUNT(DISTINCT BUSINESSPARTNERID) FROM CUSTOMERPRICE", "40"},
      {"QVCommon", "SELECT COUNT(DISTINCT OFFICEDESCRIPTION) FROM OFFICE", "10"},
      {"QVCommon", "SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY = 1", "DEM"},
      // Every invoice line refers to a line of a requisition.
      {"QAcquire",
       "SELECT COUNT(*) FROM INVOICELINES i WHERE NOT EXISTS (SELECT 1 FROM REQUISITIONHEADER h, REQUISITIONLINE l "
       "WHERE h.REQUISITIONID = l.REQUISITIONID AND i.REQUISITIONREFERENCE = "
       "CAST(h.REQUISITIONID AS VARCHAR(20)) || '-' || h.REQUISITIONERPREFIX || '-' || "
       "CAST(l.RequisitionLineNumber AS VARCHAR(20)))",
       "0"},
  };
  // Each failure is reported with its SQL, since several checks share a data source.
  for (const auto& c : counts) EXPECT_EQ(scalar(c.dsn, c.sql), c.expected) << c.sql;

  // The fixed conversion factors of the twelve currencies flagged EPC; each stored rate times its
  // factor must give one of them.
  const std::map<std::string, double> official = {
      {"ATS", 13.7603}, {"BEF", 40.3399}, {"DEM", 1.95583}, {"ESP", 166.386},  {"FIM", 5.94573}, {"FRF", 6.55957},
      {"GRD", 340.750}, {"IEP", 0.787564}, {"ITL", 1936.27}, {"LUF", 40.3399}, {"NLG", 2.20371}, {"PTE", 200.482}};
  std::map<std::string, double> rates;
  // EUROSALESRATE * RATEFACTOR for each EPC currency whose rate is valid now, on the real clock.
  for (auto rs = qv::db::Recordset::Open(
           "SELECT CURRENCYCODE, EUROSALESRATE * RATEFACTOR AS F FROM CURRENCYRATE WHERE CURRENCYCODE IN (SELECT "
           "CURRENCYCODE FROM CURRENCY WHERE EPC = 1) AND (EFFECTIVEDATE <= GETDATE()) AND (EXPIRYDATE > GETDATE() "
           "OR EXPIRYDATE IS NULL)",
           Cnn("QVCommon"));
       !rs->IsEOF(); rs->MoveNext())
    rates[rs->Value("CURRENCYCODE").toString()] = rs->Value("F").toDouble();
  // A missing or extra currency shows up here, before the values are compared.
  ASSERT_EQ(rates.size(), official.size());
  // A relative tolerance: ITL's 1936.27 allows about 1.9e-9, and IEP's 0.787564 about 7.9e-13.
  for (const auto& [code, factor] : official) EXPECT_NEAR(rates[code], factor, factor * 1e-12) << code;

  // The customer prices' partners are the company's partners, in their currency.
  std::map<std::string, std::string> partners;
  // Maps each partner id to its currency, from QVCommon, for comparison with the prices held in
  // QVendo.
  for (auto rs = qv::db::Recordset::Open("SELECT BUSINESSPARTNERID, CURRENCYCODE FROM BUSINESSPARTNER",
                                         Cnn("QVCommon"));
       !rs->IsEOF(); rs->MoveNext())
    partners[rs->Value("BUSINESSPARTNERID").toString()] = rs->Value("CURRENCYCODE").toString();
  for (auto rs = qv::db::Recordset::Open(
           "SELECT DISTINCT BUSINESSPARTNERID, CURRENCYCODE FROM CUSTOMERPRICE", Cnn("QVendo"));
       !rs->IsEOF(); rs->MoveNext()) {
    const std::string id = rs->Value("BUSINESSPARTNERID").toString();
    // Each partner of a customer price must exist and have the same currency as its prices.
    ASSERT_TRUE(partners.count(id)) << id;
    EXPECT_EQ(partners[id], rs->Value("CURRENCYCODE").toString()) << id;
  }
}

// The members of the sample belong to its offices, have names of their own, and come
// out the same every time.
TEST(SampleCompany, MembersBelongToTheOfficesAndAreTheSameEveryTime) {
  // Both the small sample and a scaled one must pass the same checks.
  for (const qvsite::SampleSize& size : {qvsite::SampleSize::Small(), qvsite::SampleSize::Scaled(0.01)}) {
    struct Offices : qvsite::SampleRowSink {
      // From the OFFICE rows of QVCommon, column 1 is collected as the description and column 3 as
      // the currency.
      void Begin(const std::string& table, const std::vector<std::string>&) override { office = table == "OFFICE"; }
      void Row(const std::vector<std::optional<std::string>>& v) override {
        if (office) names.insert(*v[1]), currency[*v[1]] = *v[3];
      }
      void End() override {}
      bool office = false;
      std::set<std::string> names;
      std::map<std::string, std::string> currency;
    } offices;
    qvsite::WriteSampleRows("QVCommon", size, offices);
    // The set's size equals the office count only when no two offices share a description.
    EXPECT_EQ(static_cast<int64_t>(offices.names.size()), size.offices) << "office descriptions are distinct";
    const auto members = qvsite::SampleMembers(size);
    EXPECT_EQ(static_cast<int64_t>(members.size()), size.members);
    std::set<std::string> cns;
    std::set<std::string> limitedCurrencies;
    for (const auto& m : members) {
      EXPECT_TRUE(offices.names.count(m.office)) << m.cn << " " << m.office;
      EXPECT_TRUE(cns.insert(m.cn).second) << m.cn;
      // Collects the currencies of the offices whose members have a positive spend limit.
      if (m.spendLimit && *m.spendLimit > 0) limitedCurrencies.insert(offices.currency[m.office]);
    }
    // Spend limits in marks and in other EMU currencies.
    EXPECT_TRUE(limitedCurrencies.count("DEM"));
    EXPECT_GE(limitedCurrencies.size(), 2u);
    // Two calls must give identical LDIF, so the members come out the same every time.
    EXPECT_EQ(qvsite::SampleMembersLdif(size), qvsite::SampleMembersLdif(size));
  }
}

TEST(SampleCompany, ScaleIsAPlainDecimal) {
  // Only a plain decimal above 0 and up to 100 is accepted: "100" passes, while "101" fails.
  // Exponents, commas, a second point, blanks and signs throw std::invalid_argument.
  for (const char* good : {"1", "0.01", "0.1", ".5", "2.", "100"})
    EXPECT_NO_THROW(qvsite::ParseSampleScale(good)) << good;
  for (const char* bad : {"", "0", "0.0", "-1", "1e-2", "0,01", "1.2.3", "101", " 1", "x"})
    EXPECT_THROW(qvsite::ParseSampleScale(bad), std::invalid_argument) << bad;
  EXPECT_DOUBLE_EQ(qvsite::ParseSampleScale("0.25"), 0.25);
}

// ------------------------------------------------------ refusal and removal

TEST_P(SiteTest, CreateRefusesAnExistingSiteAndChangesNothing) {
  // The site gets one row of its own, so a second create that overwrote either the registry or the
  // data would show.
  CreateOk();
  qv::db::Connection cn;
  cn.Open(Cnn("QVCommon"));
  cn.Execute("INSERT INTO CURRENCY (CURRENCYCODE, EURO) VALUES ('EUR', 1)");
  cn.Close();
  const std::string registryBefore = ReadFile(dir_ / "registry.reg");

  ToolRun again = Create();
  // A refused site gives status 1, nothing on stdout and a registry unchanged byte for byte.
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(ReadFile(dir_ / "registry.reg"), registryBefore);
  auto rs = qv::db::Recordset::Open("SELECT CURRENCYCODE FROM CURRENCY", Cnn("QVCommon"));
  // The row inserted before the second create is still the only one.
  EXPECT_EQ(rs->RecordCount(), 1);
}

TEST_P(SiteTest, CreateRefusesWhenOneDatabaseIsThereAndMakesNothing) {
  // Only the procurement database is left from somewhere else.
  if (GetParam() == Backend::SQLite) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "qacquire.db") << "";
  } else {
    Pg pg;
    ASSERT_TRUE(pg.ok());
    pg.Query("CREATE DATABASE \"" + Database("QAcquire") + "\"");
  }
  ToolRun r = Create();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  // The refusal comes before anything is made: no registry, no main folder and no other database.
  EXPECT_FALSE(fs::exists(dir_ / "registry.reg"));
  EXPECT_FALSE(fs::exists(dir_ / "wwwroot"));
  if (GetParam() == Backend::SQLite) {
    EXPECT_FALSE(fs::exists(dir_ / "qvcommon.db"));
    // The leftover stays untouched, still zero bytes long.
    EXPECT_EQ(fs::file_size(dir_ / "qacquire.db"), 0u);
  } else {
    Pg pg;
    EXPECT_FALSE(pg.DatabaseExists(Database("QVCommon")));
    EXPECT_TRUE(pg.DatabaseExists(Database("QAcquire")));
    // The test removes its own leftover, since without a registry TearDown runs no drop.
    pg.Query("DROP DATABASE \"" + Database("QAcquire") + "\"");
  }
}

TEST_P(SiteTest, DropRemovesDatabasesRegistryAndFolder) {
  CreateOk();
  // A session left open on a database does not keep it, nor do the registry's
  // companion files or a transaction that an interrupted run left prepared.
  qv::db::Connection open;
  // This connection stays open across the drop.
  open.Open(Cnn("QVCommon"));
  // Files named like the registry's transaction log and a temporary companion; drop must remove
  // the folder with them in it.
  std::ofstream(dir_ / "registry.reg.txlog") << "COMMIT 1\n";
  std::ofstream(dir_ / ".registry.reg.Ab12Cd") << "";
  if (GetParam() == Backend::PostgreSQL) {
    Pg site(Database("QAcquire"));
    site.Query("BEGIN");
    site.Query("INSERT INTO BUDGET (BUDGETCODE, CURRENCYCODE) VALUES ('B1', 'DEM')");
    // A prepared transaction left on QAcquire's database. PostgreSQL will not drop a database that
    // has one, so the database disappears only if drop ends it.
    site.Query("PREPARE TRANSACTION '" + Database("QAcquire") + "-left'");
  }
  ToolRun r = Qvsite({"drop", dir_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir_));
  if (GetParam() == Backend::PostgreSQL) {
    Pg pg;
    for (const std::string& dsn : qvsite::DataSourceNames()) {
      EXPECT_FALSE(pg.DatabaseExists(Database(dsn))) << dsn;
    }
  }
  // The site can be made again in the same place.
  EXPECT_EQ(Create().status, 0);
}

// sh gets the program, folder and backend as $0, $1 and $2, so no path is quoted into the command
// text. The pipeline's status is head's, so the site itself is checked below.
TEST_P(SiteTest, CreateIntoAReaderThatGoesAwayFinishesTheSite) {
  // head takes three lines and leaves; the remaining progress lines find the pipe closed.
  ToolRun r = RunProgram("sh", {"-c", std::string("\"$0\" create \"$1\" --backend \"$2\" 2>&1 | head -3"),
                                QVSITE_PROGRAM, dir_.string(), BackendArg(GetParam())});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(dir_ / "registry.reg"));
  UseSite();
  for (const std::string& dsn : qvsite::DataSourceNames()) {
    SCOPED_TRACE(dsn);
    qv::db::Connection c;
    EXPECT_NO_THROW(c.Open(Cnn(dsn)));
  }
  // Drop tells a database that is already gone from one it removes.
  std::string gone;
  // One database is removed behind drop's back: the SQLite file, or the PostgreSQL database.
  if (GetParam() == Backend::SQLite) {
    gone = (dir_ / qvsite::SqliteFileName("QVendo")).string();
    fs::remove(gone);
  } else {
    gone = Database("QVendo");
    Pg().Query("DROP DATABASE \"" + gone + "\"");
  }
  r = Qvsite({"drop", dir_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The PostgreSQL message quotes the name, hence the closing quote before " is not there".
  // Neither "removing" nor "dropping" may be said of that database.
  EXPECT_NE(r.err.find(gone + (GetParam() == Backend::SQLite ? "" : "\"") + " is not there"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("removing " + gone), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("dropping the PostgreSQL database \"" + gone), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_));
}

// Each SiteTest case runs once per backend, and the SiteValueTest cases likewise, as a separate
// suite.
INSTANTIATE_TEST_SUITE_P(Backends, SiteTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL), ParamName);
INSTANTIATE_TEST_SUITE_P(Backends, SiteValueTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL), ParamName);

TEST(SqliteSite, DropRefusesADatabaseFileOutsideTheSite) {
  // Database values are relative to the site folder: "../" plus this sibling's file name points
  // just outside it, which drop must refuse with status 1 and no removal at all.
  fs::path dir = fs::temp_directory_path() / ("qvsite-outside-" + std::to_string(getpid()));
  ASSERT_EQ(Qvsite({"create", dir.string()}).status, 0);
  // Makes this site's registry current for the scope, so the SetString calls below write into it.
  qv::EnvScope site(qv::Env::Open((dir / "registry.reg").string()));  // the root keys below
  fs::path outside = dir.string() + "-outside.db";
  std::ofstream(outside) << "keep";
  const std::string key = std::string(qvsite::kOdbcKey) + "\\QVendo";
  qv::reg::SetString(key, "Database", "../" + outside.filename().string());

  ToolRun r = Qvsite({"drop", dir.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("outside the site folder"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(outside));
  // qvcommon.db still exists: the bad path stops drop before it removes anything.
  EXPECT_TRUE(fs::exists(dir / "qvcommon.db")) << "nothing is removed";

  fs::remove(outside);
  // Pointed back into the folder, drop succeeds and removes the site.
  qv::reg::SetString(key, "Database", "qvendo.db");
  EXPECT_EQ(Qvsite({"drop", dir.string()}).status, 0);
  EXPECT_FALSE(fs::exists(dir));
}

// The suite reads InstallDir and InstMainDir with buffers of 255 bytes: a site
// whose main folder's path is longer would lose them, so it is refused before
// anything is made.
TEST(SqliteSite, CreateRefusesAFolderPathTheSuiteCannotRead) {
  // The folders are built so that InstMainDir comes to exactly 254 and exactly 255 bytes.
  const fs::path base = fs::temp_directory_path() / ("qvsite-long-" + std::to_string(getpid()));
  const std::string mainSuffix = std::string("/") + qvsite::kMainFolderName;
  const struct {
    size_t mainDirBytes;
    bool created;
  } cases[] = {{254, true}, {255, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mainDirBytes);
    // base/aaa.../bbb... so that no single name is longer than 255 bytes.
    const size_t rest = c.mainDirBytes - base.string().size() - mainSuffix.size() - 2;
    const fs::path dir = base / std::string(rest / 2, 'a') / std::string(rest - rest / 2, 'b');
    ASSERT_EQ((dir / qvsite::kMainFolderName).string().size(), c.mainDirBytes);
    ToolRun r = Qvsite({"create", dir.string()});
    EXPECT_EQ(r.status, c.created ? 0 : 1) << r.err;
    if (c.created) {
      qv::EnvScope site(qv::Env::Open((dir / "registry.reg").string()));  // the root key below
      qv::reg::HKEY key = nullptr;
      // Reads the values back through the registry API with 255-byte buffers: ERROR_SUCCESS for
      // both shows that 254 bytes plus the terminator fit.
      ASSERT_EQ(qv::reg::RegOpenKeyExA(qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik\\Morvik Q-Velora", 0,
                                       qv::reg::KEY_QUERY_VALUE, &key),
                qv::reg::ERROR_SUCCESS);
      for (const char* value : {"InstallDir", "InstMainDir"}) {
        char buffer[255] = {};
        qv::reg::DWORD size = sizeof buffer, type = qv::reg::REG_SZ;
        EXPECT_EQ(qv::reg::RegQueryValueExA(key, value, nullptr, &type,
                                            reinterpret_cast<qv::reg::BYTE*>(buffer), &size),
                  qv::reg::ERROR_SUCCESS)
            << value;
      }
      qv::reg::RegCloseKey(key);
      EXPECT_EQ(Qvsite({"drop", dir.string()}).status, 0);
    } else {
      // The 255-byte case is refused with "too long" before any folder is made.
      EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dir)) << "nothing is made";
    }
    std::error_code ec;
    // base is removed after each case, so the next case starts fresh.
    fs::remove_all(base, ec);
  }
}

TEST(PostgresSite, APasswordWithSeparatorsIsKeptAsItIs) {
  // The kit's connection strings brace such a value, so the site takes it as psql does.
  ASSERT_TRUE(std::getenv("QV_TEST_POSTGRES")) << "QV_TEST_POSTGRES is not set";
  fs::path dir = fs::temp_directory_path() / ("qvsite-semicolon-" + std::to_string(getpid()));
  // Blanks at both ends, braces and a semicolon: characters that a connection string splits on or
  // trims.
  const std::string password = " {pass;word} ";
  // PGPASSWORD is added only to qvsite's environment.
  ToolRun r = Qvsite({"create", dir.string(), "--backend", "postgresql"}, {"PGPASSWORD=" + password});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("pass;word"), std::string::npos) << "the password is never shown";
  EXPECT_EQ(r.err.find("pass;word"), std::string::npos) << "the password is never shown";
  {
    const auto site = qv::Env::Open((dir / "registry.reg").string());
    const std::string key = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon";
    // The password is stored verbatim, blanks included.
    EXPECT_EQ(qv::reg::GetString(*site, key, "PWD").value_or(""), password);
    auto get = [&](const char* v) {
      return qv::db::ConnectionStringValue(qv::reg::GetString(*site, key, v).value_or(""));
    };
    // Built like Cnn: the braced value must parse back to the exact password.
    const auto target = qv::db::ParseConnectionString(*site, "driver={SQL Server};server=" + get("SERVER") + ";uid=" +
                                                      get("UID") + ";pwd=" + get("PWD") + ";database=" +
                                                      get("Database"));
    EXPECT_EQ(target.password, password);
    EXPECT_EQ(target.database, qv::reg::GetString(*site, key, "Database").value_or("-"));
  }
  EXPECT_EQ(Qvsite({"drop", dir.string()}).status, 0);
}

// ----------------------------------------------------------------- directory

// A site of its own in a short folder (its directory socket must fit a Unix
// socket path), dropped at the end.
class SiteDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short folder under /tmp: /tmp/qvdir- plus six characters is 17 bytes, which leaves room
    // for /ldap/ldapi within the length limit of a Unix socket path.
    char name[] = "/tmp/qvdir-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    ToolRun r = Qvsite({"create", dir_.string(), "--sample", "--no-components"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The URI of the socket DIR/ldap/ldapi as the library forms it, for comparison with what start
    // prints.
    uri_ = qv::ds::ServerSocketUri((dir_ / "ldap").string());
  }
  void TearDown() override {
    if (fs::exists(dir_ / "registry.reg")) Qvsite({"drop", dir_.string()});
    // Closes the directory connections this process opened, such as the one for the
    // stored-password check, before the folder is removed.
    qv::ds::CloseConnections();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Secret() {
    // Uses a scope of its own that ends on return, so the test keeps no site current.
    qv::EnvScope scope(qv::Env::Open((dir_ / "registry.reg").string()));
    return qv::reg::GetString(qvsite::kSuiteKey, "MemScriptCode").value_or("");
  }
  // Common names that an ldapsearch run printed, in its order.
  static std::vector<std::string> Names(const std::string& ldif) {
    std::vector<std::string> names;
    std::istringstream in(ldif);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("cn: ", 0) == 0) names.push_back(line.substr(4));
    return names;
  }

  fs::path dir_;
  std::string uri_;
};

TEST_F(SiteDirectoryTest, StartedServerServesTheMembersToTheKitAndReadsThemToTheScriptAccount) {
  ToolRun start = Qvsite({"start", dir_.string()});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "export LDAPURI=" + uri_ + "\n");

  // The Unix user that runs the kit, through SASL EXTERNAL on the socket.
  ToolRun mine = RunProgram("ldapsearch", {"-Q", "-Y", "EXTERNAL", "-H", uri_, "-b", "o=Q-Velora", "-LLL",
                                           "(AdminOffice=Berlin)", "cn"});
  ASSERT_EQ(mine.status, 0) << mine.err;
  std::vector<std::string> berlin = Names(mine.out);
  std::sort(berlin.begin(), berlin.end());
  const auto members = qvsite::SampleMembers(qvsite::SampleSize::Small());
  std::vector<std::string> expected;
  for (const auto& m : members)
    if (m.office == "Berlin") expected.push_back(m.cn);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(berlin, expected);
  // Pins the small sample: its Berlin office has exactly these three members.
  EXPECT_EQ(berlin, (std::vector<std::string>{"hwagner", "kbauer", "pvogel"}));

  // The script account reads the members with the site's MemScriptCode, and may not write.
  const std::string secret = Secret();
  ASSERT_FALSE(secret.empty());
  ToolRun script = RunProgram("ldapsearch", {"-x", "-H", uri_, "-D", "cn=QVMemScriptUser,ou=members,o=Q-Velora",
                                             "-w", secret, "-b", "ou=Members,o=Q-Velora", "-LLL",
                                             "(objectClass=Member)", "cn"});
  ASSERT_EQ(script.status, 0) << script.err;
  EXPECT_EQ(Names(script.out).size(), members.size());
  const fs::path change = dir_ / "change.ldif";
  std::ofstream(change) << "dn: cn=kbauer,ou=Members,o=Q-Velora\nchangetype: modify\nreplace: SpendLimit\n"
                           "SpendLimit: 1\n";
  ToolRun write = RunProgram("ldapmodify", {"-x", "-H", uri_, "-D", "cn=QVMemScriptUser,ou=members,o=Q-Velora",
                                            "-w", secret, "-f", change.string()});
  // Status 50 is LDAP's insufficientAccessRights: the account binds but may not modify.
  EXPECT_EQ(write.status, 50) << write.err;  // insufficient access
  fs::remove(change);

  // A wrong password, and nobody else.
  ToolRun wrong = RunProgram("ldapsearch", {"-x", "-H", uri_, "-D", "cn=QVMemScriptUser,ou=members,o=Q-Velora",
                                            "-w", "not-the-code", "-b", "o=Q-Velora"});
  // Status 49 is LDAP's invalidCredentials.
  EXPECT_EQ(wrong.status, 49) << wrong.err;
  ToolRun anonymous = RunProgram("ldapsearch", {"-x", "-H", uri_, "-b", "o=Q-Velora", "-LLL", "cn"});
  // Whatever the status, an anonymous search must show no names.
  EXPECT_TRUE(Names(anonymous.out).empty()) << anonymous.out;

  // The password is stored hashed, and is nowhere in the server's files as text.
  auto account = qv::ds::OpenDSObject(qv::ds::ServerPathPrefix((dir_ / "ldap").string()) +
                                          "/cn=QVMemScriptUser,ou=members,o=Q-Velora",
                                      "", "");
  const std::string stored = account->GetEx("userPassword").array().at(0).toString();
  EXPECT_EQ(stored.rfind("{SSHA}", 0), 0u) << stored;
  // No regular file of the server, whether configuration or database, may hold the secret as plain
  // text.
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "ldap")) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(ReadFile(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
}

TEST_F(SiteDirectoryTest, StartAndStopSayWhatTheyFoundAndSucceed) {
  ToolRun first = Qvsite({"start", dir_.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  ToolRun again = Qvsite({"start", dir_.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  // A second start succeeds, prints the same URI on stdout and says on stderr that the server was
  // already running.
  EXPECT_EQ(again.out, first.out);
  EXPECT_NE(again.err.find("already running"), std::string::npos) << again.err;

  ToolRun stop = Qvsite({"stop", dir_.string()});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_NE(stop.err.find("has stopped"), std::string::npos) << stop.err;
  // The library also confirms that no server is left on the socket.
  EXPECT_FALSE(qv::ds::ServerRunning((dir_ / "ldap").string()));
  ToolRun stopAgain = Qvsite({"stop", dir_.string()});
  EXPECT_EQ(stopAgain.status, 0) << stopAgain.err;
  EXPECT_NE(stopAgain.err.find("was not running"), std::string::npos) << stopAgain.err;

  // The members survive a restart.
  ASSERT_EQ(Qvsite({"start", dir_.string()}).status, 0);
  // After a restart, the database on disk still holds the sample member amartin.
  ToolRun mine = RunProgram("ldapsearch", {"-Q", "-Y", "EXTERNAL", "-H", uri_, "-b", "ou=Members,o=Q-Velora",
                                           "-LLL", "(cn=amartin)", "cn"});
  EXPECT_EQ(Names(mine.out), std::vector<std::string>{"amartin"}) << mine.err;
}

TEST_F(SiteDirectoryTest, DropStopsTheServerAndRemovesIt) {
  ASSERT_EQ(Qvsite({"start", dir_.string()}).status, 0);
  ToolRun drop = Qvsite({"drop", dir_.string()});
  EXPECT_EQ(drop.status, 0) << drop.err;
  EXPECT_FALSE(fs::exists(dir_));
  // With the folder gone, nothing answers on the old socket.
  EXPECT_NE(RunProgram("ldapsearch", {"-Q", "-Y", "EXTERNAL", "-H", uri_, "-b", "o=Q-Velora"}).status, 0);
}

TEST_F(SiteDirectoryTest, MembershipSettingsThatNameAnotherServerStartNothing) {
  {
    qv::EnvScope scope(qv::Env::Open((dir_ / "registry.reg").string()));
    // Membership settings that name another server on port 389.
    qv::reg::SetString("HKLM\\SOFTWARE\\Site Server\\Membership\\BrokServers\\W3SVC", "1", "1");
    qv::reg::SetString("HKLM\\SOFTWARE\\Site Server\\Membership\\AUOConfig\\1", "ADsPath",
                       "LDAP://directory.example:389/o=Q-Velora");
  }
  ToolRun start = Qvsite({"start", dir_.string()});
  EXPECT_EQ(start.status, 0) << start.err;
  // The printed URI is the ADsPath's server part with the scheme in lowercase.
  EXPECT_EQ(start.out, "export LDAPURI=ldap://directory.example:389\n");
  EXPECT_NE(start.err.find("LDAP://directory.example:389"), std::string::npos) << start.err;
  // No server runs on the site's own socket.
  EXPECT_FALSE(qv::ds::ServerRunning((dir_ / "ldap").string()));
  ToolRun stop = Qvsite({"stop", dir_.string()});
  EXPECT_EQ(stop.status, 0) << stop.err;

  // Pointed back at the site's own socket, the site's server starts again.
  {
    qv::EnvScope scope(qv::Env::Open((dir_ / "registry.reg").string()));
    // Pointed back at the site's own socket prefix, start runs the site's server again.
    qv::reg::SetString("HKLM\\SOFTWARE\\Site Server\\Membership\\AUOConfig\\1", "ADsPath",
                       qv::ds::ServerPathPrefix((dir_ / "ldap").string()) + "/o=Q-Velora");
  }
  EXPECT_EQ(Qvsite({"start", dir_.string()}).out, "export LDAPURI=" + uri_ + "\n");
  EXPECT_TRUE(qv::ds::ServerRunning((dir_ / "ldap").string()));
}

// A folder too deep for a socket of its own still makes a site, without a
// directory server; starting one says why there is none.
TEST(SqliteSite, FolderTooDeepForADirectorySocketMakesASiteWithoutOne) {
  // A final name of 110 bytes makes DIR/ldap/ldapi longer than a Unix socket path can be, while
  // the site itself can still be made.
  const fs::path dir = fs::temp_directory_path() / ("qvsite-deep-" + std::to_string(getpid())) /
                       std::string(110, 'd');
  ToolRun create = Qvsite({"create", dir.string(), "--no-components"});
  ASSERT_EQ(create.status, 0) << create.err;
  // Create succeeds with a warning on stderr and makes no ldap folder.
  EXPECT_NE(create.err.find("warning: "), std::string::npos) << create.err;
  EXPECT_FALSE(fs::exists(dir / "ldap"));
  ToolRun start = Qvsite({"start", dir.string()});
  // start fails with status 1 and says the path is too long.
  EXPECT_EQ(start.status, 1);
  EXPECT_NE(start.err.find("too long"), std::string::npos) << start.err;
  EXPECT_EQ(Qvsite({"drop", dir.string()}).status, 0);
  std::error_code ec;
  fs::remove_all(dir.parent_path(), ec);
}

TEST(SqliteSite, CreateRefusesAFolderThatHoldsADirectoryServerAndMakesNothing) {
  const fs::path dir = fs::temp_directory_path() / ("qvsite-ldap-" + std::to_string(getpid()));
  fs::create_directories(dir / "ldap");
  // Someone else's ldap folder with a configuration file: create must refuse, leave the file as it
  // was and make no registry.
  std::ofstream(dir / "ldap" / "slapd.conf") << "# someone else's\n";
  ToolRun create = Qvsite({"create", dir.string(), "--no-components"});
  EXPECT_EQ(create.status, 1);
  EXPECT_NE(create.err.find("already exists"), std::string::npos) << create.err;
  EXPECT_FALSE(fs::exists(dir / "registry.reg"));
  EXPECT_EQ(ReadFile(dir / "ldap" / "slapd.conf"), "# someone else's\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(Qvsite, UsageErrors) {
  // Status 2 means a malformed command line, and status 1 a folder that holds no site or is not a
  // folder; each case's message must appear on stderr.
  struct {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {{}, 2, "no command given"},
      {{"create"}, 2, "create needs the site folder"},
      {{"create", "/tmp/x", "--backend", "oracle"}, 2, "unknown backend"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"drop", "/nonexistent/qvsite-site"}, 1, "no site in"},
      {{"create", "/dev/null"}, 1, "is not a folder"},
      {{"start"}, 2, "start needs the site folder"},
      {{"start", "/tmp/x", "--port", "http"}, 2, "--port needs a number"},
      {{"stop", "/tmp/x", "--port", "389"}, 2, "unknown option --port"},
      {{"start", "/nonexistent/qvsite-site"}, 1, "no site in"},
      {{"create", "/tmp/x", "--sample", "--scale"}, 2, "--scale needs a number"},
      {{"create", "/tmp/x", "--sample", "--scale", "1e-2"}, 2, "--scale needs a decimal number"},
      {{"create", "/tmp/x", "--sample", "--scale=0"}, 2, "--scale must lie above 0"},
      {{"create", "/tmp/x", "--scale", "0.5"}, 2, "--scale goes with --sample"},
  };
  for (const auto& c : cases) {
    ToolRun r = Qvsite(c.args);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
  ToolRun help = Qvsite({"--help"});
  EXPECT_EQ(help.status, 0);
  // --help succeeds and prints the usage on stdout.
  EXPECT_NE(help.out.find("qvsite create DIR [--backend sqlite|postgresql]"), std::string::npos);
}

}  // namespace
