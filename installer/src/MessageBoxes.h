// Every message box of the installer goes through this one interface, so that a
// test can answer the boxes and read what they said. The program uses the
// QMessageBox implementation.
#pragma once

#include <cstdio>
#include <string>

class QWidget;

namespace qvinstall {

enum class MsgIcon { None, Information, Exclamation, Critical, Question };
enum class MsgButtons { OK, OKCancel, YesNo };
// The answers, numbered as the message-box function numbers them.
enum MsgResult : int { MsgOK = 1, MsgCancel = 2, MsgYes = 6, MsgNo = 7 };

// The title of the installer's boxes.
inline constexpr const char* kMessageTitle = "Q-Rollout";

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows a modal box and returns the button chosen. Lines of `text` are
  // separated by CR LF.
  virtual int show(MsgIcon icon, const std::string& title, const std::string& text,
                   MsgButtons buttons, QWidget* parent) = 0;
};

// The real message boxes (QMessageBox).
class QtMessageBoxes : public MessageBoxes {
 public:
  int show(MsgIcon icon, const std::string& title, const std::string& text, MsgButtons buttons,
           QWidget* parent) override;
};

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

// The message boxes in use: QtMessageBoxes unless a test installed its own.
MessageBoxes& messageBoxes();
// Installs `boxes` (not owned; nullptr restores the real ones).
void setMessageBoxes(MessageBoxes* boxes);

// A box with the installer's title and an OK button.
int ShowMessage(const std::string& text, MsgIcon icon, QWidget* parent);

}  // namespace qvinstall
