#include "ReportBox.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>

namespace eurowiz {

namespace {
// Characters after which a long word may break, and before which.
bool BreakAfter(QChar c) {
  return QStringView(u"./\\_,;:=)]").contains(c);
}
bool BreakBefore(QChar c) { return c == QLatin1Char('(') || c == QLatin1Char('['); }

QString WordWithBreaks(const QString& word) {
  QString out;
  out.reserve(word.size() * 2);
  for (qsizetype i = 0; i < word.size(); ++i) {
    const QChar c = word[i];
    if (i > 0) {
      const QChar before = word[i - 1];
      const bool hump = before.isLower() && c.isUpper();
      if (hump || BreakAfter(before) || BreakBefore(c)) out += kBreakOpportunity;
    }
    out += c;
  }
  return out;
}
}  // namespace

ReportBox::ReportBox(QWidget* parent) : QPlainTextEdit(parent) {
  // The report is the engine's: readable, selectable and copyable, not editable.
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setTabChangesFocus(true);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Always there, so that a long report is laid out once, at the width it is
  // read in, and its last line can be brought into view.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

int ReportBox::LineWidth() const {
  return viewport()->width() - 2 * static_cast<int>(document()->documentMargin()) - cursorWidth();
}

QString ReportBox::WithBreaks(const QString& text, const QFontMetrics& metrics, int width) {
  QString out;
  out.reserve(text.size() + 16);
  qsizetype start = 0;
  while (start <= text.size()) {
    // Words are separated by blanks and line breaks.
    qsizetype end = start;
    while (end < text.size() && text[end] != QLatin1Char(' ') && text[end] != QLatin1Char('\n'))
      ++end;
    const QString word = text.mid(start, end - start);
    out += metrics.horizontalAdvance(word) > width ? WordWithBreaks(word) : word;
    if (end >= text.size()) break;
    out += text[end];
    start = end + 1;
  }
  return out;
}

void ReportBox::setReport(const QString& text, int verdictLine, int outcomeLine) {
  m_report = text;
  setPlainText(WithBreaks(text, fontMetrics(), LineWidth()));
  // Every line laid out now, so that the scroll range is the report's.
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
    document()->documentLayout()->blockBoundingRect(b);
  // The outcome from the top of the box: seen from the end, the cursor put on
  // the outcome's first line brings that line to the top of the view.
  const QTextBlock outcome = outcomeLine < 0 ? QTextBlock() : document()->findBlockByNumber(outcomeLine);
  if (outcome.isValid()) {
    moveCursor(QTextCursor::End);
    ensureCursorVisible();
    setTextCursor(QTextCursor(outcome));
    ensureCursorVisible();
    return;
  }
  // The verdict is what must be in view: the last line, or the one given, with
  // as much of what stands above it as the box holds.
  const QTextBlock verdict = verdictLine < 0 ? QTextBlock() : document()->findBlockByNumber(verdictLine);
  if (!verdict.isValid()) {
    moveCursor(QTextCursor::End);
    ensureCursorVisible();
    return;
  }
  moveCursor(QTextCursor::Start);
  verticalScrollBar()->setValue(0);
  QTextCursor at(verdict);
  at.movePosition(QTextCursor::EndOfBlock);
  setTextCursor(at);
  ensureCursorVisible();
}

void ReportBox::clearReport() {
  m_report.clear();
  clear();
}

QMimeData* ReportBox::createMimeDataFromSelection() const {
  QMimeData* mime = QPlainTextEdit::createMimeDataFromSelection();
  if (mime) mime->setText(mime->text().remove(kBreakOpportunity));
  return mime;
}

}  // namespace eurowiz
