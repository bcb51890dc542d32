// The installer's main window: it plans the installation when it loads and
// then offers "Install", "Un-Install" and the customization report. Each of the
// two actions runs once and then the window reports that it is finished (the
// program ends).
#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InstallerRun.h"
#include "MessageBoxes.h"
#include "Planning.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPlainTextEdit;
class QPushButton;

namespace qv {
class Env;
}

namespace qvinstall {

class Main : public QWidget, public WindowTexts {
  Q_OBJECT
 public:
  // The window for the package in `programFolder` and the site `site`.
  Main(std::shared_ptr<qv::Env> site, std::string programFolder, QWidget* parent = nullptr);

  // The startup sequence (window load): the run's name, the package, and the
  // planning step. Errors of the reading steps are not caught: they end the
  // program with their message.
  // `start`: the run's start (none: now, see StartPlanNow).
  void Form_Load(const std::optional<QDateTime>& start = std::nullopt, const QLocale& locale = QLocale::system());

  // The run's start and name.
  const QDateTime& InstallDateAndTimeFormat() const { return plan_.InstallDateAndTimeFormat; }
  const std::string& InstallDateAndTime() const { return plan_.InstallDateAndTime; }
  const Plan& plan() const { return plan_; }
  const InstallerRun& run() const { return run_; }
  // What failed in the action that ran (one text per step).
  const std::vector<std::string>& failures() const { return failures_; }

  QPushButton* cmdStart() const { return cmdStart_; }
  QPushButton* Command1() const { return Command1_; }
  QPushButton* cmdViewReport() const { return cmdViewReport_; }
  QPushButton* cmdRetrieveInfo() const { return cmdRetrieveInfo_; }

  // WindowTexts: the progress texts and the summaries.
  void setProgressText(const std::string& text) override;
  void setProgressDetail(const std::string& text) override;
  void appendSolutionSummary(const std::string& text) override;
  void appendSiteSummary(const std::string& text) override;
  void setProgressSteps(int done, int total) override;

  // What the window shows of the plan: the package, the site and the counts.
  QString packageText() const;
  QString siteText() const;
  QString planText() const;
  QProgressBar* progressBar() const { return progress_; }

 signals:
  // An action ran to its end: the program ends.
  void finished();
  // An action has done `done` of its `total` steps; the window has repainted.
  void progressed(int done, int total);

 public slots:
  void cmdStart_Click();
  void Command1_Click();
  void cmdViewReport_Click();
  void cmdRetrieveInfo_Click();

 private:
  void clearProgress();
  void showPlan();
  void runAction(bool install);
  void repaintNow();

  InstallerRun run_;
  // The steps' messages: boxes of this window.
  BoxMessages messages_;
  Plan plan_;
  std::vector<std::string> failures_;

  QPushButton* cmdStart_;
  QPushButton* Command1_;
  QPushButton* cmdViewReport_;
  QPushButton* cmdRetrieveInfo_;
  QLineEdit* txtProgressText_;
  QLineEdit* txtProgressDetail_;
  QGroupBox* Frame1_;
  QPlainTextEdit* txtSolution_;
  QGroupBox* Website_;
  QPlainTextEdit* txtCurrent_;
  QLabel* lblPackage_;
  QLabel* lblSite_;
  QLabel* lblPlan_;
  QLabel* lblStatus_;
  QProgressBar* progress_;
};

}  // namespace qvinstall
