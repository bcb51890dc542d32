// Page 4, test and run: Test runs the conversion and rolls it back, Go runs it
// and commits it; the report box shows the outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <mutex>

#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QTimer>

#include "ReportBox.h"
#include "WizardPage.h"
#include "RunProofs.h"
#include "valtrane/report.h"

class QThread;

namespace eurowiz {

class frmWiz4 : public WizardPage {
  Q_OBJECT
 public:
  frmWiz4();
  ~frmWiz4() override;
  void Load();

  // Whether a run is under way.
  bool IsRunning() const { return m_thread != nullptr; }

  QLabel* lblPrompt;
  QGroupBox* fraConvert;
  ReportBox* txtReport;
  QPushButton* cmdTest;
  QPushButton* cmdGo;
  QPushButton* cmdClose;
  QPushButton* cmdBack;
  // Shown while a run is under way, with the time it has taken so far.
  QLabel* lblBusy;

 signals:
  // A run has ended and its report is in txtReport.
  void runFinished();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void cmdTest_Click();
  void cmdGo_Click();
  void cmdClose_Click();
  void cmdBack_Click();
  // Starts valtrane::RunConversion on a worker thread of its own: the engine's
  // objects are created, called and released there, and the page stays painted.
  void RunConversion(bool isTest);
  void RunEnded();
  void ShowElapsed();

  QThread* m_thread = nullptr;
  Qt::FocusPolicy m_reportFocus = Qt::StrongFocus;
  bool m_closeAsked = false;  // the window was asked to close during a run
  // What the worker hands back, and what it is doing now (read by the timer).
  struct RunShared {
    std::mutex mu;
    std::string step;
    valtrane::ProvenRun run;
  };
  std::shared_ptr<RunShared> m_result;
  QPushButton* m_startedBy = nullptr;
  // The steps of the last successful test, which the next run is expected to take.
  int m_expectedSteps = 0;
  QString m_scopeText;  // what the empty report box says before a run
  QTimer m_tick;
  QElapsedTimer m_elapsed;
};

extern const char* const kTestAndRunText;

// The report box's text after a run: the run's report, then what the run did
// (OutcomeLines) and where its backup and proofs are kept (ProofLines), each
// after an empty line.
std::string RunReportText(const valtrane::ProvenRun& run);

// The question that answers a close asked for during a run, once the run has
// ended: the first line of its report (the verdict) and whether to close now.
std::string CloseAfterRunText(const std::string& reportText);

// The scope of a run in words: the conversion type and, for an external one, the
// partners selected (their list entries, "NAME (CURRENCYCODE)").
std::string RunScopeText(int32_t conversionType, const std::vector<std::string>& partners);

}  // namespace eurowiz
