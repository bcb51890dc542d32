// install: the solution installer. Started from the folder of a solution
// package (the "Solution" folder beside the program), it installs the package
// into the site that QVELORA_REGISTRY names, or removes it again.
//
//   install                                the main window
//   install --unattended install|uninstall the same planning and action without a
//                                          display: messages go to standard error,
//                                          every box takes its default answer
//
// Exit status: 0 when every step worked; 1 when a step failed (the run's logs
// below the site's QVLog folder say which) or planning could not read the
// package or the site; 2 for wrong arguments.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "InstallSequence.h"
#include "InstallerRun.h"
#include "Main.h"
#include "MessageBoxes.h"
#include "Messages.h"
#include "Planning.h"
#include "qv/env.h"
#include "qv/error.h"

namespace {

const char* kUsage =
    "Usage:\n"
    "  install                                 the installer's window\n"
    "  install --unattended install|uninstall  install or remove the package without a display\n"
    "The package is the folder \"Solution\" beside the program; the site is the one\n"
    "QVELORA_REGISTRY names.\n";

std::string Describe(const std::exception& e) {
  if (const auto* com = dynamic_cast<const qv::ComError*>(&e))
    return com->description().empty() ? std::string(e.what()) : com->description();
  return e.what();
}

int Unattended(bool install) {
  qvinstall::StreamMessages messages(stderr);
  try {
    qvinstall::InstallerRun run =
        qvinstall::MakeRun(qv::Env::Default(), qvinstall::ProgramFolderOfProcess(), "");
    run.messages = &messages;
    qvinstall::Plan plan;
    qvinstall::StartPlanNow(run, plan);
    qvinstall::getSolutionInformation(run, plan);
    qvinstall::RetrieveInformation(run, plan);
    qvinstall::ShowPlanningMessages(run, plan, true);
    const std::vector<std::string> failures = install ? qvinstall::RunInstall(run, plan.site, plan.solution)
                                                      : qvinstall::RunUninstall(run, plan.site, plan.solution);
    for (const std::string& f : failures) std::fprintf(stderr, "install: failed: %s\n", f.c_str());
    std::fprintf(stderr, "install: the run's logs are in the site's QVLog folder \"%s\"\n",
                 plan.InstallDateAndTime.c_str());
    return failures.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", Describe(e).c_str());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    if (args[0] == "--help" || args[0] == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (args.size() == 2 && args[0] == "--unattended" && (args[1] == "install" || args[1] == "uninstall"))
      return Unattended(args[1] == "install");
    std::fputs(kUsage, stderr);
    return 2;
  }

  QApplication app(argc, argv);
  qvinstall::Main window(qv::Env::Default(), qvinstall::ProgramFolderOfProcess());
  try {
    window.Form_Load();
  } catch (const std::exception& e) {
    // Planning could not read the package or the site: nothing was installed.
    qvinstall::BoxMessages().show(Describe(e), qvinstall::MsgIcon::Critical);
    return 1;
  }
  bool finished = false;
  QObject::connect(&window, &qvinstall::Main::finished, &app, [&] {
    finished = true;
    window.close();
    app.quit();
  });
  window.show();
  const int status = app.exec();
  if (status != 0) return status;
  return finished && !window.failures().empty() ? 1 : 0;
}
