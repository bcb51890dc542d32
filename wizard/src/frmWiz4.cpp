#include "frmWiz4.h"

#include <QApplication>
#include <QCloseEvent>
#include <QThread>

#include "MessageBoxes.h"
#include "Navigation.h"
#include "ProgramState.h"
#include "Routines.h"
#include "qv/mts.h"
#include "valtrane/valtrane.h"

namespace eurowiz {

const char* const kTestAndRunText =
    "Click Test to make sure that the conversion goes right.\r\n\r\n"
    "If the test was successful, click Go to carry out the conversion in Morvik Q-Velora.";

frmWiz4::frmWiz4() : WizardPage("frmWiz4") {
  lblPrompt = MakeLabel(this, "lblPrompt", true);
  fraConvert = MakeFrame(this, "fraConvert", "Convert");
  txtReport = new ReportBox(fraConvert);
  txtReport->setObjectName(QStringLiteral("txtReport"));
  cmdTest = MakeButton(fraConvert, "cmdTest", "&Test");
  cmdGo = MakeButton(fraConvert, "cmdGo", "&Go");
  cmdClose = MakeButton(this, "cmdClose", "&Close");
  cmdBack = MakeButton(this, "cmdBack", "< &Back");
  lblBusy = MakeLabel(this, "lblBusy", true);
  lblBusy->hide();

  PlaceTwips(lblPrompt, 2280, 120, 4815, 855);
  PlaceTwips(fraConvert, 2280, 1200, 3615, 3255);
  PlaceTwips(txtReport, 120, 360, 2415, 2655);
  PlaceTwips(cmdTest, 2640, 2040, 855, 375);
  PlaceTwips(cmdGo, 2640, 2520, 855, 375);
  // In the free column above Close, beside the report box that the run fills.
  PlaceTwips(lblBusy, 6120, 1560, 1095, 1680);

  // Close is the forward button but not a default one; Esc goes back.
  SetKeyButtons(nullptr, cmdBack);
  SetTabChain({cmdBack, cmdClose, txtReport, cmdTest, cmdGo});

  m_tick.setInterval(250);
  connect(&m_tick, &QTimer::timeout, this, &frmWiz4::ShowElapsed);
  connect(cmdTest, &QPushButton::clicked, this, &frmWiz4::cmdTest_Click);
  connect(cmdGo, &QPushButton::clicked, this, &frmWiz4::cmdGo_Click);
  connect(cmdClose, &QPushButton::clicked, this, &frmWiz4::cmdClose_Click);
  connect(cmdBack, &QPushButton::clicked, this, &frmWiz4::cmdBack_Click);
}

frmWiz4::~frmWiz4() {
  // The page refuses to close during a run; should it be destroyed anyway (the
  // program ending), the run is waited for rather than cut off.
  if (m_thread) {
    m_thread->disconnect(this);
    m_thread->wait();
    delete m_thread;
    QApplication::restoreOverrideCursor();
  }
}

std::string RunScopeText(int32_t conversionType, const std::vector<std::string>& partners) {
  if (conversionType != valtrane::External) {
    return "Test and Go run the internal conversion: the company's own data, from the home "
           "currency and its rates to budgets and approval rules.";
  }
  if (partners.empty()) return "Test and Go run the external conversion; no business partner is selected.";
  std::string s = "Test and Go run the external conversion of " +
                  (partners.size() == 1 ? std::string("1 business partner:")
                                        : std::to_string(partners.size()) + " business partners:");
  // As many names as the box holds beside the rest of the text.
  const size_t shown = partners.size() <= 6 ? partners.size() : 5;
  for (size_t i = 0; i < shown; ++i) s += "\n" + partners[i];
  if (shown < partners.size()) s += "\nand " + std::to_string(partners.size() - shown) + " more";
  s += "\n\nWhen the home currency is an EPC, the internal conversion comes first, "
       "in the same run.";
  return s;
}

void frmWiz4::Load() {
  CommonLoad(cmdClose, cmdBack);
  lblPrompt->setText(LabelText(kTestAndRunText));
  cmdGo->setEnabled(false);
  cmdTest->setToolTip(QStringLiteral("There will be no changes to the database(s)"));
  cmdGo->setToolTip(QStringLiteral("When successful, conversions will be committed"));
  // Before a run the empty report box says what Test and Go will convert.
  m_scopeText = QString::fromStdString(RunScopeText(g_nConversionType, SelectedPartnerEntries()));
  txtReport->setPlaceholderText(m_scopeText);
  m_expectedSteps = 0;
  ShowPage(cmdTest);
}

void frmWiz4::cmdTest_Click() { RunConversion(true); }

void frmWiz4::cmdGo_Click() { RunConversion(false); }

void frmWiz4::cmdClose_Click() { close(); }

void frmWiz4::cmdBack_Click() {
  MoveToPage(this, g_nConversionType == valtrane::External ? 3 : 2);
}

void frmWiz4::RunConversion(bool isTest) {
  if (m_thread) return;  // one run at a time
  m_startedBy = isTest ? cmdTest : cmdGo;
  txtReport->clearReport();

  // With every button disabled, the keyboard focus stays with the page rather
  // than falling into the empty report box, which would show a text cursor.
  m_reportFocus = txtReport->focusPolicy();
  txtReport->setFocusPolicy(Qt::NoFocus);
  for (QPushButton* b : {cmdTest, cmdGo, cmdClose, cmdBack}) b->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_elapsed.start();
  ShowElapsed();
  lblBusy->show();
  m_tick.start();

  // The worker gets its own copies of the program state it needs.
  const int32_t type = g_nConversionType;
  qv::Variant selection = SelectedBPsVariant();
  auto result = std::make_shared<RunShared>();
  m_result = result;
  const int expectedSteps = m_expectedSteps;
  // The run works on the site the wizard's own objects work on.
  std::shared_ptr<qv::Env> site = qv::mts::CallerSite();
  m_thread = QThread::create([type, selection = std::move(selection), isTest, expectedSteps, result,
                              site = std::move(site)] {
    valtrane::RunProofOptions options;
    options.site = site;
    options.isTest = isTest;
    options.summarize = true;
    options.expectedSteps = expectedSteps;
    valtrane::ProvenRun run;
    try {
      // Go backs the site up first, as the site's settings say, and keeps the
      // run's audit trail and reconciliation in its run folder.
      run = valtrane::RunWithProofs(type, selection, options, [&result](const std::string& step) {
        std::lock_guard<std::mutex> lock(result->mu);
        result->step = step;
      });
    } catch (...) {
      // RunConversion reports every error it knows; anything else still ends
      // the run with a report instead of ending the program.
      run.report.outcome = valtrane::Outcome::Error;
      run.report.text = std::string("Error") + valtrane::kCrLf + valtrane::kCrLf + "Description:" +
                        valtrane::kCrLf + "Unknown error" + valtrane::kCrLf + valtrane::kCrLf +
                        "Changes were not committed";
    }
    std::lock_guard<std::mutex> lock(result->mu);
    result->run = std::move(run);
  });
  m_thread->setObjectName(QStringLiteral("conversion run"));
  connect(m_thread, &QThread::finished, this, &frmWiz4::RunEnded);
  m_thread->start();
}

void frmWiz4::RunEnded() {
  m_thread->wait();
  m_thread->deleteLater();
  m_thread = nullptr;
  const bool closeAsked = m_closeAsked;
  m_closeAsked = false;
  m_tick.stop();
  lblBusy->hide();
  QApplication::restoreOverrideCursor();

  valtrane::ProvenRun run;
  {
    std::lock_guard<std::mutex> lock(m_result->mu);
    run = std::move(m_result->run);
  }
  m_result.reset();
  const valtrane::RunReport& report = run.report;
  if (report.outcome == valtrane::Outcome::Success && run.steps > 0) m_expectedSteps = run.steps;
  txtReport->setPlaceholderText(m_scopeText);
  txtReport->setFocusPolicy(m_reportFocus);
  // The report's verdict in view; after a run that went through, what it did
  // (its outcome, after the report's own lines and an empty one).
  const int verdictLine = static_cast<int>(DisplayText(report.text).count(QLatin1Char('\n')));
  txtReport->setReport(DisplayText(RunReportText(run)), verdictLine,
                       valtrane::OutcomeLines(run).empty() ? -1 : verdictLine + 2);
  cmdTest->setEnabled(true);
  cmdClose->setEnabled(true);
  cmdBack->setEnabled(true);
  // A run that committed but left a part to finish has converted the site as
  // a successful one has; its report says what is left and how it is finished.
  const bool success =
      report.outcome == valtrane::Outcome::Success || report.outcome == valtrane::Outcome::Committed;
  cmdGo->setEnabled(success);
  // After a committed run the next step is Close: Enter must not start another.
  QPushButton* focus = success && m_startedBy == cmdGo
                           ? cmdClose
                           : (m_startedBy && m_startedBy->isEnabled() ? m_startedBy : cmdTest);
  focus->setFocus(Qt::OtherFocusReason);
  // A close asked for while the run went on is answered now that the run has
  // ended and its report is shown: the page closes when the administrator
  // confirms it, and else stays with the report.
  if (closeAsked && messageBoxes().show(MsgIcon::Question, kWizardTitle,
                                        CloseAfterRunText(report.text), MsgButtons::YesNo,
                                        this) == MsgYes)
    close();
  emit runFinished();
}

std::string CloseAfterRunText(const std::string& reportText) {
  const std::string verdict = reportText.substr(0, reportText.find(valtrane::kCrLf));
  return std::string("The conversion run has ended. Its report is shown on the page:") +
         valtrane::kCrLf + valtrane::kCrLf + verdict + valtrane::kCrLf + valtrane::kCrLf +
         "Close the wizard now?";
}

std::string RunReportText(const valtrane::ProvenRun& run) {
  std::string text = run.report.text;
  for (const std::string& more : {valtrane::OutcomeLines(run), valtrane::ProofLines(run)})
    if (!more.empty()) text += std::string(valtrane::kCrLf) + valtrane::kCrLf + more;
  return text;
}

void frmWiz4::ShowElapsed() {
  const qint64 seconds = m_elapsed.elapsed() / 1000;
  QString text = QStringLiteral("Running\u2026\n%1 s").arg(seconds);
  // The empty report box says what the run does now: its step, as the engine
  // notes it, and how many of its steps are done.
  if (m_result) {
    std::string step;
    {
      std::lock_guard<std::mutex> lock(m_result->mu);
      step = m_result->step;
    }
    if (!step.empty()) {
      QString shown = QString::fromStdString(step);
      const qsizetype open = shown.lastIndexOf(QStringLiteral(" ("));
      if (open > 0 && shown.endsWith(QLatin1Char(')')))
        shown = shown.left(open) + QLatin1Char('\n') + shown.mid(open + 2, shown.size() - open - 3);
      txtReport->setPlaceholderText(QStringLiteral("Running:\n") + shown);
    }
  }
  // Asked to close, the page says what it does: it stays until the run ends.
  if (m_closeAsked) text += QStringLiteral("\n\nThe wizard stays open while the run lasts.");
  lblBusy->setText(text);
}

void frmWiz4::closeEvent(QCloseEvent* event) {
  if (m_thread) {
    // A conversion under way is not abandoned: the page stays until it ends and
    // says so, and the report is shown before the page can be closed.
    m_closeAsked = true;
    ShowElapsed();
    event->ignore();
    return;
  }
  WizardPage::closeEvent(event);
}

}  // namespace eurowiz
