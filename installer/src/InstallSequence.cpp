#include "InstallSequence.h"

#include <filesystem>
#include <functional>

#include "CLog.h"
#include "FileOperations.h"
#include "InstallerRun.h"
#include "MessageBoxes.h"
#include "Registration.h"
#include "SiteInfo.h"
#include "SolutionInfo.h"
#include "StopServices.h"
#include "WinPath.h"
#include "qv/error.h"

namespace qvinstall {

namespace fs = std::filesystem;

namespace {

std::string Describe(const std::exception& e) {
  if (const auto* com = dynamic_cast<const qv::ComError*>(&e)) return com->description();
  return e.what();
}

// Runs one step; a failure is recorded and the sequence goes on.
bool Step(std::vector<std::string>& failures, const std::string& what, const std::function<void()>& step,
          std::string* description = nullptr) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    failures.push_back(what + ": " + Describe(e));
    if (description) *description = Describe(e);
    return false;
  }
}

// A log line that cannot be written is not a reason to stop.
void Write(CLog& log, const std::string& line) {
  try {
    log.writeLine(line);
  } catch (const std::exception&) {
  }
}

void WriteLines(CLog& log, const std::string& prefix, const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) Write(log, prefix + line);
    start = end + 1;
  }
}

void OpenLog(CLog& log, const std::string& section) {
  try {
    log.openLogFile(section);
  } catch (const std::exception&) {
  }
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(NativePath(path), ec);
}

// A component registration step between its start and end lines; a failure of
// the registration itself adds its reason as "Error: " lines.
void RegistrationStep(CLog& log, std::vector<std::string>& failures, const std::string& what,
                      const std::string& installed, const std::function<std::string()>& step) {
  Write(log, "Start " + what + " -> " + installed);
  std::string problem;
  try {
    problem = step();
  } catch (const std::exception& e) {
    problem = Describe(e);
  }
  if (!problem.empty()) {
    failures.push_back(what + " " + installed + ": " + problem);
    WriteLines(log, "Error: ", problem);
  }
  Write(log, "End " + what + " -> " + installed);
  Write(log, "");
}

// Taking a registration back before the file is replaced: whatever fails
// here (the file is not installed yet, the package has no such components) is
// passed over, since the registration that follows the copy is what counts.
void Unregistration(CLog& log, const std::string& what, const std::string& installed,
                    const std::function<void()>& step) {
  Write(log, "Start " + what + " -> " + installed);
  try {
    step();
  } catch (const std::exception&) {
  }
  Write(log, "End " + what + " -> " + installed);
  Write(log, "");
}

}  // namespace

std::string InstalledFilePath(const std::string& mainFolder, const std::string& p) { return mainFolder + p; }

std::string PackageSourcePath(const InstallerRun& run, const std::string& p) {
  std::string source = SolutionFolder(run) + (p.compare(0, 4, "QV11") == 0 ? "Web" + p.substr(4) : p);
  if (source.find("Backend.dll") != std::string::npos) {
    const std::string from = "\\QOverview\\", to = "\\QEngine\\";
    for (size_t at = source.find(from); at != std::string::npos; at = source.find(from, at + to.size()))
      source.replace(at, from.size(), to);
  }
  return source;
}

std::string BackupPath(const std::string& mainFolder, const std::string& runName, const std::string& p) {
  return mainFolder + "QVCustomized\\" + runName + "\\" + p;
}

std::vector<std::string> installSolution(const InstallerRun& run, const std::string& mainFolder,
                                         const SolutionInfo& info) {
  std::vector<std::string> failures;
  CLog registerLog(run);
  CLog copyLog(run);
  OpenLog(registerLog, "Register Components");
  OpenLog(copyLog, "FileCopy");

  // The Java classes land as the folder "Classes" in the Windows folder's java\.
  const fs::path classes = fs::path(NativePath(SolutionFolder(run))) / "Classes";
  std::error_code ec;
  if (fs::is_directory(classes, ec)) {
    const bool copied = Step(failures, "Java classes", [&] {
      const fs::path target = fs::path(NativePath(javaClassesFolder(run))) / "Classes";
      fs::create_directories(target);
      fs::copy(classes, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    });
    if (!copied) Write(copyLog, "Error copying the Java Classes");
  }

  for (const SolutionFile& file : info.files) {
    if (!file.Install) continue;
    const std::string installed = InstalledFilePath(mainFolder, file.path);
    const std::string source = PackageSourcePath(run, file.path);

    // A customized file is kept as the administrator left it before the
    // package's version replaces it.
    if (file.customized) {
      const std::string backup = BackupPath(mainFolder, run.runName, file.path);
      std::string description;
      if (!Step(failures, "Backup of " + installed, [&] { copyFile(run, installed, backup); }, &description))
        Write(copyLog, description + " -> " + backup);
    }
    if (file.COM)
      Unregistration(registerLog, "UnRegister Com Component", installed,
                     [&] { registerComComponent(run, installed, false); });
    if (file.MTS)
      Unregistration(registerLog, "UnRegister MTS Component", installed,
                     [&] { registerMtsComponent(run, installed, kSuitePackage, false); });

    Write(copyLog, "Start Copy file -> " + installed);
    std::string description;
    if (!Step(failures, "Copy to " + installed, [&] { copyFile(run, source, installed); }, &description))
      Write(copyLog, description);
    Write(copyLog, "End Copy file -> " + installed);

    if (file.COM)
      RegistrationStep(registerLog, failures, "Register Com Component", installed,
                       [&] { return registerComComponent(run, installed, true); });
    if (file.MTS)
      RegistrationStep(registerLog, failures, "Register MTS Component", installed, [&] {
        registerMtsComponent(run, installed, kSuitePackage, true);
        return std::string();
      });
  }
  registerLog.closeLogFile();
  copyLog.closeLogFile();
  return failures;
}

std::vector<std::string> uninstallSolution(const InstallerRun& run, const std::string& mainFolder,
                                           const SolutionInfo& info) {
  std::vector<std::string> failures;
  for (const SolutionFile& file : info.files) {
    const std::string installed = InstalledFilePath(mainFolder, file.path);
    if (file.MTS)
      Step(failures, "Removing the MTS components of " + installed,
           [&] { registerMtsComponent(run, installed, kSuitePackage, false); });
    // The classes of a library that is deleted are unregistered with it, so
    // that no registration is left that points at a missing file.
    if (file.COM && FileExists(installed))
      Step(failures, "Unregistering the COM components of " + installed, [&] {
        const std::string problem = registerComComponent(run, installed, false);
        if (!problem.empty()) throw qv::ComError(qv::err::Fail, "Commerce.AdminFiles", problem);
      });
    Step(failures, "Deleting " + installed, [&] { deleteFile(run, installed); });
  }
  return failures;
}

namespace {

std::vector<std::string> RunAction(const InstallerRun& run, const SiteInfo& site, const SolutionInfo& info,
                                   bool install) {
  run.progressText("");
  run.progressDetail("");
  std::vector<std::string> failures;
  if (info.hasFiles) {
    if (info.hasComponents) stopServices(run);
    const std::string mainFolder = site.mainInstallationFolder + "\\";
    failures = install ? installSolution(run, mainFolder, info) : uninstallSolution(run, mainFolder, info);
  }
  run.progressText("");
  run.progressDetail("");
  ShowMessage(install ? kInstallFinished : kUninstallFinished, MsgIcon::Information, run.parent);
  return failures;
}

}  // namespace

std::vector<std::string> RunInstall(const InstallerRun& run, const SiteInfo& site, const SolutionInfo& info) {
  return RunAction(run, site, info, true);
}

std::vector<std::string> RunUninstall(const InstallerRun& run, const SiteInfo& site, const SolutionInfo& info) {
  return RunAction(run, site, info, false);
}

}  // namespace qvinstall
