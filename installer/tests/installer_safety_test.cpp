// The installer never loses the administrator's work and never leaves the site
// or the package: the unattended installer, copied with its programs beside a
// package of its own, run against sites made by the site tool on both backends.
// Each case sets up the site and the package, runs install or uninstall (after
// a first install when the case needs one) and checks the exit status, the
// files inside and outside the site, the backup and the registrations.
#include <sys/stat.h>

#include <cstdlib>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "InstallerSiteSupport.h"
#include "InstallSequence.h"
#include "InstallerTestSupport.h"
#include "Registration.h"
#include "qv/com.h"
#include "qv/db.h"
#include "qv/error.h"
#include "qv/mts.h"
#include "qv/process.h"
#include "qv/registry.h"

namespace qvinstall::test {
namespace {

// Each module's subkey holds an AppVersion value, which the test reads as the module's installed
// version after each action.
const char* const kModulesKey = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig\\Modules";
const char* const kSuiteKey = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora";

// Where a case stands: the site, the installer's folder with its package, and
// a folder outside both.
struct World {
  QvSite& site;
  fs::path program;  // the installer's folder; the package is program/Solution
  fs::path outside;
  fs::path Main() const { return site.MainFolder(); }
  fs::path Solution() const { return program / "Solution"; }
  fs::path Config() const { return Solution() / "configuration files"; }
  // Java classes of the package go here; the package's Classes/kit/Rate.class is expected at
  // java/kit/Rate.class.
  fs::path Java() const { return site.SiteDir() / "java" / "Classes"; }
};

// The package: the module QvTest with the test component library (COM and MTS),
// a page, and a Java class.
void WriteTestPackage(const World& w, const std::string& version = "1.2.0.0") {
  WriteFile(w.Config() / "Solution.info",
            "[ReleaseInfo]\r\nProductName=Safety Test\r\nVersion=" + version + "\r\nSolutionType=Test\r\n");
  // The same library is listed as COM and as MTS, so a full install gives both class registrations
  // and package components (kRegistered).
  WriteFile(w.Config() / "QvTest.ini", "[ReleaseInfo]\r\nVersion=" + version +
                                           "\r\n[Components.Register]\r\nCOMComponents=libQvTest.so\r\n"
                                           "MTSComponents=libQvTest.so\r\n");
  WriteFile(w.Solution() / "Components/QvTest/page.txt", "the package's page " + version);
  // overwrite_existing lets a case call WriteTestPackage again with another version over the same
  // package.
  fs::copy_file(QV_TEST_COMPONENT, w.Solution() / "Components/QvTest/libQvTest.so",
                fs::copy_options::overwrite_existing);
  // Only the version text differs between versions, so a case can tell which version's files ended
  // up where.
  WriteFile(w.Solution() / "Classes/kit/Rate.class", "class " + version);
}

struct Outcome {
  int status;
  std::string err;
};

Outcome RunInstaller(const World& w, const std::string& action) {
  qv::process::Options options;
  options.environment = {"QVELORA_REGISTRY=" + w.site.registry(), "QT_QPA_PLATFORM=offscreen"};
  // Runs the installer copy in the program folder, pointed at the site's registry and drawing
  // offscreen; only the exit status and standard error are kept.
  const auto r = qv::process::Run({(w.program / "install").string(), "--unattended", action}, options);
  return {r.status, r.err};
}

// The registrations of the site's copy of the test library: its classes and
// the package's components.
std::vector<std::string> Registrations(const World& w) {
  // Only registrations naming the site's copy of the library count, so one pointing at the
  // package's copy would not appear.
  const std::string lib = (w.Main() / "Components/QvTest/libQvTest.so").string();
  qv::EnvScope scope(w.site.env());
  std::vector<std::string> out;
  for (const char* progId : {"QvTest.Root", "QvTest.Child", "QvTest.Plain"}) {
    try {
      // A ProgId that is not registered throws, and the empty catch just leaves that class out of
      // the list.
      if (qv::com::LibraryOfClsid(qv::com::ClsidFromProgId(progId)) == lib) out.push_back(std::string("class ") + progId);
    } catch (const qv::ComError&) {
    }
  }
  // Lists the suite package's components and keeps the three test ProgIds whose library is the
  // site's copy.
  for (const auto& c : qv::mts::catalog::Components(kSuitePackage))
    if (c.library == lib && (c.progId == "QvTest.Root" || c.progId == "QvTest.Child" || c.progId == "QvTest.Plain"))
      out.push_back("package " + c.progId);
  // Sorted so the list compares equal to kRegistered whatever order the lookups return.
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kRegistered = {"class QvTest.Child", "class QvTest.Plain", "class QvTest.Root",
                                              "package QvTest.Child", "package QvTest.Plain", "package QvTest.Root"};

// The backups a run made: QVCustomized\<run>\<path> -> content.
std::map<std::string, std::string> Backups(const World& w) {
  std::map<std::string, std::string> out;
  const fs::path root = w.Main() / "QVCustomized";
  std::error_code ec;
  // symlink_status with an error_code means a missing QVCustomized gives no backups without
  // throwing. A plain file or a link in its place also gives none.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  for (const auto& run : fs::directory_iterator(root))
    for (const auto& e : fs::recursive_directory_iterator(run.path()))
      if (e.is_regular_file()) out[fs::relative(e.path(), run.path()).string()] = ReadFile(e.path());
  return out;
}

std::string Content(const fs::path& p) {
  std::error_code ec;
  // Links are not followed, and the link test comes before the folder test, so a link to a folder
  // reads "<link>" rather than "<folder>".
  const auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return "<absent>";
  if (fs::is_symlink(st)) return "<link>";
  if (fs::is_fifo(st)) return "<fifo>";
  if (fs::is_directory(st)) return "<folder>";
  return ReadFile(p);
}

struct Case {
  // Cases are run one after another inside one test per backend, each on a fresh site, program
  // folder and outside folder.
  const char* name;
  // Runs before the first action: the package and whatever the case changes.
  std::function<void(World&)> setUp;
  // The first install (when set) and what is changed between it and the action.
  bool installFirst;
  // Used only when installFirst is set; it may be null.
  std::function<void(World&)> between;
  const char* action;
  // The expected exit status of the installer for the action.
  int status;
  // Paths below the main folder (or "outside/…", "java/…") -> expected content.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> backups;
  std::vector<std::string> registrations;
  // Texts the installer's standard error must hold.
  std::vector<std::string> said;
  // The module's version in the site's registry after the action ("" none).
  std::string moduleVersion;
};

// The prefix lengths are 8 for "outside/" and 5 for "java/"; any other path is taken below the
// main folder.
std::string Expand(const World& w, const std::string& path) {
  if (path.rfind("outside/", 0) == 0) return (w.outside / path.substr(8)).string();
  if (path.rfind("java/", 0) == 0) return (w.Java() / path.substr(5)).string();
  return (w.Main() / path).string();
}

void Append(const fs::path& p, const std::string& text) {
  const std::string before = ReadFile(p);
  WriteFile(p, before + text);
}

const std::string kPage = "Components/QvTest/page.txt";
const std::string kLib = "Components/QvTest/libQvTest.so";
// The page text that WriteTestPackage writes at its default version, 1.2.0.0.
const std::string kPage12 = "the package's page 1.2.0.0";

std::vector<Case> Cases() {
  return {
      {"a changed kit file is backed up before it is installed again",
       [](World& w) { WriteTestPackage(w); },
       true,
       [](World& w) { Append(w.Main() / kPage, "\nchanged by the administrator"); },
       "install",
       0,
       {{kPage, kPage12}},
       {{kPage, kPage12 + "\nchanged by the administrator"}},
       kRegistered,
       {"The info is retrieved."},
       "1.2.0.0"},
      {"an older kit over a newer one is skipped and said so",
       [](World& w) { WriteTestPackage(w); },
       true,
       [](World& w) {
         WriteTestPackage(w, "1.1.0.0");
       },
       "install",
       0,
       {{kPage, kPage12}},
       {},
       kRegistered,
       {"not installed: the site has a newer version"},
       "1.2.0.0"},
      {"a changed file is backed up before it is uninstalled",
       [](World& w) { WriteTestPackage(w); },
       true,
       [](World& w) { Append(w.Main() / kPage, "\nchanged"); },
       "uninstall",
       0,
       {{kPage, "<absent>"}, {kLib, "<absent>"}, {"Components/QvTest", "<absent>"}},
       {{kPage, kPage12 + "\nchanged"}},
       {},
       {kUninstallFinished},
       ""},
      {"a backup folder that cannot be made leaves the changed file as it was (install)",
       [](World& w) { WriteTestPackage(w); },
       true,
       [](World& w) {
         Append(w.Main() / kPage, "\nchanged");
         // A plain file where the backup folder belongs makes the backup fail with "Not a
         // directory".
         WriteFile(w.Main() / "QVCustomized", "a plain file");
         // A newer package rules out the version check as the reason the page is left alone; the
         // library still matches, since both versions copy the same component.
         WriteTestPackage(w, "1.3.0.0");
       },
       "install",
       1,
       {{kPage, kPage12 + "\nchanged"}, {kLib, ReadFile(QV_TEST_COMPONENT)}, {"QVCustomized", "a plain file"}},
       {},
       kRegistered,
       {"Not a directory", "page.txt", "was left as it was"},
       "1.2.0.0"},
      {"a backup folder that cannot be made leaves the changed file as it was (uninstall)",
       [](World& w) { WriteTestPackage(w); },
       true,
       [](World& w) {
         // Uninstall deletes the library but keeps the page it could not back up, removes the
         // registrations and keeps the recorded version.
         Append(w.Main() / kPage, "\nchanged");
         WriteFile(w.Main() / "QVCustomized", "a plain file");
       },
       "uninstall",
       1,
       {{kPage, kPage12 + "\nchanged"}, {kLib, "<absent>"}},
       {},
       {},
       {"Not a directory", "page.txt", "was left as it was"},
       "1.2.0.0"},
      {"a site folder linked outside the site is refused (install)",
       [](World& w) {
         WriteTestPackage(w);
         WriteFile(w.outside / "page.txt", "outside");
         fs::create_directories(w.Main() / "Components");
         // The module folder in the site is a link to the outside folder, so a copy through it
         // would land outside the site.
         fs::create_directory_symlink(w.outside, w.Main() / "Components/QvTest");
       },
       false,
       nullptr,
       "install",
       1,
       {{"outside/page.txt", "outside"}, {"outside/libQvTest.so", "<absent>"}, {"Components/QvTest", "<link>"}},
       {},
       {},
       {"is a symbolic link", "Components\\QvTest"},
       ""},
      {"a site folder linked outside the site is refused (uninstall)",
       [](World& w) { WriteTestPackage(w); },
       true,
       [](World& w) {
         // After a normal install the module folder is moved outside and linked back. Uninstall
         // must refuse it and leave the moved files and the registrations in place.
         fs::rename(w.Main() / "Components/QvTest", w.outside / "QvTest");
         fs::create_directory_symlink(w.outside / "QvTest", w.Main() / "Components/QvTest");
       },
       "uninstall",
       1,
       {{"outside/QvTest/page.txt", kPage12}, {"outside/QvTest/libQvTest.so", ReadFile(QV_TEST_COMPONENT)}},
       {},
       kRegistered,
       {"is a symbolic link"},
       "1.2.0.0"},
      {"a linked file under java/Classes is not written through",
       [](World& w) {
         WriteTestPackage(w);
         WriteFile(w.outside / "Rate.class", "outside class");
         fs::create_directories(w.Java() / "kit");
         // Only the class file under java/Classes is a link. The components before it are still
         // installed and registered, but the run ends with status 1.
         fs::create_symlink(w.outside / "Rate.class", w.Java() / "kit/Rate.class");
       },
       false,
       nullptr,
       "install",
       1,
       {{"outside/Rate.class", "outside class"}, {"java/kit/Rate.class", "<link>"}, {kPage, kPage12}},
       {},
       kRegistered,
       {"Java classes", "is a symbolic link"},
       "1.2.0.0"},
      {"a package file linked outside the package refuses the package",
       [](World& w) {
         WriteTestPackage(w);
         WriteFile(w.outside / "secret", "the secret");
         // Owner-only permissions on the link's target; neither it nor any other package file may
         // reach the site.
         fs::permissions(w.outside / "secret", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(w.outside / "secret", w.Solution() / "Components/QvTest/secret.txt");
       },
       false,
       nullptr,
       "install",
       1,
       {{"Components/QvTest/secret.txt", "<absent>"}, {kPage, "<absent>"}, {"outside/secret", "the secret"}},
       {},
       {},
       {"Components\\QvTest\\secret.txt (a symbolic link)", "The package is refused"},
       ""},
      {"a drive inside a package path refuses the package",
       [](World& w) {
         WriteTestPackage(w);
         // A file name holding a drive letter, which this platform allows but which the installer
         // refuses as a package path.
         WriteFile(w.Solution() / "Components/QvTest/C:evil", "evil");
       },
       false,
       nullptr,
       "install",
       1,
       {{"Components/QvTest/C:evil", "<absent>"}, {kPage, "<absent>"}},
       {},
       {},
       {"C:evil", "The package is refused"},
       ""},
      {"a FIFO in the package refuses the package",
       [](World& w) {
         WriteTestPackage(w);
         // ASSERT_EQ in a lambda only returns from the lambda, which is why the test checks
         // HasFatalFailure right after setUp.
         ASSERT_EQ(::mkfifo((w.Solution() / "Components/QvTest/pipe").c_str(), 0600), 0);
       },
       false,
       nullptr,
       "install",
       1,
       {{kPage, "<absent>"}},
       {},
       {},
       {"Components\\QvTest\\pipe (a FIFO)"},
       ""},
      {"a FIFO at a target path is refused, not opened",
       [](World& w) {
         WriteTestPackage(w);
         fs::create_directories(w.Main() / "Components/QvTest");
         // A FIFO sits where the page would go. It must stay a FIFO, and the library after it must
         // not be copied.
         ASSERT_EQ(::mkfifo((w.Main() / kPage).c_str(), 0600), 0);
       },
       false,
       nullptr,
       "install",
       1,
       {{kPage, "<fifo>"}, {kLib, "<absent>"}},
       {},
       {},
       {"is a FIFO", "page.txt"},
       ""},
      {"a package without its module's .ini unregisters what it deletes",
       [](World& w) { WriteTestPackage(w); },
       true,
       [](World& w) { fs::remove(w.Config() / "QvTest.ini"); },
       "uninstall",
       0,
       {{kPage, "<absent>"}, {kLib, "<absent>"}, {"Components/QvTest", "<absent>"}},
       {},
       {},
       {kUninstallFinished},
       ""},
  };
}

class InstallerSafetyTest : public ::testing::TestWithParam<qvsite::Backend> {
 protected:
  void SetUp() override {
    // Without a reachable PostgreSQL server the PostgreSQL instance fails instead of being
    // skipped.
    if (GetParam() == qvsite::Backend::PostgreSQL && !PostgresAvailable()) GTEST_FAIL() << kNoPostgres;
  }
};

TEST_P(InstallerSafetyTest, NothingLostNothingOutside) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    QvSite site(GetParam(), true, false, QV_SUITE_COMPONENTS);  // the suite's own components, without the kit
    TempDir programDir("qvsafeprog"), outsideDir("qvsafeout");
    World w{site, programDir.path(), outsideDir.path()};
    // Installs the installer, mtxstop and qvregsvr side by side in the program folder, under the
    // names the installer is run by.
    for (const auto& [from, name] : {std::pair<const char*, const char*>{QV_INSTALL_PROGRAM, "install"},
                                     {QV_MTXSTOP, "mtxstop"},
                                     {QV_REGSVR, "qvregsvr"}})
      fs::copy_file(from, w.program / name);
    c.setUp(w);
    // Ends this backend's whole run when a setUp failed fatally, since the case's files would not
    // be there.
    if (HasFatalFailure()) return;
    if (c.installFirst) {
      const Outcome first = RunInstaller(w, "install");
      ASSERT_EQ(first.status, 0) << first.err;
      // Confirms the first install registered everything before the case changes anything.
      ASSERT_EQ(Registrations(w), kRegistered);
      if (c.between) c.between(w);
    }
    const Outcome r = RunInstaller(w, c.action);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& text : c.said) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    for (const auto& [path, content] : c.files) EXPECT_EQ(Content(Expand(w, path)), content) << path;
    std::map<std::string, std::string> backups;
    for (const auto& [path, content] : c.backups) backups[path] = content;
    EXPECT_EQ(Backups(w), backups);
    EXPECT_EQ(Registrations(w), c.registrations);
    {
      qv::EnvScope scope(site.env());
      // value_or("") makes a missing AppVersion compare equal to an expected "".
      EXPECT_EQ(qv::reg::GetString(std::string(kModulesKey) + "\\QvTest", "AppVersion").value_or(""),
                c.moduleVersion);
    }
    // The site's metabase records what is installed: after a removal nothing.
    if (std::string(c.action) == "uninstall" && c.status == 0) {
      qv::EnvScope scope(site.env());
      qv::db::Connection db;
      db.Open("DSN=QVMetabase");
      // In LIKE the "_" matches any single character, so rows for the module folder are found
      // whichever separator they were stored with.
      const auto rows = db.Query("SELECT COUNT(*) AS N FROM OBJECT WHERE OBJECT LIKE 'Components_QvTest%'");
      EXPECT_EQ(rows->Value("N").toString(), "0");
      db.Close();
    }
  }
}

// BackendName turns each backend into the instance's name in the test output.
INSTANTIATE_TEST_SUITE_P(Backends, InstallerSafetyTest,
                         ::testing::Values(qvsite::Backend::SQLite, qvsite::Backend::PostgreSQL), BackendName);

}  // namespace
}  // namespace qvinstall::test
