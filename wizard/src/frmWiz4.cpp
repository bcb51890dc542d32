#include "frmWiz4.h"

#include <QApplication>
#include <QCloseEvent>
#include <QThread>

#include "Navigation.h"
#include "ProgramState.h"
#include "Routines.h"
#include "valtrane/valtrane.h"

namespace eurowiz {

const char* const kTestAndRunText =
    "Click Test to make sure that the conversion goes right.\r\n\r\n"
    "If the test was successful, click Go to carry out the conversion in Morvik Q-Velora.";

frmWiz4::frmWiz4() : WizardPage("frmWiz4") {
  lblPrompt = MakeLabel(this, "lblPrompt", true);
  fraConvert = MakeFrame(this, "fraConvert", "Convert");
  txtReport = new QPlainTextEdit(fraConvert);
  txtReport->setObjectName(QStringLiteral("txtReport"));
  // The report is the engine's: readable, selectable and copyable, not editable.
  txtReport->setReadOnly(true);
  txtReport->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  txtReport->setTabChangesFocus(true);
  txtReport->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  cmdTest = MakeButton(fraConvert, "cmdTest", "&Test");
  cmdGo = MakeButton(fraConvert, "cmdGo", "&Go");
  cmdClose = MakeButton(this, "cmdClose", "&Close");
  cmdBack = MakeButton(this, "cmdBack", "< &Back");
  lblBusy = MakeLabel(this, "lblBusy", false);
  lblBusy->hide();

  PlaceTwips(lblPrompt, 2280, 120, 4815, 855);
  PlaceTwips(fraConvert, 2280, 1200, 3615, 3255);
  PlaceTwips(txtReport, 120, 360, 2415, 2655);
  PlaceTwips(cmdTest, 2640, 2040, 855, 375);
  PlaceTwips(cmdGo, 2640, 2520, 855, 375);
  PlaceTwips(lblBusy, 2280, 4515, 3615, 255);

  // Close is the forward button but not a default one; Esc goes back.
  SetKeyButtons(nullptr, cmdBack);
  setTabOrder(cmdBack, cmdClose);
  setTabOrder(cmdClose, txtReport);
  setTabOrder(txtReport, cmdTest);
  setTabOrder(cmdTest, cmdGo);

  m_tick.setInterval(1000);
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

void frmWiz4::Load() {
  CommonLoad(cmdClose, cmdBack);
  lblPrompt->setText(DisplayText(kTestAndRunText));
  cmdGo->setEnabled(false);
  cmdTest->setToolTip(QStringLiteral("There will be no changes to the database(s)"));
  cmdGo->setToolTip(QStringLiteral("When successful, conversions will be committed"));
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
  txtReport->clear();

  for (QPushButton* b : {cmdTest, cmdGo, cmdClose, cmdBack}) b->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_elapsed.start();
  ShowElapsed();
  lblBusy->show();
  m_tick.start();

  // The worker gets its own copies of the program state it needs.
  const int32_t type = g_nConversionType;
  qv::Variant selection = SelectedBPsVariant();
  auto result = std::make_shared<valtrane::RunReport>();
  m_result = result;
  m_thread = QThread::create([type, selection = std::move(selection), isTest, result] {
    try {
      *result = valtrane::RunConversion(type, selection, isTest);
    } catch (...) {
      // RunConversion reports every error it knows; anything else still ends
      // the run with a report instead of ending the program.
      result->outcome = valtrane::Outcome::Error;
      result->text = std::string("Error") + valtrane::kCrLf + valtrane::kCrLf + "Description:" +
                     valtrane::kCrLf + "Unknown error" + valtrane::kCrLf + valtrane::kCrLf +
                     "Changes were not committed";
    }
  });
  m_thread->setObjectName(QStringLiteral("conversion run"));
  connect(m_thread, &QThread::finished, this, &frmWiz4::RunEnded);
  m_thread->start();
}

void frmWiz4::RunEnded() {
  m_thread->wait();
  m_thread->deleteLater();
  m_thread = nullptr;
  m_closeAsked = false;
  m_tick.stop();
  lblBusy->hide();
  QApplication::restoreOverrideCursor();

  const valtrane::RunReport report = *m_result;
  m_result.reset();
  txtReport->setPlainText(DisplayText(report.text));
  cmdTest->setEnabled(true);
  cmdClose->setEnabled(true);
  cmdBack->setEnabled(true);
  cmdGo->setEnabled(report.outcome == valtrane::Outcome::Success);
  QPushButton* focus = m_startedBy && m_startedBy->isEnabled() ? m_startedBy : cmdTest;
  focus->setFocus(Qt::OtherFocusReason);
  emit runFinished();
}

void frmWiz4::ShowElapsed() {
  const qint64 seconds = m_elapsed.elapsed() / 1000;
  lblBusy->setText(m_closeAsked ? QStringLiteral("Running\u2026 %1 s, close when done").arg(seconds)
                                : QStringLiteral("Running\u2026 %1 s").arg(seconds));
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
