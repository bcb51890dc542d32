// Message boxes that a test answers and reads: installed for as long as the
// object lives, each box is recorded and answered from a script.
#pragma once

#include <QString>
#include <deque>
#include <string>
#include <vector>

#include "qv/ui/message_boxes.h"

namespace qv::ui::test {

struct ShownBox {
  MsgIcon icon = MsgIcon::None;
  std::string title;
  std::string text;
  MsgButtons buttons = MsgButtons::OK;
  bool waitCursor = false;  // the wait cursor was showing over the box
  QString parentName{};     // object name of the window the box belongs to; empty: none
};

// Records every box and answers with the next scripted answer (OK when none).
class ScriptedMessageBoxes : public MessageBoxes {
 public:
  ScriptedMessageBoxes();
  ~ScriptedMessageBoxes() override;
  ScriptedMessageBoxes(const ScriptedMessageBoxes&) = delete;
  ScriptedMessageBoxes& operator=(const ScriptedMessageBoxes&) = delete;

  int show(MsgIcon icon, const std::string& title, const std::string& text, MsgButtons buttons,
           QWidget* parent) override;

  // The texts of the boxes shown, in order.
  std::vector<std::string> texts() const;

  std::vector<ShownBox> shown;
  std::deque<int> answers;
};

}  // namespace qv::ui::test
