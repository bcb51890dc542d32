// Backup and restore of a whole site (qvsite backup / restore): a backup taken
// before a real run puts every table and every member's spend limit back as
// they were; a restore refuses, changing nothing, while a run holds the site's
// run lock, and for a backup that is incomplete, altered or of another site; a
// backup or restore that runs out of disk leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "SiteData.h"
#include "SiteFixture.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/registry.h"

using namespace qvtest;
namespace fs = std::filesystem;

namespace {


std::string Member(const std::string& cn, const std::string& office, const std::string& limit) {
  return "dn: cn=" + cn + ",ou=Members,o=Q-Velora\nobjectClass: Member\ncn: " + cn +
         "\nsn: S\ngivenName: G\nQVUserType: 2\nmail: " + cn + "@example.com\nAdminOffice: " + office +
         "\nSpendLimit: " + limit + "\n\n";
}

class BackupTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    site = OpenSite(GetParam(), {{"QVCommon", kCommonDem}, {"QListing", kCatalogDem}});
    ASSERT_TRUE(site);
    qv::process::Options o;
    o.input = Member("b1", "Berlin", "1000") + Member("p1", "Paris", "1000") + Member("x1", "Elsewhere", "77");
    const auto r = qv::process::Run({"ldapadd", "-Q", "-Y", "EXTERNAL", "-H", Uri()}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    backup = site->dir() + "-backup";
    fs::remove_all(backup);
  }
  void TearDown() override { fs::remove_all(backup); }

  std::string Uri() const { return qv::ds::ServerSocketUri(site->dir() + "/ldap"); }
  // Every member with its spend limit, as the directory serves them now.
  std::string Members() const {
    const auto r = qv::process::Run({"ldapsearch", "-Q", "-Y", "EXTERNAL", "-H", Uri(), "-LLL", "-b",
                                     "ou=Members,o=Q-Velora", "-S", "cn", "(objectClass=Member)", "cn",
                                     "SpendLimit"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Tables and members: what a restore must bring back.
  std::string State() const { return site->DumpAll() + Members(); }
  ToolResult Qvsite(const std::vector<std::string>& args) const { return RunTool("qvsite", args); }
  // qvsite with a limit on the size of the files it may write, as a full disk.
  ToolResult QvsiteOnAFullDisk(const std::vector<std::string>& args, int kilobytes) const {
    std::string command = "trap '' XFSZ; ulimit -f " + std::to_string(kilobytes) + "; exec \"$0\" \"$@\"";
    std::vector<std::string> argv{"bash", "-c", command, BinaryDir() + "/qvsite"};
    argv.insert(argv.end(), args.begin(), args.end());
    return site->env()->Spawn(argv);
  }

  std::unique_ptr<TestSite> site;
  std::string backup;
};

TEST_P(BackupTest, ARestoreAfterARealRunBringsBackEveryTableAndEveryMembersLimit) {
  const std::string before = State();
  const ToolResult b = Qvsite({"backup", site->dir(), backup});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_TRUE(fs::exists(backup + "/manifest"));
  EXPECT_TRUE(fs::exists(backup + "/directory.ldif"));
  EXPECT_EQ(State(), before) << "a backup changes nothing";

  const ToolResult run = site->Valtrane({"run", "internal", "--no-backup"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_NE(State(), before) << "the run converted the site";
  EXPECT_NE(Members().find("SpendLimit: 511"), std::string::npos) << Members();

  const ToolResult r = Qvsite({"restore", site->dir(), backup});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(State(), before);
  EXPECT_TRUE(qv::ds::ServerRunning(site->dir() + "/ldap")) << "the directory server runs again";

  // The restored site converts again exactly as the first time.
  const ToolResult again = site->Valtrane({"test", "internal"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
}

TEST_P(BackupTest, ARestoreIsRefusedWhileARunHoldsTheRunLock) {
  ASSERT_EQ(Qvsite({"backup", site->dir(), backup}).status, 0);
  ASSERT_EQ(site->Valtrane({"run", "internal", "--no-backup"}).status, 0);
  const std::string converted = State();
  // This process stands for a run under way: it holds the site's lock.
  const auto env = qv::Env::Open(site->registry());
  const qv::RunLock lock = env->runLock();
  const auto owner = lock.Acquire();
  const ToolResult r = Qvsite({"restore", site->dir(), backup});
  lock.Release(owner);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("run lock"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was restored"), std::string::npos) << r.err;
  EXPECT_EQ(State(), converted);
  // Once the run has ended, the same restore goes ahead.
  EXPECT_EQ(Qvsite({"restore", site->dir(), backup}).status, 0);
}

// A backup that does not prove itself is refused before anything changes.
struct BadBackup {
  const char* name;
  std::function<void(const std::string& backup, const std::string& anotherSite)> spoil;
  const char* said;
};

std::string FirstDatabaseCopy(const std::string& backup) {
  for (const char* folder : {"/sqlite", "/postgresql"})
    if (fs::exists(backup + folder)) return fs::directory_iterator(backup + folder)->path().string();
  return {};
}

TEST_P(BackupTest, AnIncompleteAlteredOrForeignBackupIsRefusedAndChangesNothing) {
  const BadBackup cases[] = {
      {"a database copy altered",
       [](const std::string& b, const std::string&) { std::ofstream(FirstDatabaseCopy(b), std::ios::app) << 'x'; },
       "was altered"},
      {"the members' copy altered in place",
       [](const std::string& b, const std::string&) {
         std::string ldif = ReadFile(b + "/directory.ldif");
         const size_t at = ldif.find("SpendLimit: 1000");
         ASSERT_NE(at, std::string::npos);
         ldif.replace(at, 16, "SpendLimit: 9000");
         std::ofstream(b + "/directory.ldif", std::ios::trunc) << ldif;
       },
       "was altered"},
      {"the registry copy missing", [](const std::string& b, const std::string&) { fs::remove(b + "/registry.reg"); },
       "registry.reg is missing"},
      {"no manifest", [](const std::string& b, const std::string&) { fs::remove(b + "/manifest"); }, "No backup in"},
      {"a damaged manifest",
       [](const std::string& b, const std::string&) { std::ofstream(b + "/manifest", std::ios::app) << "rubbish\n"; },
       "is damaged"},
      {"a backup of another site",
       [](const std::string& b, const std::string& other) {
         std::string m = ReadFile(b + "/manifest");
         const size_t at = m.find("\nsite\t") + 6;
         m.replace(at, m.find('\n', at) - at, other);
         std::ofstream(b + "/manifest", std::ios::trunc) << m;
       },
       "is of the site in"},
  };
  ASSERT_EQ(Qvsite({"backup", site->dir(), backup}).status, 0);
  ASSERT_EQ(site->Valtrane({"run", "internal", "--no-backup"}).status, 0);
  const std::string converted = State();
  const std::string spoilt = backup + "-spoilt";
  for (const BadBackup& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spoilt);
    fs::copy(backup, spoilt, fs::copy_options::recursive);
    c.spoil(spoilt, "/srv/another-site");
    const ToolResult r = Qvsite({"restore", site->dir(), spoilt});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was restored"), std::string::npos) << r.err;
    EXPECT_EQ(State(), converted);
    EXPECT_TRUE(qv::ds::ServerRunning(site->dir() + "/ldap"));
  }
  fs::remove_all(spoilt);
  // Nothing was left beside the site's files by the refused restores.
  for (const auto& e : fs::recursive_directory_iterator(site->dir()))
    EXPECT_EQ(e.path().string().find("qvrestore"), std::string::npos) << e.path();
}

TEST_P(BackupTest, ABackupOrRestoreThatRunsOutOfDiskLeavesNothingBehind) {
  // Members enough that their copy does not fit where the registry's (16 KB) does.
  std::string many;
  for (int i = 0; i < 300; ++i) many += Member("m" + std::to_string(i), "Berlin", std::to_string(100 + i));
  qv::process::Options o;
  o.input = many;
  ASSERT_EQ(qv::process::Run({"ldapadd", "-Q", "-Y", "EXTERNAL", "-H", Uri()}, o).status, 0);
  const ToolResult b = QvsiteOnAFullDisk({"backup", site->dir(), backup}, 20);
  EXPECT_EQ(b.status, 1) << b.err;
  EXPECT_FALSE(fs::exists(backup)) << "no half backup";

  ASSERT_EQ(Qvsite({"backup", site->dir(), backup}).status, 0);
  ASSERT_EQ(site->Valtrane({"run", "internal", "--no-backup"}).status, 0);
  const std::string converted = State();
  const ToolResult r = QvsiteOnAFullDisk({"restore", site->dir(), backup}, 20);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("nothing was restored"), std::string::npos) << r.err;
  EXPECT_EQ(State(), converted);
  for (const auto& e : fs::recursive_directory_iterator(site->dir()))
    EXPECT_EQ(e.path().string().find("qvrestore"), std::string::npos) << e.path();
}

TEST_P(BackupTest, ABackupIntoAFolderThatHoldsSomethingIsRefused) {
  fs::create_directories(backup);
  std::ofstream(backup + "/keep.txt") << "mine";
  const ToolResult b = Qvsite({"backup", site->dir(), backup});
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(b.err.find("not empty"), std::string::npos) << b.err;
  EXPECT_EQ(ReadFile(backup + "/keep.txt"), "mine");
}

// The backup a real run takes first: where it goes, what turns it off, and a
// failed one stops the run before anything is converted.
TEST_P(BackupTest, ARealRunTakesABackupFirstAndNamesIt) {
  const std::string before = State();
  auto backupNamed = [](const std::string& out) {
    const size_t at = out.find("\nBackup: ");
    return at == std::string::npos ? std::string() : out.substr(at + 9, out.find('\n', at + 9) - at - 9);
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* setting;  // BackupBeforeRun, "" for none
    std::string folder;   // where the backup must be, "" for none
  } cases[] = {
      {"a test run takes none", {"test", "internal"}, "", ""},
      {"the site's setting turns it off", {"run", "internal"}, "0", ""},
      {"--no-backup turns it off", {"run", "internal", "--no-backup"}, "", ""},
      {"--backup chooses the folder", {"run", "internal", "--backup", backup}, "0", backup},
      {"by default into the site's backup folder", {"run", "internal"}, "1", site->dir() + "/backups"},
  };
  const std::string key = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora";
  const std::string start = site->dir() + "-start";
  fs::remove_all(start);
  ASSERT_EQ(Qvsite({"backup", site->dir(), start}).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Qvsite({"restore", site->dir(), start}).status, 0);
    if (*c.setting) qv::reg::SetString(*site->env(), key, "BackupBeforeRun", c.setting);
    const ToolResult r = site->Valtrane(c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string named = backupNamed(r.out);
    if (c.folder.empty()) {
      EXPECT_EQ(named, "") << r.out;
      continue;
    }
    EXPECT_EQ(fs::path(named).parent_path().string(), c.folder) << r.out;
    ASSERT_TRUE(fs::exists(named + "/manifest")) << r.out;
    // The backup is of the site before this run: restored, the site is as it was.
    ASSERT_NE(State(), before);
    ASSERT_EQ(Qvsite({"restore", site->dir(), named}).status, 0);
    EXPECT_EQ(State(), before);
  }
  fs::remove_all(start);
}

TEST_P(BackupTest, AFailedBackupStopsTheRunBeforeAnythingIsConverted) {
  const std::string before = State();
  // A folder that cannot be made: below a file.
  const ToolResult r = site->Valtrane({"run", "internal", "--backup", site->registry() + "/backups"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("The backup before the run failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Changes were not committed"), std::string::npos) << r.out;
  EXPECT_EQ(State(), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, BackupTest, ::testing::ValuesIn(kBackends), BackendParamName());

}  // namespace
