// Connection strings and data sources, connection failures, navigation and field
// access of result sets, in-memory recordsets (typed fields, sorting), ROUND on
// doubles and the clock's date texts.
#include <sys/wait.h>

#include <cmath>

#include "db_testing.h"
#include "qv/text.h"

namespace {

using dbtest::Kind;
using dbtest::TestDatabase;
using qv::db::Backend;
using qv::db::ParseConnectionString;

template <class F>
int32_t ErrorNumber(F&& f, std::string* description = nullptr) {
  try {
    f();
  } catch (const qv::ComError& e) {
    if (description) *description = e.description();
    return e.number();
  }
  return 0;
}

const std::string kOdbc = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\";

// The data source's SSLMode is stored with blanks around it, yet the first case expects
// "verify-full", so values read from a data source are trimmed.
TEST(ConnectionStringTest, TlsSettingsComeFromTheStringOrTheDataSourceAndLeaveTheTargetsIdentity) {
  const std::string tls = kOdbc + "QVTls";
  qv::reg::SetString(*dbtest::Site(), tls, "UID", "qvuser");
  qv::reg::SetString(*dbtest::Site(), tls, "PWD", "dsnsecret");
  qv::reg::SetString(*dbtest::Site(), tls, "SERVER", "db1.example.com:5432");
  qv::reg::SetString(*dbtest::Site(), tls, "Database", "qvcommon");
  qv::reg::SetString(*dbtest::Site(), tls, "SSLMode", " verify-full ");
  qv::reg::SetString(*dbtest::Site(), tls, "SSLRootCert", "/etc/qvelora/ca.pem");
  struct Case {
    std::string text;
    std::string sslMode, sslRootCert;
  };
  // The second case shows a key in the string winning over the data source's SSLMode while the
  // data source's root certificate still applies. The third case shows a braced root-certificate
  // path keeping its ';'.
  const Case cases[] = {
      {"DSN=QVTls;", "verify-full", "/etc/qvelora/ca.pem"},
      // the string's own keys come before the data source's values
      {"DSN=QVTls;sslmode=require;", "require", "/etc/qvelora/ca.pem"},
      {"driver={SQL Server};server=db1.example.com:5432;uid=qvuser;pwd=dsnsecret;database=qvcommon;"
       "SSLMODE=verify-ca;sslrootcert={/srv/ca;1.pem}",
       "verify-ca", "/srv/ca;1.pem"},
      // none given: libpq's defaults
      {"driver={SQL Server};server=db1.example.com:5432;uid=qvuser;pwd=dsnsecret;database=qvcommon", "", ""},
  };
  // The identity comes from the plain data-source form. Every case, whatever TLS settings it
  // carries and whether it names a data source or a server, must give this same key, so TLS
  // settings take no part in key().
  const std::string identity = ParseConnectionString(*dbtest::Site(), "DSN=QVTls;").key();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = ParseConnectionString(*dbtest::Site(), c.text);
    EXPECT_EQ(t.sslMode, c.sslMode);
    EXPECT_EQ(t.sslRootCert, c.sslRootCert);
    EXPECT_EQ(t.key(), identity);  // one database of a run, however it is reached
  }
  // Removes the data source so later tests do not find QVTls.
  qv::reg::DeleteKeyTree(*dbtest::Site(), tls);
}

TEST(ConnectionStringTest, BothFormsNameTheirTarget) {
  qv::reg::SetString(*dbtest::Site(), kOdbc + "QVCommon", "UID", "qvuser");
  qv::reg::SetString(*dbtest::Site(), kOdbc + "QVCommon", "PWD", "dsnsecret");
  qv::reg::SetString(*dbtest::Site(), kOdbc + "QVCommon", "SERVER", "dbhost:5433");
  qv::reg::SetString(*dbtest::Site(), kOdbc + "QVCommon", "Database", "qvcommon");
  qv::reg::SetString(*dbtest::Site(), kOdbc + "QListing", "UID", "");
  qv::reg::SetString(*dbtest::Site(), kOdbc + "QListing", "PWD", "");
  qv::reg::SetString(*dbtest::Site(), kOdbc + "QListing", "SERVER", "SQLite");
  qv::reg::SetString(*dbtest::Site(), kOdbc + "QListing", "Database", "data/listing.db");
  // The registry file's folder, canonicalized, because relative SQLite database paths are expected
  // to resolve against it.
  const std::string siteDir =
      std::filesystem::weakly_canonical(std::filesystem::path(dbtest::Site()->registryPath())).parent_path().string();

  struct Case {
    const char* text;
    Backend backend;
    std::string server, database, user, password;
  };
  // The server keyword selects the backend without regard to case ("SQLITE" and "sqlite" both give
  // SQLite) and is kept as written. With a data source, explicit empty UID and PWD replace its
  // user and password, and the data-source name is matched without regard to case ("qvcommon"
  // finds QVCommon).
  const Case cases[] = {
      {"driver={SQL Server};server=dbhost;uid=sa;pwd=pw;database=QVCommon", Backend::PostgreSQL, "dbhost",
       "QVCommon", "sa", "pw"},
      // keys in any case, blanks around them, an empty password
      {"DRIVER={SQL Server}; Server = /run/postgresql ;UID=sa;PWD=;DataBase=qv", Backend::PostgreSQL,
       "/run/postgresql", "qv", "sa", ""},
      // a braced value may hold ';' and '}}'
      {"driver={SQL Server};server=h;uid=u;pwd={a;b}}c};database=d", Backend::PostgreSQL, "h", "d", "u", "a;b}c"},
      {"driver={SQL Server};server=SQLITE;uid=;pwd=;database=/srv/site/common.db", Backend::SQLite, "SQLITE",
       "/srv/site/common.db", "", ""},
      // relative SQLite paths start at the registry file's folder
      {"driver={SQL Server};server=sqlite;uid=;pwd=;database=common.db", Backend::SQLite, "sqlite",
       siteDir + "/common.db", "", ""},
      {"DSN=QVCommon;UID=;PWD=;", Backend::PostgreSQL, "dbhost:5433", "qvcommon", "", ""},
      {"DSN=QVCommon;", Backend::PostgreSQL, "dbhost:5433", "qvcommon", "qvuser", "dsnsecret"},
      {"dsn=qvcommon;UID=other;PWD=x;", Backend::PostgreSQL, "dbhost:5433", "qvcommon", "other", "x"},
      {"DSN=QListing;UID=;PWD=;", Backend::SQLite, "SQLite", siteDir + "/data/listing.db", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseConnectionString(*dbtest::Site(), c.text);
    EXPECT_EQ(t.backend, c.backend);
    EXPECT_EQ(t.server, c.server);
    EXPECT_EQ(t.database, c.database);
    EXPECT_EQ(t.user, c.user);
    EXPECT_EQ(t.password, c.password);
    // The key must never contain the password. An empty string is found at position 0 of any text,
    // so an empty password is checked with a search that is expected to miss instead.
    EXPECT_EQ(t.key().find(c.password.empty() ? "\x01" : c.password), std::string::npos);
  }
  // Several data sources naming one file are one target.
  const qv::Env& site = *dbtest::Site();
  // "data/../data/listing.db" and the data source's relative "data/listing.db" must give equal
  // keys, so key() compares normalized absolute paths.
  EXPECT_EQ(ParseConnectionString(site, "server=sqlite;database=" + siteDir + "/data/../data/listing.db").key(),
            ParseConnectionString(site, "DSN=QListing;").key());
}

TEST(ConnectionStringTest, ValuesThatWouldChangeTheStringAreBracedAndReadBack) {
  struct Case {
    std::string value;
    std::string written;  // as it stands in the string; empty: the value itself
  };
  // In these cases a value is braced only when it holds ';', starts with '{', has blanks, tabs or
  // a line break at either end, or holds a line break. Inside the braces each '}' is doubled, e.g.
  // "a;}b" becomes "{a;}}b}".
  const Case cases[] = {
      // ordinary values stand as they are
      {"pw", ""},
      {"", ""},
      {"p=w", ""},
      {"a}b", ""},
      {"x{y", ""},
      {"/run/postgresql", ""},
      // values that would add a key, lose blanks or open a brace
      {"a;b;database=/tmp/other.db", "{a;b;database=/tmp/other.db}"},
      {"{x", "{{x}"},
      {" pw ", "{ pw }"},
      {"\tpw", "{\tpw}"},
      {"a;}b", "{a;}}b}"},
      {"}{;", "{}}{;}"},
      {"line\nbreak", "{line\nbreak}"},
  };
  using qv::db::ConnectionStringValue;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string written = ConnectionStringValue(c.value);
    EXPECT_EQ(written, c.written.empty() ? c.value : c.written);
    // Each written value goes into uid and pwd, and "db" plus the value goes into database.
    // Parsing must give back user and password exactly.
    auto t = ParseConnectionString(*dbtest::Site(), "driver={SQL Server};server=h;uid=" + written + ";pwd=" + written +
                                   ";database=" + ConnectionStringValue("db" + c.value));
    EXPECT_EQ(t.backend, Backend::PostgreSQL);
    EXPECT_EQ(t.server, "h");
    EXPECT_EQ(t.user, c.value);
    EXPECT_EQ(t.password, c.value);
    // The database comes back trimmed even when braced. For " pw " the text "db pw " is braced but
    // reads back as "db pw", while user and password keep their blanks.
    EXPECT_EQ(t.database, std::string(qv::text::Trim("db" + c.value)));
  }
}

TEST(ConnectionStringTest, UnusableStringsFailClearly) {
  // An unknown data source, SQLite with an empty database, and no database key at all. Each must
  // raise ConnectionFailed with a description that is not empty and does not repeat the password.
  const char* cases[] = {
      "DSN=NoSuchSource;UID=;PWD=;",
      "driver={SQL Server};server=sqlite;uid=;pwd=secret;database=",
      "driver={SQL Server};server=h;uid=u;pwd=secret",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    std::string description;
    EXPECT_EQ(ErrorNumber([&] { ParseConnectionString(*dbtest::Site(), c); }, &description),
              qv::err::ConnectionFailed);
    EXPECT_FALSE(description.empty());
    EXPECT_EQ(description.find("secret"), std::string::npos);
  }
}

// For each backend the fixture builds a fresh database named "rs" holding three MEMBER rows. Row
// 2's NULL LIMITAMOUNT is what later tests read back as NULL.
class BackendTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::PostgreSQL) dbtest::RequirePostgres();
    // If RequirePostgres recorded a fatal failure, SetUp stops here and db_ stays null.
    if (HasFatalFailure()) return;
    db_ = std::make_unique<TestDatabase>(GetParam(), "rs");
    db_->exec("CREATE TABLE MEMBER (ID {ID} PRIMARY KEY, CN {TEXT}, LIMITAMOUNT {AMOUNT})");
    db_->exec("INSERT INTO MEMBER VALUES (1,'ann',10.5), (2,'bob',NULL), (3,'cy',3)");
  }
  std::unique_ptr<TestDatabase> db_;
};

TEST_P(BackendTest, ConnectionFailuresNameNeitherPasswordNorString) {
  // SQLite gets a file that does not exist in the site folder, PostgreSQL a database that does not
  // exist. Both carry the same password so the description can be searched for it.
  std::string cnn = GetParam() == Kind::SQLite
                        ? "driver={SQL Server};server=sqlite;uid=sa;pwd=Secret123;database=" +
                              dbtest::SiteEnvironment::Dir() + "/missing.db"
                        : "driver={SQL Server};server=" + dbtest::PgServer() + ";uid=" + dbtest::PgUser() +
                              ";pwd=Secret123;database=qv_no_such_database";
  qv::db::Connection c(dbtest::Site());
  std::string description;
  EXPECT_EQ(ErrorNumber([&] { c.Open(cnn); }, &description), qv::err::ConnectionFailed);
  // The description must name the target (file or database) but neither the password nor the
  // "pwd=" key, and the failed Open must leave the connection closed.
  EXPECT_NE(description.find(GetParam() == Kind::SQLite ? "missing.db" : "qv_no_such_database"), std::string::npos)
      << description;
  EXPECT_EQ(description.find("Secret123"), std::string::npos) << description;
  EXPECT_EQ(description.find("pwd="), std::string::npos) << description;
  EXPECT_EQ(c.State(), qv::db::adStateClosed);
  // A file that is no database is refused at the connection, not later.
  if (GetParam() == Kind::SQLite) {
    std::string path = dbtest::SiteEnvironment::Dir() + "/notadb.db";
    // Text long enough to be read as a file header rather than an empty file; Open itself must
    // fail with ConnectionFailed.
    std::ofstream(path) << "this is not a database file, just some text of sufficient length......"
                           "..............................................................";
    EXPECT_EQ(ErrorNumber([&] { c.Open("server=sqlite;database=" + path); }), qv::err::ConnectionFailed);
  }
}

TEST_P(BackendTest, BackslashesInLiteralsAreText) {
  // SQL Server's literals know no backslash escapes; a PostgreSQL database set to
  // read them (standard_conforming_strings=off) must not change the kit's
  // statements, in autocommit and in a run.
  if (GetParam() == Kind::PostgreSQL)
    dbtest::ExecOn(dbtest::PgConnectionString("postgres"),
                   "ALTER DATABASE " + db_->name() + " SET standard_conforming_strings=off");
  // The C++ text '\\x' is the SQL literal 'B\x' with one backslash. Rows 4 and 5 differ only by
  // that backslash, so reading it as an escape would make them collide.
  db_->exec("INSERT INTO MEMBER VALUES (4,'B\\x',100), (5,'Bx',100), (6,'qv_a',1), (7,'qvXa',1), (8,'C:\\',1)");
  {
    dbtest::TxRun run;
    qv::db::Connection c(dbtest::Site());
    c.Open(db_->cnn());
    // Exactly one row must change. 100/1.95583 is 51.129..., which rounds to 51.13. Row 5 ('Bx')
    // must keep 100, which would fail if 'B\x' were read as 'Bx'.
    EXPECT_EQ(c.Execute("UPDATE MEMBER SET LIMITAMOUNT=ROUND(LIMITAMOUNT/1.95583,2) WHERE CN='B\\x'"), 1);
    c.Close();
    run.end(true);
  }
  struct Case {
    const char* query;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT CN, LIMITAMOUNT FROM MEMBER WHERE ID IN (4,5) ORDER BY ID", "B\\x|51.13;Bx|100"},
      {"SELECT CN FROM MEMBER WHERE CN LIKE 'qv\\_%' ESCAPE '\\' ORDER BY ID", "qv_a"},
      {"SELECT ID FROM MEMBER WHERE CN = 'C:\\'", "8"},
      {"SELECT 'it''s' AS A, 'a\\nb' AS B", "it's|a\\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(dbtest::Rows(db_->query(c.query)), c.rows);
  }
}

TEST_P(BackendTest, ANulCharacterInAStatementIsNamed) {
  // The length 46 covers the whole text including the embedded NUL; built from the pointer alone,
  // the string would end at the NUL.
  const std::string sql("UPDATE MEMBER SET LIMITAMOUNT=0 WHERE CN='a\0b'", 46);
  // Execute and Query must both refuse it, each on its own connection.
  for (bool query : {false, true}) {
    SCOPED_TRACE(query ? "query" : "statement");
    qv::db::Connection c(dbtest::Site());
    c.Open(db_->cnn());
    std::string description;
    EXPECT_EQ(ErrorNumber([&] { query ? (void)c.Query(sql) : (void)c.Execute(sql); }, &description),
              qv::err::SqlError);
    EXPECT_NE(description.find("NUL character"), std::string::npos) << description;
    // The NUL is shown as \x00 inside the quoted statement text.
    EXPECT_NE(description.find("CN='a\\x00b'"), std::string::npos) << description;
    c.Close();
  }
  // No row has LIMITAMOUNT 0, so neither refused statement wrote anything.
  EXPECT_EQ(dbtest::Rows(db_->query("SELECT COUNT(*) FROM MEMBER WHERE LIMITAMOUNT = 0")), "0");
}

TEST(SqliteFileTest, AFileThisProcessMayNotWriteIsNamed) {
  // A database file the process may not write opens read-only; a statement
  // that writes names the file. As root, the statement runs as "nobody".
  char tmpl[] = "/tmp/qv-rotest-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, file = dir + "/readonly.db";
  ::chmod(dir.c_str(), 0755);
  std::ofstream(file).flush();
  // The file is created and filled before its mode becomes read-only.
  dbtest::ExecOn("server=sqlite;database=" + file, "CREATE TABLE T (ID INTEGER PRIMARY KEY); INSERT INTO T VALUES (1)");
  ::chmod(file.c_str(), 0444);
  const bool root = ::geteuid() == 0;
  // Root writes regardless of the mode bits, so the file is handed to the other user and the child
  // later drops to that user's ids.
  if (root && ::chown(file.c_str(), 65534, 65534) != 0) FAIL() << "cannot hand the file to nobody";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Only root forks. Otherwise pid is 0 and this same process runs the child branch, which skips
  // _exit and falls through to the reading code.
  const pid_t pid = root ? ::fork() : 0;
  if (pid == 0) {
    std::string description = "no error";
    // setgid must come before setuid, since after dropping the user id the process may no longer
    // change its group.
    if (!root || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
      try {
        dbtest::ExecOn("server=sqlite;database=" + file, "UPDATE T SET ID = 2");
      } catch (const qv::ComError& e) {
        description = e.description();
      }
    } else {
      description = "cannot become nobody";
    }
    (void)!::write(fds[1], description.data(), description.size());
    // _exit ends the forked child without running the test framework's teardown a second time.
    if (root) ::_exit(0);
  }
  ::close(fds[1]);
  std::string description;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) description.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (root) ::waitpid(pid, nullptr, 0);
  EXPECT_NE(description.find("readonly database"), std::string::npos) << description;
  // The description must name the file in double quotes.
  EXPECT_NE(description.find("\"" + file + "\""), std::string::npos) << description;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST_P(BackendTest, ResultSetsAreDetachedAndNavigable) {
  auto rs = db_->query("SELECT ID, CN, LIMITAMOUNT FROM MEMBER ORDER BY ID");
  EXPECT_EQ(rs->State(), qv::db::adStateOpen);
  EXPECT_EQ(rs->RecordCount(), 3);
  EXPECT_FALSE(rs->BOF());
  EXPECT_EQ(dbtest::Rows(rs), "1|ann|10.5;2|bob|NULL;3|cy|3");
  // The database changes; the fetched set does not.
  db_->exec("DELETE FROM MEMBER");
  rs->MoveFirst();
  // Field names are matched without regard to case ("cn", "LimitAmount").
  EXPECT_EQ(rs->Value("cn").toString(), "ann");
  rs->MoveNext();
  EXPECT_TRUE(rs->Value("LimitAmount").isNull());
  rs->MoveNext();
  // The third MoveNext passes the last row; the set is then at EOF.
  rs->MoveNext();
  EXPECT_TRUE(rs->IsEOF());

  std::string description;
  EXPECT_EQ(ErrorNumber([&] { rs->Value("CN"); }, &description), qv::err::BofOrEof);
  EXPECT_EQ(description,
            "Either BOF or EOF is True, or the current record has been deleted. Requested operation requires "
            "a current record.");
  // Moving past EOF is also a BofOrEof error.
  EXPECT_EQ(ErrorNumber([&] { rs->MoveNext(); }), qv::err::BofOrEof);
  rs->MoveFirst();
  EXPECT_EQ(ErrorNumber([&] { rs->Value("NOSUCHFIELD"); }), qv::err::ItemNotFound);
  // Nothing written to a fetched set reaches anything: it is read-only.
  EXPECT_NE(ErrorNumber([&] { rs->SetValue("CN", qv::Variant("x")); }), 0);
  rs->Close();
  EXPECT_EQ(rs->State(), qv::db::adStateClosed);
  // Every access after Close, even IsEOF, raises ObjectClosed.
  EXPECT_EQ(ErrorNumber([&] { rs->IsEOF(); }), qv::err::ObjectClosed);

  // The table is now empty, so a fresh query is at BOF and EOF at once, with zero records.
  auto empty = db_->query("SELECT ID FROM MEMBER");
  EXPECT_TRUE(empty->IsEOF());
  EXPECT_TRUE(empty->BOF());
  EXPECT_EQ(empty->RecordCount(), 0);
  EXPECT_EQ(ErrorNumber([&] { empty->Value("ID"); }), qv::err::BofOrEof);
}

TEST_P(BackendTest, AConnectionIsOpenedOnceAndClosedOnce) {
  qv::db::Connection c(dbtest::Site());
  EXPECT_EQ(c.State(), qv::db::adStateClosed);
  EXPECT_EQ(ErrorNumber([&] { c.Execute("SELECT 1"); }), qv::err::ObjectClosed);
  c.Open(db_->cnn());
  EXPECT_EQ(c.State(), qv::db::adStateOpen);
  EXPECT_FALSE(c.enlisted());
  // Opening an open connection fails; it must be closed first.
  EXPECT_NE(ErrorNumber([&] { c.Open(db_->cnn()); }), 0);
  c.Close();
  EXPECT_EQ(c.State(), qv::db::adStateClosed);
  // A closed connection may be opened again and used.
  c.Open(db_->cnn());  // and again
  EXPECT_EQ(dbtest::Rows(c.Query("SELECT COUNT(*) FROM MEMBER")), "3");
  c.Close();
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendTest, ::testing::Values(Kind::SQLite, Kind::PostgreSQL),
                         dbtest::KindParamName);

// ---- in-memory recordsets ----

qv::db::RecordsetPtr MemberSet() {
  // Fields are appended before OpenInMemory, and the set starts with no records, as the next
  // test's IsEOF shows.
  auto rs = std::make_shared<qv::db::Recordset>();
  rs->AppendField("ADsPath", qv::db::adVarChar, 255, -1);
  rs->AppendField("BusinessPartnerID", qv::db::adInteger, 0, qv::db::adFldIsNullable);
  rs->AppendField("mail", qv::db::adVarChar, 255, -1);
  rs->AppendField("cn", qv::db::adVarChar, 255, -1);
  rs->AppendField("givenName", qv::db::adVarChar, 255, -1);
  rs->AppendField("sn", qv::db::adVarChar, 255, -1);
  rs->OpenInMemory();
  return rs;
}

TEST(InMemoryRecordsetTest, TypedAssignmentConvertsOrFails) {
  auto rs = MemberSet();
  EXPECT_TRUE(rs->IsEOF());
  rs->AddNew();
  struct Case {
    const char* field;
    qv::Variant value;
    bool ok;
    std::string stored;
  };
  // "99999999999" exceeds a 32-bit integer. 256 characters exceed cn's declared size of 255. An
  // array converts to neither field type.
  const Case cases[] = {
      {"BusinessPartnerID", qv::Variant("12"), true, "12"},
      {"BusinessPartnerID", qv::Variant(int16_t{7}), true, "7"},
      {"BusinessPartnerID", qv::Variant(2.5), true, "2"},  // banker's rounding, as CLng
      {"BusinessPartnerID", qv::Variant::null(), true, "NULL"},
      {"BusinessPartnerID", qv::Variant("twelve"), false, ""},
      {"BusinessPartnerID", qv::Variant("99999999999"), false, ""},
      {"BusinessPartnerID", qv::Variant(qv::SafeArray({qv::Variant(1), qv::Variant(2)})), false, ""},
      {"cn", qv::Variant("ann"), true, "ann"},
      {"cn", qv::Variant(42), true, "42"},
      {"cn", qv::Variant(std::string(255, 'x')), true, std::string(255, 'x')},
      {"cn", qv::Variant(std::string(256, 'x')), false, ""},
      {"cn", qv::Variant::null(), false, ""},  // not declared nullable
      {"CN", qv::Variant("any case"), true, "any case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " := " + dbtest::Text(c.value));
    int32_t number = ErrorNumber([&] { rs->SetValue(c.field, c.value); });
    if (c.ok) {
      EXPECT_EQ(number, 0);
      EXPECT_EQ(dbtest::Text(rs->Value(c.field)), c.stored);
    } else {
      EXPECT_EQ(number, qv::err::DataConversion);
    }
  }
  // The last assignment that succeeded on BusinessPartnerID was Null (later ones failed), so the
  // single committed row holds Null.
  rs->Update();
  EXPECT_EQ(rs->RecordCount(), 1);
  EXPECT_EQ(rs->Value("BusinessPartnerID").type(), qv::VarType::Null);
  EXPECT_EQ(ErrorNumber([&] { rs->SetValue("nosuchfield", qv::Variant("x")); }), qv::err::ItemNotFound);
}

TEST(InMemoryRecordsetTest, SortsByAdoSortText) {
  auto rs = MemberSet();
  // Each row gives cn, sn and BusinessPartnerID.
  const char* rows[][3] = {{"bob", "Smith", "1"}, {"Ann", "Jones", "2"}, {"cy", "Smith", "3"},
                           {"al", "Jones", "4"},  {"ann", "Brown", "5"}};
  for (auto& r : rows) {
    rs->AddNew();
    rs->SetValue("cn", qv::Variant(r[0]));
    rs->SetValue("sn", qv::Variant(r[1]));
    rs->SetValue("BusinessPartnerID", qv::Variant(r[2]));
    rs->Update();
  }
  // Walks from the first record to EOF, joining one field's text with commas; this moves the set's
  // cursor.
  auto order = [&](const std::string& field) {
    std::string out;
    for (rs->MoveFirst(); !rs->IsEOF(); rs->MoveNext()) out += (out.empty() ? "" : ",") + rs->Value(field).toString();
    return out;
  };
  struct Case {
    const char* sort;
    const char* ids;
  };
  // For "cn" the order is al(4), Ann(2), ann(5), bob(1), cy(3): Ann and ann tie and keep their
  // insertion order. For "sn DESC, cn", Smith gives bob(1), cy(3), then Jones gives al(4), Ann(2),
  // then Brown gives ann(5).
  const Case cases[] = {
      {"cn", "4,2,5,1,3"},  // case-insensitive, ties kept in their order
      {"sn DESC, cn", "1,3,4,2,5"},
      {"sn ASC,cn DESC", "5,2,4,3,1"},
      {"BusinessPartnerID DESC", "5,4,3,2,1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    rs->Sort(c.sort);
    // After Sort the set stands on a record, not at BOF.
    EXPECT_FALSE(rs->BOF());
    EXPECT_EQ(order("BusinessPartnerID"), c.ids);
  }
  EXPECT_EQ(ErrorNumber([&] { rs->Sort("nosuchfield"); }), qv::err::ItemNotFound);
  // An unknown direction word after the field name is refused.
  EXPECT_NE(ErrorNumber([&] { rs->Sort("cn SIDEWAYS"); }), 0);
}

// ---- ROUND and dates ----

TEST(RoundTest, HalfAwayFromZeroOnTheShortestDecimalForm) {
  struct Case {
    double x;
    int digits;
    double expected;
  };
  // 2.675 is stored slightly below 2.675, yet it must give 2.68, so rounding works on the shortest
  // decimal form. Negative digits round to tens or hundreds (748.58 to 700). 1e20 passes through
  // unchanged.
  const Case cases[] = {
      {0.125, 2, 0.13},     {-0.125, 2, -0.13},   {2.675, 2, 2.68},     {1.005, 2, 1.01},
      {0.285, 2, 0.29},     {1.0049999, 2, 1.0},  {100 / 1.95583, 2, 51.13},
      {0.5 * 1.95583, 4, 0.9779},                 {0.5, 0, 1.0},        {-0.5, 0, -1.0},
      {2.5, 0, 3.0},        {748.58, -2, 700.0},  {750, -2, 800.0},     {0.0049, 2, 0.0},
      {-0.0049, 2, 0.0},    {999.995, 2, 1000.0}, {1e20, 2, 1e20},      {123.456, 5, 123.456},
      {9.9999999999999995e-7, 6, 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " to " + std::to_string(c.digits));
    EXPECT_EQ(qv::db::RoundHalfAway(c.x, c.digits), c.expected);
  }
  // -0.001 rounds to 0 without a negative sign, and NaN stays NaN.
  EXPECT_FALSE(std::signbit(qv::db::RoundHalfAway(-0.001, 2)));
  EXPECT_TRUE(std::isnan(qv::db::RoundHalfAway(std::nan(""), 2)));
}

// One calendar behind both date texts: the time of day rounds to the
// millisecond, and a time that rounds to midnight is the next calendar day,
// across month and year ends and before 1899-12-30 alike.
TEST(ClockTest, BothDateTextsCarryMidnightIntoTheNextDay) {
  // 59.9995 seconds rounds to 60.000 and so to the next day, while 59.9994 stays 23:59:59.999. The
  // ISO text drops a zero millisecond part. Negative serials count the fraction forward from the
  // day: -1.25 is day -1 (1899-12-29) at 06:00, and -1.9999999999 rounds to midnight and carries
  // over to 1899-12-30.
  struct Case {
    qv::Date date;
    const char* dateText;  // GETDATE()'s form
    const char* iso;       // a variant's text
  } cases[] = {
      {qv::Date::fromParts(1999, 12, 31, 23, 59, 59.9995), "2000-01-01 00:00:00.000", "2000-01-01 00:00:00"},
      {qv::Date::fromParts(2026, 2, 28, 23, 59, 59.9996), "2026-03-01 00:00:00.000", "2026-03-01 00:00:00"},
      {qv::Date::fromParts(2024, 2, 28, 23, 59, 59.9999), "2024-02-29 00:00:00.000", "2024-02-29 00:00:00"},
      {qv::Date::fromParts(2026, 6, 15, 23, 59, 59.9994), "2026-06-15 23:59:59.999", "2026-06-15 23:59:59.999"},
      {qv::Date{-1.25}, "1899-12-29 06:00:00.000", "1899-12-29 06:00:00"},
      {qv::Date{-1.9999999999}, "1899-12-30 00:00:00.000", "1899-12-30 00:00:00"},
      {qv::Date{-367.99999999999}, "1898-12-29 00:00:00.000", "1898-12-29 00:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::db::DateText(c.date), c.dateText) << c.date.serial;
    EXPECT_EQ(c.date.toIso(), c.iso) << c.date.serial;
  }
}

TEST(ClockTest, DateTextsRoundTrip) {
  struct Case {
    const char* text;
    const char* normal;  // nullptr: refused
  };
  // A date alone means midnight, 'T' may separate date and time, and ".5" becomes ".500". An
  // impossible day or month, another field order, trailing characters and empty text are refused.
  const Case cases[] = {
      {"2026-06-15 12:00:00.000", "2026-06-15 12:00:00.000"},
      {"2026-06-15 23:59:59.999", "2026-06-15 23:59:59.999"},
      {"2026-06-15", "2026-06-15 00:00:00.000"},
      {"2026-06-15T08:30", "2026-06-15 08:30:00.000"},
      {"1999-01-01 00:00:00.5", "1999-01-01 00:00:00.500"},
      {"2024-02-29 10:00:00", "2024-02-29 10:00:00.000"},
      {"1899-12-30 00:00:00", "1899-12-30 00:00:00.000"},
      {"2026-04-31", nullptr},
      {"2026-13-01", nullptr},
      {"15.06.2026", nullptr},
      {"2026-06-15 12:00:00x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = qv::db::ParseDateText(c.text);
    if (!c.normal) {
      EXPECT_FALSE(d.has_value());
      continue;
    }
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(qv::db::DateText(*d), c.normal);
  }
  // A parsed text equals the Date built from its parts exactly, not only after formatting.
  EXPECT_EQ(*qv::db::ParseDateText("2026-06-15 18:00:00"), qv::Date::fromParts(2026, 6, 15, 18, 0, 0));
}

TEST(ClockTest, TheClockCanBeFixedAndTheSitesProgramsReadIt) {
  const std::shared_ptr<qv::Env>& site = dbtest::Site();
  // Fixes the site's clock; Now returns this value until it is cleared.
  site->SetNow(qv::Date::fromParts(2001, 2, 3, 4, 5, 6.789));
  EXPECT_EQ(qv::db::DateText(site->Now()), "2001-02-03 04:05:06.789");
  // A program of the site is given the fixed clock as QVELORA_NOW.
  const qv::process::Result child = site->Spawn({"/bin/sh", "-c", "printf %s \"$QVELORA_NOW\""});
  EXPECT_EQ(child.out, "2001-02-03 04:05:06.789");
  site->SetNow(std::nullopt);
  EXPECT_GT(site->Now().serial, qv::Date::fromParts(2020, 1, 1).serial);
  // "${QVELORA_NOW-unset}" prints "unset" only when the variable is absent, not when it is empty,
  // so clearing the clock removes it from spawned programs entirely.
  EXPECT_EQ(site->Spawn({"/bin/sh", "-c", "printf %s \"${QVELORA_NOW-unset}\""}).out, "unset");
}

}  // namespace
