/*
 * Turns a kit-level box request into a modal QMessageBox: the icon and button set are mapped to
 * Qt's, CR LF line ends become LF before the title and text are set, and the button Qt returns is
 * mapped back to a MsgResult. A single installed MessageBoxes pointer, set by setMessageBoxes and
 * read by messageBoxes, lets a test replace the real boxes for every caller at once.
 */
#include "qv/ui/message_boxes.h"

#include <QMessageBox>

namespace qv::ui {

namespace {
// Not owned; while it is nullptr, messageBoxes hands back the caller's real boxes.
MessageBoxes* g_installed = nullptr;

QMessageBox::Icon ToQt(MsgIcon icon) {
  switch (icon) {
    case MsgIcon::Information: return QMessageBox::Information;
    case MsgIcon::Exclamation: return QMessageBox::Warning;
    case MsgIcon::Critical: return QMessageBox::Critical;
    case MsgIcon::Question: return QMessageBox::Question;
    case MsgIcon::None: break;
  }
  // MsgIcon::None, and any value outside the enum, gets no icon.
  return QMessageBox::NoIcon;
}
}  // namespace

int QtMessageBoxes::show(MsgIcon icon, const std::string& title, const std::string& text,
                         MsgButtons buttons, QWidget* parent) {
  QMessageBox box(ToQt(icon), QString::fromStdString(title).replace(QStringLiteral("\r\n"), QStringLiteral("\n")),
                  QString(), QMessageBox::NoButton, parent);
  // Goes through the virtual setText, so a subclass can choose another text format while the
  // conversion from CR LF stays here.
  setText(box, QString::fromStdString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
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
    // Ok and any other result, such as closing a box whose only button is Ok, answer MsgOK.
    default: return MsgOK;
  }
}

void QtMessageBoxes::setText(QMessageBox& box, const QString& text) const {
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
}

MessageBoxes& messageBoxes(MessageBoxes& real) { return g_installed ? *g_installed : real; }

void setMessageBoxes(MessageBoxes* boxes) { g_installed = boxes; }

}  // namespace qv::ui
