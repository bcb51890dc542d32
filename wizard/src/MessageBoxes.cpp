#include "MessageBoxes.h"

#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>

#include "Routines.h"

namespace eurowiz {

namespace {
MessageBoxes* g_installed = nullptr;

QMessageBox::Icon ToQt(MsgIcon icon) {
  switch (icon) {
    case MsgIcon::Information: return QMessageBox::Information;
    case MsgIcon::Exclamation: return QMessageBox::Warning;
    case MsgIcon::Critical: return QMessageBox::Critical;
    case MsgIcon::Question: return QMessageBox::Question;
    case MsgIcon::None: break;
  }
  return QMessageBox::NoIcon;
}
}  // namespace

int QtMessageBoxes::show(MsgIcon icon, const std::string& title, const std::string& text,
                         MsgButtons buttons, QWidget* parent) {
  QMessageBox box(ToQt(icon), DisplayText(title), DisplayText(text), QMessageBox::NoButton,
                  parent);
  box.setTextFormat(Qt::PlainText);
  // Texts that line their columns up with blanks ("Number     : ") need letters
  // of one width to do so.
  static const QRegularExpression padded(QStringLiteral("\\S  +:"));
  if (padded.match(box.text()).hasMatch()) {
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
      label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  }
  switch (buttons) {
    case MsgButtons::OK:
      box.setStandardButtons(QMessageBox::Ok);
      box.setDefaultButton(QMessageBox::Ok);
      break;
    case MsgButtons::OKCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box.setDefaultButton(QMessageBox::Ok);
      break;
    case MsgButtons::YesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      break;
  }
  // exec() answers with the standard button chosen; Esc and the title bar's
  // close button choose the box's escape button (Cancel, No, or the only OK).
  switch (box.exec()) {
    case QMessageBox::Cancel: return MsgCancel;
    case QMessageBox::Yes: return MsgYes;
    case QMessageBox::No: return MsgNo;
    default: return MsgOK;
  }
}

MessageBoxes& messageBoxes() {
  static QtMessageBoxes real;
  return g_installed ? *g_installed : real;
}

void setMessageBoxes(MessageBoxes* boxes) { g_installed = boxes; }

}  // namespace eurowiz
