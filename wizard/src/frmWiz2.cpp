/*
 * Asks whether the run is internal or external and keeps the answer in g_nConversionType, the
 * program state that the later pages read. Load checks the option that matches the stored value;
 * for external it also shows the warning box, just as a click does. Each option's click handler
 * derives the type from whether its own option is checked. Next branches on that type: external
 * goes to page 3 to pick partners, and internal skips to page 4. Back returns to page 1.
 */
#include "frmWiz2.h"

#include "MessageBoxes.h"
#include "Navigation.h"
#include "ProgramState.h"
#include "Routines.h"
#include "valtrane/valtrane.h"

namespace eurowiz {

const char* const kConversionTypeText =
    "Select one of the following conversions you want to carry out:\r\n\r\n"
    "Internal conversion; changes the company's internal reated data such as the "
    "home currency and the general product prices.\r\n\r\n"
    "External conversion; changes the business partner related data such as business-"
    "partner currency and the customer product-prices.";

const char* const kExternalConversionTitle = "External Conversion";
const char* const kExternalConversionText =
    "If your home currency is an EPC except the Euro, the\r\n"
    "internal conversion will be carried out automatically.";

frmWiz2::frmWiz2() : WizardPage("frmWiz2") {
  lblPrompt = MakeLabel(this, "lblPrompt", true);
  fraAction = MakeFrame(this, "fraAction", "Conversion Type");
  optInternal = new QRadioButton(QStringLiteral("internal conversion"), fraAction);
  optInternal->setObjectName(QStringLiteral("optInternal"));
  optExternal = new QRadioButton(QStringLiteral("external conversion"), fraAction);
  optExternal->setObjectName(QStringLiteral("optExternal"));
  // This is only the starting state: Load then checks whichever option matches the stored type.
  optInternal->setChecked(true);
  cmdNext = MakeButton(this, "cmdNext", "&Next >");
  cmdBack = MakeButton(this, "cmdBack", "< &Back");

  PlaceTwips(lblPrompt, 2280, 600, 4575, 1575);
  PlaceTwips(fraAction, 2280, 2640, 2295, 1095);
  PlaceTwips(optInternal, 240, 360, 1935, 195);
  PlaceTwips(optExternal, 240, 720, 1695, 255);
  SetKeyButtons(cmdNext, cmdBack);
  // Tab runs Back, Next, Internal, External and then wraps around.
  SetTabChain({cmdBack, cmdNext, optInternal, optExternal});

  // clicked: every choice by mouse or keyboard, also of the option already set.
  connect(optInternal, &QRadioButton::clicked, this, &frmWiz2::optInternal_Click);
  connect(optExternal, &QRadioButton::clicked, this, &frmWiz2::optExternal_Click);
  connect(cmdNext, &QPushButton::clicked, this, &frmWiz2::cmdNext_Click);
  connect(cmdBack, &QPushButton::clicked, this, &frmWiz2::cmdBack_Click);
}

void frmWiz2::Load() {
  CommonLoad(cmdNext, cmdBack);
  // If the value is neither Internal nor External, both options are left as they stand.
  if (g_nConversionType == valtrane::Internal) {
    optInternal->setChecked(true);
  } else if (g_nConversionType == valtrane::External) {
    // Selecting the option runs its click behaviour, message box included.
    optExternal->setChecked(true);
    // setChecked does not emit clicked, so the handler is called by hand; during the load step its
    // box belongs to the page that is still showing.
    optExternal_Click();
  }
  lblPrompt->setText(LabelText(kConversionTypeText));
  ShowPage(cmdNext);
}

void frmWiz2::optInternal_Click() {
  // Clicking a radio button checks it, so in practice this yields Internal; the other branch
  // covers an unchecked button.
  g_nConversionType = optInternal->isChecked() ? valtrane::Internal : valtrane::External;
}

void frmWiz2::optExternal_Click() {
  g_nConversionType = optExternal->isChecked() ? valtrane::External : valtrane::Internal;
  // The box shows on every click of External, including a click on the option when it is already
  // set.
  messageBoxes().show(MsgIcon::Exclamation, kExternalConversionTitle, kExternalConversionText,
                      MsgButtons::OK, BoxParent());
}

void frmWiz2::cmdNext_Click() {
  // For example, External goes to 3, while Internal or any other value goes to 4.
  MoveToPage(this, g_nConversionType == valtrane::External ? 3 : 4);
}

void frmWiz2::cmdBack_Click() { MoveToPage(this, 1); }

}  // namespace eurowiz
