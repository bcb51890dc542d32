#include "Navigation.h"

#include "frmWiz1.h"
#include "frmWiz2.h"
#include "frmWiz3.h"
#include "frmWiz4.h"

namespace eurowiz {

namespace {
template <class Page>
QWidget* Create() {
  auto* page = new Page();
  page->Load();
  return page;
}
}  // namespace

QWidget* ShowWizardPage(int page) {
  switch (page) {
    case 1: return Create<frmWiz1>();
    case 2: return Create<frmWiz2>();
    case 3: return Create<frmWiz3>();
    case 4: return Create<frmWiz4>();
    default: return nullptr;
  }
}

void MoveToPage(QWidget* current, int target) {
  ShowWizardPage(target);
  current->close();
}

}  // namespace eurowiz
