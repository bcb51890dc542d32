#include "MessageBoxes.h"

#include <QMessageBox>
#include <QRegularExpression>

#include "WizardPage.h"

namespace eurowiz {

namespace {
// A line that lines its value up behind a label padded with blanks: "Number     : 5".
const QRegularExpression kPaddedRow(QStringLiteral("^([A-Za-z][A-Za-z ]{0,20}?) *: (.*)$"));

QString HtmlLines(const QStringList& lines) {
  QStringList escaped;
  // An empty line stays a line.
  for (const QString& l : lines) escaped << (l.isEmpty() ? QStringLiteral("&nbsp;") : l.toHtmlEscaped());
  return escaped.join(QStringLiteral("<br>"));
}

// Texts that line their values up with blanks behind padded labels are shown
// with the labels, the colons and the values each in a column of a table, so
// that the colons stay in line in the pages' font and a long value wraps within
// its own column. Nothing else changes: other texts are shown as they stand.
QString TableText(const QString& text) {
  static const QRegularExpression padded(QStringLiteral("\\S  +:"));
  if (!padded.match(text).hasMatch()) return {};
  const QStringList lines = text.split(QLatin1Char('\n'));
  qsizetype first = 0;
  while (first < lines.size() && !kPaddedRow.match(lines[first]).hasMatch()) ++first;
  qsizetype last = first;
  while (last < lines.size() && kPaddedRow.match(lines[last]).hasMatch()) ++last;
  if (last - first < 2) return {};
  QString html = QStringLiteral("<p>") + HtmlLines(lines.mid(0, first)) + QStringLiteral("</p>");
  html += QStringLiteral("<table cellspacing=\"0\" cellpadding=\"0\">");
  for (qsizetype i = first; i < last; ++i) {
    const auto m = kPaddedRow.match(lines[i]);
    html += QStringLiteral("<tr><td style=\"white-space:pre\">") + m.captured(1).toHtmlEscaped() +
            QStringLiteral("</td><td style=\"white-space:pre\"> : </td><td>") +
            m.captured(2).toHtmlEscaped() + QStringLiteral("</td></tr>");
  }
  html += QStringLiteral("</table>");
  if (last < lines.size()) html += QStringLiteral("<p>") + HtmlLines(lines.mid(last)) + QStringLiteral("</p>");
  return html;
}
}  // namespace

void QtMessageBoxes::setText(QMessageBox& box, const QString& text) const {
  // The pages' font, also for a box that has no page as its parent.
  box.setFont(PageFont());
  const QString table = TableText(text);
  if (table.isEmpty()) {
    qv::ui::QtMessageBoxes::setText(box, text);
  } else {
    box.setTextFormat(Qt::RichText);
    box.setText(table);
  }
}

MessageBoxes& messageBoxes() {
  static QtMessageBoxes real;
  return qv::ui::messageBoxes(real);
}

}  // namespace eurowiz
