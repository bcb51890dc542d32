// Moving between the pages: every move first creates and shows the target page
// (its load step runs) and then closes the current one, which destroys it.
#pragma once

class QWidget;

namespace eurowiz {

// Creates page `page` (1 to 4), runs its load step and shows it. `leaving` is
// the page still showing while the new one loads (a message box of the load
// step belongs to it).
QWidget* ShowWizardPage(int page, QWidget* leaving = nullptr);

// Shows page `target`, then closes `current`.
void MoveToPage(QWidget* current, int target);

}  // namespace eurowiz
