// Installation planning: the run's name, reading the package and the site,
// finding customized files, and deciding file by file what is installed. The
// main window runs these steps when it loads; an unattended run runs the same
// steps without a window.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <string>
#include <vector>

#include "SiteInfo.h"
#include "SolutionInfo.h"

namespace qvinstall {

struct InstallerRun;

// The state of one installer run that planning fills.
struct Plan {
  QDateTime InstallDateAndTimeFormat;  // the start, to whole seconds
  std::string InstallDateAndTime;      // the run's name
  SiteInfo site;
  SolutionInfo solution;
  // Target paths of the files that are not installed because the site has a
  // newer version of their module.
  std::vector<std::string> skipped;
  // Target paths of the files that are not installed because the package has
  // no module file for their module, which the site has.
  std::vector<std::string> undescribed;
};

// The moment a run starts, to whole seconds (local time).
QDateTime RunStartTime();
// The run's name: "mm-dd-yyyy -- " and the time in the locale's long time
// format (without a time zone), every ":" replaced by "." so that it can name a
// folder ("12-11-2001 -- 4.05.31 PM"); a "/" or "\" the locale might put in
// becomes "-", and non-breaking spaces plain ones.
std::string RunNameOf(const QDateTime& start, const QLocale& locale = QLocale::system());
// Sets the start and the name of the plan (startup steps 1 and 2).
void StartPlan(Plan& plan, const QDateTime& start, const QLocale& locale = QLocale::system());
// Starts the plan of `run` now and names the run after it. A run of the same
// name (one started within the same second) already has its log folder, which
// would make this run's logs read the earlier one's: then this run starts with
// the next second that is free.
void StartPlanNow(InstallerRun& run, Plan& plan, const QLocale& locale = QLocale::system());

// Reads the package; an empty product name is shown ("Solution info could not
// be found in the Solution.info file") and planning goes on.
void getSolutionInformation(const InstallerRun& run, Plan& plan);
// Reads the site, then the current and recorded checksums of the package's files.
void getCurrentInstallationInformation(const InstallerRun& run, Plan& plan);
// Prerequisites of the package: logged and shown by the readers, never compared.
bool checkProductVersion();
bool checkDependencyProduct();
bool checkDependencyProductVersion();
bool checkDependencyCommonVersion();

// Sets every file's Install flag and writes the log "FilesToBeInstalled": a file
// is installed unless the package's version of its module is older than the
// site's ("Skip : " line, and the file is listed in plan.skipped); the same
// version is installed again, so that a damaged site can be repaired. A version
// that cannot be compared ends planning (1010, naming the module and the file).
void determineWhatToInstall(const InstallerRun& run, Plan& plan);

// The planning step without its window work: the site, the customization
// check and the decisions. Errors of the readers go to the caller.
void RetrieveInformation(const InstallerRun& run, Plan& plan);

// The messages planning shows.
inline constexpr const char* kNoSolutionInfo = "Solution info could not be found in the Solution.info file";
std::string InfoRetrievedMessage();
// The same without a window: there are no buttons to press, so it names the
// run's log that lists the customized files.
std::string InfoRetrievedUnattendedMessage(const InstallerRun& run);
std::string SkippedFilesMessage(const Plan& plan);
std::string UndescribedFilesMessage(const Plan& plan);
// Shows what planning found: the customized files (the three-line message, or
// its unattended form), the files left out for a newer site or for want of a
// module file, and a metabase that could not be read.
void ShowPlanningMessages(const InstallerRun& run, const Plan& plan, bool unattended = false);

}  // namespace qvinstall
