// Eurowiz: the administrator's wizard for the euro conversion of a Q-Velora
// site. It starts on the welcome page and ends when its last page closes.
#include <QApplication>

#include "Banner.h"
#include "Navigation.h"
#include "ProgramState.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Eurowiz"));
  QApplication::setWindowIcon(eurowiz::WizardIcon());
  eurowiz::ShowWizardPage(1);
  const int rc = QApplication::exec();
  eurowiz::ReleaseBPs();
  return rc;
}
