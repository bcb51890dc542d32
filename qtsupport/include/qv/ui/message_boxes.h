// The message boxes of the kit's programs. Every box goes through one
// interface, so that a test can answer the boxes and read what they said; a
// program runs the real ones (QMessageBox), laid out as it needs.
#pragma once

#include <string>

#include "qv/ui/message_kinds.h"

class QMessageBox;
class QString;
class QWidget;

namespace qv::ui {

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows a modal box and returns the button chosen. Lines of `text` are
  // separated by CR LF.
  virtual int show(MsgIcon icon, const std::string& title, const std::string& text,
                   MsgButtons buttons, QWidget* parent) = 0;
};

// The real message boxes (QMessageBox). The first button is the default one;
// Esc and the title bar's close button answer Cancel, No, or the only OK.
class QtMessageBoxes : public MessageBoxes {
 public:
  int show(MsgIcon icon, const std::string& title, const std::string& text, MsgButtons buttons,
           QWidget* parent) final;

 protected:
  // Puts `text` (lines separated by LF) into `box`; as plain text here.
  virtual void setText(QMessageBox& box, const QString& text) const;
};

// The message boxes in use: `real` unless a test installed its own.
MessageBoxes& messageBoxes(MessageBoxes& real);
// Installs `boxes` (not owned; nullptr restores the real ones).
void setMessageBoxes(MessageBoxes* boxes);

}  // namespace qv::ui
