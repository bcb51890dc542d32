/*
 * Builds the welcome page: a wrapped introduction label beside two unwrapped columns, the currency
 * codes and the currency names, with Next and Cancel below. The constructor only creates and
 * places the controls. Load then runs the common load step, fills the three labels, resets the
 * conversion type to internal and shows the page with the focus on Next. Next moves on to page 2,
 * and Cancel closes the page.
 */
#include "frmWiz1.h"

#include "Navigation.h"
#include "ProgramState.h"
#include "Routines.h"
#include "valtrane/valtrane.h"

namespace eurowiz {

const char* const kWelcomeText =
    "This wizard guides you through the Euro conversion in Morvik Q-Velora. "
    "If you use a home currency that is based on an EPC (EMU Participating Currency) "
    "and/or if you use an EPC currency for any of your business partners, "
    "you need to run this wizard."
    "The following currencies are participating in the EMU:";

const char* const kCurrencyCodes =
    "ATS\r\nBEF\r\nDEM\r\nESP\r\nFIM\r\nFRF\r\nGRD\r\nIEP\r\nITL\r\nLUF\r\nNLG\r\nPTE\r\n";

const char* const kCurrencyNames =
    "Austrian schilling\r\n"
    "Belgian franc\r\n"
    "German mark\r\n"
    "Spanish peseta\r\n"
    "Finnish markka\r\n"
    "French franc\r\n"
    "Greek drachma\r\n"
    "Irish pound\r\n"
    "Italian lira\r\n"
    "Luxembourg franc\r\n"
    "Dutch guilder\r\n"
    "Portugese escudo\r\n";

frmWiz1::frmWiz1() : WizardPage("frmWiz1") {
  lblPrompt1 = MakeLabel(this, "lblPrompt1", true);
  lblPrompt2 = MakeLabel(this, "lblPrompt2", false);
  lblPrompt3 = MakeLabel(this, "lblPrompt3", false);
  cmdNext = MakeButton(this, "cmdNext", "&Next >");
  cmdCancel = MakeButton(this, "cmdCancel", "&Cancel");
  PlaceTwips(lblPrompt1, 2280, 600, 4815, 975);
  PlaceTwips(lblPrompt2, 3000, 1800, 495, 2535);
  PlaceTwips(lblPrompt3, 3720, 1800, 2295, 2535);
  // Enter clicks Next and Esc clicks Cancel, through the key handling that WizardPage shares.
  SetKeyButtons(cmdNext, cmdCancel);
  setTabOrder(cmdNext, cmdCancel);
  connect(cmdNext, &QPushButton::clicked, this, &frmWiz1::cmdNext_Click);
  connect(cmdCancel, &QPushButton::clicked, this, &frmWiz1::cmdCancel_Click);
}

void frmWiz1::Load() {
  CommonLoad(cmdNext, cmdCancel);
  lblPrompt1->setText(LabelText(kWelcomeText));
  // Both columns end every line with a line break, so line n of the names
  // stands beside line n of the codes.
  lblPrompt2->setText(DisplayText(kCurrencyCodes));
  lblPrompt3->setText(DisplayText(kCurrencyNames));
  // Every visit to this page resets the choice to internal, so page 2 then opens with its Internal
  // option checked.
  g_nConversionType = valtrane::Internal;
  ShowPage(cmdNext);
}

// Pages are reached by number through MoveToPage, which also records which page was showing.
void frmWiz1::cmdNext_Click() { MoveToPage(this, 2); }

void frmWiz1::cmdCancel_Click() { close(); }

}  // namespace eurowiz
