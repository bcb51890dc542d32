// The solution description reader against packages built in temporary folders.
#include <gtest/gtest.h>

#include "InstallerTestSupport.h"
#include "Profile.h"
#include "SolutionInfo.h"
#include "qv/error.h"

namespace qvinstall::test {
namespace {

// One file to place in a package, relative to the program folder, with its bytes.
struct PackageFile {
  std::string path;  // below the program folder, "/" separated
  std::string content;
};

// A package folder (the program folder) filled with `files`, on a site of its own.
class Package {
 public:
  // Writes every file into a fresh temporary folder; WriteFile is relied on to create the missing
  // folders of each path.
  explicit Package(const std::vector<PackageFile>& files) {
    for (const PackageFile& f : files) WriteFile(dir_.path() / f.path, f.content);
  }
  // The run points the installer at this temporary folder as its program folder, so the package is
  // read from dir_/Solution.
  InstallerRun run() const { return site_.Run(dir_.str()); }
  const RegistrySite& site() const { return site_; }
  const TempDir& dir() const { return dir_; }

 private:
  // dir_ is declared first and so is made before site_ and removed after it.
  TempDir dir_{"qvpkg"};
  RegistrySite site_;
};

// The folder with Solution.info, the module .ini files and FileVersion.txt, given relative to the
// program folder.
const char* const kConfig = "Solution/configuration files/";

std::string Cfg(const std::string& name) { return std::string(kConfig) + name; }

// A plain copy of the SolutionFile fields that the cases check, so that whole file lists can be
// compared with EXPECT_EQ.
struct Expected {
  std::string target, module;
  bool com, mts;
  std::string checksum;
};

// Keeps the order of readSolutionFiles, since the expected lists are written in walk order.
std::vector<Expected> Described(const std::vector<SolutionFile>& files) {
  std::vector<Expected> out;
  for (const SolutionFile& f : files) out.push_back({f.path, f.module, f.COM, f.MTS, f.packageChecksum});
  return out;
}

// gtest finds this through argument-dependent lookup and uses it to print differing entries in
// failure messages.
void PrintTo(const Expected& e, std::ostream* os) {
  *os << "{" << e.target << ", " << e.module << ", COM " << e.com << ", MTS " << e.mts << ", " << e.checksum << "}";
}
bool operator==(const Expected& a, const Expected& b) {
  return a.target == b.target && a.module == b.module && a.com == b.com && a.mts == b.mts &&
         a.checksum == b.checksum;
}

struct FilesCase {
  const char* what;
  std::vector<PackageFile> files;
  // For example, Web/Q-Vendo/default.asp comes before Web/Q-Vendo/a/b.asp.
  std::vector<Expected> expected;  // in walk order: files of a folder, then its subfolders by name
};

class SolutionFilesTest : public ::testing::TestWithParam<FilesCase> {};

// Each case builds a package, reads its file list and expects no message box to have been shown.
TEST_P(SolutionFilesTest, TargetsModulesKindsAndChecksums) {
  ScriptedMessageBoxes boxes;
  const FilesCase& c = GetParam();
  Package package(c.files);
  EXPECT_EQ(Described(readSolutionFiles(package.run())), c.expected);
  EXPECT_TRUE(boxes.shown.empty());
}

// Names in both lists differ in case from the files in the "COM and MTS" case. The MTS list is
// separated by commas with spaces, and the COM list by semicolons inside quotes.
const std::string kBasisIni =
    "[ReleaseInfo]\r\nVersion=1.1.0.5\r\n[Components.Register]\r\n"
    "MTSComponents = X.dll, libQvMts.so, Widget.OCX\r\nCOMComponents=\"X.DLL;libqvcom.so;Widget.ocx\"\r\n";

// Traced through the cases, a file under Components keeps only its module folder and a file under
// Web moves below QV11 with its subfolders kept. Kappa and files directly in Components map to
// QVendo, QEngine to QOverview, QVBackendComponent to QVCommon, and QVelora.dll to QVelora. Only
// lowercase .scc is dropped. COM and MTS flags come from the module's .ini without regard to case,
// and .exe gets neither flag. Checksums are looked up by package path, not target path, and keep
// their leading zero.
INSTANTIATE_TEST_SUITE_P(
    Packages, SolutionFilesTest,
    ::testing::Values(
        FilesCase{"components of subfolders are flattened, web paths kept",
                  {{"Solution/Components/QVCommon/sub/deeper/x.dll", "x"},
                   {"Solution/Web/Q-Vendo/a/b.asp", "b"},
                   {"Solution/Web/Q-Vendo/default.asp", "d"}},
                  {{"Components\\QVCommon\\x.dll", "Q-Basis", false, false, ""},
                   {"QV11\\Q-Vendo\\default.asp", "Q-Vendo", false, false, ""},
                   {"QV11\\Q-Vendo\\a\\b.asp", "Q-Vendo", false, false, ""}}},
        FilesCase{"modules come from the folder names",
                  {{"Solution/Components/Kappa/k.dll", ""},
                   {"Solution/Components/QEngine/e.dll", ""},
                   {"Solution/Components/QVBackendComponent/b.dll", ""},
                   {"Solution/Components/QAssistRemote/r.dll", ""},
                   {"Solution/Components/Custom/c.dll", ""},
                   {"Solution/Components/QVendo/QVelora.dll", ""},
                   {"Solution/Components/Kappa_Gate.dll", ""},
                   {"Solution/Web/Q-Acquire/a.asp", ""},
                   {"Solution/Web/Other/o.asp", ""},
                   {"Solution/Web/top.asp", ""}},
                  {{"Components\\QVendo\\Kappa_Gate.dll", "Q-Vendo", false, false, ""},
                   {"Components\\Custom\\c.dll", "Custom", false, false, ""},
                   {"Components\\QVendo\\k.dll", "Q-Vendo", false, false, ""},
                   {"Components\\QAssistRemote\\r.dll", "Q-AssistRemote", false, false, ""},
                   {"Components\\QOverview\\e.dll", "Q-Overview", false, false, ""},
                   {"Components\\QVCommon\\b.dll", "Q-Basis", false, false, ""},
                   {"Components\\QVelora\\QVelora.dll", "Q-Basis", false, false, ""},
                   {"QV11\\top.asp", "Q-Basis", false, false, ""},
                   {"QV11\\Other\\o.asp", "Q-Basis", false, false, ""},
                   {"QV11\\Q-Acquire\\a.asp", "Q-Acquire", false, false, ""}}},
        FilesCase{".scc files are never taken, nor files outside Web and Components",
                  {{"Solution/Web/Q-Vendo/vssver.scc", ""},
                   {"Solution/Components/QVendo/vssver.scc", ""},
                   {"Solution/Components/QVendo/keep.SCC", ""},
                   {"Solution/Sql/Sequence.txt", "a.sql\n"},
                   {"Solution/Classes/x.class", ""},
                   {"Solution/readme.txt", ""}},
                  {{"Components\\QVendo\\keep.SCC", "Q-Vendo", false, false, ""}}},
        FilesCase{"COM and MTS flags from the module file, without regard to case; .so counts as dll",
                  {{Cfg("Q-Basis.ini"), kBasisIni},
                   {"Solution/Components/QVCommon/x.DLL", ""},
                   {"Solution/Components/QVCommon/libqvmts.so", ""},
                   {"Solution/Components/QVCommon/libqvcom.so", ""},
                   {"Solution/Components/QVCommon/widget.ocx", ""},
                   {"Solution/Components/QVCommon/x.exe", ""},
                   {"Solution/Components/QVendo/x.dll", ""}},
                  {{"Components\\QVCommon\\libqvcom.so", "Q-Basis", true, false, ""},
                   {"Components\\QVCommon\\libqvmts.so", "Q-Basis", false, true, ""},
                   {"Components\\QVCommon\\widget.ocx", "Q-Basis", false, true, ""},
                   {"Components\\QVCommon\\x.DLL", "Q-Basis", true, true, ""},
                   {"Components\\QVCommon\\x.exe", "Q-Basis", false, false, ""},
                   {"Components\\QVendo\\x.dll", "Q-Vendo", false, false, ""}}},
        FilesCase{"package checksums from FileVersion.txt by package key",
                  {{Cfg("FileVersion.txt"),
                    "[Web\\Q-Vendo\\default.asp]\r\nChecksum=1A2B\r\n"
                    "[components\\kappa\\Kappa_Gate.dll]\r\nchecksum = 0789\r\n"
                    "[Components\\QVCommon\\x.dll]\r\nChecksum=186\r\n"},
                   {"Solution/Web/Q-Vendo/default.asp", ""},
                   {"Solution/Components/Kappa/Kappa_Gate.dll", ""},
                   {"Solution/Components/QVCommon/x.dll", ""}},
                  {{"Components\\QVendo\\Kappa_Gate.dll", "Q-Vendo", false, false, "0789"},
                   {"Components\\QVCommon\\x.dll", "Q-Basis", false, false, "186"},
                   {"QV11\\Q-Vendo\\default.asp", "Q-Vendo", false, false, "1A2B"}}}),
    [](const ::testing::TestParamInfo<FilesCase>& param) { return "Case" + std::to_string(param.index); });

TEST(PathsTest, MapTargetPathAndModuleOfPath) {
  // Components drop every folder below the module folder, while Web keeps them.
  EXPECT_EQ(mapTargetPath("Components\\QVCommon\\sub\\x.dll"), "Components\\QVCommon\\x.dll");
  EXPECT_EQ(mapTargetPath("Web\\Q-Vendo\\a\\b.asp"), "QV11\\Q-Vendo\\a\\b.asp");
  // QVelora.dll goes to Components\QVelora from whichever module folder it comes from, and
  // QListing is left as it is.
  EXPECT_EQ(mapTargetPath("Components\\QTeamwork\\QVelora.dll"), "Components\\QVelora\\QVelora.dll");
  EXPECT_EQ(mapTargetPath("Components\\QListing\\l.dll"), "Components\\QListing\\l.dll");
  EXPECT_EQ(moduleOfPath("QV11\\Q-Assist\\x.asp"), "Q-Assist");
  // The module folder name must match exactly; any other name, and any path outside QV11, falls
  // back to Q-Basis.
  EXPECT_EQ(moduleOfPath("QV11\\q-vendo\\x.asp"), "Q-Basis");  // exact case
  EXPECT_EQ(moduleOfPath("QV11\\x.asp"), "Q-Basis");
  EXPECT_EQ(moduleOfPath("Other\\x.asp"), "Q-Basis");
}

// A name that would put a file outside the site's folders refuses the whole
// package: the user is told which file, and no file list comes back.
TEST(PathsTest, ANameThatLeavesTheSiteIsRefused) {
  // On this platform a backslash is an ordinary character in a file name. Each entry is therefore
  // one name that, once it becomes a backslash-separated package path, climbs out, holds an empty
  // part, is rooted, or is a folder name that climbs.
  for (const char* name : {"Solution/Web/Q-Vendo/..\\..\\..\\etc\\evil.asp", "Solution/Web/Q-Vendo/a\\\\b.asp",
                           "Solution/Web/\\etc\\passwd", "Solution/Components/QVCommon/..\\..\\x.dll/y.dll"}) {
    ScriptedMessageBoxes boxes;
    // The Solution.info makes the reader get as far as the file list, so the refusal is what stops
    // it.
    Package package({{Cfg("Solution.info"), "[ReleaseInfo]\nProductName=P\n"}, {name, "x"}});
    try {
      readSolutionInfo(package.run());
      ADD_FAILURE() << "accepted " << name;
    } catch (const qv::ComError& e) {
      // The refused name does not appear in the error; it goes only to the message box and the
      // log.
      EXPECT_EQ(e.number(), 1010);
      EXPECT_EQ(e.description(), "Error reading the solution info!");
    }
    ASSERT_EQ(boxes.shown.size(), 1u) << name;
    // The box shows the path below Solution with backslashes, for example Web\Q-Vendo\a\\b.asp.
    std::string shownPath = std::string(name).substr(strlen("Solution/"));
    for (char& ch : shownPath)
      if (ch == '/') ch = '\\';
    EXPECT_NE(boxes.shown[0].text.find(shownPath), std::string::npos) << boxes.shown[0].text;
    EXPECT_EQ(boxes.shown[0].icon, MsgIcon::Critical);
    // The refusal is also written to the run's "Gathering Solution Information" log.
    EXPECT_NE(ReadFile(package.site().LogFile(package.run().runName, "Gathering Solution Information"))
                  .find("is refused"),
              std::string::npos);
  }
}

TEST(SolutionInfoTest, ReadsTheDescriptionModulesFilesAndScriptsAndLogsThem) {
  ScriptedMessageBoxes boxes;
  // notes.INI with no content must not become a module. Section names match without regard to
  // case, as the lowercase Q-Vendo.ini shows.
  Package package({
      {Cfg("Solution.info"),
       "[ReleaseInfo]\r\nProductName=Euro Kit\r\nVersion=1.0.0.2\r\nSolutionType=Conversion\r\n"
       "[Dependency]\r\nProductName=Q-Velora\r\nVersion=1.1\r\nCommonVersion=1.1.0.3\r\n"},
      {Cfg("Q-Basis.ini"),
       "[ReleaseInfo]\r\nVersion=1.1.0.5\r\n[Databases.QVCommon]\r\nUser=common\r\n"
       "[Databases.QVMetabase]\r\nUser=meta\r\n[Databases.QVMembership]\r\nUser=members\r\n"
       "[Components.Register]\r\nMTSComponents=libValtrane.so\r\n"},
      {Cfg("Q-Vendo.ini"), "[releaseinfo]\r\nversion=2.0\r\n[databases.qvendo]\r\nuser=vendo\r\n"},
      {Cfg("notes.INI"), ""},
      {"Solution/Components/QVCommon/libValtrane.so", "lib"},
      {"Solution/Sql/Sequence.txt", "one.sql\r\ntwo.sql\r\n\r\n"},
  });
  const InstallerRun run = package.run();
  const SolutionInfo info = readSolutionInfo(run);
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(info.productName, "Euro Kit");
  EXPECT_EQ(info.version, "1.0.0.2");
  EXPECT_EQ(info.solutionType, "Conversion");
  EXPECT_EQ(info.dependencyProduct, "Q-Velora");
  EXPECT_EQ(info.dependencyVersion, "1.1");
  EXPECT_EQ(info.commonVersion, "1.1.0.3");
  // Modules come from the .ini files in name order, and their databases come in file order from
  // the Databases.<name> sections.
  ASSERT_EQ(info.modules.size(), 2u);
  EXPECT_EQ(info.modules[0].name, "Q-Basis");
  EXPECT_EQ(info.modules[0].version, "1.1.0.5");
  ASSERT_EQ(info.modules[0].databases.size(), 3u);
  EXPECT_EQ(info.modules[0].databases[1].name, "QVMetabase");
  EXPECT_EQ(info.modules[0].databases[1].user, "meta");
  EXPECT_EQ(info.modules[1].name, "Q-Vendo");
  EXPECT_EQ(info.modules[1].databases[0].name, "QVendo");
  EXPECT_EQ(info.modules[1].databases[0].user, "vendo");
  EXPECT_EQ(findModuleVersion("Q-Vendo", info.modules), "2.0");
  // findModuleVersion matches the module name exactly and gives "" when none matches.
  EXPECT_EQ(findModuleVersion("q-vendo", info.modules), "");
  ASSERT_EQ(info.files.size(), 1u);
  // The single library is flagged MTS because Q-Basis.ini lists it and it lies under QVCommon.
  EXPECT_TRUE(info.files[0].MTS);
  EXPECT_TRUE(info.hasFiles && info.hasComponents && info.hasSqlFiles);
  EXPECT_FALSE(info.customizationsFound);
  // Each line of Sequence.txt becomes an entry, so the trailing empty line gives a third, empty
  // name.
  EXPECT_EQ(info.sqlFiles, (std::vector<std::string>{"one.sql", "two.sql", ""}));

  // The log records the configuration folder as a full path with a trailing slash.
  const std::string config = package.dir().str() + "/Solution/configuration files/";
  // Sections come in a fixed order: availability, global info, product dependency, Q-Basis
  // dependency, then one section per module with its version and each database's name and user.
  EXPECT_EQ(ReadFile(package.site().LogFile(run.runName, "Gathering Solution Information")),
            LogHeader("Gathering Solution Information") +
                "\r\n* Check on availability of Solution.info file *\r\n\r\n"
                "  Solution.info file found available at: " + config + "\r\n"
                "\r\n* Retrieve the global solution info *\r\n\r\n"
                "  ProductName    : Euro Kit\r\n  ProductVersion : 1.0.0.2\r\n  Solution type  : Conversion\r\n"
                "\r\n* Dependent on Q-Product Version *\r\n\r\n  Q-Velora Version : 1.1\r\n"
                "\r\n* Dependent on Q-Basis version *\r\n\r\n  Version : 1.1.0.3\r\n"
                "\r\n* Retrieve the solution info about modules *\r\n\r\n"
                "\r\n* Module name : Q-Basis *\r\n\r\n"
                "  Version       : 1.1.0.5\r\n  Database Name : QVCommon\r\n  User          : common\r\n"
                "  Database Name : QVMetabase\r\n  User          : meta\r\n"
                "  Database Name : QVMembership\r\n  User          : members\r\n"
                "\r\n* Module name : Q-Vendo *\r\n\r\n"
                "  Version       : 2.0\r\n  Database Name : QVendo\r\n  User          : vendo\r\n");
  // The empty SQL name is logged as a two-space line, like any empty writeLine.
  EXPECT_EQ(ReadFile(package.site().LogFile(run.runName, "SQLfilesToBeInserted")),
            LogHeader("SQLfilesToBeInserted") + "  one.sql\r\n  two.sql\r\n  \r\n");
}

TEST(SolutionInfoTest, WithoutSolutionInfoTheUserIsToldAndTheDescriptionIsEmpty) {
  ScriptedMessageBoxes boxes;
  Package package({{Cfg("Q-Basis.ini"), "[ReleaseInfo]\nVersion=1\n"}, {"Solution/Web/Q-Vendo/a.asp", ""}});
  // A missing Solution.info does not throw; the description comes back empty and hasFiles is
  // false, even though a Web file is present.
  const SolutionInfo info = readSolutionInfo(package.run());
  EXPECT_TRUE(info.files.empty());
  EXPECT_TRUE(info.modules.empty());
  EXPECT_FALSE(info.hasFiles);
  // The one box shown names the configuration folder it looked in.
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text,
            "Solution.info file not available at: " + package.dir().str() + "/Solution/configuration files/");
}

TEST(SolutionInfoTest, ConfigurationWithoutModuleFilesGivesNoModules) {
  ScriptedMessageBoxes boxes;
  Package package({{Cfg("Solution.info"), "[ReleaseInfo]\nProductName=P\n"}});
  const SolutionInfo info = readSolutionInfo(package.run());
  EXPECT_TRUE(info.modules.empty());
  // With no module .ini, a lookup of Q-Basis gives "", and with no Sql/Sequence.txt, hasSqlFiles
  // stays false.
  EXPECT_EQ(findModuleVersion("Q-Basis", info.modules), "");
  EXPECT_FALSE(info.hasSqlFiles);
}

TEST(SolutionInfoTest, AMissingConfigurationFolderEndsReading) {
  ScriptedMessageBoxes boxes;
  Package package(std::vector<PackageFile>{{"Solution/Web/Q-Vendo/a.asp", ""}});
  try {
    readSolutionInfo(package.run());
    FAIL() << "read a package without its configuration folder";
  } catch (const qv::ComError& e) {
    EXPECT_EQ(e.number(), 1010);
    // The error names readSolutionInfo as its source along with the number 1010.
    EXPECT_EQ(e.source(), "readSolutionInfo");
    EXPECT_EQ(e.description(), "Error reading the solution info!");
  }
  try {
    // The module-name reader fails on the same package with its own description.
    readSolutionModuleNames(package.run());
    FAIL();
  } catch (const qv::ComError& e) {
    EXPECT_EQ(e.description(), "Error retrieving the modulenames!");
  }
}

TEST(ProfileTest, NamesMatchInAnyCaseTheFirstOnesCountAndLongValuesAreCut) {
  TempDir dir;
  const std::string file = dir.str() + "/p.ini";
  const std::string longValue(400, 'v');
  // The file starts with a UTF-8 byte order mark and holds a key with no "=", a second section
  // named Other, and a second ReleaseInfo in capitals.
  WriteFile(file,
            "\xEF\xBB\xBF[ReleaseInfo]\r\n Version = 1.2.3.4 \r\nquoted=\"a; b\"\r\nsingle='x'\r\n"
            "nokey\r\n[Other]\r\nVersion=other\r\nlong=" + longValue + "\r\n"
            "[RELEASEINFO]\r\nlate=second section of the name\r\n");
  struct Case {
    const char *section, *key, *value;
  } cases[] = {{"ReleaseInfo", "Version", "1.2.3.4"}, {"releaseinfo", "VERSION", "1.2.3.4"},
               {"ReleaseInfo", "quoted", "a; b"},     {"ReleaseInfo", "single", "x"},
               {"ReleaseInfo", "nokey", ""},          {"ReleaseInfo", "late", ""},
               {"Other", "Version", "other"},         {"Missing", "Version", ""},
               {"Other", "missing", ""}};
  for (const Case& c : cases) EXPECT_EQ(readIniValue(file, c.section, c.key), c.value) << c.section << "/" << c.key;
  // A 400-character value comes back cut to its first 319 characters.
  EXPECT_EQ(readIniValue(file, "Other", "long"), longValue.substr(0, 319));
  // A missing file reads as "" rather than throwing.
  EXPECT_EQ(readIniValue(dir.str() + "/missing.ini", "ReleaseInfo", "Version"), "");
}

}  // namespace
}  // namespace qvinstall::test
