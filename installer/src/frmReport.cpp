/*
 * Builds a fixed-size, modeless tool window that shows a read-only, unwrapped text report above a
 * single Exit button. The dialog owns its text box and button as Qt children, and setReport and
 * report pass text in and out. showCustomizationReport opens the run's Customizations log, shows
 * its text in a new window and then closes the log.
 */
#include "frmReport.h"

#include <QFont>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "CLog.h"
#include "InstallerRun.h"

namespace qvinstall {

namespace {
// Form sizes are in twips: 15 to a pixel.
constexpr int Px(int twips) { return twips / 15; }
}  // namespace

frmReport::frmReport(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint) {
  setObjectName(QStringLiteral("frmReport"));
  setWindowTitle(QStringLiteral("Customizations"));
  setModal(false);

  m_txtReport = new QPlainTextEdit(this);
  m_txtReport->setObjectName(QStringLiteral("txtReport"));
  m_txtReport->setFrameShape(QFrame::NoFrame);
  m_txtReport->setReadOnly(true);
  m_txtReport->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_txtReport->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_txtReport->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont font(QStringLiteral("Tahoma"));
  font.setPointSizeF(8.25);
  m_txtReport->setFont(font);
  // Columns are lined up with tabs of eight characters.
  m_txtReport->setTabStopDistance(QFontMetricsF(font).horizontalAdvance(QLatin1Char(' ')) * 8);

  m_cmdOK = new QPushButton(QStringLiteral("Exit"), this);
  m_cmdOK->setObjectName(QStringLiteral("cmdOK"));
  m_cmdOK->setDefault(true);
  m_cmdOK->setAutoDefault(true);
  connect(m_cmdOK, &QPushButton::clicked, this, &QDialog::close);

  auto* layout = new QVBoxLayout(this);
  // Integer division: 120 twips give 8 pixels, the 1215 by 375 button becomes 81 by 25 and the
  // window 640 by 360.
  layout->setContentsMargins(Px(120), Px(120), Px(120), Px(120));
  layout->addWidget(m_txtReport, 1);
  layout->addWidget(m_cmdOK, 0, Qt::AlignHCenter);
  m_cmdOK->setFixedSize(Px(1215), Px(375));
  setFixedSize(Px(9600), Px(5400));
}

void frmReport::setReport(const std::string& text) {
  QString shown = QString::fromUtf8(text);
  // CR LF pairs become single line breaks; a lone CR is left as it is.
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  m_txtReport->setPlainText(shown);
}

QString frmReport::report() const { return m_txtReport->toPlainText(); }

frmReport* showCustomizationReport(const InstallerRun& run, QWidget* parent) {
  CLog log(run);
  log.openLogFile("Customizations");
  auto* window = new frmReport(parent);
  // With delete-on-close, Exit's close() destroys the window, so the returned pointer holds only
  // until the window is closed.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setReport(log.getText());
  window->show();
  log.closeLogFile();
  return window;
}

}  // namespace qvinstall
