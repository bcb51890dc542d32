// The banner picture shown on every page of the wizard: the euro sign in the
// ring of twelve stars and the kit's name, painted at run time.
#pragma once

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>

namespace eurowiz {

inline constexpr int kBannerWidth = 240;   // pixels of the picture itself; it is
inline constexpr int kBannerHeight = 560;  // shown in the 1800 x 4200 twip area

// The picture, 240 x 560 pixels.
QImage BannerImage();
// The picture for a 120 x 280 area, sharp on screens of any pixel ratio.
QPixmap BannerPixmap();
// The window icon: the euro sign on the banner's blue.
QIcon WizardIcon();

// The banner control `imgEuroConv`.
class BannerPicture : public QLabel {
  Q_OBJECT
 public:
  explicit BannerPicture(QWidget* parent);
};

}  // namespace eurowiz
