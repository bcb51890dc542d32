// Every message box of the installer goes through the kit's one interface, so
// that a test can answer the boxes and read what they said. The program uses
// the QMessageBox implementation; a run without a display writes the boxes.
#pragma once

#include <cstdio>
#include <string>

#include "qv/ui/message_boxes.h"

namespace qvinstall {

// The kit's message-box interface, its icons, buttons and answers.
using namespace qv::ui;

// The title of the installer's boxes.
inline constexpr const char* kMessageTitle = "Q-Rollout";

// Boxes of a run without a display: each box's text goes to `out` (standard
// error) and the box is answered with its default button (OK, Yes).
class StreamMessageBoxes : public MessageBoxes {
 public:
  explicit StreamMessageBoxes(std::FILE* out) : out_(out) {}
  int show(MsgIcon icon, const std::string& title, const std::string& text, MsgButtons buttons,
           QWidget* parent) override;

 private:
  std::FILE* out_;
};

// The message boxes in use: QtMessageBoxes unless a test installed its own
// (setMessageBoxes).
MessageBoxes& messageBoxes();

// A box with the installer's title and an OK button.
int ShowMessage(const std::string& text, MsgIcon icon, QWidget* parent);

}  // namespace qvinstall
