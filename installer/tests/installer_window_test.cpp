// The installer's main window on a site made by the site tool: the run's name in
// several locales, planning when the window loads, the three commands and their
// enabling, the messages, the customization report and an install from the
// window. Pictures of the main window and the report go to
// <build>/installer/tests/screens. Runs offscreen, and under Xvfb on the xcb
// platform when that is installed.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "InstallSequence.h"
#include "InstallerSiteSupport.h"
#include "InstallerTestSupport.h"
#include "Main.h"
#include "Metabase.h"
#include "WinPath.h"
#include "frmReport.h"

namespace qvinstall::test {
namespace {

const QDateTime kStart(QDate(2001, 12, 11), QTime(16, 5, 31));

void SavePicture(QWidget* w, const QString& name) {
  const QString dir = QStringLiteral(INSTALLER_SCREENS_DIR);
  QDir().mkpath(dir);
  const QString platform = QGuiApplication::platformName();
  const QString suffix = platform == QStringLiteral("offscreen") ? QString() : QStringLiteral("-") + platform;
  EXPECT_TRUE(w->grab().save(dir + QLatin1Char('/') + name + suffix + QStringLiteral(".png")));
}

// The run's name names folders: the date in one fixed form, the time in the
// locale's long form, and never a ":" (nor a separator), also in locales
// without AM/PM designators.
TEST(RunNameTest, DateFixedTimeInTheLocalesFormWithoutColons) {
  EXPECT_EQ(RunNameOf(kStart, QLocale(QLocale::English, QLocale::UnitedStates)), "12-11-2001 -- 4.05.31 PM");
  EXPECT_EQ(RunNameOf(kStart, QLocale(QLocale::German, QLocale::Germany)), "12-11-2001 -- 16.05.31");
  for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::Finnish, QLocale::Finland),
                                QLocale(QLocale::Japanese, QLocale::Japan), QLocale(QLocale::Arabic, QLocale::Egypt),
                                QLocale(QLocale::Bulgarian, QLocale::Bulgaria)}) {
    const std::string name = RunNameOf(kStart, locale);
    SCOPED_TRACE(locale.name().toStdString() + ": " + name);
    EXPECT_EQ(name.rfind("12-11-2001 -- ", 0), 0u);
    EXPECT_GT(name.size(), std::string("12-11-2001 -- ").size());
    EXPECT_EQ(name.find_first_of(":/\\"), std::string::npos);
    EXPECT_TRUE(StaysBelow(name));
  }
  // Whole seconds: the start of a run carries no milliseconds.
  EXPECT_EQ(RunStartTime().time().msec(), 0);
}

class MainWindowTest : public ::testing::Test {
 protected:
  void WritePackage(const std::string& version) const {
    const fs::path config = site_.PackageFolder() / "Solution" / "configuration files";
    WriteFile(config / "Solution.info", "[ReleaseInfo]\r\nProductName=Test Solution\r\nVersion=1.0.0.0\r\n");
    WriteFile(config / "Q-Vendo.ini", "[ReleaseInfo]\r\nVersion=" + version + "\r\n");
    WriteFile(site_.PackageFolder() / "Solution/Web/Q-Vendo/page.asp", "the package's page");
  }
  fs::path Installed() const { return fs::path(site_.MainFolder()) / "QV11/Q-Vendo/page.asp"; }

  QvSite site_{qvsite::Backend::SQLite};
  ScriptedMessageBoxes boxes_;
};

TEST_F(MainWindowTest, CustomizedFilesEnableTheReportAndInstallKeepsThem) {
  WritePackage("1.1.0");
  WriteFile(Installed(), "changed on the site");
  site_.Metabase("INSERT INTO OBJECT (MACHINE, SERVER, OBJECT, CHECKSUM) VALUES (" + SqlText(site_.Hostname()) +
                 ", 'WebServer', 'QV11\\Q-Vendo\\page.asp', '1A2B')");
  Main window(site_.env(), site_.PackageFolder().string());
  EXPECT_FALSE(window.cmdStart()->isEnabled());
  EXPECT_FALSE(window.Command1()->isEnabled());
  EXPECT_FALSE(window.cmdViewReport()->isEnabled());

  window.Form_Load(kStart, QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(window.InstallDateAndTime(), "12-11-2001 -- 4.05.31 PM");
  EXPECT_EQ(window.InstallDateAndTimeFormat(), kStart);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Q-Velora Solution Installer"));
  EXPECT_EQ(window.cmdStart()->text(), QStringLiteral("Install"));
  EXPECT_EQ(window.Command1()->text(), QStringLiteral("Un-Install"));
  EXPECT_EQ(window.cmdViewReport()->text(), QStringLiteral("View Report"));
  EXPECT_TRUE(window.cmdStart()->isEnabled());
  EXPECT_TRUE(window.Command1()->isEnabled());
  EXPECT_TRUE(window.cmdViewReport()->isEnabled());
  EXPECT_FALSE(window.cmdRetrieveInfo()->isEnabled());
  EXPECT_FALSE(window.cmdRetrieveInfo()->isVisibleTo(&window));
  EXPECT_EQ(boxes_.texts(), std::vector<std::string>{
                                "The info is retrieved.\r\nTo see which customized files have been found press View "
                                "Report!\r\nTo start the installation press Start!"});
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  SavePicture(&window, QStringLiteral("Main"));

  QTest::mouseClick(window.cmdViewReport(), Qt::LeftButton);
  auto* report = window.findChild<frmReport*>();
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->isVisible());
  // The report is read, not edited.
  auto* text = report->findChild<QPlainTextEdit*>(QStringLiteral("txtReport"));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_TRUE(report->report().contains(QStringLiteral("QV11\\Q-Vendo\\page.asp"))) << report->report().toStdString();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(report));
  SavePicture(report, QStringLiteral("Main-report"));
  report->close();

  QSignalSpy finished(&window, &Main::finished);
  boxes_.shown.clear();
  QTest::mouseClick(window.cmdStart(), Qt::LeftButton);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_FALSE(window.cmdStart()->isEnabled());
  EXPECT_EQ(boxes_.texts(), std::vector<std::string>{kInstallFinished});
  EXPECT_TRUE(window.failures().empty());
  EXPECT_EQ(ReadFile(Installed()), "the package's page");
  EXPECT_EQ(ReadFile(fs::path(site_.MainFolder()) / "QVCustomized" / window.InstallDateAndTime() / "QV11/Q-Vendo/page.asp"),
            "changed on the site");
}

TEST_F(MainWindowTest, NoCustomizedFilesNoReportAndUninstallFromTheWindow) {
  WritePackage("1.2.0");
  WriteFile(Installed(), "installed");
  Main window(site_.env(), site_.PackageFolder().string());
  window.Form_Load(kStart, QLocale(QLocale::German, QLocale::Germany));
  EXPECT_TRUE(window.cmdStart()->isEnabled());
  EXPECT_TRUE(window.Command1()->isEnabled());
  EXPECT_FALSE(window.cmdViewReport()->isEnabled());
  EXPECT_TRUE(boxes_.shown.empty());

  QSignalSpy finished(&window, &Main::finished);
  QTest::mouseClick(window.Command1(), Qt::LeftButton);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(boxes_.texts(), std::vector<std::string>{kUninstallFinished});
  EXPECT_FALSE(fs::exists(Installed()));
}

// The window shows the package, the site and the plan; while it works the
// progress bar counts the files with every button disabled, and a failed run
// ends with a warning box that lists what failed. Pictures: the plan, the
// progress, and the failed run's box.
TEST_F(MainWindowTest, PlanProgressAndTheFailedRunsBox) {
  WritePackage("1.2.0");
  // A component that is no library: its registration fails.
  WriteFile(site_.PackageFolder() / "Solution/configuration files/Q-Vendo.ini",
            "[ReleaseInfo]\r\nVersion=1.2.0\r\n[Components.Register]\r\nCOMComponents=bad.dll\r\n");
  WriteFile(site_.PackageFolder() / "Solution/Web/Q-Vendo/bad.dll", "not a library");
  WriteFile(site_.PackageFolder() / "Solution/Web/Q-Vendo/third.asp", "third");
  Main window(site_.env(), site_.PackageFolder().string());
  window.Form_Load(kStart, QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(window.packageText().toStdString(),
            "Test Solution 1.0.0.0 from " + (site_.PackageFolder() / "Solution").string());
  EXPECT_NE(window.siteText().toStdString().find(site_.MainFolder()), std::string::npos);
  EXPECT_EQ(window.planText(), QStringLiteral("3 to install, 0 to skip, 0 customized (backed up first)"));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  SavePicture(&window, QStringLiteral("Main-plan"));

  // While it works: the bar moves, the buttons stay disabled.
  std::vector<int> seen;
  QObject::connect(&window, &Main::progressed, [&](int done, int total) {
    seen.push_back(done);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(window.progressBar()->value(), done);
    EXPECT_FALSE(window.cmdStart()->isEnabled());
    EXPECT_FALSE(window.Command1()->isEnabled());
    EXPECT_FALSE(window.cmdViewReport()->isEnabled());
    if (done == 1) SavePicture(&window, QStringLiteral("Main-progress"));
  });

  // The real boxes: each is photographed and answered.
  class PhotographedBoxes : public MessageBoxes {
   public:
    std::vector<ShownBox> shown;
    qv::ui::QtMessageBoxes real;
    int show(MsgIcon icon, const std::string& title, const std::string& text, MsgButtons buttons,
             QWidget* parent) override {
      shown.push_back({icon, title, text, buttons});
      const bool last = text.rfind(kInstallFinished, 0) == 0;
      QTimer::singleShot(0, [last] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        if (last) SavePicture(box, QStringLiteral("Main-failed"));
        box->accept();
      });
      return real.show(icon, title, text, buttons, parent);
    }
  };
  PhotographedBoxes real;
  setMessageBoxes(&real);
  QTest::mouseClick(window.cmdStart(), Qt::LeftButton);
  setMessageBoxes(&boxes_);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_EQ(window.failures().size(), 1u);
  EXPECT_NE(window.failures()[0].find("bad.dll"), std::string::npos) << window.failures()[0];
  ASSERT_FALSE(real.shown.empty());
  EXPECT_EQ(real.shown.back().icon, MsgIcon::Exclamation);
  EXPECT_EQ(real.shown.back().text, CompletionMessage(window.run(), true, window.failures()));
  EXPECT_NE(real.shown.back().text.find("One step failed:"), std::string::npos);
  EXPECT_EQ(ReadFile(fs::path(site_.MainFolder()) / "QV11/Q-Vendo/third.asp"), "third");
}

// A package without Solution.info: both messages, an empty plan, and "Install"
// does nothing and fails, saying so in its completion message.
TEST_F(MainWindowTest, MissingSolutionInfoIsShownAndPlanningGoesOn) {
  fs::create_directories(site_.PackageFolder() / "Solution" / "configuration files");
  Main window(site_.env(), site_.PackageFolder().string());
  window.Form_Load(kStart, QLocale::c());
  ASSERT_EQ(boxes_.shown.size(), 2u);
  EXPECT_EQ(boxes_.shown[0].text.rfind("Solution.info file not available at: ", 0), 0u) << boxes_.shown[0].text;
  EXPECT_EQ(boxes_.shown[1].text, kNoSolutionInfo);
  EXPECT_TRUE(window.plan().solution.files.empty());
  EXPECT_TRUE(window.cmdStart()->isEnabled());
  boxes_.shown.clear();
  QTest::mouseClick(window.cmdStart(), Qt::LeftButton);
  ASSERT_EQ(window.failures().size(), 1u);
  EXPECT_EQ(window.failures()[0], "The package has no Solution.info file: nothing was installed.");
  EXPECT_EQ(boxes_.texts(), std::vector<std::string>{CompletionMessage(window.run(), true, window.failures())});
  EXPECT_EQ(boxes_.shown[0].icon, MsgIcon::Exclamation);
}

}  // namespace
}  // namespace qvinstall::test

// The application lives for the whole program, around every test. It draws on
// the platform QT_QPA_PLATFORM names (offscreen when none).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
