// Page 1, welcome: what the wizard is for and the twelve EMU currencies.
#pragma once

#include <QLabel>

#include "WizardPage.h"

namespace eurowiz {

class frmWiz1 : public WizardPage {
  Q_OBJECT
 public:
  frmWiz1();
  void Load();

  QLabel* lblPrompt1;
  QLabel* lblPrompt2;
  QLabel* lblPrompt3;
  QPushButton* cmdNext;
  QPushButton* cmdCancel;

 private:
  void cmdNext_Click();
  void cmdCancel_Click();
};

// The introduction, the currency codes and their names (lines end with CR LF).
extern const char* const kWelcomeText;
extern const char* const kCurrencyCodes;
extern const char* const kCurrencyNames;

}  // namespace eurowiz
