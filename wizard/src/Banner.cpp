/*
 * Paints the wizard's banner and window icon at run time from vector geometry and gradients, so
 * the emblem needs no image file or font. EuroSign and Star build filled outlines, and
 * GoldGradient gives a gold fill running from one y value to another. BannerImage paints its
 * layers in order: ground, glow, sheen, star ring, sign, the name texts, waves and edge, each over
 * the ones before. BannerPixmap paints the image once and marks it as double density.
 * BannerPicture shows it scaled in its label, and WizardIcon reuses the sign and the colours at 64
 * x 64.
 */
#include "Banner.h"

#include <cmath>
#include <numbers>

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QRadialGradient>

namespace eurowiz {

namespace {

const QColor kBlueTop(0x2a, 0x5c, 0xc9);
const QColor kBlueMid(0x0d, 0x2f, 0x85);
const QColor kBlueDeep(0x03, 0x10, 0x3a);
const QColor kGoldLight(0xff, 0xe0, 0x7a);
const QColor kGold(0xff, 0xc4, 0x1f);
const QColor kGoldDeep(0xc9, 0x8a, 0x00);

// The euro sign as an outline: an open ring and two bars, centred on `c` with
// the ring's radius `r`. Drawn as geometry so that it needs no font.
QPainterPath EuroSign(QPointF c, qreal r) {
  QPainterPath arc;
  const qreal open = 42.0;  // degrees of the opening on the right, each side
  QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
  // arcMoveTo starts at 42 degrees counter-clockwise from three o'clock, and arcTo sweeps 276
  // degrees on from there. That leaves an 84-degree gap centred on the right.
  arc.arcMoveTo(box, open);
  arc.arcTo(box, open, 360.0 - 2 * open);
  // The stroker turns the thin arc into a band 0.34r wide, about 15 px for r = 44. Flat caps cut
  // the band's ends square at the opening.
  QPainterPathStroker stroker;
  stroker.setWidth(r * 0.34);
  stroker.setCapStyle(Qt::FlatCap);
  QPainterPath sign = stroker.createStroke(arc);

  // Two parallel bars, slightly slanted like the printed sign.
  const qreal bar = r * 0.2;
  // For r = 44 the bars run from 60.7 px left of centre to 24.2 px right. The 5.3 px slant shifts
  // their top edge right, so they lean.
  const qreal left = c.x() - r * 1.38;
  const qreal right = c.x() + r * 0.55;
  const qreal slant = r * 0.12;
  // The bars are centred 0.26r above and 0.20r below the ring's centre.
  for (qreal y : {c.y() - r * 0.26, c.y() + r * 0.20}) {
    QPainterPath p;
    p.moveTo(left + slant, y - bar / 2);
    p.lineTo(right + slant, y - bar / 2);
    p.lineTo(right, y + bar / 2);
    p.lineTo(left, y + bar / 2);
    p.closeSubpath();
    // Uniting merges each bar into one outline with the ring, so their overlap fills once instead
    // of leaving a hole under odd-even filling.
    sign = sign.united(p);
  }
  return sign.simplified();
}

// Ten vertices alternate between the outer radius and 0.4 of it, 36 degrees apart, starting
// straight up at -90 degrees: five points.
QPainterPath Star(QPointF c, qreal outer) {
  const qreal inner = outer * 0.40;
  QPainterPath p;
  for (int i = 0; i < 10; ++i) {
    const qreal r = (i % 2 == 0) ? outer : inner;
    const qreal a = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
    const QPointF pt(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
    if (i == 0)
      p.moveTo(pt);
    else
      p.lineTo(pt);
  }
  p.closeSubpath();
  return p;
}

// The gradient is in painter coordinates, so each shape passes its own top and bottom to get the
// full light-to-deep range across itself.
QLinearGradient GoldGradient(qreal top, qreal bottom) {
  QLinearGradient g(0, top, 0, bottom);
  g.setColorAt(0.0, kGoldLight);
  g.setColorAt(0.55, kGold);
  g.setColorAt(1.0, kGoldDeep);
  return g;
}

void DrawCentredText(QPainter& p, const QString& text, QFont font, qreal baseline, int width,
                     const QColor& color, qreal letterSpacing = 0) {
  if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  p.setFont(font);
  const QFontMetricsF fm(font);
  // The advance counts a spacing after the last letter too. Subtracting one spacing centres the
  // visible text: with width 240 and w = 100, x = 70.
  const qreal w = fm.horizontalAdvance(text) - letterSpacing;
  p.setPen(color);
  p.drawText(QPointF((width - w) / 2.0, baseline), text);
}

QFont BannerFont(int pixelSize, int weight, bool italic = false) {
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(pixelSize);
  f.setWeight(static_cast<QFont::Weight>(weight));
  f.setItalic(italic);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

}  // namespace

QImage BannerImage() {
  const int w = kBannerWidth;
  const int h = kBannerHeight;
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  // Ground: deep blue, lighter towards the top, with a soft light behind the sign.
  QLinearGradient ground(0, 0, 0, h);
  ground.setColorAt(0.0, kBlueTop);
  ground.setColorAt(0.45, kBlueMid);
  ground.setColorAt(1.0, kBlueDeep);
  p.fillRect(img.rect(), ground);
  // Centred at (120, 175), near the ring's centre. It fades from alpha 70 to nothing at radius
  // 150.
  QRadialGradient glow(QPointF(w / 2.0, 175), 150);
  glow.setColorAt(0.0, QColor(255, 255, 255, 70));
  glow.setColorAt(0.6, QColor(255, 255, 255, 12));
  glow.setColorAt(1.0, QColor(255, 255, 255, 0));
  p.fillRect(img.rect(), glow);

  // Fine diagonal sheen across the upper half.
  p.save();
  p.setPen(QPen(QColor(255, 255, 255, 14), 10));
  for (int i = -4; i < 8; ++i) p.drawLine(QPointF(i * 46.0, 0), QPointF(i * 46.0 + 260, 300));
  p.restore();

  // The ring of twelve stars around the euro sign.
  const QPointF centre(w / 2.0, 172);
  const qreal ring = 84;
  for (int i = 0; i < 12; ++i) {
    // Thirty degrees apart with the first at the top. Star 3 sits at angle 0, at (204, 172).
    const qreal a = -std::numbers::pi / 2 + i * std::numbers::pi / 6;
    const QPointF c(centre.x() + ring * std::cos(a), centre.y() + ring * std::sin(a));
    QPainterPath star = Star(c, 11.5);
    // A translucent shadow 1.5 px lower is filled before the star itself.
    p.fillPath(star.translated(0, 1.5), QColor(0, 0, 0, 70));
    p.fillPath(star, GoldGradient(c.y() - 11, c.y() + 11));
  }

  // The centre is moved 8 px right because the bars reach about 61 px left of the ring centre
  // while the ring reaches about 51 px right.
  const QPainterPath euro = EuroSign(QPointF(centre.x() + 8, centre.y()), 44);
  p.fillPath(euro.translated(2.5, 4), QColor(0, 0, 20, 110));
  p.fillPath(euro, GoldGradient(centre.y() - 56, centre.y() + 56));
  // A thin light outline is drawn over the gold fill.
  p.setPen(QPen(QColor(255, 245, 200, 150), 1.2));
  p.drawPath(euro);

  // The kit's name.
  DrawCentredText(p, QStringLiteral("MORVIK"), BannerFont(15, QFont::DemiBold), 322, w,
                  QColor(255, 255, 255, 190), 5);
  DrawCentredText(p, QStringLiteral("Q-Velora"), BannerFont(38, QFont::Bold), 364, w,
                  Qt::white);
  // A gold rule 116 px wide, from x 62 to 178, between the name and the subtitle.
  p.fillRect(QRectF(w / 2.0 - 58, 382, 116, 2.5), GoldGradient(382, 385));
  DrawCentredText(p, QStringLiteral("Euro Conversion"), BannerFont(22, QFont::Normal), 418, w,
                  kGoldLight);
  DrawCentredText(p, QStringLiteral("Wizard"), BannerFont(22, QFont::Normal, true), 446, w,
                  QColor(255, 255, 255, 215));

  // Gold waves along the foot.
  for (int i = 0; i < 3; ++i) {
    QPainterPath wave;
    const qreal y = 500 + i * 16;
    wave.moveTo(-10, y + 10);
    // Each wave starts at -10 and ends at w + 10, so its ends lie outside the image.
    wave.cubicTo(60, y - 22, 150, y + 34, w + 10, y - 6);
    // Lower waves are fainter and thinner: alpha 150, 110, 70 and widths 3.0, 2.3, 1.6.
    p.setPen(QPen(QColor(kGold.red(), kGold.green(), kGold.blue(), 150 - i * 40), 3.0 - i * 0.7));
    p.drawPath(wave);
  }

  // A thin inner edge.
  p.setPen(QPen(QColor(255, 255, 255, 60), 2));
  p.setBrush(Qt::NoBrush);
  // The 2 px pen centred 1 px in covers pixels 0 to 2 of every edge, so the whole line lies inside
  // the image.
  p.drawRect(QRectF(1, 1, w - 2, h - 2));
  p.end();
  return img;
}

QPixmap BannerPixmap() {
  // Painted once; kept as an image, which (unlike a pixmap) may outlive the
  // application object.
  static const QImage image = BannerImage();
  QPixmap pm = QPixmap::fromImage(image);
  // 240 x 560 pixels fill the 120 x 280 area at twice the density.
  pm.setDevicePixelRatio(2.0);
  return pm;
}

QIcon WizardIcon() {
  QImage img(64, 64, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient ground(0, 0, 0, 64);
  ground.setColorAt(0.0, kBlueTop);
  ground.setColorAt(1.0, kBlueDeep);
  p.setPen(Qt::NoPen);
  p.setBrush(ground);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  // The centre is again shifted right of the middle (35 rather than 32), and the gradient spans 32
  // ± 20.
  p.fillPath(EuroSign(QPointF(35, 32), 18), GoldGradient(12, 52));
  p.end();
  return QIcon(QPixmap::fromImage(img));
}

BannerPicture::BannerPicture(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("imgEuroConv"));
  setPixmap(BannerPixmap());
  // The pixmap is stretched to whatever geometry PlaceBanner gives the label.
  setScaledContents(true);
  setFrameShape(QFrame::NoFrame);
}

}  // namespace eurowiz
