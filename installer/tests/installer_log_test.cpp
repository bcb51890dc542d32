// The installer's log files and version comparison.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "CLog.h"
#include "InstallerTestSupport.h"
#include "Versions.h"
#include "qv/error.h"

namespace qvinstall::test {
namespace {

// Covers CLog, which writes each named section of an installer run to its own text file in a
// folder named after the run under the site's QVLog folder, and covers the helpers that split and
// compare dotted version strings. Each CLog test takes a run from a RegistrySite and writes
// through openLogFile, writeSection, writeLine and closeLogFile. It then compares the files with
// LogHeader followed by the expected CRLF-ended lines. Opening a file that already exists reads it
// back instead of writing it. Writing with no file open, or to a name that leaves the run folder,
// throws qv::ComError.
TEST(CLogTest, SectionsOfOneRunLandInOneFolderWithHeaderHeadingsAndLines) {
  RegistrySite site;
  const InstallerRun run = site.Run("/nonexistent");
  {
    CLog log(run);
    log.openLogFile("FileCopy");
    log.writeSection("Start");
    log.writeLine("Start Copy file -> x");
    log.writeLine("");
    log.closeLogFile();
    log.openLogFile("Register Components");  // the same instance, another section
    log.writeLine("one");
  }  // releasing the instance closes its file
  // writeSection gives a blank line, the name between asterisks, then another blank line. Each
  // writeLine text gets a two-space indent, so the empty line comes out as "  " followed by CRLF.
  EXPECT_EQ(ReadFile(site.LogFile(run.runName, "FileCopy")),
            LogHeader("FileCopy") + "\r\n* Start *\r\n\r\n  Start Copy file -> x\r\n  \r\n");
  EXPECT_EQ(ReadFile(site.LogFile(run.runName, "Register Components")),
            LogHeader("Register Components") + "  one\r\n");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(fs::path(site.mainFolder) / "QVLog" / run.runName))
    files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  // The run folder holds exactly one file per section, named after the section plus ".txt" with
  // its spaces kept.
  EXPECT_EQ(files, (std::vector<std::string>{"FileCopy.txt", "Register Components.txt"}));
}

TEST(CLogTest, LogsAreNotReadableByEveryUser) {
  RegistrySite site;
  const InstallerRun run = site.Run("/nonexistent");
  {
    CLog log(run);
    log.openLogFile("FileCopy");
    log.writeLine("one");
  }
  struct stat st {};
  const fs::path folder = fs::path(site.mainFolder) / "QVLog";
  for (const fs::path& f : {folder, folder / run.runName}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    // Only the permission bits are compared: owner rwx, group rx and nothing for others on both
    // folders, and 0640 on the file below.
    EXPECT_EQ(st.st_mode & 0777, 0750u) << f;
  }
  ASSERT_EQ(::stat(site.LogFile(run.runName, "FileCopy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(CLogTest, AnExistingFileIsReadBackAndLeftAsItIs) {
  RegistrySite site;
  const InstallerRun run = site.Run("/nonexistent");
  CLog writer(run);
  writer.openLogFile("Customizations");
  writer.writeLine("a\tb");
  writer.closeLogFile();
  const std::string before = ReadFile(site.LogFile(run.runName, "Customizations"));

  CLog reader(run);
  reader.openLogFile("Customizations");
  // A second CLog on a section whose file exists returns the stored text through getText and does
  // not truncate the file.
  EXPECT_EQ(reader.getText(), before);
  reader.writeHeader("ignored on a file opened for reading");
  // On a file opened for reading, writeHeader is skipped without an error, but writeLine throws;
  // the file stays byte for byte as it was.
  EXPECT_THROW(reader.writeLine("x"), qv::ComError);
  reader.closeLogFile();
  EXPECT_EQ(ReadFile(site.LogFile(run.runName, "Customizations")), before);
}

TEST(CLogTest, ASecondRunWritesANewFolderAndLeavesTheFirst) {
  RegistrySite site;
  // The second argument sets the run name, so two runs a few seconds apart get separate folders.
  const InstallerRun first = site.Run("/nonexistent", "12-11-2001 -- 4.05.31 PM");
  const InstallerRun second = site.Run("/nonexistent", "12-11-2001 -- 4.06.02 PM");
  CLog a(first);
  a.openLogFile("Stop Services");
  a.writeLine("first");
  a.closeLogFile();
  CLog b(second);
  b.openLogFile("Stop Services");
  b.writeLine("second");
  b.closeLogFile();
  EXPECT_EQ(ReadFile(site.LogFile(first.runName, "Stop Services")), LogHeader("Stop Services") + "  first\r\n");
  EXPECT_EQ(ReadFile(site.LogFile(second.runName, "Stop Services")), LogHeader("Stop Services") + "  second\r\n");
}

TEST(CLogTest, WritingWithoutAnOpenFileFailsAndTheHeaderIsSkipped) {
  RegistrySite site;
  CLog log(site.Run("/nonexistent"));
  // writeHeader with no file open does nothing; writeLine, writeSection and getText throw.
  log.writeHeader("nothing happens");
  EXPECT_THROW(log.writeLine("x"), qv::ComError);
  EXPECT_THROW(log.writeSection("x"), qv::ComError);
  EXPECT_THROW(log.getText(), qv::ComError);
}

// A site without a main installation folder, or a section or run name that
// would leave the run's folder, writes nothing anywhere.
TEST(CLogTest, RefusesToWriteOutsideTheRunFolder) {
  RegistrySite site;
  struct Case {
    std::string runName, section;
  } cases[] = {{"..", "FileCopy"}, {"a/b", "FileCopy"}, {"", "FileCopy"},
               {"run", "..\\..\\x"}, {"run", "../x"}, {"run", ""}};
  for (const Case& c : cases) {
    CLog log(site.Run("/nonexistent", c.runName));
    EXPECT_THROW(log.openLogFile(c.section), qv::ComError) << c.runName << " / " << c.section;
  }
  EXPECT_FALSE(fs::exists(fs::path(site.mainFolder) / "x.txt"));
  // Neither the main folder nor the site's temporary folder may receive the x.txt that the
  // climbing sections aim at.
  EXPECT_FALSE(fs::exists(site.dir.path() / "x.txt"));

  // With the InstMainDir value deleted there is no main folder, and the error's description names
  // the missing value.
  site.Delete("HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora", "InstMainDir");
  CLog log(site.Run("/nonexistent"));
  try {
    log.openLogFile("FileCopy");
    FAIL() << "opened without a main installation folder";
  } catch (const qv::ComError& e) {
    EXPECT_NE(e.description().find("InstMainDir"), std::string::npos) << e.description();
  }
}

TEST(VersionsTest, Parts) {
  struct Case {
    const char* v;
    const char *major, *minor, *build, *revision;
  } cases[] = {{"", "0", "0", "0", "0"},           {"7", "7", "0", "0", "0"},
               {"1.2", "1", "2", "0", "0"},        {"1.2.3", "1", "2", "3", "0"},
               {"1.2.3.4", "1", "2", "3", "4"},    {"1.2.3.4.5", "1", "2", "3", "0"},
               {"1.1.0.70000", "1", "1", "0", "70000"}};
  for (const Case& c : cases) {
    EXPECT_EQ(versionMajor(c.v), c.major) << c.v;
    EXPECT_EQ(versionMinor(c.v), c.minor) << c.v;
    EXPECT_EQ(versionBuild(c.v), c.build) << c.v;
    EXPECT_EQ(versionRevision(c.v), c.revision) << c.v;
  }
}

TEST(VersionsTest, Comparison) {
  struct Case {
    const char *oldV, *newV;
    int result;
  } cases[] = {
      {"1.1.0.3", "1.1.0.5", 2}, {"1.1.0.5", "1.1.0.5", 1},  {"1.1.0.5", "1.1.0.3", 1},
      {"1.2.0.0", "1.10.0.0", 2}, {"2.0.0.0", "1.9.9.9", 0}, {"", "0.0.0.1", 2},
      {"", "", 1},               {"1.1", "1.2", 2},           {"1.1.0", "1.1.0.1", 2},
      {"1.1.0.40000", "1.1.0.40001", 2}, {"1.3", "1.2.9.9", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compareVersions(c.oldV, c.newV), c.result) << c.oldV << " -> " << c.newV;
  // compareNumbers(a, b) follows the same scheme: 2 for a < b, 1 for a == b, 0 for a > b.
  EXPECT_EQ(compareNumbers(1, 2), 2);
  EXPECT_EQ(compareNumbers(2, 2), 1);
  EXPECT_EQ(compareNumbers(2, 1), 0);
}

// A version that is not made of numbers never counts as newer: it fails.
TEST(VersionsTest, APartThatIsNoNumberFails) {
  // A letter, an empty part or a major part of 40000 throws, whichever argument it is in, even
  // though the split functions above never throw.
  for (const char* bad : {"1.x.0.0", "40000.0.0.0", "1..0.0", "1.0.0.x"}) {
    EXPECT_THROW(compareVersions("1.0.0.0", bad), qv::ComError) << bad;
    EXPECT_THROW(compareVersions(bad, "1.0.0.0"), qv::ComError) << bad;
  }
}

}  // namespace
}  // namespace qvinstall::test
