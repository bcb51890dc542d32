/*
 * Builds a run from the site, the package folder and the run name, and passes progress reports to
 * the main window when the run has one. It also finds the running program's folder and looks for
 * kit commands, first beside the installer and then in the absolute folders of the command path
 * copied at creation.
 */
#include "InstallerRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "qv/env.h"

namespace qvinstall {

void InstallerRun::progressText(const std::string& text) const {
  if (window) window->setProgressText(text);
}

void InstallerRun::progressDetail(const std::string& text) const {
  if (window) window->setProgressDetail(text);
}

void InstallerRun::progressSteps(int done, int total) const {
  if (window) window->setProgressSteps(done, total);
}

InstallerRun MakeRun(std::shared_ptr<qv::Env> site, std::string programFolder, std::string runName) {
  InstallerRun run;
  run.site = std::move(site);
  run.programFolder = std::move(programFolder);
  run.runName = std::move(runName);
  // Read once here; without PATH the search looks only beside the installer.
  if (const char* path = std::getenv("PATH")) run.commandPath = path;
  return run;
}

std::string ProgramFolderOfProcess() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, "." stands for the program's folder.
  return ec ? std::string(".") : exe.parent_path().string();
}

namespace {
bool IsProgram(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to an executable regular file counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::string FindCommand(const InstallerRun& run, const std::string& name) {
  const std::string beside = (run.commandFolder.empty() ? ProgramFolderOfProcess() : run.commandFolder) + "/" + name;
  if (IsProgram(beside)) return beside;
  const std::string& path = run.commandPath;
  size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    const size_t end = path.find(':', start);
    // With "/usr/bin::bin", only "/usr/bin" is looked at: the empty entry and the relative "bin"
    // are skipped.
    const std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry (or ".") would mean the current folder: never looked at.
    if (!folder.empty() && folder[0] == '/' && IsProgram(folder + "/" + name)) return folder + "/" + name;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

}  // namespace qvinstall
