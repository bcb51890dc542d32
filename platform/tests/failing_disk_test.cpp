// A site whose disk fails where it matters: the decision of a transaction over
// two PostgreSQL databases that cannot be made durable, and a registry file
// that cannot be replaced. Each failure is reported, and nothing is committed
// or changed: every table, the log's decisions and the registry file are as
// they were before.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db_testing.h"
#include "qv/error.h"
#include "qv/fault_env.h"
#include "qv/registry.h"

namespace {

namespace fs = std::filesystem;
using dbtest::Kind;
using dbtest::TestDatabase;
using dbtest::TxRun;
using qv::testing::Fault;
using qv::testing::FaultEnv;
using qv::testing::Op;

std::string Query(const std::string& cnn, const std::string& sql) {
  return dbtest::Rows(qv::db::Recordset::Open(sql, cnn));
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The entries of a folder, sorted, as one line.
std::string Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string line;
  for (const auto& n : names) line += n + " ";
  return line;
}

// A site folder of its own, removed at the end.
class SiteFolder {
 public:
  SiteFolder() {
    char tmpl[] = "/tmp/qv-faultsite-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~SiteFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path registry() const { return dir_ / "registry.reg"; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

struct DecisionCase {
  const char* name;
  Fault fault;
};

// The decision "COMMIT <id>" goes into the log file before any database is
// told to commit. A log that cannot be opened, written or synced stops the
// commit: both databases roll back, nothing stays prepared, the error names the
// log, and the log holds no decision to commit.
TEST(FailingDiskTest, ADecisionThatCannotBeMadeDurableCommitsNothing) {
  dbtest::RequirePostgres();
  if (HasFatalFailure()) return;
  const DecisionCase cases[] = {
      {"sync of the log", {Op::Sync, ".txlog"}},
      {"write of the log", {Op::Write, ".txlog"}},
      {"open of the log", {Op::Open, ".txlog"}},
      {"lock of the log", {Op::Lock, ".txlog"}},
      {"sync of the log's new folder entry", {Op::SyncFolder, "", 1}},
  };
  TestDatabase a(Kind::PostgreSQL, "faulta"), b(Kind::PostgreSQL, "faultb");
  a.exec("CREATE TABLE TA (ID {ID} PRIMARY KEY, AMOUNT {AMOUNT})");
  b.exec("CREATE TABLE TB (ID {ID} PRIMARY KEY, AMOUNT {AMOUNT})");
  a.exec("INSERT INTO TA VALUES (1, 10)");
  b.exec("INSERT INTO TB VALUES (1, 20)");
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    SiteFolder site;
    std::ofstream(site.registry()) << "REGEDIT4\n\n";
    const auto env = FaultEnv::Open(site.registry().string());
    const qv::DecisionLog log = env->decisionLog();
    Fault fault = c.fault;
    if (fault.op == Op::SyncFolder) fault.pathEnd = qv::FolderOf(log.path());
    std::string txId, description;
    int32_t number = 0;
    {
      TxRun run(env);
      txId = run.tx()->id();
      dbtest::ExecOn(a.cnn(), "UPDATE TA SET AMOUNT = 11");
      dbtest::ExecOn(b.cnn(), "UPDATE TB SET AMOUNT = 21");
      env->Fail(fault);
      try {
        run.end(true);
      } catch (const qv::ComError& e) {
        number = e.number();
        description = e.description();
      }
    }
    EXPECT_EQ(env->struck(), 1);
    EXPECT_EQ(number, qv::mts::kContextAborted) << description;
    EXPECT_NE(description.find(log.path()), std::string::npos) << description;
    EXPECT_EQ(Query(a.cnn(), "SELECT ID, AMOUNT FROM TA"), "1|10");
    EXPECT_EQ(Query(b.cnn(), "SELECT ID, AMOUNT FROM TB"), "1|20");
    EXPECT_EQ(Query(dbtest::PgConnectionString("postgres"),
                    "SELECT COUNT(*) FROM pg_prepared_xacts WHERE database IN ('" + a.name() + "','" + b.name() + "')"),
              "0");
    env->Heal();
    EXPECT_FALSE(log.IsCommitted(txId)) << FileText(log.path());
    EXPECT_TRUE(log.Pending().empty()) << FileText(log.path());
  }
}

struct RegistryCase {
  const char* name;
  Fault fault;
};

// A registry file that cannot be replaced keeps what it held: the write is
// refused with the file's name, no copy is left beside it, and the next write
// (the disk healed) goes through.
TEST(FailingDiskTest, ARegistryFileThatCannotBeReplacedKeepsWhatItHeld) {
  const RegistryCase cases[] = {
      {"create of the new copy", {Op::Open, "", 1, EIO, "/.registry.reg."}},
      {"write of the new copy", {Op::Write, "", 1, EIO, "/.registry.reg."}},
      {"sync of the new copy", {Op::Sync, "", 1, EIO, "/.registry.reg."}},
      {"rename over the file", {Op::Rename, "/registry.reg"}},
      {"sync of the folder", {Op::SyncFolder, "", 1}},
      {"lock of the file", {Op::Lock, "/registry.reg.lock", 0}},
  };
  for (const RegistryCase& c : cases) {
    SCOPED_TRACE(c.name);
    SiteFolder site;
    const std::string before =
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Shop]\n\"Name\"=\"before\"\n\n";
    std::ofstream(site.registry()) << before;
    const auto env = FaultEnv::Open(site.registry().string());
    EXPECT_EQ(qv::reg::GetString(*env, "HKLM\\SOFTWARE\\Shop", "Name").value_or(""), "before");
    Fault fault = c.fault;
    if (fault.op == Op::SyncFolder) fault.pathEnd = site.dir().string();
    env->Fail(fault);
    std::string description;
    try {
      qv::reg::SetString(*env, "HKLM\\SOFTWARE\\Shop", "Name", "after");
    } catch (const qv::ComError& e) {
      description = e.description();
    }
    EXPECT_GE(env->struck(), 1);
    EXPECT_NE(description.find(site.registry().string()), std::string::npos) << description;
    if (c.fault.op != Op::SyncFolder) {
      // Replaced after all only when the folder entry was what failed.
      EXPECT_EQ(FileText(site.registry()), before);
      EXPECT_EQ(qv::reg::GetString(*env, "HKLM\\SOFTWARE\\Shop", "Name").value_or(""), "before");
    }
    // Beside the file only its write lock stays (as after every write).
    EXPECT_EQ(Entries(site.dir()), "registry.reg registry.reg.lock ");
    env->Heal();
    qv::reg::SetString(*env, "HKLM\\SOFTWARE\\Shop", "Name", "after");
    EXPECT_EQ(qv::reg::GetString(*env, "HKLM\\SOFTWARE\\Shop", "Name").value_or(""), "after");
  }
}

}  // namespace
