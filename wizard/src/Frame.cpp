#include "Frame.h"

#include <QPainter>
#include <QStyle>

namespace eurowiz {

namespace {
constexpr int kCaptionLeft = 6;  // pixels from the frame's left edge to the caption
constexpr int kCaptionPad = 2;   // blank on either side of the caption
}  // namespace

Frame::Frame(const QString& caption, QWidget* parent) : QGroupBox(caption, parent) {}

int Frame::BorderTop() const { return fontMetrics().height() / 2; }

QRect Frame::CaptionRect() const {
  const QString shown = QString(title()).remove(QLatin1Char('&'));
  if (shown.isEmpty()) return {};
  return QRect(kCaptionLeft, 0, fontMetrics().horizontalAdvance(shown) + 2 * kCaptionPad,
               fontMetrics().height());
}

void Frame::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // An etched line: a shadow line with a light one just inside and below it.
  const QRect border = rect().adjusted(0, BorderTop(), -2, -2);
  p.setPen(palette().color(QPalette::Light));
  p.drawRect(border.translated(1, 1));
  p.setPen(palette().color(QPalette::Dark));
  p.drawRect(border);
  const QRect caption = CaptionRect();
  if (caption.isNull()) return;
  p.fillRect(caption, palette().brush(backgroundRole()));
  style()->drawItemText(&p, caption, Qt::AlignCenter | Qt::TextShowMnemonic, palette(), isEnabled(),
                        title(), QPalette::WindowText);
}

}  // namespace eurowiz
