// The wizard's Routines module: the layout common to every page and the
// unexpected-error message box. Sizes and places are given in twips (1/1440
// inch); 15 twips make one pixel.
#pragma once

#include <cstdint>
#include <string>

#include <QString>

class QWidget;
class QAbstractButton;

namespace eurowiz {

inline constexpr int kTwipsPerPixel = 15;
inline constexpr const char* kCrLf = "\r\n";
inline constexpr const char* kWizardTitle = "Morvik Q-Velora Euro Conversion Wizard";

// Twips to pixels, rounded to the nearest pixel.
constexpr int Twips(int twips) { return (twips + kTwipsPerPixel / 2) / kTwipsPerPixel; }

// Places a control: left, top, width and height in twips, relative to its parent
// (the page, or the frame it sits in).
void PlaceTwips(QWidget* control, int left, int top, int width, int height);

// The page window measures 7500 x 5000 twips with its title bar and borders,
// which take the sizes of a fixed dialog frame: borders of 3 pixels and a title
// bar of 19. The pages' controls are placed in the client area that remains,
// 494 x 308 pixels; the window manager draws its own frame around it.
inline constexpr int kFormWidth = 7500;
inline constexpr int kFormHeight = 5000;
inline constexpr int kFrameBorderPixels = 3;
inline constexpr int kCaptionPixels = 19;
constexpr int FormClientWidth() { return Twips(kFormWidth) - 2 * kFrameBorderPixels; }
constexpr int FormClientHeight() {
  return Twips(kFormHeight) - kCaptionPixels - 2 * kFrameBorderPixels;
}
// Sizes the page window (fixed).
void SizeForm(QWidget* page);
// The banner picture: left 240, top 240, width 1800, height 4200.
void PlaceBanner(QWidget* banner);
// The forward button: 1095 x 375 at left 6120, top 3360.
void PlaceUpperButton(QAbstractButton* button);
// The backward button: 1095 x 375 at left 6120, top 3960.
void PlaceLowerButton(QAbstractButton* button);

// The text of the unexpected-error box for an error and the routine that met it.
std::string UnexpectedErrorText(int32_t number, const std::string& description,
                                const std::string& sSource);
inline constexpr const char* kUnexpectedErrorTitle = "Unexpected error ...";

// Shows the unexpected-error message box for the error being handled (call it
// from inside a catch block): its number, its description and `sSource`.
// `parent` is the page the box belongs to.
void ShowUnexpectedError(const std::string& sSource, QWidget* parent = nullptr);

// Text for display: the system's texts separate lines by CR LF, Qt by LF.
QString DisplayText(const std::string& text);
// Text for a word-wrapped label: as DisplayText, and a name joined by a hyphen
// ("Q-Velora", "product-prices") is kept on one line (a word joiner, U+2060,
// follows the hyphen).
QString LabelText(const std::string& text);
// The label text as the system wrote it (word joiners removed).
QString PlainLabelText(const QString& shown);

}  // namespace eurowiz
