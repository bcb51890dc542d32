/*
 * Fills a `Plan` for one installer run in a fixed order: the run's start and name, the package,
 * the site with the files' states, the customization check, and then the per-file install
 * decision. `StartPlanNow` keeps the name free of existing log folders by waiting for the next
 * second. `determineWhatToInstall` compares module versions file by file, logs each decision and
 * sorts the files it leaves out into `skipped` or `undescribed`. A version that cannot be compared
 * ends planning with an error. The message builders and `ShowPlanningMessages` turn the outcome
 * into texts shown through `ShowMessage`.
 */
#include "Planning.h"

#include <QTime>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "CLog.h"
#include "FileOperations.h"
#include "InstallerRun.h"
#include "Messages.h"
#include "Versions.h"
#include "qv/error.h"

namespace qvinstall {

namespace {

// The locale's long time format without its time-zone fields ("t" … "tttt"
// outside quotes) and the blanks around them.
QString TimeFormatWithoutZone(const QString& format) {
  QString out;
  bool quoted = false;
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    // A quote toggles literal mode and is kept, so quoted letters pass through unchanged.
    if (c == u'\'') {
      quoted = !quoted;
      out += c;
      continue;
    }
    // A run of t's is dropped together with the blanks on both sides, so "HH:mm:ss t" gives
    // "HH:mm:ss".
    if (!quoted && c == u't') {
      while (i + 1 < format.size() && format[i + 1] == u't') ++i;
      while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
      while (i + 1 < format.size() && format[i + 1].isSpace()) ++i;
      continue;
    }
    out += c;
  }
  return out.trimmed();
}

}  // namespace

QDateTime RunStartTime() {
  QDateTime now = QDateTime::currentDateTime();
  const QTime t = now.time();
  // Drops the milliseconds, so two calls within the same second give equal starts and names.
  now.setTime(QTime(t.hour(), t.minute(), t.second()));
  return now;
}

std::string RunNameOf(const QDateTime& start, const QLocale& locale) {
  QString time = locale.toString(start.time(), TimeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat)));
  for (QChar& c : time) {
    if (c == u':') c = u'.';
    else if (c == u'/' || c == u'\\') c = u'-';
    else if (c.isSpace()) c = u' ';
  }
  time = time.trimmed();
  // The fallback applies when the locale's format leaves nothing, giving for example "16.05.31".
  if (time.isEmpty()) time = start.time().toString(QStringLiteral("HH.mm.ss"));
  // The date part is fixed, whatever the locale: two-digit month and day, four-digit year.
  const QString date = start.date().toString(QStringLiteral("MM-dd-yyyy"));
  return (date + QStringLiteral(" -- ") + time).toStdString();
}

void StartPlan(Plan& plan, const QDateTime& start, const QLocale& locale) {
  plan.InstallDateAndTimeFormat = start;
  plan.InstallDateAndTime = RunNameOf(start, locale);
}

void StartPlanNow(InstallerRun& run, Plan& plan, const QLocale& locale) {
  // Tries at most 11 names, attempts 0 to 10; after the last one the name is kept even if its
  // folder exists.
  for (int attempt = 0;; ++attempt) {
    StartPlan(plan, RunStartTime(), locale);
    run.runName = plan.InstallDateAndTime;
    bool taken = false;
    try {
      std::error_code ec;
      // The `error_code` overload reports filesystem errors without throwing; the try covers what
      // `RunLogFolder` itself throws.
      taken = std::filesystem::exists(RunLogFolder(run), ec);
    } catch (const std::exception&) {
      // No log folder can be named: the reading steps report the site's problem.
    }
    if (!taken || attempt >= 10) return;
    const QTime now = QTime::currentTime();
    // Waits until the next whole second; at 250 ms past the second this sleeps 750 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 - now.msec()));
  }
}

void getSolutionInformation(const InstallerRun& run, Plan& plan) {
  plan.solution = readSolutionInfo(run);
  // An empty product name is only reported, and planning goes on with what was read.
  if (plan.solution.productName.empty()) ShowMessage(kNoSolutionInfo, MsgIcon::None, run);
}

void getCurrentInstallationInformation(const InstallerRun& run, Plan& plan) {
  plan.site = readSiteInfo(run);
  // Needs `plan.solution` already read, because the file states are stored on the package's files.
  readFileStates(run, plan.solution);
}

// These checks do no work: each returns true, and `RetrieveInformation` ignores the result.
bool checkProductVersion() { return true; }
bool checkDependencyProduct() { return true; }
bool checkDependencyProductVersion() { return true; }
bool checkDependencyCommonVersion() { return true; }

void determineWhatToInstall(const InstallerRun& run, Plan& plan) {
  CLog log(run);
  log.openLogFile("FilesToBeInstalled");
  // Cleared, so a second planning pass does not add to the lists of the first.
  plan.skipped.clear();
  plan.undescribed.clear();
  for (SolutionFile& file : plan.solution.files) {
    const std::string newVersion = findModuleVersion(file.module, plan.solution.modules);
    const std::string siteVersion = findModuleVersion(file.module, plan.site.modules);
    // 2: the package's module is newer; 1: the same version (installed again);
    // 0: older than the site's, which an administrator does not want to lose
    // without a word.
    int comparison = 0;
    try {
      comparison = compareVersions(siteVersion, newVersion);
    } catch (const qv::ComError& e) {
      // A version that is not one ends planning, naming what it could not read.
      const std::string text = "The versions of the module " + file.module + " cannot be compared (site: \"" +
                               siteVersion + "\", package: \"" + newVersion + "\"; " + e.description() +
                               ") for the file " + file.path + ". Nothing is installed or removed.";
      try {
        // A failing log write is ignored, so the error thrown next still carries the text.
        log.writeLine(text);
      } catch (const std::exception&) {
      }
      throw qv::ComError(kErrReading, "determineWhatToInstall", text);
    }
    // Only a result of 0 leaves a file out. For example, site 1.2 with package 1.3 gives 2 and
    // installs, while site 1.3 with package 1.2 gives 0 and skips.
    file.Install = comparison != 0;
    if (file.Install) {
      log.writeLine("Install : " + file.path);
    } else {
      log.writeLine("Skip : " + file.path + " -> Original ver: " + siteVersion + " - New Ver : " + newVersion);
      // A module without a module file in the package has no version to compare.
      const bool described = std::any_of(plan.solution.modules.begin(), plan.solution.modules.end(),
                                         [&](const ModuleInfo& m) { return m.name == file.module; });
      (described ? plan.skipped : plan.undescribed).push_back(file.path);
    }
  }
  log.closeLogFile();
}

void RetrieveInformation(const InstallerRun& run, Plan& plan) {
  getCurrentInstallationInformation(run, plan);
  checkProductVersion();
  checkDependencyProduct();
  checkDependencyProductVersion();
  checkDependencyCommonVersion();
  // Progress texts are cleared between the steps, so one step's text does not stay on the screen
  // during the next.
  run.progressText("");
  run.progressDetail("");
  checkCustomizations(run, plan.solution);
  run.progressText("");
  run.progressDetail("");
  determineWhatToInstall(run, plan);
  run.progressText("");
  run.progressDetail("");
}

std::string InfoRetrievedMessage() {
  // The lines are separated by CR LF, the form `Messages::show` expects.
  return "The info is retrieved.\r\nTo see which customized files have been found press View Report!\r\n"
         "To start the installation press Start!";
}

std::string InfoRetrievedUnattendedMessage(const InstallerRun& run) {
  return "The info is retrieved.\r\nThe customized files that were found are listed in the log "
         "\"Customizations\" of this run, in the folder QVLog\\" +
         run.runName + " of the main installation folder.";
}

std::string UndescribedFilesMessage(const Plan& plan) {
  // Singular or plural follows the count: 1 gives "1 file is … its … it.", and 3 gives "3 files
  // are … their … them."
  const bool one = plan.undescribed.size() == 1;
  return std::to_string(plan.undescribed.size()) + (one ? " file is" : " files are") +
         " not installed: the package has no module file (.ini) for " + (one ? "its" : "their") +
         " module, which the site has.\r\nThe log FilesToBeInstalled names " + (one ? "it." : "them.");
}

std::string SkippedFilesMessage(const Plan& plan) {
  const bool one = plan.skipped.size() == 1;
  return std::to_string(plan.skipped.size()) + (one ? " file is" : " files are") +
         " not installed: the site has a newer version of " + (one ? "its" : "their") +
         " module than this package.\r\nThe log FilesToBeInstalled names " + (one ? "it." : "them.");
}

void ShowPlanningMessages(const InstallerRun& run, const Plan& plan, bool unattended) {
  // Up to four messages, each only when it has content: customizations, skipped files, undescribed
  // files, metabase problem.
  if (plan.solution.customizationsFound)
    ShowMessage(unattended ? InfoRetrievedUnattendedMessage(run) : InfoRetrievedMessage(), MsgIcon::None, run);
  if (!plan.skipped.empty()) ShowMessage(SkippedFilesMessage(plan), MsgIcon::Exclamation, run);
  if (!plan.undescribed.empty()) ShowMessage(UndescribedFilesMessage(plan), MsgIcon::Exclamation, run);
  if (!plan.solution.metabaseProblem.empty())
    ShowMessage(MetabaseProblemText(plan.solution.metabaseProblem), MsgIcon::Exclamation, run);
}

}  // namespace qvinstall
