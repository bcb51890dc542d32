// One run of the installer: the site it works on (its environment: registry,
// folders, metabase), the folder of the package, the run's name, the main
// window's texts that every step reports to, and who shows the steps' messages.
// Every routine of the installer takes the run; nothing of it lives in process
// variables.
#pragma once

#include <memory>
#include <string>

namespace qv {
class Env;
}

namespace qvinstall {

class Messages;

// The main window's texts that the steps fill: the progress text and its detail,
// and the summaries of the package and of the site. The steps only write them.
class WindowTexts {
 public:
  virtual ~WindowTexts() = default;
  virtual void setProgressText(const std::string& text) { (void)text; }
  virtual void setProgressDetail(const std::string& text) { (void)text; }
  virtual void appendSolutionSummary(const std::string& text) { (void)text; }
  virtual void appendSiteSummary(const std::string& text) { (void)text; }
  // How far an action has come: `done` of `total` steps (one per file).
  virtual void setProgressSteps(int done, int total) {
    (void)done;
    (void)total;
  }
};

struct InstallerRun {
  // The site: its registry file names the main installation folder, the modules
  // and the metabase's data source.
  std::shared_ptr<qv::Env> site;
  // The folder that holds the installer and its package ("Solution" below it),
  // as a native path.
  std::string programFolder;
  // The run's name (InstallDateAndTime): the folder of its log files and backups.
  std::string runName;
  // Where the service shutdown looks for its command first (empty: the folder of
  // the running program), then along `commandPath` (a PATH-style list).
  std::string commandFolder;
  std::string commandPath;
  // The main window's texts; none: nobody shows them.
  WindowTexts* window = nullptr;
  // Who shows the steps' messages; none: they go to standard error.
  Messages* messages = nullptr;

  void progressText(const std::string& text) const;
  void progressDetail(const std::string& text) const;
  void progressSteps(int done, int total) const;
};

// A run on `site` for the package in `programFolder`, with the command search
// path of this process.
InstallerRun MakeRun(std::shared_ptr<qv::Env> site, std::string programFolder, std::string runName);

// The folder of the running program (native).
std::string ProgramFolderOfProcess();

// A kit program the installer runs (mtxstop, qvregsvr): beside the installer (the
// run's command folder, else the folder of the running program), then along the
// run's command path (absolute entries only); "" when there is none.
std::string FindCommand(const InstallerRun& run, const std::string& name);

// Error numbers of the installer's routines.
constexpr int kErrReading = 1010;    // reading the package or the site
constexpr int kErrFileCopy = 210;    // copying or deleting a file

}  // namespace qvinstall
