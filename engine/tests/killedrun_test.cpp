// A real internal run killed (SIGKILL) while it writes the members' spend
// limits and at every point of its commit, on a SQLite
// site, a PostgreSQL site and a site that mixes both (QListing on PostgreSQL,
// the rest SQLite): after recovery and the next run, every table and every
// member's spend limit is what one undisturbed run of an identical site gives,
// and nothing is left prepared or in the spend-limit journal. The sample
// company at a small scale is the same company every time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SiteFixture.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/process.h"
#include "qv/registry.h"


using namespace qvtest;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kSample{"--sample", "--scale", "0.001"};
const char* const kDataSources[] = {"QVCommon", "QListing", "QVendo", "QAcquire"};

enum class Kind { SQLite, PostgreSQL, Mixed };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::SQLite:
      return "SQLite";
    case Kind::PostgreSQL:
      return "PostgreSQL";
    case Kind::Mixed:
      return "mixed";
  }
  return "";
}

// A sample site of one kind. A mixed site is a SQLite site whose QListing data
// source names the QListing database of a PostgreSQL sample site (the donor).
class Site {
 public:
  explicit Site(Kind kind) : kind_(kind) {
    if (kind == Kind::Mixed) {
      donor_ = std::make_unique<TestSite>(Backend::PostgreSQL, kSample);
      site_ = std::make_unique<TestSite>(Backend::SQLite, kSample);
      const std::string donorKey = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QListing";
      std::map<std::string, std::string> values;
      {
        qv::EnvScope scope(qv::Env::Open(donor_->registry()));
        for (const char* v : {"SERVER", "Database", "UID", "PWD"}) values[v] = qv::reg::GetString(donorKey, v).value_or("");
      }
      qv::EnvScope scope(qv::Env::Open(site_->registry()));
      for (const auto& [name, value] : values) {
        own_[name] = qv::reg::GetString(donorKey, name).value_or("");
        qv::reg::SetString(donorKey, name, value);
      }
    } else {
      site_ = std::make_unique<TestSite>(kind == Kind::SQLite ? Backend::SQLite : Backend::PostgreSQL, kSample);
    }
  }

  ~Site() {
    // The site's own QListing again, so that dropping it leaves the donor's
    // database to the donor.
    if (own_.empty()) return;
    qv::EnvScope scope(qv::Env::Open(site_->registry()));
    for (const auto& [name, value] : own_) qv::reg::SetString("HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QListing", name, value);
  }

  Backend backendOf(const std::string& dsn) const {
    if (kind_ == Kind::Mixed) return dsn == "QListing" ? Backend::PostgreSQL : Backend::SQLite;
    return site_->backend();
  }
  const TestSite& site() const { return *site_; }

  ToolResult Valtrane(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    std::vector<std::string> all{"QVELORA_REGISTRY=" + site_->registry(), std::string("QVELORA_NOW=") + kNow};
    all.insert(all.end(), env.begin(), env.end());
    return RunTool("valtrane", args, all);
  }
  ToolResult Recover() const { return RunTool("qvsite", {"recover", site_->dir()}); }

  std::string Dump(const std::string& dsn) const {
    // The mixed site's QListing is the donor's database, read as the donor's.
    const TestSite& owner = donor_ && dsn == "QListing" ? *donor_ : *site_;
    qv::EnvScope scope(qv::Env::Open(owner.registry()));
    return owner.Dump(dsn);
  }
  // Every member with a spend limit: "cn limit" lines in cn order.
  std::string Limits() const {
    const auto r = qv::process::Run({"ldapsearch", "-Q", "-Y", "EXTERNAL", "-H",
                                     qv::ds::ServerSocketUri(site_->dir() + "/ldap"), "-LLL", "-S", "cn", "-b",
                                     "ou=Members,o=Q-Velora", "(SpendLimit=*)", "cn", "SpendLimit"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.rfind("cn: ", 0) == 0) out += line.substr(4);
      if (line.rfind("SpendLimit: ", 0) == 0) out += " " + line.substr(12) + "\n";
    }
    return out;
  }
  std::string JournalPath() const { return fs::canonical(site_->registry()).string() + ".spendlimits"; }
  bool JournalLeft() const { return fs::exists(JournalPath()); }

  // A real run stopped at `point` of its commit (SIGSTOP) while `meanwhile`
  // changes the world, then let go: its exit status and its output.
  ToolResult RunPausedAt(const std::string& point, const std::function<void()>& meanwhile) const {
    const std::string program = BinaryDir() + "/valtrane";
    const std::string output = site_->dir() + "/paused-run.out";
    std::vector<std::string> args{program, "run", "internal"};
    std::vector<std::string> env = qv::process::EnvironmentWith(
        {"QVELORA_REGISTRY=" + site_->registry(), std::string("QVELORA_NOW=") + kNow, "QV_TEST_PAUSE_AT=" + point});
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ToolResult r;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return r;
    int status = 0;
    ::waitpid(pid, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      meanwhile();
      ::kill(pid, SIGCONT);
      ::waitpid(pid, &status, 0);
    } else {
      ADD_FAILURE() << "the run did not stop at " << point;
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(output);
    std::ostringstream text;
    text << in.rdbuf();
    r.out = text.str();
    return r;
  }
  // Prepared transactions left in the PostgreSQL databases of the site.
  std::string PreparedLeft() const {
    if (kind_ == Kind::SQLite) return "0";
    const std::string prefix = fs::path(kind_ == Kind::Mixed ? donor_->dir() : site_->dir()).filename().string();
    auto rs = qv::db::Recordset::Open(
        "SELECT COUNT(*) AS N FROM pg_prepared_xacts WHERE database LIKE '" + prefix + "\\_%'",
        "driver={SQL Server};server=" + PgServer() + ";uid=" + std::string(std::getenv("PGUSER") ? std::getenv("PGUSER") : "") +
            ";pwd=;database=postgres");
    return Text(rs->Value("N"));
  }

 private:
  static std::string PgServer() {
    std::string host = std::getenv("PGHOST") ? std::getenv("PGHOST") : "localhost";
    const char* port = std::getenv("PGPORT");
    return port ? host + ":" + port : host;
  }

  Kind kind_;
  std::unique_ptr<TestSite> donor_;
  std::unique_ptr<TestSite> site_;
  std::map<std::string, std::string> own_;  // the mixed site's own QListing values
};

// What one undisturbed real run gives, per backend: the tables of each data
// source and the members' limits.
struct Outcome {
  std::map<std::string, std::string> tables;
  std::string limits;
};

Outcome UndisturbedRun(Kind kind) {
  Site site(kind);
  const ToolResult r = site.Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Outcome o;
  for (const char* dsn : kDataSources) o.tables[dsn] = site.Dump(dsn);
  o.limits = site.Limits();
  return o;
}

TEST(KilledRunTest, ARunKilledAtAnyPointOfItsCommitConvertsEverythingExactlyOnce) {
  if (!std::getenv("QV_TEST_POSTGRES")) FAIL() << "QV_TEST_POSTGRES is not set: start the test servers";
  std::map<Backend, Outcome> reference;
  reference[Backend::SQLite] = UndisturbedRun(Kind::SQLite);
  reference[Backend::PostgreSQL] = UndisturbedRun(Kind::PostgreSQL);
  ASSERT_NE(reference[Backend::SQLite].limits, "");
  ASSERT_EQ(reference[Backend::SQLite].limits, reference[Backend::PostgreSQL].limits);

  struct Case {
    Kind kind;
    const char* point;  // where the run is killed (qv::mts::CommitPoint)
    bool recoverFirst;  // `qvsite recover` before the next run, else the run alone
    const char* writes = "window";  // how the members are written (QVELORA_DIRECTORY_WRITES)
  } cases[] = {
      // While the offices' searches are outstanding together.
      {Kind::SQLite, "directory-searches-outstanding", false, "window"},
      {Kind::PostgreSQL, "directory-searches-outstanding", true, "window"},
      // While the members are written: modifications sent, answers not read.
      {Kind::SQLite, "directory-writes-outstanding", false, "window"},
      {Kind::PostgreSQL, "directory-writes-outstanding", true, "window"},
      {Kind::SQLite, "directory-writes-outstanding", true, "single"},
      // The commit.
      {Kind::SQLite, "before-prepare", true},       {Kind::SQLite, "after-prepare", false},
      {Kind::SQLite, "after-decision", true},       {Kind::SQLite, "after-decision", false},
      {Kind::SQLite, "after-first-commit", true},   {Kind::SQLite, "after-everything", false},
      {Kind::PostgreSQL, "before-prepare", false},  {Kind::PostgreSQL, "after-prepare", true},
      {Kind::PostgreSQL, "after-decision", true},   {Kind::PostgreSQL, "after-decision", false},
      {Kind::PostgreSQL, "after-first-commit", true}, {Kind::PostgreSQL, "after-everything", true},
      {Kind::Mixed, "before-prepare", true},        {Kind::Mixed, "after-prepare", true},
      {Kind::Mixed, "after-decision", true},        {Kind::Mixed, "after-decision", false},
      {Kind::Mixed, "after-first-commit", false},   {Kind::Mixed, "after-everything", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + " site killed at " + c.point + " (" + c.writes + ")" +
                 (c.recoverFirst ? ", then recovered" : ", then run again"));
    Site site(c.kind);
    const ToolResult killed = site.Valtrane(
        {"run", "internal"},
        {std::string("QV_TEST_CRASH_AT=") + c.point, std::string("QVELORA_DIRECTORY_WRITES=") + c.writes});
    ASSERT_EQ(killed.status, 128 + 9) << "the run was not killed at " << c.point << ":\n" << killed.out << killed.err;
    if (c.recoverFirst) {
      const ToolResult recovered = site.Recover();
      EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
      EXPECT_FALSE(site.JournalLeft()) << recovered.err;
      EXPECT_EQ(site.PreparedLeft(), "0");
    }
    const ToolResult next = site.Valtrane({"run", "internal"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    for (const char* dsn : kDataSources)
      EXPECT_EQ(site.Dump(dsn), reference[site.backendOf(dsn)].tables[dsn]) << dsn;
    EXPECT_EQ(site.Limits(), reference[Backend::SQLite].limits);
    EXPECT_FALSE(site.JournalLeft());
    EXPECT_EQ(site.PreparedLeft(), "0");
  }
}

// What a run does when something strikes between its writes and its commit:
// a database file replaced (the run fails and restores everything), or the
// spend-limit journal that cannot be removed after the decision (the run
// committed; it says so, and what is left is finished by `qvsite recover`).
TEST(KilledRunTest, WhatStrikesAtTheCommitIsReportedAsWhatReallyHappened) {
  if (!std::getenv("QV_TEST_POSTGRES")) FAIL() << "QV_TEST_POSTGRES is not set: start the test servers";
  const Outcome reference = UndisturbedRun(Kind::SQLite);
  // A folder in the journal's place, which cannot be removed as a file; the
  // journal put back afterwards.
  const auto blockJournal = [](const Site& s, const std::string&) {
    fs::rename(s.JournalPath(), s.JournalPath() + ".aside");
    fs::create_directory(s.JournalPath());
    std::ofstream(s.JournalPath() + "/in-the-way") << "x";
  };
  const auto unblockJournal = [](const Site& s, const std::string&) {
    fs::remove_all(s.JournalPath());
    fs::rename(s.JournalPath() + ".aside", s.JournalPath());
  };
  struct Case {
    const char* name;
    Kind kind;
    // At the pause: what is done to the site (given the site and a copy of
    // qvcommon.db made before the run), and how it is mended after the run.
    std::function<void(const Site&, const std::string&)> strike, mend;
    int status;
    std::vector<std::string> says;
    bool committed;
  } cases[] = {
      {"journal cannot be removed, SQLite site", Kind::SQLite,
       blockJournal, unblockJournal,
       3,
       {"CONVERSION SUCCESSFUL\n\nChanges have been committed.\n\nNot every part of the run could finish its commit:\n",
        "Cannot remove the spend-limit journal", "What is left is finished by the next conversion run, or at once by "
        "\"qvsite recover "},
       true},
      {"journal cannot be removed, PostgreSQL site", Kind::PostgreSQL,
       blockJournal, unblockJournal,
       3,
       {"CONVERSION SUCCESSFUL\n\nChanges have been committed.\n", "Cannot remove the spend-limit journal",
        "qvsite recover "},
       true},
      {"qvcommon.db replaced by its copy from before the run", Kind::SQLite,
       [](const Site& s, const std::string& copy) { fs::rename(copy, s.site().dir() + "/qvcommon.db"); },
       [](const Site&, const std::string&) {}, 2,
       {"qvcommon.db\" was replaced while the run worked on it", "Changes were not committed",
        "were restored to their values before it"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(c.kind);
    const std::string before = site.Limits();
    const std::string copy = site.site().dir() + "/qvcommon.db.copy";
    if (c.kind != Kind::PostgreSQL) fs::copy_file(site.site().dir() + "/qvcommon.db", copy);
    const ToolResult r = site.RunPausedAt("before-prepare", [&] { c.strike(site, copy); });
    c.mend(site, copy);
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string& text : c.says) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(site.Limits(), c.committed ? reference.limits : before);
    if (c.committed) {
      // What was left: the journal of a run that committed, closed by recovery.
      ASSERT_TRUE(site.JournalLeft());
      const ToolResult recovered = site.Recover();
      EXPECT_EQ(recovered.status, 0) << recovered.err;
      EXPECT_NE(recovered.err.find("of an earlier run that committed was closed"), std::string::npos) << recovered.err;
      EXPECT_FALSE(site.JournalLeft());
    }
    const ToolResult next = site.Valtrane({"run", "internal"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(site.Limits(), reference.limits);
    if (c.kind == Kind::SQLite) {
      for (const char* dsn : kDataSources) EXPECT_EQ(site.Dump(dsn), reference.tables.at(dsn)) << dsn;
    }
  }
}

}  // namespace
