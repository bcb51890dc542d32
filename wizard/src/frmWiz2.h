// Page 2, conversion type: internal (the company's own data) or external
// (the selected business partners' data).
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>

#include "WizardPage.h"

namespace eurowiz {

class frmWiz2 : public WizardPage {
  Q_OBJECT
 public:
  frmWiz2();
  void Load();

  QLabel* lblPrompt;
  QGroupBox* fraAction;
  QRadioButton* optInternal;
  QRadioButton* optExternal;
  QPushButton* cmdNext;
  QPushButton* cmdBack;

 private:
  void optInternal_Click();
  void optExternal_Click();
  void cmdNext_Click();
  void cmdBack_Click();
};

extern const char* const kConversionTypeText;
extern const char* const kExternalConversionTitle;
extern const char* const kExternalConversionText;

}  // namespace eurowiz
