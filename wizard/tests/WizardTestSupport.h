// Shared pieces of the wizard's tests: message boxes that a test answers and
// reads, and finding the page that is showing.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include "MessageBoxes.h"

namespace eurowiz::test {

struct ShownBox {
  MsgIcon icon;
  std::string title;
  std::string text;
  MsgButtons buttons;
  bool waitCursor;  // the wait cursor was showing over the box
};

// Records every box and answers with the next scripted answer (OK when none).
class ScriptedMessageBoxes : public MessageBoxes {
 public:
  ScriptedMessageBoxes() { setMessageBoxes(this); }
  ~ScriptedMessageBoxes() override { setMessageBoxes(nullptr); }
  ScriptedMessageBoxes(const ScriptedMessageBoxes&) = delete;
  ScriptedMessageBoxes& operator=(const ScriptedMessageBoxes&) = delete;

  int show(MsgIcon icon, const std::string& title, const std::string& text, MsgButtons buttons,
           QWidget*) override {
    shown.push_back({icon, title, text, buttons, QApplication::overrideCursor() != nullptr});
    if (answers.empty()) return MsgOK;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }

  std::vector<ShownBox> shown;
  std::deque<int> answers;
};

// Lets pages that were closed be destroyed.
inline void ProcessDeletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// The visible top-level windows that are wizard pages.
inline std::vector<QWidget*> VisiblePages() {
  std::vector<QWidget*> pages;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName().startsWith(QLatin1String("frmWiz"))) pages.push_back(w);
  return pages;
}

// The one page showing, as its class; nullptr when none or another page shows.
template <class Page>
Page* CurrentPage() {
  ProcessDeletes();
  const auto pages = VisiblePages();
  if (pages.size() != 1) return nullptr;
  return qobject_cast<Page*>(pages.front());
}

// Closes every page that is left, so that each test starts on a clean screen.
inline void CloseAllPages() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName().startsWith(QLatin1String("frmWiz"))) w->close();
  ProcessDeletes();
}

// "a\r\nb" as Qt shows it.
inline QString Shown(const std::string& text) {
  QString s = QString::fromStdString(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

}  // namespace eurowiz::test
