// The installer against real sites: sites made by the site tool (qvsite) on SQLite
// and on the PostgreSQL server that the libpq variables name, with rows in their
// metabase; the site's registry read as the installer reads it; and the service
// shutdown with the kit's mtxstop.
#include <gtest/gtest.h>

#include "CLog.h"
#include "FileOperations.h"
#include "InstallerSiteSupport.h"
#include "InstallerTestSupport.h"
#include "Metabase.h"
#include "Site.h"
#include "SiteInfo.h"
#include "SolutionInfo.h"
#include "StopServices.h"
#include "qv/db.h"
#include "qv/error.h"

namespace qvinstall::test {
namespace {

const char* const kSuite = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora";
const char* const kModules = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig\\Modules";

// Each test runs once per backend listed in INSTANTIATE_TEST_SUITE_P below, on a fresh site made
// in SetUp.
class InstallerSiteTest : public ::testing::TestWithParam<qvsite::Backend> {
 protected:
  void SetUp() override {
    // The PostgreSQL instance needs the test server's environment. Without QV_TEST_POSTGRES the
    // test fails rather than being skipped, so a missing server shows up in the results.
    if (GetParam() == qvsite::Backend::PostgreSQL && !std::getenv("QV_TEST_POSTGRES"))
      FAIL() << "QV_TEST_POSTGRES is not set: start the test servers with 'scripts/services start' "
                "and source services.env";
    // FAIL() returns from SetUp before any site is made, and gtest does not run the test body
    // after a fatal failure in SetUp.
    site_ = std::make_unique<QvSite>(GetParam());
  }
  std::unique_ptr<QvSite> site_;
};

// Builds a solution file from a backslash path, with the module taken from the path by
// moduleOfPath; the checksums stay empty until readFileStates fills them.
SolutionFile FileAt(const std::string& path) {
  SolutionFile f;
  f.path = path;
  f.module = moduleOfPath(path);
  return f;
}

// Reads the registry the site tool wrote: the main folder, virtual site id 1, a 32-character
// membership script code, and every module at the kit's version in the order SiteModules gives.
TEST_P(InstallerSiteTest, ReadsTheSitesFoldersAndModules) {
  ScriptedMessageBoxes boxes;
  const InstallerRun run = site_->Run();
  const SiteInfo info = readSiteInfo(run);
  EXPECT_EQ(info.mainInstallationFolder, site_->MainFolder());
  EXPECT_EQ(info.virtualSiteId, 1);
  EXPECT_EQ(info.membershipScriptCode.size(), 32u);
  std::vector<std::string> modules;
  std::string lines;
  for (const ModuleInfo& m : info.modules) {
    modules.push_back(m.name);
    EXPECT_EQ(m.version, qvsite::kModuleVersion) << m.name;
    // Each module adds one line to the expected log: two tabs between name and version, ended by
    // CRLF like every log line.
    lines += "  " + m.name + "\t\t" + m.version + "\r\n";
  }
  EXPECT_EQ(modules, qvsite::SiteModules());
  // The step logs under QVLog/<run name>, in a file named after the step.
  EXPECT_EQ(ReadFile(fs::path(site_->MainFolder()) / "QVLog" / run.runName / "Gathering Current Site Information.txt"),
            LogHeader("Gathering Current Site Information") +
                "\r\n* Reading module info per module by reading the registry. *\r\n\r\n" + lines);
  EXPECT_TRUE(boxes.shown.empty());
}

// Files changed since their recorded checksum are reported with the columns of
// the report; an unchanged file, one not installed and one without a row are not.
// A path with an apostrophe finds its row.
TEST_P(InstallerSiteTest, ChangedFilesAreFoundThroughTheMetabase) {
  ScriptedMessageBoxes boxes;
  const std::string main = site_->MainFolder();
  WriteFile(fs::path(main) / "QV11/Q-Vendo/changed.asp", "abc");       // CADB
  WriteFile(fs::path(main) / "QV11/Q-Vendo/same.asp", "A");             // 186
  WriteFile(fs::path(main) / "QV11/Q-Vendo/it's.asp", "AB");            // 0789
  WriteFile(fs::path(main) / "Components/QVCommon/norow.so", "123456789");
  const std::string host = site_->Hostname();
  ASSERT_FALSE(host.empty());
  // Inserts one OBJECT row for the WebServer server. Machine and object are quoted through
  // SqlText, while the checksum is passed as raw SQL so that a case can give NULL.
  auto row = [&](const std::string& machine, const std::string& object, const std::string& checksum) {
    site_->Metabase("INSERT INTO OBJECT (MACHINE, SERVER, OBJECT, CHECKSUM) VALUES (" + SqlText(machine) +
                    ", 'WebServer', " + SqlText(object) + ", " + checksum + ")");
  };
  row(host, "QV11\\Q-Vendo\\changed.asp", "'1A2B'");
  row(host, "QV11\\Q-Vendo\\same.asp", "'186'");
  row(host, "QV11\\Q-Vendo\\it's.asp", "'0788'");
  // missing.asp has a row but no file on disk, so its current checksum reads "0".
  row(host, "QV11\\Q-Vendo\\missing.asp", "'1A2B'");
  // A NULL checksum reads as "0".
  row(host, "QV11\\Q-Vendo\\null.asp", "NULL");
  // The only row for norow.so belongs to another machine. A lookup by this host finds nothing and
  // reads "0", while the file itself still gives FEE8.
  row("othermachine", "Components\\QVCommon\\norow.so", "'1111'");

  SolutionInfo info;
  for (const char* p : {"QV11\\Q-Vendo\\changed.asp", "QV11\\Q-Vendo\\same.asp", "QV11\\Q-Vendo\\it's.asp",
                        "QV11\\Q-Vendo\\missing.asp", "QV11\\Q-Vendo\\null.asp", "Components\\QVCommon\\norow.so"})
    info.files.push_back(FileAt(p));
  const InstallerRun run = site_->Run();
  // readFileStates fills both checksums of each file in place and keeps the order, so states[i]
  // lines up with expected[i].
  readFileStates(run, info);
  struct State {
    std::string current, metabase;
    bool operator==(const State&) const = default;
  };
  std::vector<State> states;
  for (const SolutionFile& f : info.files) states.push_back({f.currentChecksum, f.metabaseChecksum});
  const std::vector<State> expected = {{"CADB", "1A2B"}, {"186", "186"}, {"0789", "0788"},
                                       {"0", "1A2B"},    {"0", "0"},     {"FEE8", "0"}};
  // Compares field by field so that a failure names the file's path.
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(states[i].current, expected[i].current) << info.files[i].path;
    EXPECT_EQ(states[i].metabase, expected[i].metabase) << info.files[i].path;
  }

  // Of the six files, only the two whose checksums are both nonzero and differ are listed, in the
  // order of info.files. Equal checksums (same.asp) and a "0" on either side are left out.
  checkCustomizations(run, info);
  EXPECT_TRUE(info.customizationsFound);
  EXPECT_EQ(ReadFile(fs::path(main) / "QVLog" / run.runName / "Customizations.txt"),
            LogHeader("Customizations") +
                "  The following files are changed after the last installation.\r\n"
                "  Current checksum\tMetabase checksum\t\tFile\r\n"
                "  CADB\t\t\t1A2B\t\t\tQV11\\Q-Vendo\\changed.asp\r\n"
                "  0789\t\t\t0788\t\t\tQV11\\Q-Vendo\\it's.asp\r\n");
  EXPECT_TRUE(boxes.shown.empty());
}

// The metabase login is a site setting; a login the database refuses, or no
// metabase data source at all, reads every file as "0".
TEST_P(InstallerSiteTest, AnUnreadableMetabaseReadsZero) {
  const std::string host = site_->Hostname();
  site_->Metabase("INSERT INTO OBJECT (MACHINE, SERVER, OBJECT, CHECKSUM) VALUES (" + SqlText(host) +
                  ", 'WebServer', 'QV11\\a.asp', '1A2B')");
  const InstallerRun run = site_->Run();
  qv::db::Connection connection;
  // One connection object serves every lookup below, across the login change and the removed data
  // source.
  EXPECT_EQ(readMetabaseChecksum(run, connection, host, "WebServer", "QV11\\a.asp"), "1A2B");
  // A path that carries a quote and an OR clause matches no row and reads "0", so the object name
  // cannot widen the query.
  EXPECT_EQ(readMetabaseChecksum(run, connection, host, "WebServer", "QV11\\a.asp' OR ''='"), "0");
  // Only the PostgreSQL instance checks a refused login.
  if (GetParam() == qvsite::Backend::PostgreSQL) {
    // The server refuses this login, and the lookup reads "0" instead of throwing.
    site_->Set(kSuite, "MetabaseUser", "no_such_login_qv");
    EXPECT_EQ(readMetabaseChecksum(run, connection, host, "WebServer", "QV11\\a.asp"), "0");
    // With the login restored, the same lookup finds the row again, which shows that the "0" above
    // came from the login alone.
    site_->Set(kSuite, "MetabaseUser", "WWWappsMetabase");
    EXPECT_EQ(readMetabaseChecksum(run, connection, host, "WebServer", "QV11\\a.asp"), "1A2B");
  }
  // Without the data source (put back afterwards, so that the site can be dropped).
  const std::string dsn = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVMetabase";
  // The data source's values are saved here so that they can be written back at the end of the
  // test.
  std::vector<qv::reg::Value> values;
  {
    // While the scope lives, qv::reg calls act on this site's registry.
    qv::EnvScope scope(run.site);
    values = qv::reg::Values(dsn);
    qv::reg::DeleteKeyTree(dsn);
  }
  // With the data source key gone, the lookup reads "0".
  EXPECT_EQ(readMetabaseChecksum(run, connection, host, "WebServer", "QV11\\a.asp"), "0");
  SolutionInfo info;
  info.files.push_back(FileAt("QV11\\a.asp"));
  WriteFile(fs::path(site_->MainFolder()) / "QV11/a.asp", "abc");
  readFileStates(run, info);
  // The current checksum still comes from the file on disk, so only the metabase side is lost.
  EXPECT_EQ(info.files[0].currentChecksum, "CADB");
  EXPECT_EQ(info.files[0].metabaseChecksum, "0");
  // Said in the customization log (the report), not passed over.
  ASSERT_FALSE(info.metabaseProblem.empty());
  checkCustomizations(run, info);
  // The problem text appears in the report as one indented line.
  EXPECT_NE(ReadFile(fs::path(site_->MainFolder()) / "QVLog" / run.runName / "Customizations.txt")
                .find("  " + MetabaseProblemText(info.metabaseProblem) + "\r\n"),
            std::string::npos);
  // The first scope has ended, so a new one is opened before the saved values go back under the
  // data source key.
  qv::EnvScope scope(run.site);
  for (const qv::reg::Value& v : values) qv::reg::SetValue(dsn, v);
}

// Names the instances after their backend, so filters and reports show SQLite or PostgreSQL rather
// than an index.
INSTANTIATE_TEST_SUITE_P(Backends, InstallerSiteTest,
                         ::testing::Values(qvsite::Backend::SQLite, qvsite::Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<qvsite::Backend>& param) {
                           return param.param == qvsite::Backend::SQLite ? "SQLite" : "PostgreSQL";
                         });

// Sites whose registry lacks what the installer needs: the reading ends with
// the site error, after the box that names a missing key.
TEST(SiteRegistryTest, ASiteWithoutModulesOrVirtualIdCannotBeRead) {
  // Each case holds a description, a registry setup on an otherwise empty site, and the
  // message-box texts expected before the error.
  struct Case {
    const char* what;
    std::function<void(const RegistrySite&)> setUp;
    std::vector<std::string> boxes;
  } cases[] = {
      {"no modules key", [](const RegistrySite&) {},
       {"Key not available in registry: SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig\\Modules"}},
      {"a modules key without subkeys",
       [](const RegistrySite& s) { s.Set(kModules, "Unused", "1"); },
       {}},
      {"no IISVirtId", [](const RegistrySite& s) { s.Set(std::string(kModules) + "\\Q-Basis", "AppVersion", "1.1"); },
       {}},
      {"an IISVirtId that is no whole number",
       [](const RegistrySite& s) {
         s.Set(std::string(kModules) + "\\Q-Basis", "AppVersion", "1.1");
         s.Set(kSuite, "IISVirtId", "1.5");
       },
       {}},
      {"an IISVirtId too long for its buffer",
       [](const RegistrySite& s) {
         s.Set(std::string(kModules) + "\\Q-Basis", "AppVersion", "1.1");
         s.Set(kSuite, "IISVirtId", "1234567890");
       },
       {}},
  };
  for (const Case& c : cases) {
    ScriptedMessageBoxes boxes;
    // Each case gets a fresh registry site and fresh scripted boxes, so no key carries over from
    // an earlier case.
    RegistrySite site;
    c.setUp(site);
    try {
      readSiteInfo(site.Run("/nonexistent"));
      // Reaching this line means the read returned instead of throwing.
      ADD_FAILURE() << "read " << c.what;
    } catch (const qv::ComError& e) {
      // Every case ends in the same ComError 1010 from readSiteInfo. Only the first case, with no
      // modules key, shows a box before that.
      EXPECT_EQ(e.number(), 1010) << c.what;
      EXPECT_EQ(e.source(), "readSiteInfo") << c.what;
      EXPECT_EQ(e.description(), "Could not read the Siteinformation.") << c.what;
    }
    EXPECT_EQ(boxes.texts(), c.boxes) << c.what;
  }
}

TEST(SiteRegistryTest, VersionsIdsAndValuesAsTheInstallerReadsThem) {
  ScriptedMessageBoxes boxes;
  RegistrySite site;
  site.Set(std::string(kModules) + "\\Q-Basis", "AppVersion", "1.1.0.3");
  // A module without AppVersion is still listed; its version reads as empty.
  site.Set(std::string(kModules) + "\\Q-Vendo", "Installed", "1");  // no AppVersion
  site.Set(kSuite, "IISVirtId", "3");
  site.Set(kSuite, "MemScriptCode", std::string(40, 'x'));  // one too long for its buffer
  site.Set(kSuite, "InstallDir", "/srv/shop");
  const InstallerRun run = site.Run("/nonexistent");
  const SiteInfo info = readSiteInfo(run);
  EXPECT_EQ(info.virtualSiteId, 3);
  EXPECT_EQ(info.installationFolder, "/srv/shop");
  // The 40-character value does not fit its buffer, so it reads as empty rather than cut short.
  EXPECT_EQ(info.membershipScriptCode, "");
  ASSERT_EQ(info.modules.size(), 2u);
  EXPECT_EQ(info.modules[0].version, "1.1.0.3");
  EXPECT_EQ(info.modules[1].version, "");
  // The names come in subkey order, the same order as modules[0] and modules[1] above.
  EXPECT_EQ(readSiteModuleNames(run), (std::vector<std::string>{"Q-Basis", "Q-Vendo"}));
  // A missing key yields the default that the caller passes.
  EXPECT_EQ(readRegistryValue(run, "SOFTWARE\\Missing", "x", "default"), "default");
  EXPECT_TRUE(boxes.shown.empty());
}

// The service shutdown: the kit's mtxstop beside the program; none on the
// machine; and one that gives up while a conversion run holds the site's lock.
TEST(StopServicesTest, StoppedNotFoundAndStillInUse) {
  // One registry site serves all four blocks. Each run has its own run name and so writes its own
  // Stop Services log.
  RegistrySite site;
  const std::string stopped = LogHeader("Stop Services") +
                              "\r\n* Begin stopping the Windows NT services *\r\n\r\n"
                              "  Stopped service : MTS\r\n  \r\n"
                              "\r\n* End stopping the Windows NT services *\r\n\r\n";
  {
    InstallerRun run = site.Run("/nonexistent", "stopped");
    // An empty command path leaves only the folder beside the program, so the mtxstop found here
    // has to be the one built beside the tests.
    run.commandPath = "";
    ASSERT_NE(FindStopCommand(run), "") << "mtxstop is built beside the tests";
    stopServices(run);
    EXPECT_EQ(ReadFile(site.LogFile(run.runName, "Stop Services")), stopped);
  }
  {
    TempDir empty;
    InstallerRun run = site.Run("/nonexistent", "missing");
    // Both the folder and the path point at an empty folder, so no mtxstop is found. stopServices
    // logs the error instead of throwing.
    run.commandFolder = empty.str();
    run.commandPath = empty.str() + "::.";
    EXPECT_EQ(FindStopCommand(run), "");
    stopServices(run);
    EXPECT_EQ(ReadFile(site.LogFile(run.runName, "Stop Services")),
              LogHeader("Stop Services") +
                  "\r\n* Begin stopping the Windows NT services *\r\n\r\n"
                  "  Error while stopping: MTS\r\n"
                  "  The command \"mtxstop\" was found neither beside the installer nor on the path.\r\n  \r\n"
                  "\r\n* End stopping the Windows NT services *\r\n\r\n");
  }
  {
    // A one-second limit makes mtxstop give up while the lock is still held.
    site.Set(kSuite, "MtxStopTimeout", "1");
    // Holding the site's run lock stands in for a conversion run that is still going.
    const qv::RunLock lock = site.env->runLock();
    const auto owner = lock.Acquire();
    InstallerRun run = site.Run("/nonexistent", "in use");
    stopServices(run);
    // The lock is released before the log is read, so the last block runs without it.
    lock.Release(owner);
    const std::string log = ReadFile(site.LogFile(run.runName, "Stop Services"));
    // mtxstop's own message follows the error line. It is checked in two parts rather than as a
    // whole text.
    EXPECT_NE(log.find("  Error while stopping: MTS\r\n  mtxstop: a conversion run"), std::string::npos) << log;
    EXPECT_NE(log.find("still holds its run lock"), std::string::npos) << log;
  }
  {
    // A limit that is no number: mtxstop's own message, one log line per line.
    site.Set(kSuite, "MtxStopTimeout", "soon");
    // The limit "soon" from above is still set; mtxstop's usage text becomes a second indented log
    // line.
    InstallerRun run = site.Run("/nonexistent", "bad limit");
    stopServices(run);
    EXPECT_EQ(ReadFile(site.LogFile(run.runName, "Stop Services")),
              LogHeader("Stop Services") +
                  "\r\n* Begin stopping the Windows NT services *\r\n\r\n"
                  "  Error while stopping: MTS\r\n"
                  "  mtxstop: the timeout must be a number of seconds\r\n"
                  "  usage: mtxstop [--registry FILE] [--timeout SECONDS]\r\n  \r\n"
                  "\r\n* End stopping the Windows NT services *\r\n\r\n");
  }
}

}  // namespace
}  // namespace qvinstall::test
