// Shared pieces of the wizard's tests: message boxes that a test answers and
// reads, and finding the page that is showing.
#pragma once

#include <string>
#include <vector>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QWidget>

#include "MessageBoxes.h"
#include "ReportBox.h"
#include "qv/ui/scripted_message_boxes.h"

namespace eurowiz::test {

using qv::ui::test::ScriptedMessageBoxes;
using qv::ui::test::ShownBox;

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

// What is wrong with how the report box shows its report: a line that breaks a
// word where it joins no parts, a line that holds only the "- " of a source
// chain line, or a last line (the verdict) out of view. Empty when nothing is.
inline QStringList ReportLayoutProblems(ReportBox* box) {
  QStringList problems;
  QTextDocument* doc = box->document();
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    doc->documentLayout()->blockBoundingRect(b);  // lays the block out
    const QTextLayout* layout = b.layout();
    const QString text = b.text();
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      const QString shown = text.mid(line.textStart(), line.textLength());
      if (QString(shown).remove(kBreakOpportunity).trimmed() == QLatin1String("-"))
        problems << QStringLiteral("a line holds only \"- \" in: ") + text;
      if (i == 0) continue;
      const QChar before = text[line.textStart() - 1];
      const QChar at = text[line.textStart()];
      const bool atBlank = before.isSpace() || at.isSpace();
      const bool atJoint = before == kBreakOpportunity || at == kBreakOpportunity;
      if (!atBlank && !atJoint) problems << QStringLiteral("a word broken in: ") + text;
    }
  }
  // The verdict (the report's last line, or the line setReport was given) is
  // where the box puts its cursor.
  if (!box->viewport()->rect().contains(box->cursorRect()))
    problems << QStringLiteral("the verdict is out of view");
  return problems;
}

// The report's lines (as given, LF-separated) that the box shows whole, from
// the top of its view.
inline QStringList LinesInView(ReportBox* box) {
  QStringList lines;
  const QRect view = box->viewport()->rect();
  for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next()) {
    QTextCursor first(b), last(b);
    last.movePosition(QTextCursor::EndOfBlock);
    if (view.contains(box->cursorRect(first)) && view.contains(box->cursorRect(last)))
      lines << QString(b.text()).remove(kBreakOpportunity);
  }
  return lines;
}

}  // namespace eurowiz::test
