/*
 * Builds and drives the installer's main window. The constructor lays out the widgets, hides the
 * old summary and progress fields, and points `run_` at this window and at `messages_`, so the
 * steps report progress and show boxes here. `Form_Load` names the run, reads the package and runs
 * planning through `cmdRetrieveInfo_Click`, which enables the buttons and shows the plan. Install
 * or Un-Install then goes through `runAction`, which disables every button, runs the action on
 * this thread, keeps its failures and emits `finished`. The `WindowTexts` overrides turn the
 * steps' texts and counts into the status label and the progress bar.
 */
#include "Main.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QCoreApplication>
#include <QFormLayout>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "InstallSequence.h"
#include "MessageBoxes.h"
#include "SiteFiles.h"
#include "SiteInfo.h"
#include "frmReport.h"
#include "qv/env.h"

namespace qvinstall {

namespace {

// Converts from UTF-8 and turns the steps' CR LF breaks into LF, so "a\r\nb" becomes "a\nb".
QString Text(const std::string& s) {
  QString t = QString::fromUtf8(s);
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return t;
}

// Moves the cursor to the end first, so the text always lands after what is already there,
// wherever the cursor was left.
void AppendText(QPlainTextEdit* edit, const std::string& text) {
  edit->moveCursor(QTextCursor::End);
  edit->insertPlainText(Text(text));
}

}  // namespace

Main::Main(std::shared_ptr<qv::Env> site, std::string programFolder, QWidget* parent)
    : QWidget(parent), run_(MakeRun(std::move(site), std::move(programFolder), "")), messages_(this) {
  // These pointers tie the run to this window and to the member `messages_`. `ShowMessage` uses
  // `run.messages` when it is set, so while they point here every step message becomes a box of
  // this window.
  run_.window = this;
  run_.messages = &messages_;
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
  // The three visible buttons stay disabled until planning in `cmdRetrieveInfo_Click` enables
  // them. `cmdRetrieveInfo_` stays hidden and is only triggered from `Form_Load`.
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

  // What planning found: the package, the site it goes into, and the counts.
  auto* plan = new QGroupBox(QStringLiteral("Plan"), this);
  plan->setObjectName(QStringLiteral("Plan"));
  lblPackage_ = new QLabel(plan);
  lblSite_ = new QLabel(plan);
  lblPlan_ = new QLabel(plan);
  for (QLabel* l : {lblPackage_, lblSite_, lblPlan_}) {
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  auto* form = new QFormLayout(plan);
  form->addRow(QStringLiteral("Package:"), lblPackage_);
  form->addRow(QStringLiteral("Site:"), lblSite_);
  form->addRow(QStringLiteral("Files:"), lblPlan_);

  // The steps of the action that runs.
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("progress"));
  // The range starts at 0..1 because a 0..0 range makes `QProgressBar` show a busy indicator.
  // `showPlan` later sets the file count.
  progress_->setRange(0, 1);
  progress_->setValue(0);
  progress_->setTextVisible(true);
  // `%v` is the value and `%m` the maximum, so the bar reads "3 of 12 files".
  progress_->setFormat(QStringLiteral("%v of %m files"));
  lblStatus_ = new QLabel(this);
  lblStatus_->setObjectName(QStringLiteral("status"));
  // Plain text, so a path or message that contains '<' is never taken as markup.
  lblStatus_->setTextFormat(Qt::PlainText);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(cmdStart_);
  buttons->addWidget(Command1_);
  buttons->addStretch(1);
  buttons->addWidget(cmdViewReport_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addWidget(plan);
  layout->addWidget(progress_);
  layout->addWidget(lblStatus_);
  layout->addStretch(1);
  layout->addLayout(buttons);
  resize(560, 300);

  connect(cmdStart_, &QPushButton::clicked, this, &Main::cmdStart_Click);
  connect(Command1_, &QPushButton::clicked, this, &Main::Command1_Click);
  connect(cmdViewReport_, &QPushButton::clicked, this, &Main::cmdViewReport_Click);
  connect(cmdRetrieveInfo_, &QPushButton::clicked, this, &Main::cmdRetrieveInfo_Click);
}

void Main::setProgressText(const std::string& text) {
  // The status label mirrors the hidden line edit; a later detail is appended to this head.
  txtProgressText_->setText(Text(text));
  lblStatus_->setText(txtProgressText_->text());
}
void Main::setProgressDetail(const std::string& text) {
  txtProgressDetail_->setText(Text(text));
  const QString head = txtProgressText_->text();
  // Joins head and detail with ": " only when both are there. For example, "Copying" with "a.asp"
  // gives "Copying: a.asp", an empty head gives "a.asp", and an empty detail gives "Copying".
  lblStatus_->setText(head.isEmpty() || text.empty() ? head + Text(text) : head + QStringLiteral(": ") + Text(text));
}

void Main::setProgressSteps(int done, int total) {
  // A total of 0 is raised to 1 to avoid busy mode, and `done` is clamped to the maximum. For
  // example, done 5 with total 0 gives range 0..1 and value 1.
  progress_->setRange(0, std::max(total, 1));
  progress_->setValue(std::min(done, std::max(total, 1)));
  repaintNow();
  // Emitted after the repaint, so a listener sees the window as already updated; it receives the
  // unclamped numbers.
  emit progressed(done, total);
}

// The window works on its own thread: what it shows is painted now, while
// clicks wait (the buttons are disabled meanwhile anyway).
void Main::repaintNow() {
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

QString Main::packageText() const {
  const SolutionInfo& s = plan_.solution;
  const QString folder = QString::fromStdString(JoinNative(run_.programFolder, "Solution"));
  // A missing `Solution.info` or an empty product name both give "no Solution.info in <folder>".
  if (s.missingSolutionInfo || s.productName.empty())
    return QStringLiteral("no Solution.info in ") + folder;
  // For example, product "Shop" with version "2.1" gives "Shop 2.1 from <folder>"; an empty
  // version adds no trailing blank.
  return QString::fromStdString(s.productName + (s.version.empty() ? "" : " " + s.version)) +
         QStringLiteral(" from ") + folder;
}

QString Main::siteText() const {
  QString text = QString::fromStdString(plan_.site.mainInstallationFolder);
  // The site may be null; then only the main installation folder is shown.
  if (run_.site) text += QStringLiteral(" (registry ") + QString::fromStdString(run_.site->registryPath()) + ")";
  return text;
}

QString Main::planText() const {
  int install = 0, customized = 0;
  for (const SolutionFile& f : plan_.solution.files) {
    install += f.Install ? 1 : 0;
    customized += f.customized ? 1 : 0;
  }
  // Skip counts every file not flagged `Install`. Customized files are counted separately and may
  // also fall among those installed or skipped. For example, 10 files with 7 to install and 2
  // customized give "7 to install, 3 to skip, 2 customized".
  const size_t skip = plan_.solution.files.size() - static_cast<size_t>(install);
  return QStringLiteral("%1 to install, %2 to skip, %3 customized (backed up first)")
      .arg(install)
      .arg(skip)
      .arg(customized);
}

void Main::showPlan() {
  lblPackage_->setText(packageText());
  lblSite_->setText(siteText());
  lblPlan_->setText(planText());
  // One step per package file, with a minimum of 1 so an empty package does not put the bar into
  // busy mode.
  progress_->setRange(0, std::max<int>(static_cast<int>(plan_.solution.files.size()), 1));
  progress_->setValue(0);
}
void Main::appendSolutionSummary(const std::string& text) { AppendText(txtSolution_, text); }
void Main::appendSiteSummary(const std::string& text) { AppendText(txtCurrent_, text); }

void Main::clearProgress() {
  txtProgressText_->clear();
  txtProgressDetail_->clear();
}

void Main::Form_Load(const std::optional<QDateTime>& start, const QLocale& locale) {
  // With a given start the name is set directly, with no check against existing log folders;
  // `StartPlanNow` does that check when no start is given.
  if (start) {
    StartPlan(plan_, *start, locale);
    run_.runName = plan_.InstallDateAndTime;
  } else {
    StartPlanNow(run_, plan_, locale);
  }
  // Until `showPlan` replaces it, the package label shows only the folder being read.
  lblPackage_->setText(QString::fromStdString(JoinNative(run_.programFolder, "Solution")));
  getSolutionInformation(run_, plan_);
  // Must follow `getSolutionInformation`, because planning reads the site states of, and decides
  // on, `plan_.solution.files`.
  cmdRetrieveInfo_Click();
  clearProgress();
}

void Main::cmdRetrieveInfo_Click() {
  RetrieveInformation(run_, plan_);
  cmdRetrieveInfo_->setEnabled(false);
  cmdStart_->setEnabled(true);
  Command1_->setEnabled(true);
  clearProgress();
  // The report button is enabled only when planning found customized files.
  if (plan_.solution.customizationsFound) cmdViewReport_->setEnabled(true);
  showPlan();
  // Shown after `showPlan`, so the window behind the boxes already carries the counts.
  ShowPlanningMessages(run_, plan_);
}

void Main::runAction(bool install) {
  // Nothing can be started twice: every button waits until the program ends.
  for (QPushButton* b : {cmdStart_, Command1_, cmdViewReport_}) b->setEnabled(false);
  // Paints the disabled buttons before the action blocks this thread.
  repaintNow();
  // The failures of this one action replace any earlier ones.
  failures_ = install ? RunInstall(run_, plan_.site, plan_.solution) : RunUninstall(run_, plan_.site, plan_.solution);
  // Emitted after `failures_` is set, so a handler can read `failures()`.
  emit finished();
}

void Main::cmdStart_Click() { runAction(true); }

void Main::Command1_Click() { runAction(false); }

void Main::cmdViewReport_Click() { showCustomizationReport(run_, this); }

}  // namespace qvinstall
