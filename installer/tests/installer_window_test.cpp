// The installer's main window on a site made by the site tool: the run's name in
// several locales, planning when the window loads, the three commands and their
// enabling, the messages, the customization report and an install from the
// window. Pictures of the main window and the report go to
// <build>/installer/tests/screens. Runs offscreen, and under Xvfb on the xcb
// platform when that is installed.
#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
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
