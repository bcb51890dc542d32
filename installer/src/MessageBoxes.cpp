/*
 * Sends the installer's boxes through the kit's replaceable interface, with Qt boxes as the
 * default.
 */
#include "MessageBoxes.h"

namespace qvinstall {

MessageBoxes& messageBoxes() {
  static qv::ui::QtMessageBoxes real;
  return qv::ui::messageBoxes(real);
}

void BoxMessages::show(const std::string& text, MsgIcon icon) {
  messageBoxes().show(icon, kMessageTitle, text, MsgButtons::OK, parent_);
}

}  // namespace qvinstall
