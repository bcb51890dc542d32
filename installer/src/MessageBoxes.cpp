#include "MessageBoxes.h"

namespace qvinstall {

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
  return qv::ui::messageBoxes(real);
}

int ShowMessage(const std::string& text, MsgIcon icon, QWidget* parent) {
  return messageBoxes().show(icon, kMessageTitle, text, MsgButtons::OK, parent);
}

}  // namespace qvinstall
