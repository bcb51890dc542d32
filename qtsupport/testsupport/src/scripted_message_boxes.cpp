/*
 * A MessageBoxes that installs itself globally for its lifetime, records each requested box with
 * its wait-cursor state and parent name in shown, and answers from the front of answers, falling
 * back to MsgOK.
 */
#include "qv/ui/scripted_message_boxes.h"

#include <QApplication>
#include <QWidget>

namespace qv::ui::test {

ScriptedMessageBoxes::ScriptedMessageBoxes() { setMessageBoxes(this); }

ScriptedMessageBoxes::~ScriptedMessageBoxes() { setMessageBoxes(nullptr); }

int ScriptedMessageBoxes::show(MsgIcon icon, const std::string& title, const std::string& text,
                               MsgButtons buttons, QWidget* parent) {
  // A test without an application has no cursor to ask about.
  const bool waitCursor = QCoreApplication::instance() && QApplication::overrideCursor();
  shown.push_back({icon, title, text, buttons, waitCursor, parent ? parent->objectName() : QString()});
  if (answers.empty()) return MsgOK;
  const int answer = answers.front();
  answers.pop_front();
  return answer;
}

std::vector<std::string> ScriptedMessageBoxes::texts() const {
  std::vector<std::string> texts;
  for (const ShownBox& box : shown) texts.push_back(box.text);
  return texts;
}

}  // namespace qv::ui::test
