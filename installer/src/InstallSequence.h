// The two actions of the main window once planning is done: installing the
// package's files into the site and registering its components, and removing
// them again. Each runs to its end whatever fails on the way; the failures are
// returned, one text per failed step, so that an unattended run can report them.
#pragma once

#include <string>
#include <vector>

#include "InstallerRun.h"

namespace qvinstall {

struct InstallerRun;
struct SiteInfo;
struct SolutionInfo;

// Paths of one file with target path `p` (Windows form). `mainFolder` is the
// main installation folder with its trailing "\".
std::string InstalledFilePath(const std::string& mainFolder, const std::string& p);
// The file in the package: target paths below "QV11" come from "Web"; a
// "Backend.dll" kept for "\QOverview\" comes from "\QEngine\".
std::string PackageSourcePath(const InstallerRun& run, const std::string& p);
// Where the installed file is kept when it was customized:
// <main folder>QVCustomized\<run name>\<p>.
std::string BackupPath(const std::string& mainFolder, const std::string& runName, const std::string& p);
// The same below the main installation folder: QVCustomized\<run name>\<p>.
std::string BackupRelativePath(const std::string& runName, const std::string& p);

// Java classes, then every file whose Install flag is set: a customized
// installed file is first backed up as it stands; components are unregistered,
// the file copied, and the components registered again. Logs "Register
// Components" and "FileCopy".
std::vector<std::string> installSolution(const InstallerRun& run, const std::string& mainFolder,
                                         const SolutionInfo& info);
// Every file of the package, whatever its Install flag: its components are
// removed from the package "Q-Velora" and unregistered, then the file deleted.
std::vector<std::string> uninstallSolution(const InstallerRun& run, const std::string& mainFolder,
                                           const SolutionInfo& info);

// The click actions of "Install" and "Un-Install": when the package has files,
// the service shutdown (only when it has components) and the sequence; then the
// completion message.
std::vector<std::string> RunInstall(const InstallerRun& run, const SiteInfo& site, const SolutionInfo& info);
std::vector<std::string> RunUninstall(const InstallerRun& run, const SiteInfo& site, const SolutionInfo& info);

// The completion message: the finished text alone (information icon) when
// every step worked; otherwise (warning icon) followed by the failed steps and
// where the run's logs are.
std::string CompletionMessage(const InstallerRun& run, bool install, const std::vector<std::string>& failures);

inline constexpr const char* kInstallFinished = "The setup program has finished installing the Solution.";
inline constexpr const char* kUninstallFinished = "The setup program has finished un-installing the Solution.";

}  // namespace qvinstall
