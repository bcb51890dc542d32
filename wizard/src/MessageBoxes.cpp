#include "MessageBoxes.h"

#include <QMessageBox>
#include <QRegularExpression>

#include "Routines.h"
#include "WizardPage.h"

namespace eurowiz {

namespace {
MessageBoxes* g_installed = nullptr;

QMessageBox::Icon ToQt(MsgIcon icon) {
  switch (icon) {
    case MsgIcon::Information: return QMessageBox::Information;
    case MsgIcon::Exclamation: return QMessageBox::Warning;
    case MsgIcon::Critical: return QMessageBox::Critical;
    case MsgIcon::Question: return QMessageBox::Question;
    case MsgIcon::None: break;
  }
  return QMessageBox::NoIcon;
}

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

int QtMessageBoxes::show(MsgIcon icon, const std::string& title, const std::string& text,
                         MsgButtons buttons, QWidget* parent) {
  QMessageBox box(ToQt(icon), DisplayText(title), QString(), QMessageBox::NoButton, parent);
  // The pages' font, also for a box that has no page as its parent.
  box.setFont(PageFont());
  const QString shown = DisplayText(text);
  const QString table = TableText(shown);
  if (table.isEmpty()) {
    box.setTextFormat(Qt::PlainText);
    box.setText(shown);
  } else {
    box.setTextFormat(Qt::RichText);
    box.setText(table);
  }
  switch (buttons) {
    case MsgButtons::OK:
      box.setStandardButtons(QMessageBox::Ok);
      box.setDefaultButton(QMessageBox::Ok);
      break;
    case MsgButtons::OKCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box.setDefaultButton(QMessageBox::Ok);
      break;
    case MsgButtons::YesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      break;
  }
  // exec() answers with the standard button chosen; Esc and the title bar's
  // close button choose the box's escape button (Cancel, No, or the only OK).
  switch (box.exec()) {
    case QMessageBox::Cancel: return MsgCancel;
    case QMessageBox::Yes: return MsgYes;
    case QMessageBox::No: return MsgNo;
    default: return MsgOK;
  }
}

MessageBoxes& messageBoxes() {
  static QtMessageBoxes real;
  return g_installed ? *g_installed : real;
}

void setMessageBoxes(MessageBoxes* boxes) { g_installed = boxes; }

}  // namespace eurowiz
