// The customization report window on Qt's offscreen platform; a picture of it
// goes to <build>/installer/tests/screens.
#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "CLog.h"
#include "InstallerTestSupport.h"
#include "frmReport.h"

namespace qvinstall::test {
namespace {

TEST(ReportWindowTest, ShowsTheRunsCustomizationsLogWithoutBlockingAndExitCloses) {
  RegistrySite site;
  const InstallerRun run = site.Run("/nonexistent");
  {
    CLog log(run);
    log.openLogFile("Customizations");
    log.writeLine("The following files are changed after the last installation.");
    log.writeLine("Current checksum\tMetabase checksum\t\tFile");
    log.writeLine("1A2C\t\t\t1A2B\t\t\tQV11\\Q-Vendo\\changed.asp");
  }
  const std::string logText = ReadFile(site.LogFile(run.runName, "Customizations"));

  QWidget main;
  main.show();
  QPointer<frmReport> report = showCustomizationReport(run, &main);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->isVisible());
  EXPECT_FALSE(report->isModal());
  EXPECT_EQ(report->windowTitle(), QStringLiteral("Customizations"));
  EXPECT_TRUE(report->windowFlags() & Qt::Tool);
  EXPECT_FALSE(report->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(report->windowFlags() & Qt::WindowMaximizeButtonHint);
  QString expected = QString::fromStdString(logText);
  expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  EXPECT_EQ(report->report(), expected);
  EXPECT_EQ(report->txtReport()->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(report->cmdOK()->text(), QStringLiteral("Exit"));
  EXPECT_TRUE(report->cmdOK()->isDefault());
  // Reading the log back leaves it as it was.
  EXPECT_EQ(ReadFile(site.LogFile(run.runName, "Customizations")), logText);

  const QString dir = QStringLiteral(INSTALLER_SCREENS_DIR);
  QDir().mkpath(dir);
  EXPECT_TRUE(report->grab().save(dir + QStringLiteral("/frmReport.png")));

  QTest::mouseClick(report->cmdOK(), Qt::LeftButton);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  EXPECT_TRUE(report.isNull());  // closed and gone
}

}  // namespace
}  // namespace qvinstall::test

// The application lives for the whole program, around every test, and goes before
// the program's own exit handlers run. It always draws offscreen.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  static char platform[] = "-platform";
  static char offscreen[] = "offscreen";
  char* qtArgv[] = {argv[0], platform, offscreen, nullptr};
  int qtArgc = 3;
  QApplication app(qtArgc, qtArgv);
  return RUN_ALL_TESTS();
}
