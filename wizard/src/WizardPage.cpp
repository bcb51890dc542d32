#include "WizardPage.h"

#include <QKeyEvent>
#include <QToolTip>

#include "Banner.h"
#include "Frame.h"
#include "Routines.h"

namespace eurowiz {

WizardPage::WizardPage(const char* name)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName(QString::fromLatin1(name));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowIcon(WizardIcon());
  setFont(PageFont());
  // Tool tips are windows of their own, in the application's tool-tip font
  // unless told otherwise: they read in the pages' font.
  QToolTip::setFont(PageFont());
  imgEuroConv = new BannerPicture(this);
}

void WizardPage::CommonLoad(QPushButton* forward, QPushButton* backward) {
  SizeForm(this);
  PlaceBanner(imgEuroConv);
  PlaceUpperButton(forward);
  PlaceLowerButton(backward);
  setWindowTitle(QString::fromLatin1(kWizardTitle));
}

QWidget* WizardPage::BoxParent() const {
  if (isVisible()) return const_cast<WizardPage*>(this);
  if (m_leaving && m_leaving->isVisible()) return m_leaving;
  return nullptr;
}

void WizardPage::SetKeyButtons(QPushButton* defaultButton, QPushButton* cancelButton) {
  m_default = defaultButton;
  m_cancel = cancelButton;
  if (m_default) m_default->setDefault(true);
}

void WizardPage::ShowPage(QWidget* focus) {
  // The wizard reads as one window: a page opens where the page it follows is
  // (all pages have the same size), not where the window manager would put a
  // new window.
  if (m_leaving && m_leaving->isVisible() && !isVisible()) move(m_leaving->pos());
  show();
  activateWindow();
  if (focus) focus->setFocus(Qt::OtherFocusReason);
}

void WizardPage::keyPressEvent(QKeyEvent* event) {
  const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
  if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    // A focused button takes Enter itself; anywhere else it is the default button's.
    if (m_default && m_default->isVisible() && m_default->isEnabled()) m_default->click();
    event->accept();
    return;
  }
  if (plain && event->key() == Qt::Key_Escape) {
    if (m_cancel && m_cancel->isVisible() && m_cancel->isEnabled()) m_cancel->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

QFont PageFont() {
  // The places and sizes of the controls are those of a dialog font of 8 points
  // with narrow letters; DejaVu Sans (present wherever fontconfig is) set a
  // little narrower holds the same texts in the same boxes.
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(10);
  f.setStretch(90);
  return f;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption,
                        const char* toolTip) {
  auto* b = new QPushButton(QString::fromLatin1(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoDefault(true);
  if (toolTip) b->setToolTip(QString::fromLatin1(toolTip));
  return b;
}

QLabel* MakeLabel(QWidget* parent, const char* name, bool wrap) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setWordWrap(wrap);
  return l;
}

QGroupBox* MakeFrame(QWidget* parent, const char* name, const char* caption) {
  auto* f = new Frame(QString::fromLatin1(caption), parent);
  f->setObjectName(QString::fromLatin1(name));
  return f;
}

void SetTabChain(std::initializer_list<QWidget*> chain) {
  QWidget* previous = nullptr;
  for (QWidget* w : chain) {
    if (previous) QWidget::setTabOrder(previous, w);
    previous = w;
  }
}

}  // namespace eurowiz
