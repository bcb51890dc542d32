#include "MessageBoxes.h"

#include <QMessageBox>

namespace qvinstall {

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
  QString shown = QString::fromUtf8(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QMessageBox box(ToQt(icon), QString::fromUtf8(title), shown, QMessageBox::NoButton, parent);
  box.setTextFormat(Qt::PlainText);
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
  switch (box.exec()) {
    case QMessageBox::Cancel: return MsgCancel;
    case QMessageBox::Yes: return MsgYes;
    case QMessageBox::No: return MsgNo;
    default: return MsgOK;
  }
}

int StreamMessageBoxes::show(MsgIcon, const std::string&, const std::string& text, MsgButtons buttons,
                             QWidget*) {
  std::string shown;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) shown += text[i];
  std::fprintf(out_, "%s\n", shown.c_str());
  std::fflush(out_);
  return buttons == MsgButtons::YesNo ? MsgYes : MsgOK;
}

MessageBoxes& messageBoxes() {
  static QtMessageBoxes real;
  return g_installed ? *g_installed : real;
}

void setMessageBoxes(MessageBoxes* boxes) { g_installed = boxes; }

int ShowMessage(const std::string& text, MsgIcon icon, QWidget* parent) {
  return messageBoxes().show(icon, kMessageTitle, text, MsgButtons::OK, parent);
}

}  // namespace qvinstall
