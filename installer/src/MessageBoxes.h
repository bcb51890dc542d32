// Every message box of the installer goes through the kit's one interface, so
// that a test can answer the boxes and read what they said. The program uses
// the QMessageBox implementation.
#pragma once

#include "Messages.h"
#include "qv/ui/message_boxes.h"

class QWidget;

namespace qvinstall {

// The kit's message-box interface; the installer's boxes have an OK button only.
using qv::ui::MessageBoxes;
using qv::ui::MsgButtons;
using qv::ui::setMessageBoxes;

// The message boxes in use: QtMessageBoxes unless a test installed its own
// (setMessageBoxes).
MessageBoxes& messageBoxes();

// The installer's messages as message boxes that belong to `parent` (none: to
// no window), each with the installer's title and an OK button.
class BoxMessages : public Messages {
 public:
  explicit BoxMessages(QWidget* parent = nullptr) : parent_(parent) {}
  void show(const std::string& text, MsgIcon icon) override;

 private:
  QWidget* parent_;
};

}  // namespace qvinstall
