// Installing and removing a package on sites made by the site tool: the install
// sequence's paths, backups, logs and registrations, component registration
// through the registration tool and the transaction server's catalog, and the
// kit's own package installed and removed by the unattended installer.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "CLog.h"
#include "FileOperations.h"
#include "InstallSequence.h"
#include "InstallerSiteSupport.h"
#include "InstallerTestSupport.h"
#include "Metabase.h"
#include "Planning.h"
#include "Registration.h"
#include "SiteInfo.h"
#include "SiteFiles.h"
#include "SolutionInfo.h"
#include "WinPath.h"
#include "qv/com.h"
#include "qv/error.h"
#include "qv/mts.h"
#include "qv/process.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace qvinstall::test {
namespace {

const char* const kRun = "12-13-2026 -- 4.05.31 AM";

// A package below `folder`: Solution.info, module files (name -> version and the
// component lists) and files (path below Solution -> content).
struct PackageModule {
  std::string version;
  std::string com;
  std::string mts;
};

void WritePackage(const fs::path& folder, const std::map<std::string, PackageModule>& modules,
                  const std::map<std::string, std::string>& files) {
  const fs::path config = folder / "Solution" / "configuration files";
  WriteFile(config / "Solution.info",
            "[ReleaseInfo]\r\nProductName=Test Solution\r\nVersion=1.0.0.0\r\nSolutionType=Test\r\n");
  for (const auto& [name, m] : modules)
    WriteFile(config / (name + ".ini"), "[ReleaseInfo]\r\nVersion=" + m.version +
                                            "\r\n[Components.Register]\r\nCOMComponents=" + m.com +
                                            "\r\nMTSComponents=" + m.mts + "\r\n");
  for (const auto& [path, content] : files) WriteFile(folder / "Solution" / path, content);
}

SolutionFile File(const std::string& path, bool install = true) {
  SolutionFile f;
  f.path = path;
  f.module = moduleOfPath(path);
  f.Install = install;
  return f;
}

std::vector<std::string> LogLines(const fs::path& file) {
  std::vector<std::string> lines;
  const std::string text = ReadFile(file);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}


// The test component library (several classes in one file), copied into the site.
std::string PlaceTestComponent(const QvSite& site, const std::string& relative) {
  const fs::path target = fs::path(site.MainFolder()) / relative;
  fs::create_directories(target.parent_path());
  fs::copy_file(QV_TEST_COMPONENT, target, fs::copy_options::overwrite_existing);
  return target.string();
}

std::vector<std::string> LibrariesInPackage(const QvSite& site, const std::string& packageId) {
  qv::EnvScope scope(site.env());
  std::vector<std::string> libs;
  for (const auto& c : qv::mts::catalog::ComponentsInPackage(packageId)) libs.push_back(c.library);
  return libs;
}

class InstallSequenceTest : public ::testing::Test {
 protected:
  QvSite site_{qvsite::Backend::SQLite, true};
  ScriptedMessageBoxes boxes_;
  std::string main_ = site_.MainFolder() + "\\";
  // The main folder as logs and messages show it: in Windows form.
  std::string win_ = WindowsPath(site_.MainFolder()) + "\\";
  fs::path Installed(const std::string& p) const { return NativePath(main_ + p); }
  SiteInfo Site() const {
    SiteInfo site;
    site.mainInstallationFolder = site_.MainFolder();
    return site;
  }
  fs::path Log(const std::string& section) const {
    return fs::path(site_.MainFolder()) / "QVLog" / kRun / (section + ".txt");
  }
};

// Web files come from Web\, a "Backend.dll" kept for QOverview from QEngine\;
// nothing else is renamed.
TEST_F(InstallSequenceTest, SourcePathsOfWebFilesAndEngineBackends) {
  const InstallerRun run = site_.Run(kRun);
  const std::string solution = SolutionFolder(run);
  const struct {
    const char* target;
    std::string source;
  } cases[] = {
      {"QV11\\Q-Basis\\x.asp", solution + "Web\\Q-Basis\\x.asp"},
      {"Components\\QOverview\\xyzBackend.dll", solution + "Components\\QEngine\\xyzBackend.dll"},
      {"Components\\QOverview\\other.dll", solution + "Components\\QOverview\\other.dll"},
      {"Components\\QOverview\\xyzbackend.dll", solution + "Components\\QOverview\\xyzbackend.dll"},
      {"qv11\\Q-Basis\\x.asp", solution + "qv11\\Q-Basis\\x.asp"},
  };
  for (const auto& c : cases) EXPECT_EQ(PackageSourcePath(run, c.target), c.source) << c.target;

  WritePackage(site_.PackageFolder(), {},
               {{"Web/Q-Basis/x.asp", "web page"}, {"Components/QEngine/xyzBackend.dll", "engine backend"}});
  SolutionInfo info;
  info.files = {File("QV11\\Q-Basis\\x.asp"), File("Components\\QOverview\\xyzBackend.dll")};
  info.hasFiles = true;
  EXPECT_TRUE(installSolution(run, main_, info).empty());
  EXPECT_EQ(ReadFile(Installed("QV11\\Q-Basis\\x.asp")), "web page");
  EXPECT_EQ(ReadFile(Installed("Components\\QOverview\\xyzBackend.dll")), "engine backend");
  EXPECT_TRUE(boxes_.shown.empty());
}

// A customized file is found through the metabase, kept as the administrator
// changed it below QVCustomized\<run name>, and then replaced by the package's.
TEST_F(InstallSequenceTest, CustomizedFileIsBackedUpAsItStandsThenOverwritten) {
  WriteFile(Installed("QV11\\Q-Vendo\\page.asp"), "changed by the administrator");
  WriteFile(Installed("QV11\\Q-Vendo\\plain.asp"), "A");  // checksum 186, as recorded
  site_.Metabase("INSERT INTO OBJECT (MACHINE, SERVER, OBJECT, CHECKSUM) VALUES (" + SqlText(site_.Hostname()) +
                 ", 'WebServer', 'QV11\\Q-Vendo\\page.asp', '1A2B')");
  site_.Metabase("INSERT INTO OBJECT (MACHINE, SERVER, OBJECT, CHECKSUM) VALUES (" + SqlText(site_.Hostname()) +
                 ", 'WebServer', 'QV11\\Q-Vendo\\plain.asp', '186')");
  WritePackage(site_.PackageFolder(), {{"Q-Vendo", {"1.1.0", "", ""}}},
               {{"Web/Q-Vendo/page.asp", "the package's page"}, {"Web/Q-Vendo/plain.asp", "B"}});

  const InstallerRun run = site_.Run(kRun);
  Plan plan;
  getSolutionInformation(run, plan);
  RetrieveInformation(run, plan);
  ASSERT_TRUE(plan.solution.customizationsFound);
  ASSERT_EQ(plan.solution.files.size(), 2u);
  EXPECT_TRUE(plan.solution.files[0].customized);
  EXPECT_FALSE(plan.solution.files[1].customized);
  // The window points at its buttons; without a window the text names the log
  // that lists the customized files instead.
  ShowPlanningMessages(run, plan);
  ShowPlanningMessages(run, plan, true);
  EXPECT_EQ(boxes_.texts(), (std::vector<std::string>{InfoRetrievedMessage(), InfoRetrievedUnattendedMessage(run)}));
  boxes_.shown.clear();
  EXPECT_EQ(InfoRetrievedUnattendedMessage(run),
            "The info is retrieved.\r\nThe customized files that were found are listed in the log \"Customizations\" "
            "of this run, in the folder QVLog\\" + std::string(kRun) + " of the main installation folder.");

  EXPECT_TRUE(RunInstall(run, plan.site, plan.solution).empty());
  const fs::path backup = NativePath(main_ + "QVCustomized\\" + kRun + "\\QV11\\Q-Vendo\\page.asp");
  EXPECT_EQ(ReadFile(backup), "changed by the administrator");
  EXPECT_FALSE(fs::exists(NativePath(main_ + "QVCustomized\\" + kRun + "\\QV11\\Q-Vendo\\plain.asp")));
  EXPECT_EQ(ReadFile(Installed("QV11\\Q-Vendo\\page.asp")), "the package's page");
  EXPECT_EQ(ReadFile(Installed("QV11\\Q-Vendo\\plain.asp")), "B");
  EXPECT_EQ(boxes_.texts(), std::vector<std::string>{kInstallFinished});
  // No components: no service shutdown and nothing registered.
  EXPECT_FALSE(fs::exists(Log("Stop Services")));
  EXPECT_EQ(LogLines(Log("Register Components")).size(), 4u);
}

// A file whose Install flag is clear is not backed up, copied or registered and
// leaves no log line; the others are; a failed copy is logged as "FileCopy".
TEST_F(InstallSequenceTest, FileWithInstallClearedIsLeftAloneAndFailuresAreLogged) {
  WriteFile(Installed("QV11\\Q-Basis\\kept.asp"), "site's own");
  WritePackage(site_.PackageFolder(), {}, {{"Web/Q-Basis/kept.asp", "package"}, {"Web/Q-Basis/new.asp", "new"}});
  SolutionInfo info;
  info.files = {File("QV11\\Q-Basis\\kept.asp", false), File("QV11\\Q-Basis\\new.asp"),
                File("QV11\\Q-Basis\\absent.asp")};
  info.files[0].customized = info.files[0].COM = info.files[0].MTS = true;
  info.hasFiles = true;
  const InstallerRun run = site_.Run(kRun);
  const std::vector<std::string> failures = installSolution(run, main_, info);

  EXPECT_EQ(ReadFile(Installed("QV11\\Q-Basis\\kept.asp")), "site's own");
  EXPECT_FALSE(fs::exists(NativePath(main_ + "QVCustomized")));
  EXPECT_EQ(ReadFile(Installed("QV11\\Q-Basis\\new.asp")), "new");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("absent.asp"), std::string::npos) << failures[0];
  const std::string installedAbsent = win_ + "QV11\\Q-Basis\\absent.asp";
  EXPECT_EQ(boxes_.texts(), std::vector<std::string>{"Error while Copying the file to: " + installedAbsent});
  const std::vector<std::string> copyLog = LogLines(Log("FileCopy"));
  // Every copied file's checksum is recorded; a failed copy says why.
  const std::vector<std::string> expected = {
      "  Start Copy file -> " + win_ + "QV11\\Q-Basis\\new.asp", "  Checksum recorded -> QV11\\Q-Basis\\new.asp : 586C",
      "  End Copy file -> " + win_ + "QV11\\Q-Basis\\new.asp", "  Start Copy file -> " + installedAbsent, "  FileCopy",
      "  Error: Cannot open \"" + (site_.PackageFolder() / "Solution/Web/Q-Basis/absent.asp").string() +
          "\": No such file or directory",
      "  End Copy file -> " + installedAbsent};
  EXPECT_EQ(std::vector<std::string>(copyLog.begin() + 4, copyLog.end()), expected);
  for (const auto& line : LogLines(Log("Register Components")))
    EXPECT_EQ(line.find("kept.asp"), std::string::npos) << line;
}

// Removing a file that is not on the site shows its message; the next file is
// still removed.
TEST_F(InstallSequenceTest, UninstallOfAMissingFileShowsItsMessageAndGoesOn) {
  WriteFile(Installed("QV11\\Q-Basis\\there.asp"), "x");
  SolutionInfo info;
  info.files = {File("QV11\\Q-Basis\\gone.asp", false), File("QV11\\Q-Basis\\there.asp", false)};
  info.hasFiles = true;
  const InstallerRun run = site_.Run(kRun);
  const std::vector<std::string> failures = RunUninstall(run, Site(), info);
  EXPECT_FALSE(fs::exists(Installed("QV11\\Q-Basis\\there.asp")));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("No such file or directory"), std::string::npos) << failures[0];
  EXPECT_EQ(boxes_.texts(), (std::vector<std::string>{"Error while deleting the file: " + win_ + "QV11\\Q-Basis\\gone.asp",
                                                      CompletionMessage(run, false, failures)}));
  EXPECT_EQ(boxes_.shown.back().icon, MsgIcon::Exclamation);
}

// The service shutdown runs, and leaves its log, only for a package with components.
TEST_F(InstallSequenceTest, StopServicesLogOnlyWithComponents) {
  WritePackage(site_.PackageFolder(), {}, {{"Web/Q-Basis/a.asp", "a"}});
  SolutionInfo info;
  info.files = {File("QV11\\Q-Basis\\a.asp")};
  info.hasFiles = true;
  const SiteInfo site = Site();
  RunInstall(site_.Run("run without components"), site, info);
  EXPECT_FALSE(fs::exists(fs::path(site_.MainFolder()) / "QVLog" / "run without components" / "Stop Services.txt"));
  info.hasComponents = true;
  RunInstall(site_.Run("run with components"), site, info);
  EXPECT_TRUE(fs::exists(fs::path(site_.MainFolder()) / "QVLog" / "run with components" / "Stop Services.txt"));
}

// A package older than the site is not installed without a word; a module the
// site does not have is.
TEST_F(InstallSequenceTest, OlderModuleIsSkippedAndSaidSo) {
  WritePackage(site_.PackageFolder(), {{"Q-Vendo", {"1.0.9", "", ""}}, {"QNew", {"0.1", "", ""}}},
               {{"Web/Q-Vendo/old.asp", "old"}, {"Components/QNew/new.txt", "new"}});
  const InstallerRun run = site_.Run(kRun);
  Plan plan;
  getSolutionInformation(run, plan);
  RetrieveInformation(run, plan);
  ShowPlanningMessages(run, plan);
  EXPECT_EQ(plan.skipped, std::vector<std::string>{"QV11\\Q-Vendo\\old.asp"});
  EXPECT_EQ(LogLines(Log("FilesToBeInstalled")),
            (std::vector<std::string>{std::string(88, '*'),
                                      "This logfile contains information about the installsection: FilesToBeInstalled",
                                      std::string(88, '*'), "", "  Install : Components\\QNew\\new.txt",
                                      "  Skip : QV11\\Q-Vendo\\old.asp -> Original ver: 1.1.0 - New Ver : 1.0.9"}));
  EXPECT_EQ(boxes_.texts(), std::vector<std::string>{SkippedFilesMessage(plan)});
  RunInstall(run, plan.site, plan.solution);
  EXPECT_FALSE(fs::exists(Installed("QV11\\Q-Vendo\\old.asp")));
  EXPECT_EQ(ReadFile(Installed("Components\\QNew\\new.txt")), "new");
}

// Versions planning cannot compare end planning with a message that names the
// module, both versions and the file; a module the package has no module file
// for, which the site has, is skipped for that reason, not for a newer site.
TEST_F(InstallSequenceTest, BadVersionsAndMissingModuleFilesAreNamed) {
  const struct {
    const char* packageVersion;
    const char* cause;
  } bad[] = {{"1.x.0.0", "Type mismatch"}, {"1.70000.0.0", "Overflow"}};
  for (const auto& b : bad) {
    TempDir folder;
    WritePackage(folder.path(), {{"Q-Vendo", {b.packageVersion, "", ""}}}, {{"Web/Q-Vendo/page.asp", "page"}});
    InstallerRun run = BoxedRun(site_.env(), folder.str(), std::string("bad ") + b.cause);
    Plan plan;
    getSolutionInformation(run, plan);
    try {
      RetrieveInformation(run, plan);
      ADD_FAILURE() << b.packageVersion << " was compared";
    } catch (const qv::ComError& e) {
      EXPECT_EQ(e.number(), 1010);
      for (const std::string& part : {std::string("Q-Vendo"), std::string(b.packageVersion), std::string("1.1.0"),
                                      std::string(b.cause), std::string("QV11\\Q-Vendo\\page.asp")})
        EXPECT_NE(e.description().find(part), std::string::npos) << part << " in " << e.description();
    }
  }
  WritePackage(site_.PackageFolder(), {}, {{"Web/Q-Vendo/page.asp", "page"}});
  const InstallerRun run = site_.Run(kRun);
  Plan plan;
  getSolutionInformation(run, plan);
  RetrieveInformation(run, plan);
  ShowPlanningMessages(run, plan);
  EXPECT_TRUE(plan.skipped.empty());
  EXPECT_EQ(plan.undescribed, std::vector<std::string>{"QV11\\Q-Vendo\\page.asp"});
  EXPECT_EQ(boxes_.texts(), std::vector<std::string>{UndescribedFilesMessage(plan)});
  EXPECT_EQ(boxes_.texts()[0].find("newer"), std::string::npos) << boxes_.texts()[0];
}

// A library that crashes while it registers: the installer goes on, the
// register log says what happened, and the step counts as failed.
TEST_F(InstallSequenceTest, LibraryCrashingWhileRegisteringDoesNotStopTheInstall) {
  WritePackage(site_.PackageFolder(), {{"QCrash", {"1.0", "libQvCrash.so", ""}}}, {});
  fs::create_directories(site_.PackageFolder() / "Solution/Components/QCrash");
  fs::copy_file(QV_CRASHING_COMPONENT, site_.PackageFolder() / "Solution/Components/QCrash/libQvCrash.so");
  WriteFile(site_.PackageFolder() / "Solution/Components/QCrash/after.txt", "after");
  const InstallerRun run = site_.Run(kRun);
  Plan plan;
  getSolutionInformation(run, plan);
  RetrieveInformation(run, plan);
  ASSERT_EQ(plan.solution.files.size(), 2u);
  const std::vector<std::string> failures = RunInstall(run, plan.site, plan.solution);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("signal"), std::string::npos) << failures[0];
  EXPECT_EQ(ReadFile(Installed("Components\\QCrash\\after.txt")), "after");
  const std::string installed = win_ + "Components\\QCrash\\libQvCrash.so";
  const std::vector<std::string> log = LogLines(Log("Register Components"));
  const auto start = std::find(log.begin(), log.end(), "  Start Register Com Component -> " + installed);
  ASSERT_NE(start, log.end());
  ASSERT_GE(log.end() - start, 3);
  EXPECT_EQ(start[1].rfind("  Error: ", 0), 0u) << start[1];
  EXPECT_EQ(start[2], "  End Register Com Component -> " + installed);
}

// ---- component registration ----

class RegistrationTest : public ::testing::Test {
 protected:
  QvSite site_{qvsite::Backend::SQLite};
  InstallerRun run_ = site_.Run(kRun);
  void AddPackage(const std::string& id, const std::string& name) const {
    site_.Set("HKLM\\SOFTWARE\\Microsoft\\Transaction Server\\Packages\\" + id, "Name", name);
  }
};

// Of two packages of one name the later in the catalog gets the components; a
// removal by library path ignores case and takes every class of the library;
// another library's components stay.
TEST_F(RegistrationTest, TwoPackagesOfOneNameAndRemovalByPathInAnyCase) {
  const std::string first = "{11111111-1111-1111-1111-111111111111}";
  const std::string second = "{00000000-0000-0000-0000-000000000002}";
  AddPackage(first, "Q-Velora");
  AddPackage("{22222222-2222-2222-2222-222222222222}", "q-velora");
  AddPackage(second, "Q-Velora");
  const std::string lib = PlaceTestComponent(site_, "Components/QvTest/libQvTest.so");
  const std::string other = PlaceTestComponent(site_, "Components/Other/libOther.so");

  registerMtsComponent(run_, lib, "Q-Velora", true);
  const auto installed = LibrariesInPackage(site_, second);
  EXPECT_GT(installed.size(), 1u);
  for (const auto& l : installed) EXPECT_EQ(l, lib);
  EXPECT_TRUE(LibrariesInPackage(site_, first).empty());

  // Installing again changes nothing; a component of another library joins by hand.
  registerMtsComponent(run_, lib, "Q-Velora", true);
  EXPECT_EQ(LibrariesInPackage(site_, second), installed);
  site_.Set("HKLM\\SOFTWARE\\Microsoft\\Transaction Server\\Components\\{33333333-3333-3333-3333-333333333333}",
            "Package", second);
  site_.Set("HKLM\\SOFTWARE\\Microsoft\\Transaction Server\\Components\\{33333333-3333-3333-3333-333333333333}",
            "DLL", other);

  registerMtsComponent(run_, qv::text::AsciiUpper(lib), "Q-Velora", false);
  EXPECT_EQ(LibrariesInPackage(site_, second), std::vector<std::string>{other});

  EXPECT_THROW(registerMtsComponent(run_, lib, "Missing", true), qv::ComError);
  EXPECT_THROW(registerMtsComponent(run_, lib, "Missing", false), qv::ComError);
}

// A library is registered and unregistered in a process of its own; one that
// cannot be loaded is reported and the installer carries on.
TEST_F(RegistrationTest, ComRegistrationRunsTheRegistrationTool) {
  const std::string lib = PlaceTestComponent(site_, "Components/QvTest/libQvTest.so");
  EXPECT_EQ(registerComComponent(run_, lib, true), "");
  {
    qv::EnvScope scope(site_.env());
    EXPECT_EQ(qv::com::LibraryOfClsid(qv::com::ClsidFromProgId("QvTest.Plain")), lib);
  }
  EXPECT_EQ(registerComComponent(run_, lib, false), "");
  {
    qv::EnvScope scope(site_.env());
    EXPECT_THROW(qv::com::ClsidFromProgId("QvTest.Plain"), qv::ComError);
  }
  WriteFile(fs::path(site_.MainFolder()) / "Components/Bad/libBad.so", "not a library");
  const std::string problem = registerComComponent(run_, site_.MainFolder() + "\\Components\\Bad\\libBad.so", true);
  EXPECT_NE(problem.find("libBad.so"), std::string::npos) << problem;

  // Without the registration tool the administration object cannot be created.
  TempDir empty;
  run_.commandFolder = empty.str();
  run_.commandPath = "";
  EXPECT_THROW(registerComComponent(run_, lib, true), qv::ComError);
}

// ---- the kit's own package ----

bool IsElf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string(magic, 4) == "\x7f" "ELF";
}

// What is wrong with how the programs and libraries below `folder` reach their
// shared libraries: a search path that is not relative to the file itself, a
// library named by a path, anything pointing into the build or source tree, a
// library that is not found, and a library of this project's that is found
// anywhere but beside the file. `elfFiles` counts the files looked at.
std::vector<std::string> LinkProblems(const fs::path& folder, int& elfFiles) {
  std::vector<std::string> problems;
  elfFiles = 0;
  const std::string trees[] = {QV_SOURCE_DIR, QV_BUILD_DIR};
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || !IsElf(e.path())) continue;
    ++elfFiles;
    const std::string file = e.path().string();
    const auto dynamic = qv::process::Run({"readelf", "-d", "-W", file});
    if (!dynamic.ok()) {
      problems.push_back(file + ": readelf: " + dynamic.err);
      continue;
    }
    std::istringstream lines(dynamic.out);
    for (std::string line; std::getline(lines, line);) {
      const bool needed = line.find("(NEEDED)") != std::string::npos;
      const bool searchPath =
          line.find("(RUNPATH)") != std::string::npos || line.find("(RPATH)") != std::string::npos;
      if (!needed && !searchPath) continue;
      for (const std::string& tree : trees)
        if (line.find(tree) != std::string::npos) {
          problems.push_back(file + " names " + tree + ": " + line);
          break;
        }
      const size_t open = line.find('['), close = line.rfind(']');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      const std::string value = line.substr(open + 1, close - open - 1);
      if (needed && value.find('/') != std::string::npos) problems.push_back(file + " needs a path: " + value);
      if (searchPath) {
        std::istringstream entries(value);
        for (std::string entry; std::getline(entries, entry, ':');)
          if (entry.rfind("$ORIGIN", 0) != 0) problems.push_back(file + " searches " + entry);
      }
    }
    const auto loaded = qv::process::Run({"ldd", file});
    if (!loaded.ok()) {
      problems.push_back(file + ": ldd: " + loaded.out + loaded.err);
      continue;
    }
    std::istringstream libraries(loaded.out);
    for (std::string line; std::getline(libraries, line);) {
      const size_t arrow = line.find(" => ");
      if (arrow == std::string::npos) continue;
      std::string name = line.substr(0, arrow);
      name.erase(0, name.find_first_not_of(" \t"));
      std::string found = line.substr(arrow + 4);
      found = found.substr(0, found.find(" ("));
      if (found == "not found") {
        problems.push_back(file + ": " + name + " not found");
      } else if (fs::exists(fs::path(QV_LIBRARY_DIR) / name) &&
                 fs::path(found) != e.path().parent_path() / name) {
        problems.push_back(file + ": " + name + " found at " + found);
      }
    }
  }
  return problems;
}

class KitPackageTest : public ::testing::TestWithParam<qvsite::Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == qvsite::Backend::PostgreSQL && !PostgresAvailable()) FAIL() << kNoPostgres;
    site_ = std::make_unique<QvSite>(GetParam(), true, true);
    // The package as it is handed on: a copy away from the build tree.
    fs::copy(KIT_DIR, kit_.path(), fs::copy_options::recursive);
    // An internal run converts the sample offices' members in the site's directory.
    site_->StartDirectory();
  }
  qv::process::Result Run(const std::vector<std::string>& args) const {
    qv::process::Options options;
    options.environment = {"QVELORA_REGISTRY=" + site_->registry(), "QT_QPA_PLATFORM=offscreen"};
    return qv::process::Run(args, options);
  }
  // What the site has registered: ProgIDs with their libraries, and the package's components.
  std::vector<std::string> Registrations() const {
    qv::EnvScope scope(site_->env());
    std::vector<std::string> out;
    for (const char* progId : {"Valtrane.Converter", "Valtrane.QUtils", "Valtrane.Enums", "Affilio.User"}) {
      try {
        out.push_back(std::string(progId) + " " + qv::com::LibraryOfClsid(qv::com::ClsidFromProgId(progId)));
      } catch (const qv::ComError&) {
      }
    }
    for (const auto& c : qv::mts::catalog::Components(kSuitePackage))
      out.push_back("package " + c.progId + " " + c.library);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    const fs::path components = fs::path(site_->MainFolder()) / "Components";
    if (fs::exists(components))
      for (const auto& e : fs::recursive_directory_iterator(components))
        if (e.is_regular_file()) out.push_back(e.path().string() + " " + fileChecksum(e.path().string()));
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir kit_{"qvkit"};
  std::unique_ptr<QvSite> site_;
};

// The package copied elsewhere installs, and the installed kit converts, with
// nothing of the build tree: every program and library finds the platform
// library beside itself, in the package and on the site.
TEST_P(KitPackageTest, UnattendedInstallTwiceThenUninstall) {
  const std::string install = kit_.str() + "/install";
  const std::string engine = site_->MainFolder() + "/Components/Valtrane/libValtrane.so";
  int elfFiles = 0;
  EXPECT_EQ(LinkProblems(kit_.path(), elfFiles), std::vector<std::string>{});
  EXPECT_GE(elfFiles, 5);

  // The site as the suite leaves it: the package is there, the kit is not.
  EXPECT_TRUE(Registrations().empty());
  {
    qv::EnvScope scope(site_->env());
    EXPECT_TRUE(qv::mts::catalog::FindPackage(kSuitePackage).has_value());
  }
  auto r = Run({install, "--unattended", "install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(kInstallFinished), std::string::npos) << r.err;
  const std::vector<std::string> files = Files();
  const std::vector<std::string> registrations = Registrations();
  EXPECT_TRUE(fs::exists(engine));
  EXPECT_NE(std::find(registrations.begin(), registrations.end(), "Valtrane.Converter " + engine),
            registrations.end());
  EXPECT_NE(std::find(registrations.begin(), registrations.end(), "package Valtrane.Converter " + engine),
            registrations.end());
  // The membership library is registered for COM and stays out of the package.
  if (fs::exists(fs::path(KIT_DIR) / "Solution/Components/Affilio/libAffilio.so")) {
    const std::string membership = site_->MainFolder() + "/Components/Affilio/libAffilio.so";
    EXPECT_NE(std::find(registrations.begin(), registrations.end(), "Affilio.User " + membership),
              registrations.end());
    for (const auto& line : registrations) EXPECT_EQ(line.find("package Affilio"), std::string::npos) << line;
  }
  // The run's logs.
  const fs::path logs = fs::path(site_->MainFolder()) / "QVLog";
  ASSERT_TRUE(fs::exists(logs));
  const fs::path runLogs = fs::directory_iterator(logs)->path();
  for (const char* section : {"Gathering Solution Information", "Gathering Current Site Information", "Customizations",
                              "FilesToBeInstalled", "Stop Services", "Register Components", "FileCopy"})
    EXPECT_TRUE(fs::exists(runLogs / (std::string(section) + ".txt"))) << section;

  EXPECT_EQ(LinkProblems(fs::path(site_->MainFolder()) / "Components", elfFiles), std::vector<std::string>{});
  EXPECT_GE(elfFiles, 2);

  // The valtrane installed on the site.
  r = Run({site_->MainFolder() + "/Components/Valtrane/valtrane", "test", "internal"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("TEST SUCCESSFUL"), std::string::npos) << r.out;

  // Once more: the same files and registrations.
  r = Run({install, "--unattended", "install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(Registrations(), registrations);

  r = Run({install, "--unattended", "uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(kUninstallFinished), std::string::npos) << r.err;
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(Registrations().empty());
  r = Run({kit_.str() + "/Solution/Components/Valtrane/valtrane", "test", "internal"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Invalid class string"), std::string::npos) << r.out << r.err;

  // Removing what is no longer there: each file's message, and the run fails.
  r = Run({install, "--unattended", "uninstall"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Error while deleting the file: "), std::string::npos) << r.err;
}

// Planning that cannot read the site ends the run with the reader's message
// before anything is installed; wrong arguments are refused.
TEST(UnattendedInstallerTest, PlanningFailureAndWrongArguments) {
  TempDir dir;
  qv::process::Options options;
  options.environment = {"QVELORA_REGISTRY=" + (dir.path() / "registry.reg").string()};
  const std::string install = std::string(KIT_DIR) + "/install";
  auto r = qv::process::Run({install, "--unattended", "install"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error reading the solution info!\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {install, "--unattended"}, {install, "--unattended", "remove"}, {install, "install"}}) {
    r = qv::process::Run(args, options);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Backends, KitPackageTest,
                         ::testing::Values(qvsite::Backend::SQLite, qvsite::Backend::PostgreSQL), BackendName);

}  // namespace
}  // namespace qvinstall::test
