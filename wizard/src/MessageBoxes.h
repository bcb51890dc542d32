// Every message box of the wizard goes through the kit's one interface, so that
// a test can answer the boxes and read what they said. The program uses the
// QMessageBox implementation, in the pages' font.
#pragma once

#include "qv/ui/message_boxes.h"

namespace eurowiz {

// The kit's message-box interface, its icons, buttons and answers.
using qv::ui::MessageBoxes;
using qv::ui::MsgButtons;
using qv::ui::MsgIcon;
using qv::ui::MsgResult;
using qv::ui::MsgOK;
using qv::ui::MsgCancel;
using qv::ui::MsgYes;
using qv::ui::MsgNo;
using qv::ui::setMessageBoxes;

// The real message boxes (QMessageBox) in the pages' font; texts that line
// their values up behind padded labels are laid out as a table.
class QtMessageBoxes : public qv::ui::QtMessageBoxes {
 protected:
  void setText(QMessageBox& box, const QString& text) const override;
};

// The message boxes in use: QtMessageBoxes unless a test installed its own
// (setMessageBoxes).
MessageBoxes& messageBoxes();

}  // namespace eurowiz
