// What every page window of the wizard shares: a fixed-size top-level window
// that is destroyed when it closes, the banner, the forward and backward buttons
// in their common places, and the keyboard: Enter clicks the default button,
// Esc the cancel button.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <initializer_list>

namespace eurowiz {

class BannerPicture;

class WizardPage : public QWidget {
  Q_OBJECT
 public:
  explicit WizardPage(const char* name);

  QPushButton* defaultButton() const { return m_default; }
  QPushButton* cancelButton() const { return m_cancel; }

  // The page that was showing when this one was created (Navigation sets it).
  void SetLeavingPage(QWidget* page) { m_leaving = page; }
  // The window a message box of this page belongs to: the page once it shows;
  // during its load step, the page still showing; else none.
  QWidget* BoxParent() const;

 protected:
  // The load step common to all pages: SizeForm, PlaceBanner, PlaceUpperButton
  // on the forward button, PlaceLowerButton on the backward button, the title.
  void CommonLoad(QPushButton* forward, QPushButton* backward);
  // Marks the buttons that Enter and Esc click (either may be nullptr).
  void SetKeyButtons(QPushButton* defaultButton, QPushButton* cancelButton);
  // Shows the page and puts the keyboard focus on `focus`.
  void ShowPage(QWidget* focus);

  void keyPressEvent(QKeyEvent* event) override;

  BannerPicture* imgEuroConv = nullptr;

 private:
  QPushButton* m_default = nullptr;
  QPushButton* m_cancel = nullptr;
  QPointer<QWidget> m_leaving;
};

// The font of the pages' texts.
QFont PageFont();

// Helpers for building the pages.
QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption,
                        const char* toolTip = nullptr);
// A label aligned top left, plain text, word-wrapped when `wrap`.
QLabel* MakeLabel(QWidget* parent, const char* name, bool wrap);
// A frame with a caption on its border (Frame); controls inside it are placed
// relative to it.
QGroupBox* MakeFrame(QWidget* parent, const char* name, const char* caption);
// Tab goes from each of `chain` to the next.
void SetTabChain(std::initializer_list<QWidget*> chain);

}  // namespace eurowiz
