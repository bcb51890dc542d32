// A frame with a caption, drawn as the pages' places assume: the border line
// runs through the middle of the caption, which sits on it at the top left, so
// that the controls placed below the caption lie inside the frame.
#pragma once

#include <QGroupBox>

namespace eurowiz {

class Frame : public QGroupBox {
  Q_OBJECT
 public:
  Frame(const QString& caption, QWidget* parent);

  // Where the border line runs, and the caption's rectangle, in the frame.
  int BorderTop() const;
  QRect CaptionRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace eurowiz
