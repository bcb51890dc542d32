/*
 * Maps page numbers 1 to 4 to their page classes, and builds each page by first recording the
 * leaving page and then running its load step.
 */
#include "Navigation.h"

#include "frmWiz1.h"
#include "frmWiz2.h"
#include "frmWiz3.h"
#include "frmWiz4.h"

namespace eurowiz {

namespace {
template <class Page>
QWidget* Create(QWidget* leaving) {
  auto* page = new Page();
  page->SetLeavingPage(leaving);
  page->Load();
  return page;
}
}  // namespace

QWidget* ShowWizardPage(int page, QWidget* leaving) {
  switch (page) {
    case 1: return Create<frmWiz1>(leaving);
    case 2: return Create<frmWiz2>(leaving);
    case 3: return Create<frmWiz3>(leaving);
    case 4: return Create<frmWiz4>(leaving);
    // Any other number creates no page.
    default: return nullptr;
  }
}

void MoveToPage(QWidget* current, int target) {
  ShowWizardPage(target, current);
  current->close();
}

}  // namespace eurowiz
