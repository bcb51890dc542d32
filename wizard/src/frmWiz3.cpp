/*
 * Lets the administrator fetch the partners from the engine and select which ones to convert.
 * FillListbox fills the list from the record set in g_rsBPs and keeps each entry's
 * BUSINESSPARTNERID in m_ids at the same index. After every selection change, SetSelectedBPs
 * copies the selected ids, in list order, into g_aSelectedBPs. Next is enabled only while
 * HasSelectedBPs holds for that array. The partner controls start out disabled, and Load enables
 * them only for an external conversion; each Load also releases the fetched records and clears the
 * selection.
 */
#include "frmWiz3.h"

#include <QApplication>
#include <QItemSelection>
#include <QStyledItemDelegate>

#include "Navigation.h"
#include "ProgramState.h"
#include "Routines.h"
#include "qv/com.h"
#include "valtrane/valtrane.h"

namespace eurowiz {

const char* const kNoDataFound = "(no data found)";
const char* const kSelectPartnersText =
    "For the external conversion, click Get to retrieve the list of EPC business "
    "partners. Then select the business partner(s) for whom you want to carry out "
    "external conversion. Click All to select all the listed business partners or "
    "use the Ctrl/Shift keys to select a range.";

// Only the first element is looked at: {} gives false, {0} gives false, and {17, 0} gives true.
bool HasSelectedBPs(const std::vector<int32_t>& aSelectedBPs) {
  if (aSelectedBPs.empty()) return false;
  return aSelectedBPs[0] != 0;
}

namespace {
// A value as list text; Null contributes nothing.
std::string FieldText(const qv::Variant& v) { return v.isNull() ? std::string() : v.toString(); }

// Entries no wider than the list: a long one is shortened in its middle, so that
// its currency code stays in view (the tool tip shows all of it).
class EntryDelegate : public QStyledItemDelegate {
 public:
  explicit EntryDelegate(QListWidget* list) : QStyledItemDelegate(list), m_list(list) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // Capping the hint at the viewport width keeps each item within view, so the list's
    // ElideMiddle shortens the text instead of letting it run past the hidden scroll bar.
    size.setWidth(qMin(size.width(), m_list->viewport()->width()));
    return size;
  }

 private:
  QListWidget* m_list;
};

// The wait cursor while the page talks to the engine.
class WaitCursor {
 public:
  // The cursor is restored when the object leaves scope, including when an exception leaves the
  // try block, so the override cursor stack stays balanced.
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};
}  // namespace

frmWiz3::frmWiz3() : WizardPage("frmWiz3") {
  lblPrompt = MakeLabel(this, "lblPrompt", true);
  fraBPs = MakeFrame(this, "fraBPs", "Business Partner(s)");
  lstBPs = new QListWidget(fraBPs);
  lstBPs->setObjectName(QStringLiteral("lstBPs"));
  // ExtendedSelection provides the Ctrl and Shift range picking that the prompt describes.
  lstBPs->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lstBPs->setUniformItemSizes(true);
  lstBPs->setTextElideMode(Qt::ElideMiddle);
  lstBPs->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  lstBPs->setItemDelegate(new EntryDelegate(lstBPs));
  cmdGet = MakeButton(fraBPs, "cmdGet", "&Get");
  fraSelect = MakeFrame(fraBPs, "fraSelect", "Select");
  cmdAll = MakeButton(fraSelect, "cmdAll", "&All");
  cmdNone = MakeButton(fraSelect, "cmdNone", "N&one");
  cmdNext = MakeButton(this, "cmdNext", "&Next >");
  cmdBack = MakeButton(this, "cmdBack", "< &Back");

  PlaceTwips(lblPrompt, 2280, 120, 4815, 855);
  PlaceTwips(fraBPs, 2280, 1080, 3615, 3375);
  PlaceTwips(lstBPs, 240, 360, 2055, 2790);
  PlaceTwips(cmdGet, 2520, 480, 855, 375);
  PlaceTwips(fraSelect, 2400, 1920, 1095, 1215);
  PlaceTwips(cmdAll, 120, 240, 855, 375);
  PlaceTwips(cmdNone, 120, 720, 855, 375);

  // Back is left enabled so that the page can always be left.
  for (QWidget* w : std::initializer_list<QWidget*>{fraBPs, lstBPs, cmdGet, fraSelect, cmdAll,
                                                   cmdNone, cmdNext})
    w->setEnabled(false);

  SetKeyButtons(cmdNext, cmdBack);
  SetTabChain({cmdBack, cmdNext, lstBPs, cmdGet, cmdAll, cmdNone});

  connect(cmdGet, &QPushButton::clicked, this, &frmWiz3::FillListbox);
  connect(cmdAll, &QPushButton::clicked, this, &frmWiz3::SelectAll);
  connect(cmdNone, &QPushButton::clicked, this, &frmWiz3::DeSelectAll);
  connect(lstBPs, &QListWidget::itemSelectionChanged, this, &frmWiz3::lstBPs_SelectionChanged);
  connect(cmdNext, &QPushButton::clicked, this, &frmWiz3::cmdNext_Click);
  connect(cmdBack, &QPushButton::clicked, this, &frmWiz3::cmdBack_Click);
}

void frmWiz3::Load() {
  CommonLoad(cmdNext, cmdBack);
  lblPrompt->setText(LabelText(kSelectPartnersText));
  cmdGet->setToolTip(QStringLiteral("Retrieve business partners having EPC currency"));
  cmdAll->setToolTip(QStringLiteral("Select all available business partners"));
  cmdNone->setToolTip(QStringLiteral("Deselect all selected business partners"));
  if (g_nConversionType == valtrane::External) {
    fraBPs->setEnabled(true);
    lstBPs->setEnabled(true);
    cmdGet->setEnabled(true);
    // The Select frame and its buttons wait until a list has been fetched.
    fraSelect->setEnabled(false);
    cmdAll->setEnabled(false);
    cmdNone->setEnabled(false);
  }
  // Earlier records and selections do not carry into this visit; the focus goes to Next only if it
  // is already enabled, and otherwise to Back.
  ReleaseBPs();
  g_aSelectedBPs.clear();
  ShowPage(cmdNext->isEnabled() ? cmdNext : cmdBack);
}

void frmWiz3::FillListbox() {
  // Declared outside the try block so that the catch can release it too.
  std::shared_ptr<valtrane::IQUtils> utils;
  bool refilled = false;
  try {
    const WaitCursor wait;  // gone before an error box shows
    utils = qv::com::QueryInterface<valtrane::IQUtils>(
        qv::com::CreateObject(valtrane::kProgIdQUtils));
    auto rs = utils->GetValidBPs();
    // The old record set is released only when the engine returns a different one.
    if (g_rsBPs && g_rsBPs != rs) ReleaseBPs();
    g_rsBPs = rs;
    // A null record set counts as an error: the catch shows it, and because refilled is still
    // false the old list and selection stay.
    if (!g_rsBPs) throw qv::ComError(qv::err::ObjectRequired, "", "Object required");

    {
      // Signals are blocked so that no selection handler runs halfway through the fill; it runs
      // once at the end, through refilled.
      const QSignalBlocker quiet(lstBPs);
      lstBPs->clear();
      // The ids are cleared together with the list, so index j names the same partner in both.
      m_ids.clear();
    }
    refilled = true;
    // With no records there is one placeholder entry and no id, and the list is disabled so that
    // it cannot be selected.
    if (g_rsBPs->IsEOF()) {
      lstBPs->addItem(QString::fromLatin1(kNoDataFound));
      lstBPs->setEnabled(false);
      fraSelect->setEnabled(false);
      cmdAll->setEnabled(false);
      cmdNone->setEnabled(false);
    } else {
      g_rsBPs->MoveFirst();
      while (!g_rsBPs->IsEOF()) {
        // For example, NAME "North Depot" with CURRENCYCODE "BEF" gives the entry "North Depot
        // (BEF)".
        const std::string entry = FieldText(g_rsBPs->Value("NAME")) + " (" +
                                  FieldText(g_rsBPs->Value("CURRENCYCODE")) + ")";
        qv::Variant id = g_rsBPs->Value("BUSINESSPARTNERID");
        {
          const QSignalBlocker quiet(lstBPs);
          // The list is narrow: the whole entry also shows as its tool tip,
          // with the partner's id, which tells apart partners whose entries
          // read alike.
          auto* item = new QListWidgetItem(QString::fromStdString(entry), lstBPs);
          item->setToolTip(QString::fromStdString(entry + "\nBusiness partner ID: " + FieldText(id)));
        }
        m_ids.push_back(std::move(id));
        g_rsBPs->MoveNext();
      }
      // Rewinding leaves later readers of g_rsBPs on the first record.
      g_rsBPs->MoveFirst();
      lstBPs->setEnabled(true);
      fraSelect->setEnabled(true);
      cmdAll->setEnabled(true);
      cmdNone->setEnabled(true);
    }
    utils.reset();
  } catch (...) {
    utils.reset();
    // Every kind of exception lands here and is shown with this routine's name as its source.
    ShowUnexpectedError("frmWiz3.FillListbox", this);
  }
  // A refilled list shows nothing selected, so nothing is: the selection is
  // erased and Next waits for a new one, as after None. What is shown is what
  // a run would convert.
  if (refilled) lstBPs_SelectionChanged();
}

void frmWiz3::SetSelectedBPs() {
  try {
    g_aSelectedBPs.clear();
    const QList<QListWidgetItem*> selected = lstBPs->selectedItems();
    if (selected.isEmpty()) return;
    // The array is sized to the selection count and then filled in list order through k.
    g_aSelectedBPs.assign(static_cast<size_t>(selected.size()), 0);
    size_t k = 0;
    const int count = lstBPs->count();
    for (int j = 0; j < count; ++j) {
      if (!lstBPs->item(j)->isSelected()) continue;
      // An entry with no matching id raises this error; the slots not yet filled stay 0.
      if (static_cast<size_t>(j) >= m_ids.size())
        throw qv::ComError(qv::err::BofOrEof, "",
                           "Either BOF or EOF is True, or the current record has been deleted. "
                           "Requested operation requires a current record.");
      // For example, if entries 0 and 2 are selected with ids 11 and 40, the array becomes {11,
      // 40}.
      g_aSelectedBPs[k++] = m_ids[static_cast<size_t>(j)].toLong();
    }
  } catch (...) {
    ShowUnexpectedError("frmWiz3.SetSelectedBPs", this);
  }
}

void frmWiz3::SetAllSelected(bool selected, const char* sSource) {
  try {
    const int count = lstBPs->count();
    // With an empty list nothing runs, so Next keeps its current state.
    if (count < 1) return;
    // One change of the whole range: the same end state as entry by entry,
    // with one run of the selection handler (which runs also when no entry
    // changes).
    QItemSelection all(lstBPs->model()->index(0, 0), lstBPs->model()->index(count - 1, 0));
    {
      const QSignalBlocker quiet(lstBPs);
      lstBPs->selectionModel()->select(
          all, selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect);
    }
    // The handler is called by hand because the signals were blocked during the change.
    lstBPs_SelectionChanged();
  } catch (...) {
    ShowUnexpectedError(sSource, this);
  }
}

// The name passed here becomes the source shown in the error box.
void frmWiz3::SelectAll() { SetAllSelected(true, "frmWiz3.SelectAll"); }

void frmWiz3::DeSelectAll() { SetAllSelected(false, "frmWiz3.DeSelectAll"); }

void frmWiz3::lstBPs_SelectionChanged() {
  SetSelectedBPs();
  // Next follows the selection, and None therefore disables it.
  cmdNext->setEnabled(HasSelectedBPs(g_aSelectedBPs));
}

// Page 4 runs the conversion, and Back returns to the choice of type.
void frmWiz3::cmdNext_Click() { MoveToPage(this, 4); }

void frmWiz3::cmdBack_Click() { MoveToPage(this, 2); }

}  // namespace eurowiz
