#include "InstallerRun.h"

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

InstallerRun MakeRun(std::shared_ptr<qv::Env> site, std::string programFolder, std::string runName) {
  InstallerRun run;
  run.site = std::move(site);
  run.programFolder = std::move(programFolder);
  run.runName = std::move(runName);
  if (const char* path = std::getenv("PATH")) run.commandPath = path;
  return run;
}

std::string ProgramFolderOfProcess() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace qvinstall
