// Page 3, business partners: fetch the partners an external conversion can
// take (Valtrane.QUtils.GetValidBPs) and select some or all of them.
#pragma once

#include <cstdint>
#include <vector>

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>

#include "WizardPage.h"
#include "qv/variant.h"

namespace eurowiz {

// Whether Next may be enabled for a selection: it has elements and the first
// is not 0.
bool HasSelectedBPs(const std::vector<int32_t>& aSelectedBPs);

class frmWiz3 : public WizardPage {
  Q_OBJECT
 public:
  frmWiz3();
  void Load();

  QLabel* lblPrompt;
  QGroupBox* fraBPs;
  QListWidget* lstBPs;
  QPushButton* cmdGet;
  QGroupBox* fraSelect;
  QPushButton* cmdAll;
  QPushButton* cmdNone;
  QPushButton* cmdNext;
  QPushButton* cmdBack;

 private:
  void FillListbox();
  void SetSelectedBPs();
  void SelectAll();
  void DeSelectAll();
  void SetAllSelected(bool selected, const char* sSource);
  void lstBPs_SelectionChanged();
  void cmdNext_Click();
  void cmdBack_Click();

  // BUSINESSPARTNERID of each list entry, by entry: two partners of the same
  // name stay two entries with their own ids.
  std::vector<qv::Variant> m_ids;
};

extern const char* const kNoDataFound;
extern const char* const kSelectPartnersText;

}  // namespace eurowiz
