// Connections enlisted in a transaction, on both backends: one session per
// target, commit and rollback across two SQLite files and two PostgreSQL
// databases, statements that see earlier ones and never block each other, a
// failing statement that undoes only itself, recovery of in-doubt transactions,
// the run lock between two runs, and runs killed at random points.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "db_testing.h"
#include "qv/com.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace {

using dbtest::Kind;
using dbtest::Rows;
using dbtest::TxRun;
using dbtest::TestDatabase;

template <class F>
int32_t ErrorNumber(F&& f) {
  try {
    f();
  } catch (const qv::ComError& e) {
    return e.number();
  }
  return 0;
}

void Exec(const std::string& cnn, const std::string& sql) {
  qv::db::Connection c(dbtest::Site());
  c.Open(cnn);
  c.Execute(sql);
  c.Close();
}

std::string Query(const std::string& cnn, const std::string& sql) {
  return Rows(qv::db::Recordset::Open(sql, cnn));
}

// Two fresh databases of one backend, tables TA and TB.
class TwoDatabases {
 protected:
  void openBoth(Kind kind) {
    kind_ = kind;
    if (kind == Kind::PostgreSQL) dbtest::RequirePostgres();
    if (::testing::Test::HasFatalFailure()) return;
    a_ = std::make_unique<TestDatabase>(kind, "a");
    b_ = std::make_unique<TestDatabase>(kind, "b");
    a_->exec("CREATE TABLE TA (ID {ID} PRIMARY KEY, RUN {ID}, AMOUNT {AMOUNT})");
    b_->exec("CREATE TABLE TB (ID {ID} PRIMARY KEY, RUN {ID}, AMOUNT {AMOUNT})");
  }
  bool pg() const { return kind_ == Kind::PostgreSQL; }
  std::string preparedLeft() const {
    if (!pg()) return "0";
    return Query(dbtest::PgConnectionString("postgres"),
                 "SELECT COUNT(*) FROM pg_prepared_xacts WHERE database IN ('" + a_->name() + "','" + b_->name() +
                     "')");
  }
  Kind kind_ = Kind::SQLite;
  std::unique_ptr<TestDatabase> a_, b_;
};

class TransactionTest : public ::testing::TestWithParam<Kind>, public TwoDatabases {
 protected:
  void SetUp() override { openBoth(GetParam()); }
};

class SqliteTransactionTest : public ::testing::Test, public TwoDatabases {
 protected:
  void SetUp() override { openBoth(Kind::SQLite); }
};

class PostgresTransactionTest : public ::testing::Test, public TwoDatabases {
 protected:
  void SetUp() override { openBoth(Kind::PostgreSQL); }
};

TEST_P(TransactionTest, CommitReachesBothDatabasesAndRollbackNeither) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    TxRun run;
    Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)");
    Exec(b_->cnn(), "INSERT INTO TB VALUES (1, 1, 20)");
    Exec(a_->cnn(), "UPDATE TA SET AMOUNT = ROUND(AMOUNT/1.95583,2)");
    run.end(commit);
    EXPECT_EQ(Query(a_->cnn(), "SELECT ID, AMOUNT FROM TA"), commit ? "1|5.11" : "");
    EXPECT_EQ(Query(b_->cnn(), "SELECT ID, AMOUNT FROM TB"), commit ? "1|20" : "");
    EXPECT_EQ(preparedLeft(), "0");
  }
}

// A data source is read at its first use in a run and holds for the whole run;
// the next run reads it again.
TEST_P(TransactionTest, ADataSourceIsReadOncePerRun) {
  const std::string key = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVMoving";
  auto databaseOf = [](const std::string& cnn) { return cnn.substr(cnn.rfind("database=") + 9); };
  const std::string server = pg() ? dbtest::PgServer() : "SQLite";
  qv::reg::SetString(*dbtest::Site(), key, "SERVER", server);
  qv::reg::SetString(*dbtest::Site(), key, "UID", pg() ? dbtest::PgUser() : "");
  qv::reg::SetString(*dbtest::Site(), key, "PWD", "");
  qv::reg::SetString(*dbtest::Site(), key, "Database", databaseOf(a_->cnn()));
  {
    TxRun run;
    Exec("DSN=QVMoving;", "INSERT INTO TA VALUES (1, 1, 10)");
    run.end(true);
  }
  qv::reg::SetString(*dbtest::Site(), key, "Database", databaseOf(b_->cnn()));
  {
    TxRun run;
    Exec("DSN=QVMoving;", "INSERT INTO TB VALUES (1, 2, 20)");
    qv::reg::SetString(*dbtest::Site(), key, "Database", databaseOf(a_->cnn()));
    Exec("DSN=QVMoving;", "INSERT INTO TB VALUES (2, 2, 30)");
    Exec("DSN=QVMoving;", "INSERT INTO TB VALUES (3, 2, 40)");
    run.end(true);
  }
  EXPECT_EQ(Query(a_->cnn(), "SELECT ID, RUN FROM TA"), "1|1");
  EXPECT_EQ(Query(b_->cnn(), "SELECT ID, RUN FROM TB ORDER BY ID"), "1|2;2|2;3|2");
}

// A run sends statements that differ only in a row's key; whatever the data
// layer does to send them faster, each one reads and changes what its own text
// says, names its result columns by its own text, and a failing one leaves the
// next of its shape working.
TEST_P(TransactionTest, StatementsOfOneShapeEachKeepTheirOwnMeaning) {
  TxRun run;
  Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 10, 1.5)");
  Exec(a_->cnn(), "INSERT INTO TA VALUES (2, 20, 2.5)");
  Exec(a_->cnn(), "INSERT INTO TA VALUES (3, 30, 3.5)");
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT RUN FROM TA WHERE ID = 1", "10"},
      {"SELECT RUN FROM TA WHERE ID = 2", "20"},
      {"SELECT RUN FROM TA WHERE ID = '3'", "30"},  // a text compared with a number column
      {"SELECT RUN FROM TA WHERE ID = 2.0", "20"},
      {"SELECT RUN FROM TA WHERE ID = -1", ""},
      {"SELECT RUN FROM TA WHERE ID >= 2 ORDER BY 1 DESC", "30;20"},
      {"SELECT RUN FROM TA WHERE AMOUNT = 2.5", "20"},
      {"SELECT COUNT(*) FROM TA WHERE ID = 1 OR RUN = 30", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Query(a_->cnn(), c.sql), c.rows);
  }
  // Result columns keep the names their text gives them.
  auto rs = qv::db::Recordset::Open("SELECT ID = 1, RUN FROM TA WHERE ID = 1", a_->cnn());
  ASSERT_EQ(rs->Fields().size(), 2u);
  if (!pg()) {
    EXPECT_EQ(rs->Fields()[0].name, "ID = 1");
  }
  // Amounts divided exactly, row by row.
  Exec(a_->cnn(), "UPDATE TA SET AMOUNT = ROUND(AMOUNT/1.95583,2) WHERE ID = 2");
  Exec(a_->cnn(), "UPDATE TA SET AMOUNT = ROUND(AMOUNT/1.95583,2) WHERE ID = 3");
  EXPECT_EQ(Query(a_->cnn(), "SELECT AMOUNT FROM TA WHERE ID >= 2 ORDER BY ID"), "1.28;1.79");
  // Texts with quotes, assigned and compared.
  Exec(a_->cnn(), "UPDATE TA SET RUN = 11 WHERE ID = 1");
  Exec(a_->cnn(), "UPDATE TA SET RUN = 12 WHERE ID = 2");
  EXPECT_EQ(Query(a_->cnn(), "SELECT ID, RUN FROM TA WHERE ID <= 2 ORDER BY ID"), "1|11;2|12");
  // The same shape fails on one row (a key taken) and works on the next.
  EXPECT_NE(ErrorNumber([&] { Exec(a_->cnn(), "UPDATE TA SET ID = 3 WHERE ID = 1"); }), 0);
  Exec(a_->cnn(), "UPDATE TA SET ID = 4 WHERE ID = 1");
  EXPECT_EQ(Query(a_->cnn(), "SELECT ID FROM TA ORDER BY ID"), "2;3;4");
  run.end(true);
  EXPECT_EQ(Query(a_->cnn(), "SELECT ID, RUN FROM TA ORDER BY ID"), "2|12;3|30;4|11");
}

// A statement that changes many pages (far more than fit in a small statement
// journal) and fails on its last row is undone alone: the rows it had changed
// before are as they were, and the statements before it stay in the run.
TEST_P(TransactionTest, ALargeStatementThatFailsAtItsLastRowIsUndoneAlone) {
  TxRun run;
  Exec(a_->cnn(),
       "WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < 20000) "
       "INSERT INTO TA (ID, RUN, AMOUNT) SELECT I, 1, 2.5 FROM N");
  Exec(a_->cnn(), "UPDATE TA SET AMOUNT = 7.25 WHERE ID = 20000");
  // Every row changed, then the last one takes the first one's key.
  EXPECT_NE(ErrorNumber([&] {
              Exec(a_->cnn(), "UPDATE TA SET RUN = RUN + 1, AMOUNT = AMOUNT * 2, "
                              "ID = CASE WHEN ID = 20000 THEN 1 ELSE ID END");
            }),
            0);
  const std::string expected = "20000|20000|50004.75";
  const std::string totals = "SELECT COUNT(*) AS N, SUM(RUN) AS R, SUM(AMOUNT) AS A FROM TA";
  EXPECT_EQ(Query(a_->cnn(), totals), expected);
  Exec(a_->cnn(), "UPDATE TA SET RUN = 2 WHERE ID = 1");
  run.end(true);
  EXPECT_EQ(Query(a_->cnn(), totals), "20000|20001|50004.75");
}

// GETDATE() gives the clock at each statement of a run, also after a statement
// that failed and was undone.
TEST_P(TransactionTest, EveryStatementOfARunReadsTheClockOfItsOwnTime) {
  const qv::Date t1 = qv::Date::fromParts(2001, 2, 3, 4, 5, 6.789);
  const qv::Date t2 = qv::Date::fromParts(2001, 2, 3, 4, 5, 7.0);
  struct ClockReset {
    ~ClockReset() { dbtest::Site()->SetNow(std::nullopt); }
  } reset;
  TxRun run;
  const std::string now = "SELECT GETDATE() AS NOW FROM TA WHERE ID = 1";
  Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)");
  dbtest::Site()->SetNow(t1);
  EXPECT_EQ(Query(a_->cnn(), now), "2001-02-03 04:05:06.789");
  EXPECT_EQ(Query(a_->cnn(), now), "2001-02-03 04:05:06.789");
  dbtest::Site()->SetNow(t2);
  EXPECT_EQ(Query(a_->cnn(), now), "2001-02-03 04:05:07.000");
  dbtest::Site()->SetNow(t1);
  EXPECT_NE(ErrorNumber([&] { Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)"); }), 0);
  EXPECT_EQ(Query(a_->cnn(), now), "2001-02-03 04:05:06.789");
  dbtest::Site()->SetNow(t2);
  EXPECT_NE(ErrorNumber([&] { Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)"); }), 0);
  EXPECT_EQ(Query(a_->cnn(), now), "2001-02-03 04:05:07.000");
  run.end(false);
}

TEST_P(TransactionTest, ARunReleasedWithoutVoteLeavesNothing) {
  {
    TxRun run;
    Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)");
    Exec(b_->cnn(), "INSERT INTO TB VALUES (1, 1, 20)");
  }
  EXPECT_EQ(Query(a_->cnn(), "SELECT COUNT(*) FROM TA"), "0");
  EXPECT_EQ(Query(b_->cnn(), "SELECT COUNT(*) FROM TB"), "0");
}

TEST_P(TransactionTest, StatementsSeeEarlierOnesAndNeverBlockEachOther) {
  TxRun run;
  qv::db::Connection first(dbtest::Site()), second(dbtest::Site());
  first.Open(a_->cnn());
  second.Open(a_->cnn());
  EXPECT_TRUE(first.enlisted());
  first.Execute("INSERT INTO TA VALUES (1, 1, 10)");
  // The same row changed through another connection while the first one is
  // still open: one session, so no lock waits.
  EXPECT_EQ(second.Execute("UPDATE TA SET AMOUNT = 11 WHERE ID = 1"), 1);
  first.Close();
  // Closing a connection keeps its session's work in the run.
  EXPECT_EQ(Query(a_->cnn(), "SELECT AMOUNT FROM TA"), "11");
  second.Close();
  // Outside the run (another thread has no object context) nothing is visible
  // yet, and a reader does not wait for the run.
  std::string outside;
  std::thread([&] { outside = Query(a_->cnn(), "SELECT COUNT(*) FROM TA"); }).join();
  EXPECT_EQ(outside, "0");
  run.end(true);
  EXPECT_EQ(Query(a_->cnn(), "SELECT AMOUNT FROM TA"), "11");
}

TEST_P(TransactionTest, AFailingStatementUndoesOnlyItself) {
  TxRun run;
  Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)");
  EXPECT_EQ(ErrorNumber([&] { Exec(a_->cnn(), "UPDATE NOSUCHTABLE SET X = 1"); }), qv::err::NoSuchTable);
  // The second row of this statement breaks the key: none of it stays.
  EXPECT_EQ(ErrorNumber([&] { Exec(a_->cnn(), "INSERT INTO TA VALUES (2, 1, 20), (1, 1, 30)"); }),
            qv::err::SqlError);
  Exec(a_->cnn(), "INSERT INTO TA VALUES (3, 1, 30)");
  run.end(true);
  EXPECT_EQ(Query(a_->cnn(), "SELECT ID FROM TA ORDER BY ID"), "1;3");
}

TEST_P(TransactionTest, AConnectionOutlivingItsRunCannotWriteOutsideIt) {
  TxRun run;
  qv::db::Connection c(dbtest::Site());
  c.Open(a_->cnn());
  c.Execute("INSERT INTO TA VALUES (1, 1, 10)");
  run.end(true);
  EXPECT_EQ(ErrorNumber([&] { c.Execute("INSERT INTO TA VALUES (2, 1, 10)"); }),
            static_cast<int32_t>(0x8004D00Eu));
  c.Close();
  EXPECT_EQ(Query(a_->cnn(), "SELECT ID FROM TA"), "1");
}

// The run lock: a second run (another process) waits at its first enlistment
// until the first run has resolved, and then sees all of its work.
bool WaitsOnFlock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string needle = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line))
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(needle) != std::string::npos)
      return true;
  return false;
}

// The second run is this program started again (a fresh process: SQLite's
// locks do not survive fork()), told by QV_DBTEST_SECOND_RUN which database to
// use; it counts the rows of TA and ends with 0 when it sees the first run's row.
const int g_secondRun = [] {
  const char* cnn = std::getenv("QV_DBTEST_SECOND_RUN");
  if (!cnn) return 0;
  int code = 3;
  try {
    TxRun second(qv::Env::FromEnvironmentVariables());  // the first run's site, as QVELORA_REGISTRY names it
    qv::db::Connection c;  // in the run
    c.Open(cnn);  // waits for the first run
    code = Rows(c.Query("SELECT COUNT(*) FROM TA")) == "1" ? 0 : 4;
    c.Close();
    second.end(false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "second run: %s\n", e.what());
    code = 5;
  }
  _exit(code);
}();

TEST_P(TransactionTest, ASecondRunWaitsForTheFirst) {
  TxRun run;
  Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)");
  // The second run's environment: this one's, with the site and the database.
  qv::process::Options second;
  second.environment = {"QV_DBTEST_SECOND_RUN=" + a_->cnn()};
  std::vector<std::string> block =
      qv::process::EnvironmentWith(dbtest::Site()->ChildOptions(second).environment);
  std::vector<char*> envp;
  for (std::string& s : block) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char name[] = "second-run";
    char* argv[] = {name, nullptr};
    execve("/proc/self/exe", argv, envp.data());
    _exit(6);
  }
  bool waited = false;
  for (int i = 0; i < 6000 && !waited; ++i) {
    waited = WaitsOnFlock(child);
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waited) << "the second run did not wait for the run lock";
  run.end(true);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "3: no result, 4: the first run's row was not seen, 5: error, 6: not started";
}

// A run on another thread of the same process waits just the same (its hold on
// the run lock is a file of its own), and then sees all of the first run's work.
TEST_P(TransactionTest, ARunOnAnotherThreadWaitsForTheFirst) {
  TxRun run;
  Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)");
  std::string seen = "no result";
  std::thread second([&] {
    try {
      TxRun other;
      seen = Query(a_->cnn(), "SELECT COUNT(*) FROM TA");
      other.end(false);
    } catch (const std::exception& e) {
      seen = e.what();
    }
  });
  bool waited = false;
  for (int i = 0; i < 6000 && !waited; ++i) {
    waited = WaitsOnFlock(getpid());
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waited) << "the run on the other thread did not wait for the run lock";
  run.end(true);
  second.join();
  EXPECT_EQ(seen, "1");
}

// A run of `statements` inserts alternating between the two databases; it
// writes one byte to `signal` just before it commits.
[[noreturn]] void ChildRun(const std::string& a, const std::string& b, int runNo, int statements, int signal) {
  int code = 0;
  try {
    TxRun run;
    for (int i = 0; i < statements; ++i) {
      std::string id = std::to_string(runNo * 1000 + i);
      Exec(i % 2 ? b : a, std::string("INSERT INTO ") + (i % 2 ? "TB" : "TA") + " VALUES (" + id + ", " +
                              std::to_string(runNo) + ", " + id + ")");
    }
    if (write(signal, "c", 1) != 1) code = 3;
    run.end(true);
  } catch (...) {
    code = 2;
  }
  _exit(code);
}

TEST_P(TransactionTest, ARunKilledAtAnyPointIsAllThereOrNotAtAll) {
  constexpr int kStatements = 10, kKills = 50;
  using Clock = std::chrono::steady_clock;
  struct Child {
    pid_t pid;
    int signal;  // read end: one byte when the commit begins
  };
  auto runChild = [&](int runNo) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      ChildRun(a_->cnn(), b_->cnn(), runNo, kStatements, fds[1]);
    }
    close(fds[1]);
    return Child{pid, fds[0]};
  };
  auto awaitCommit = [](const Child& c) {
    char byte;
    return read(c.signal, &byte, 1) == 1;
  };
  // How long one whole run and its commit take here.
  auto start = Clock::now();
  Child first = runChild(1);
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(awaitCommit(first));
  auto commitStart = Clock::now();
  int status = 0;
  waitpid(first.pid, &status, 0);
  close(first.signal);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto end = Clock::now();
  long runMicros = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  long commitMicros = std::chrono::duration_cast<std::chrono::microseconds>(end - commitStart).count();

  // Half of the runs die anywhere, the other half during their commit.
  std::mt19937 rng(4711);
  std::uniform_int_distribution<long> anywhere(runMicros / 4, runMicros * 6 / 5);
  std::uniform_int_distribution<long> inCommit(0, commitMicros * 6 / 5);
  int complete = 0, none = 0;
  for (int runNo = 2; runNo < 2 + kKills; ++runNo) {
    SCOPED_TRACE("run " + std::to_string(runNo));
    Child child = runChild(runNo);
    ASSERT_GT(child.pid, 0);
    if (runNo % 2) {
      std::this_thread::sleep_for(std::chrono::microseconds(anywhere(rng)));
    } else {
      awaitCommit(child);
      std::this_thread::sleep_for(std::chrono::microseconds(inCommit(rng)));
    }
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
    close(child.signal);
    if (pg()) {
      // The server ends the killed run's sessions on its own; then the next run's
      // first use of each database ends what was left prepared.
      const std::string activity = "SELECT COUNT(*) FROM pg_stat_activity WHERE datname IN ('" + a_->name() +
                                   "','" + b_->name() + "')";
      for (int i = 0; i < 3000 && Query(dbtest::PgConnectionString("postgres"), activity) != "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      TxRun next;
      qv::db::Connection ca(dbtest::Site()), cb(dbtest::Site());
      ca.Open(a_->cnn());
      cb.Open(b_->cnn());
      ca.Close();
      cb.Close();
      next.end(false);
      EXPECT_EQ(preparedLeft(), "0");
    }
    std::string ra = Query(a_->cnn(), "SELECT COUNT(*) FROM TA WHERE RUN = " + std::to_string(runNo));
    std::string rb = Query(b_->cnn(), "SELECT COUNT(*) FROM TB WHERE RUN = " + std::to_string(runNo));
    const std::string half = std::to_string(kStatements / 2);
    EXPECT_TRUE((ra == "0" && rb == "0") || (ra == half && rb == half)) << ra << " and " << rb << " rows";
    complete += ra == half;
    none += ra == "0";
  }
  std::cout << "[ killed runs: " << complete << " complete, " << none << " not at all ]\n";
  if (!pg()) {
    EXPECT_EQ(Query(a_->cnn(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Query(b_->cnn(), "PRAGMA integrity_check"), "ok");
  }
}

TEST_F(SqliteTransactionTest, AWalFileTakesPartInARunAndStaysInWalMode) {
  // The multi-file commit needs the rollback journal while the run lasts; after
  // a test run or a real one the file is in WAL mode again.
  EXPECT_EQ(Query(a_->cnn(), "PRAGMA journal_mode=WAL"), "wal");
  EXPECT_EQ(Query(b_->cnn(), "PRAGMA journal_mode=WAL"), "wal");
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "run" : "test run");
    TxRun run;
    Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)");
    Exec(b_->cnn(), "INSERT INTO TB VALUES (1, 1, 20)");
    EXPECT_EQ(Query(b_->cnn(), "PRAGMA journal_mode"), "delete");
    run.end(commit);
    EXPECT_EQ(Query(a_->cnn(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(Query(b_->cnn(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(Query(b_->cnn(), "SELECT COUNT(*) FROM TB"), commit ? "1" : "0");
  }
}

// Statements after which SQLite has rolled back the whole transaction on its own
// (or that end it): nothing later in the run may be written in autocommit, and
// the run commits nothing.
TEST_F(SqliteTransactionTest, ATransactionThatSqliteEndedTakesNoFurtherWork) {
  a_->exec("CREATE TABLE TR (ID INTEGER PRIMARY KEY ON CONFLICT ROLLBACK)");
  a_->exec("INSERT INTO TR VALUES (1)");
  const struct {
    const char* name;
    const char* sql;
  } cases[] = {
      {"conflict rolls back", "INSERT INTO TR VALUES (1)"},
      {"statement rolls back", "ROLLBACK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxRun run;
    Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)");
    EXPECT_NE(ErrorNumber([&] { Exec(a_->cnn(), c.sql); }), 0);
    EXPECT_EQ(ErrorNumber([&] { Exec(a_->cnn(), "INSERT INTO TA VALUES (2, 1, 10)"); }),
              static_cast<int32_t>(0x8004D00Eu));
    EXPECT_EQ(ErrorNumber([&] { run.end(true); }), qv::mts::kContextAborted);
    EXPECT_EQ(Query(a_->cnn(), "SELECT COUNT(*) FROM TA"), "0");
  }
}

void Send(const std::string& cnn, const std::string& sql) {
  qv::db::Connection c(dbtest::Site());
  c.Open(cnn);
  c.Send(sql);
  c.Close();
}

// A watcher that reads the table before and after each UPDATE, as a run's
// reconciliation reads the rows of its statements, and swallows nothing of
// what its reads throw (the connection does).
class ReadingWatcher : public qv::db::StatementWatcher {
 public:
  std::vector<std::string> seen;
  void before(const std::string& sql, qv::db::Backend, const Query& query) override { read("before", sql, query); }
  void after(const std::string& sql, qv::db::Backend, const Query& query) override { read("after", sql, query); }

 private:
  void read(const std::string& when, const std::string& sql, const Query& query) {
    if (sql.rfind("UPDATE", 0) != 0) return;
    try {
      seen.push_back(when + " " + query("SELECT COALESCE(SUM(AMOUNT), 0) AS S FROM TA")->Value("S").toString());
    } catch (...) {
      seen.push_back(when + " failed");
      throw;
    }
  }
};

// Statements sent without waiting: the third of five fails. Its failure comes to
// light where their results are collected, as the error Execute would have
// raised; it alone is undone, the two after it never ran, and the run can go on.
// The same with a watcher that reads around the statements: a failure that its
// read collects is raised by the statement it watches, never lost in it.
TEST_F(PostgresTransactionTest, AStatementSentWithoutWaitingFailsWhereItsResultIsCollected) {
  std::string executed;  // the failure as Execute raises it
  {
    TxRun run;
    Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)");
    try {
      Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 30)");
    } catch (const qv::ComError& e) {
      executed = qv::HexNumber(e.number()) + " " + e.source() + " " + e.description();
    }
  }
  ASSERT_FALSE(executed.empty());
  struct Case {
    const char* name;
    std::function<void()> collect;
    bool committed;  // the run commits after the failure
  } cases[] = {
      {"collected on purpose", [] { qv::db::CollectSentStatements(); }, true},
      {"a query on the same database", [&] { Query(a_->cnn(), "SELECT COUNT(*) FROM TA"); }, true},
      {"a statement on the same database", [&] { Exec(a_->cnn(), "UPDATE TA SET AMOUNT = 0 WHERE ID = 1"); }, true},
      {"a statement on another database", [&] { Exec(b_->cnn(), "INSERT INTO TB VALUES (9, 1, 90)"); }, true},
      {"a statement sent to another database", [&] { Send(b_->cnn(), "INSERT INTO TB VALUES (9, 1, 90)"); }, true},
      {"the commit", [] {}, false},
      {"a watched statement on the same database", [&] { Send(a_->cnn(), "UPDATE TA SET AMOUNT = 0"); }, true},
  };
  for (const bool watched : {false, true})
  for (const Case& c : cases) {
    const bool watchedOnly = std::string(c.name) == "a watched statement on the same database";
    if (watchedOnly && !watched) continue;  // unwatched, a statement sent collects nothing
    SCOPED_TRACE(std::string(c.name) + (watched ? ", watched" : ""));
    a_->exec("DELETE FROM TA");
    b_->exec("DELETE FROM TB");
    ReadingWatcher watcher;
    std::optional<qv::db::WatchStatements> watch;
    if (watched) watch.emplace(&watcher);
    TxRun run;
    for (const char* sql : {"INSERT INTO TA VALUES (1, 1, 10)", "INSERT INTO TA VALUES (2, 1, 20)",
                            "INSERT INTO TA VALUES (1, 1, 30)", "INSERT INTO TA VALUES (4, 1, 40)",
                            "INSERT INTO TA VALUES (5, 1, 50)"})
      Send(a_->cnn(), sql);
    std::string raised;
    try {
      if (c.committed)
        c.collect();
      else
        run.end(true);
    } catch (const qv::db::SentStatementError& e) {
      raised = qv::HexNumber(e.number()) + " " + e.source() + " " + e.description();
    } catch (const qv::ComError& e) {
      raised = "(not as a sent statement's failure) " + std::string(e.what());
    }
    if (!c.committed) {
      // The commit fails and nothing of the run stays.
      EXPECT_FALSE(raised.empty());
      EXPECT_EQ(Query(a_->cnn(), "SELECT COUNT(*) FROM TA"), "0");
      continue;
    }
    EXPECT_EQ(raised, executed);
    if (watchedOnly) {
      EXPECT_EQ(watcher.seen, std::vector<std::string>{"before failed"});
    }
    // Collected once: nothing more is raised, and the session goes on.
    qv::db::CollectSentStatements();
    Exec(a_->cnn(), "INSERT INTO TA VALUES (6, 1, 60)");
    EXPECT_EQ(Query(b_->cnn(), "SELECT COUNT(*) FROM TB"), "0");
    run.end(true);
    EXPECT_EQ(Query(a_->cnn(), "SELECT ID, AMOUNT FROM TA ORDER BY ID"), "1|10;2|20;6|60");
  }
}

// A watched statement still goes without waiting: the watcher reads before it
// what the statements sent before it did, and after it what it did.
TEST_F(PostgresTransactionTest, AWatcherReadsWhatTheStatementsSentWithoutWaitingDid) {
  ReadingWatcher watcher;
  qv::db::WatchStatements watch(&watcher);
  TxRun run;
  Send(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)");
  Send(a_->cnn(), "INSERT INTO TA VALUES (2, 1, 20)");
  Send(a_->cnn(), "UPDATE TA SET AMOUNT = AMOUNT + 1");
  Send(a_->cnn(), "UPDATE TA SET AMOUNT = AMOUNT * 2 WHERE ID = 2");
  run.end(true);
  EXPECT_EQ(watcher.seen, (std::vector<std::string>{"before 30", "after 32", "before 32", "after 53"}));
  EXPECT_EQ(Query(a_->cnn(), "SELECT ID, AMOUNT FROM TA ORDER BY ID"), "1|11;2|42");
}

TEST_F(PostgresTransactionTest, ACommitThatCannotRecordItsDecisionSaysWhy) {
  // The decision log cannot be written (here a folder stands where the file
  // goes): the run is rolled back everywhere and the error names the log.
  namespace fs = std::filesystem;
  const std::string log = qv::mts::decision_log::Path(*dbtest::Site());
  const std::string aside = log + ".aside";
  std::error_code ec;
  fs::rename(log, aside, ec);
  fs::create_directory(log);
  std::string description;
  {
    TxRun run;
    Exec(a_->cnn(), "INSERT INTO TA VALUES (1, 1, 10)");
    Exec(b_->cnn(), "INSERT INTO TB VALUES (1, 1, 20)");
    try {
      run.end(true);
    } catch (const qv::ComError& e) {
      EXPECT_EQ(e.number(), qv::mts::kContextAborted);
      description = e.description();
    }
  }
  fs::remove(log);
  if (fs::exists(aside)) fs::rename(aside, log);
  EXPECT_EQ(description.rfind("The root transaction wanted to commit, but transaction aborted: ", 0), 0u)
      << description;
  EXPECT_NE(description.find("\"" + log + "\""), std::string::npos) << description;
  EXPECT_EQ(Query(a_->cnn(), "SELECT COUNT(*) FROM TA"), "0");
  EXPECT_EQ(Query(b_->cnn(), "SELECT COUNT(*) FROM TB"), "0");
  EXPECT_EQ(preparedLeft(), "0");
}

TEST_F(PostgresTransactionTest, TheNextRunEndsInDoubtTransactions) {
  // Two runs of a crashed process left their work prepared; only the first one's
  // commit decision reached the log. A prepared transaction that is not the
  // kit's stays untouched.
  const std::string decided = qv::com::NewGuid();
  const std::string undecided = qv::com::NewGuid();
  Exec(a_->cnn(), "BEGIN; INSERT INTO TA VALUES (1, 1, 10); PREPARE TRANSACTION 'qv_" + decided + "_1'");
  Exec(a_->cnn(), "BEGIN; INSERT INTO TA VALUES (2, 2, 10); PREPARE TRANSACTION 'qv_" + undecided + "_1'");
  Exec(a_->cnn(), "BEGIN; INSERT INTO TA VALUES (3, 3, 10); PREPARE TRANSACTION 'foreign_1'");
  Exec(b_->cnn(), "BEGIN; INSERT INTO TB VALUES (1, 1, 10); PREPARE TRANSACTION 'qv_" + decided + "_2'");
  qv::mts::decision_log::RecordCommit(*dbtest::Site(), decided);

  TxRun run;
  qv::db::Connection c(dbtest::Site());
  c.Open(a_->cnn());
  EXPECT_EQ(Rows(c.Query("SELECT gid FROM pg_prepared_xacts WHERE database = current_database()")), "foreign_1");
  c.Close();
  run.end(false);
  EXPECT_EQ(Query(a_->cnn(), "SELECT ID FROM TA"), "1");
  // b was not part of that run; the tool's recovery ends its transaction.
  EXPECT_EQ(qv::db::RecoverInDoubt(*dbtest::Site(), b_->cnn()), 1);
  EXPECT_EQ(Query(b_->cnn(), "SELECT ID FROM TB"), "1");
  EXPECT_EQ(qv::db::RecoverInDoubt(*dbtest::Site(), b_->cnn()), 0);
  Exec(a_->cnn(), "ROLLBACK PREPARED 'foreign_1'");
}

// The data sources of the test site, as a site's registry names its databases.
class SiteDataSources {
 public:
  void add(const std::string& name, const std::string& database) {
    const std::string key = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\" + name;
    qv::reg::SetString(*dbtest::Site(), key, "SERVER", dbtest::PgServer());
    qv::reg::SetString(*dbtest::Site(), key, "Database", database);
    qv::reg::SetString(*dbtest::Site(), key, "UID", dbtest::PgUser());
    qv::reg::SetString(*dbtest::Site(), key, "PWD", "");
    keys_.push_back(key);
  }
  void remove(const std::string& name) {
    qv::reg::DeleteKeyTree(*dbtest::Site(), "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\" + name);
  }
  ~SiteDataSources() {
    for (const auto& k : keys_) qv::reg::DeleteKeyTree(*dbtest::Site(), k);
  }

 private:
  std::vector<std::string> keys_;
};

TEST_F(PostgresTransactionTest, ARunFirstFinishesDecidedWorkOnEveryDatabaseOfItsSite) {
  // A run was killed after its first COMMIT PREPARED: a is committed, b still
  // prepared. The next run uses only a; b must be committed all the same.
  SiteDataSources sources;
  sources.add("QA", a_->name());
  sources.add("QB", b_->name());
  const std::string decided = qv::com::NewGuid();
  Exec(b_->cnn(), "BEGIN; INSERT INTO TB VALUES (1, 1, 10); PREPARE TRANSACTION 'qv_" + decided + "_2'");
  qv::mts::decision_log::RecordCommit(*dbtest::Site(), decided);

  TxRun run;
  Exec(a_->cnn(), "INSERT INTO TA VALUES (7, 7, 1)");
  run.end(true);
  EXPECT_EQ(Query(b_->cnn(), "SELECT ID FROM TB"), "1");
  EXPECT_EQ(preparedLeft(), "0");
}

TEST_F(PostgresTransactionTest, ARunDoesNotStartWhileADecidedTransactionCannotBeFinished) {
  SiteDataSources sources;
  sources.add("QA", a_->name());
  sources.add("QGone", a_->name() + "_gone");  // the database cannot be reached
  const std::string decided = qv::com::NewGuid();
  qv::mts::decision_log::RecordCommit(*dbtest::Site(), decided);
  {
    TxRun run;
    try {
      Exec(a_->cnn(), "INSERT INTO TA VALUES (8, 8, 1)");
      ADD_FAILURE() << "the run started";
    } catch (const qv::ComError& e) {
      EXPECT_NE(e.description().find("QGone"), std::string::npos) << e.description();
      EXPECT_NE(e.description().find(decided), std::string::npos) << e.description();
    }
  }
  EXPECT_EQ(Query(a_->cnn(), "SELECT COUNT(*) FROM TA"), "0");
  // Once every database can be reached, runs start again.
  sources.remove("QGone");
  EXPECT_EQ(qv::db::RecoverSite(dbtest::Site()), 0);
  TxRun run;
  Exec(a_->cnn(), "INSERT INTO TA VALUES (8, 8, 1)");
  run.end(true);
  EXPECT_EQ(Query(a_->cnn(), "SELECT COUNT(*) FROM TA"), "1");
}

// A run over a SQLite file and a PostgreSQL database: two participants, so the
// two-phase protocol (SQLite commits after the decision, before the prepared work).
TEST(MixedTransactionTest, ARunOverBothBackendsCommitsOrRollsBackBoth) {
  dbtest::RequirePostgres();
  if (HasFatalFailure()) return;
  TestDatabase file(Kind::SQLite, "mixed"), server(Kind::PostgreSQL, "mixed");
  file.exec("CREATE TABLE TA (ID {ID} PRIMARY KEY)");
  server.exec("CREATE TABLE TB (ID {ID} PRIMARY KEY)");
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    TxRun run;
    Exec(file.cnn(), "INSERT INTO TA VALUES (1)");
    Exec(server.cnn(), "INSERT INTO TB VALUES (1)");
    run.end(commit);
    EXPECT_EQ(Query(file.cnn(), "SELECT COUNT(*) FROM TA"), commit ? "1" : "0");
    EXPECT_EQ(Query(server.cnn(), "SELECT COUNT(*) FROM TB"), commit ? "1" : "0");
  }
}

// The SQLite file cannot commit (a reader holds it and the run does not wait):
// the PostgreSQL database enlisted before it must not keep its part either.
TEST(MixedTransactionTest, ASqliteCommitThatFailsRollsBackThePostgresPart) {
  dbtest::RequirePostgres();
  if (HasFatalFailure()) return;
  TestDatabase file(Kind::SQLite, "mixedfail"), server(Kind::PostgreSQL, "mixedfail");
  file.exec("CREATE TABLE TA (ID {ID} PRIMARY KEY)");
  server.exec("CREATE TABLE TB (ID {ID} PRIMARY KEY)");
  qv::db::Connection reader(dbtest::Site());  // outside the run: a session of its own
  reader.Open(file.cnn());
  reader.Execute("BEGIN");
  EXPECT_EQ(Rows(reader.Query("SELECT COUNT(*) FROM TA")), "0");
  int32_t error = 0;
  {
    TxRun run;
    Exec(server.cnn(), "INSERT INTO TB VALUES (1)");
    Exec(file.cnn(), "PRAGMA busy_timeout = 0");
    Exec(file.cnn(), "INSERT INTO TA VALUES (1)");
    error = ErrorNumber([&] { run.end(true); });
  }
  reader.Execute("COMMIT");
  reader.Close();
  EXPECT_EQ(error, qv::mts::kContextAborted);
  EXPECT_EQ(Query(file.cnn(), "SELECT COUNT(*) FROM TA"), "0");
  EXPECT_EQ(Query(server.cnn(), "SELECT COUNT(*) FROM TB"), "0");
  EXPECT_EQ(Query(dbtest::PgConnectionString("postgres"),
                  "SELECT COUNT(*) FROM pg_prepared_xacts WHERE database = '" + server.name() + "'"),
            "0");
}

// A run over a SQLite file and two PostgreSQL databases, killed at each point
// of its commit: the SQLite commit is the decision (its id is written within
// it), so after recovery either all three have the run's row or none has, and
// nothing stays prepared. Before the decision nothing of the run is recorded.
TEST(MixedTransactionTest, ARunKilledAtEachPointOfItsCommitIsAllThereOrNotAtAll) {
  dbtest::RequirePostgres();
  if (HasFatalFailure()) return;
  TestDatabase file(Kind::SQLite, "killed"), one(Kind::PostgreSQL, "killed1"), two(Kind::PostgreSQL, "killed2");
  for (auto* d : {&file, &one, &two}) d->exec("CREATE TABLE TA (ID {ID} PRIMARY KEY)");
  SiteDataSources sources;
  sources.add("QOne", one.name());
  sources.add("QTwo", two.name());
  struct Case {
    const char* point;
    bool committed;
  } cases[] = {
      {"before-prepare", false}, {"after-prepare", false},     {"after-decision", true},
      {"after-first-commit", true}, {"after-commits", true}, {"after-everything", true},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    ++id;
    // The site's log as other tests of this process left it.
    std::string logBefore;
    dbtest::Site()->ReadFile(qv::mts::decision_log::Path(*dbtest::Site()), logBefore);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      int code = 0;
      try {
        // The run's site strikes it at the point (the same site, through an
        // environment of its own that carries the setting).
        qv::Env::Options struck;
        struck.registryPath = dbtest::Site()->registryPath();
        struck.environment = {std::string("QV_TEST_CRASH_AT=") + c.point};
        TxRun run(qv::Env::Open(struck));
        for (auto* d : {&file, &one, &two}) Exec(d->cnn(), "INSERT INTO TA VALUES (" + std::to_string(id) + ")");
        if (write(fds[1], &id, sizeof id) != sizeof id) code = 3;
        run.end(true);
      } catch (...) {
        code = 2;
      }
      _exit(code);
    }
    close(fds[1]);
    int seen = 0;
    EXPECT_EQ(read(fds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed at " << c.point;
    const std::string activity = "SELECT COUNT(*) FROM pg_stat_activity WHERE datname IN ('" + one.name() + "','" +
                                 two.name() + "')";
    for (int i = 0; i < 3000 && Query(dbtest::PgConnectionString("postgres"), activity) != "0"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    qv::db::RecoverSite(dbtest::Site());
    EXPECT_EQ(Query(dbtest::PgConnectionString("postgres"),
                    "SELECT COUNT(*) FROM pg_prepared_xacts WHERE database IN ('" + one.name() + "','" + two.name() +
                        "')"),
              "0");
    const std::string expected = c.committed ? "1" : "0";
    for (auto* d : {&file, &one, &two})
      EXPECT_EQ(Query(d->cnn(), "SELECT COUNT(*) FROM TA WHERE ID = " + std::to_string(id)), expected) << d->name();
    // The run's SQLite commit wrote no line into the log file.
    std::string log;
    dbtest::Site()->ReadFile(qv::mts::decision_log::Path(*dbtest::Site()), log);
    ASSERT_EQ(log.compare(0, logBefore.size(), logBefore), 0) << log;
    EXPECT_EQ(log.find("COMMIT ", logBefore.size()), std::string::npos) << log;
  }
}

// A SQLite file of the run replaced (a new file renamed over it) or removed
// while the run works: the run's work would go into a file that nobody reads
// any more, so nothing of the run is committed, in any file or database.
TEST(MixedTransactionTest, AFileReplacedWhileTheRunWorksStopsItsCommit) {
  dbtest::RequirePostgres();
  if (HasFatalFailure()) return;
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool withServer;  // a PostgreSQL database in the run too (two-phase)
    bool remove;      // removed, else replaced
  } cases[] = {
      {"replaced, SQLite alone", false, false},
      {"removed, SQLite alone", false, true},
      {"replaced, with a server", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase first(Kind::SQLite, "kept"), second(Kind::SQLite, "swapped"), server(Kind::PostgreSQL, "swap");
    // (one table per file: the files of a run share one connection)
    first.exec("CREATE TABLE TA (ID {ID} PRIMARY KEY)");
    second.exec("CREATE TABLE TB (ID {ID} PRIMARY KEY)");
    server.exec("CREATE TABLE TC (ID {ID} PRIMARY KEY)");
    const std::string path = second.cnn().substr(second.cnn().rfind("database=") + 9);
    const std::string aside = path + ".aside";
    fs::copy_file(path, aside);
    std::string description;
    int32_t number = 0;
    {
      TxRun run;
      Exec(first.cnn(), "INSERT INTO TA VALUES (1)");
      Exec(second.cnn(), "INSERT INTO TB VALUES (1)");
      if (c.withServer) Exec(server.cnn(), "INSERT INTO TC VALUES (1)");
      if (c.remove)
        fs::rename(path, aside + ".gone");
      else
        fs::rename(aside, path);
      try {
        run.end(true);
      } catch (const qv::ComError& e) {
        number = e.number();
        description = e.description();
      }
    }
    if (c.remove) fs::rename(aside, path);
    EXPECT_EQ(number, qv::mts::kContextAborted);
    EXPECT_NE(description.find("\"" + path + "\" was " + (c.remove ? "removed" : "replaced") + " while the run worked"),
              std::string::npos)
        << description;
    EXPECT_EQ(Query(first.cnn(), "SELECT COUNT(*) FROM TA"), "0");
    EXPECT_EQ(Query(second.cnn(), "SELECT COUNT(*) FROM TB"), "0");
    EXPECT_EQ(Query(server.cnn(), "SELECT COUNT(*) FROM TC"), "0");
    EXPECT_EQ(Query(dbtest::PgConnectionString("postgres"),
                    "SELECT COUNT(*) FROM pg_prepared_xacts WHERE database = '" + server.name() + "'"),
              "0");
    std::error_code ec;
    fs::remove(aside + ".gone", ec);
    fs::remove(aside, ec);
  }
}

// The decision database answers recovery: the ids it holds are committed, and
// one that is not a database is an error, never "not committed".
TEST(DecisionDatabaseTest, HoldsTheDecisionsOfLastResourceCommits) {
  namespace fs = std::filesystem;
  const qv::DecisionLog log = dbtest::Site()->decisionLog();
  EXPECT_EQ(log.databasePath(), fs::path(log.path()).replace_extension(".txdecisions.db").string());
  const std::string id = qv::com::NewGuid();
  EXPECT_FALSE(log.IsCommitted(id));
  dbtest::ExecOn("driver={SQL Server};server=sqlite;uid=;pwd=;database=" + log.PrepareDatabase(),
                 "INSERT INTO qv_decision (txid, decided) VALUES ('" + id + "', '2026-06-15')");
  EXPECT_TRUE(log.IsCommitted(id));
  const std::vector<std::string> pending = log.Pending();
  EXPECT_NE(std::find(pending.begin(), pending.end(), id), pending.end());
  log.ForgetDecided(id);
  EXPECT_FALSE(log.IsCommitted(id));

  fs::rename(log.databasePath(), log.databasePath() + ".aside");
  std::ofstream(log.databasePath()) << "not a database, but long enough to be read as a header of one";
  int32_t number = 0;
  std::string description;
  try {
    log.IsCommitted(id);
  } catch (const qv::ComError& e) {
    number = e.number();
    description = e.description();
  }
  fs::remove(log.databasePath());
  fs::rename(log.databasePath() + ".aside", log.databasePath());
  EXPECT_NE(number, 0);
  EXPECT_NE(description.find("\"" + log.databasePath() + "\""), std::string::npos) << description;
}

INSTANTIATE_TEST_SUITE_P(Backends, TransactionTest, ::testing::Values(Kind::SQLite, Kind::PostgreSQL),
                         dbtest::KindParamName);

}  // namespace
