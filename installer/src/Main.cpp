#include "Main.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "InstallSequence.h"
#include "MessageBoxes.h"
#include "frmReport.h"

namespace qvinstall {

namespace {

QString Text(const std::string& s) {
  QString t = QString::fromUtf8(s);
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return t;
}

void AppendText(QPlainTextEdit* edit, const std::string& text) {
  edit->moveCursor(QTextCursor::End);
  edit->insertPlainText(Text(text));
}

}  // namespace

Main::Main(std::shared_ptr<qv::Env> site, std::string programFolder, QWidget* parent)
    : QWidget(parent), run_(MakeRun(std::move(site), std::move(programFolder), "")) {
  run_.window = this;
  run_.parent = this;
  setObjectName(QStringLiteral("Main"));
  setWindowTitle(QStringLiteral("Q-Velora Solution Installer"));

  auto* intro = new QLabel(
      QStringLiteral("This program installs the solution in its folder into the Q-Velora site, or removes it "
                     "again. Files changed on the site since the last installation are listed in the report."),
      this);
  intro->setWordWrap(true);

  cmdStart_ = new QPushButton(QStringLiteral("Install"), this);
  cmdStart_->setObjectName(QStringLiteral("cmdStart"));
  Command1_ = new QPushButton(QStringLiteral("Un-Install"), this);
  Command1_->setObjectName(QStringLiteral("Command1"));
  cmdViewReport_ = new QPushButton(QStringLiteral("View Report"), this);
  cmdViewReport_->setObjectName(QStringLiteral("cmdViewReport"));
  cmdRetrieveInfo_ = new QPushButton(QStringLiteral("Retrieve information about the current installation"), this);
  cmdRetrieveInfo_->setObjectName(QStringLiteral("cmdRetrieveInfo"));
  cmdRetrieveInfo_->hide();
  for (QPushButton* b : {cmdStart_, Command1_, cmdViewReport_}) b->setEnabled(false);

  txtProgressText_ = new QLineEdit(this);
  txtProgressText_->setObjectName(QStringLiteral("txtProgressText"));
  txtProgressDetail_ = new QLineEdit(this);
  txtProgressDetail_->setObjectName(QStringLiteral("txtProgressDetail"));
  Frame1_ = new QGroupBox(QStringLiteral("Solution Info"), this);
  Frame1_->setObjectName(QStringLiteral("Frame1"));
  txtSolution_ = new QPlainTextEdit(Frame1_);
  txtSolution_->setObjectName(QStringLiteral("txtSolution"));
  Website_ = new QGroupBox(QStringLiteral("Current Installation Info"), this);
  Website_->setObjectName(QStringLiteral("Website"));
  txtCurrent_ = new QPlainTextEdit(Website_);
  txtCurrent_->setObjectName(QStringLiteral("txtCurrent"));
  for (QPlainTextEdit* e : {txtSolution_, txtCurrent_}) e->setReadOnly(true);
  for (QLineEdit* e : {txtProgressText_, txtProgressDetail_}) e->setReadOnly(true);
  (new QVBoxLayout(Frame1_))->addWidget(txtSolution_);
  (new QVBoxLayout(Website_))->addWidget(txtCurrent_);
  // The summaries and the progress texts are kept but not shown.
  for (QWidget* w : std::initializer_list<QWidget*>{txtProgressText_, txtProgressDetail_, Frame1_, Website_})
    w->hide();

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(cmdStart_);
  buttons->addWidget(Command1_);
  buttons->addStretch(1);
  buttons->addWidget(cmdViewReport_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addStretch(1);
  layout->addLayout(buttons);
  resize(480, 160);

  connect(cmdStart_, &QPushButton::clicked, this, &Main::cmdStart_Click);
  connect(Command1_, &QPushButton::clicked, this, &Main::Command1_Click);
  connect(cmdViewReport_, &QPushButton::clicked, this, &Main::cmdViewReport_Click);
  connect(cmdRetrieveInfo_, &QPushButton::clicked, this, &Main::cmdRetrieveInfo_Click);
}

void Main::setProgressText(const std::string& text) { txtProgressText_->setText(Text(text)); }
void Main::setProgressDetail(const std::string& text) { txtProgressDetail_->setText(Text(text)); }
void Main::appendSolutionSummary(const std::string& text) { AppendText(txtSolution_, text); }
void Main::appendSiteSummary(const std::string& text) { AppendText(txtCurrent_, text); }

void Main::clearProgress() {
  txtProgressText_->clear();
  txtProgressDetail_->clear();
}

void Main::Form_Load(const std::optional<QDateTime>& start, const QLocale& locale) {
  if (start) {
    StartPlan(plan_, *start, locale);
    run_.runName = plan_.InstallDateAndTime;
  } else {
    StartPlanNow(run_, plan_, locale);
  }
  getSolutionInformation(run_, plan_);
  cmdRetrieveInfo_Click();
  clearProgress();
}

void Main::cmdRetrieveInfo_Click() {
  RetrieveInformation(run_, plan_);
  cmdRetrieveInfo_->setEnabled(false);
  cmdStart_->setEnabled(true);
  Command1_->setEnabled(true);
  clearProgress();
  if (plan_.solution.customizationsFound) cmdViewReport_->setEnabled(true);
  ShowPlanningMessages(run_, plan_);
}

void Main::cmdStart_Click() {
  cmdStart_->setEnabled(false);
  Command1_->setEnabled(false);
  failures_ = RunInstall(run_, plan_.site, plan_.solution);
  emit finished();
}

void Main::Command1_Click() {
  cmdStart_->setEnabled(false);
  Command1_->setEnabled(false);
  failures_ = RunUninstall(run_, plan_.site, plan_.solution);
  emit finished();
}

void Main::cmdViewReport_Click() { showCustomizationReport(run_, this); }

}  // namespace qvinstall
