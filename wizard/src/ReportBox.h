// The report box of the test and run page: a read-only, multi-line text box
// whose lines wrap at word boundaries. A word wider than the box (a routine name
// in a source chain, a path) breaks only where it joins its parts: after a
// point, a slash, an underscore and the like, or where a small letter meets a
// capital one; and only a part wider than the box breaks anywhere. report() and
// what is copied are the text as it was given.
#pragma once

#include <QPlainTextEdit>

namespace eurowiz {

class ReportBox : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit ReportBox(QWidget* parent);

  // Shows `text` (lines separated by LF) with its last line in view, or with the
  // line `verdictLine` (counted from 0) in view when one is given: a report
  // followed by more (where its proofs are) keeps its own verdict in view. When
  // `outcomeLine` is given, the text from that line on (what the run did) is
  // what shows, from the top of the box: the report's own lines stay first in
  // the text, above it.
  void setReport(const QString& text, int verdictLine = -1, int outcomeLine = -1);
  void clearReport();
  QString report() const { return m_report; }

  // Where a word wider than `width` pixels in `metrics` may break: the text with
  // zero-width spaces (U+200B) at those places.
  static QString WithBreaks(const QString& text, const QFontMetrics& metrics, int width);
  // The width a line of the report can take.
  int LineWidth() const;

 protected:
  QMimeData* createMimeDataFromSelection() const override;

 private:
  QString m_report;
};

inline constexpr QChar kBreakOpportunity(0x200B);

}  // namespace eurowiz
