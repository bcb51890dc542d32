#include "InstallSequence.h"

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "CLog.h"
#include "FileOperations.h"
#include "InstallerRun.h"
#include "Messages.h"
#include "Metabase.h"
#include "Registration.h"
#include "SiteFiles.h"
#include "SiteInfo.h"
#include "SolutionInfo.h"
#include "StopServices.h"
#include "WinPath.h"
#include "qv/db.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace qvinstall {

namespace fs = std::filesystem;

namespace {

std::string Describe(const std::exception& e) {
  if (const auto* com = dynamic_cast<const qv::ComError*>(&e)) return com->description();
  return e.what();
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
  return mainFolder + BackupRelativePath(runName, p);
}

std::string BackupRelativePath(const std::string& runName, const std::string& p) {
  return "QVCustomized\\" + runName + "\\" + p;
}

namespace {

// The main installation folder as the file system sees it (no trailing separator).
std::string RootOf(const std::string& mainFolder) {
  std::string root = NativePath(mainFolder);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The site's records of one run: the metabase connection and the machine.
struct Records {
  explicit Records(const InstallerRun& run) : connection(run.site), machine(readHostname(run)) {}
  qv::db::Connection connection;
  std::string machine;
};

// A log of the run opened on `section`; one that cannot be opened writes nothing.
struct SectionLog : CLog {
  SectionLog(const InstallerRun& run, const char* section) : CLog(run) { OpenLog(*this, section); }
};

// What each of the two actions works with: the root of the site below the main
// installation folder, the logs "Register Components" and "FileCopy", and the
// records of the metabase.
struct Action {
  Action(const InstallerRun& run, const std::string& mainFolder)
      : root(RootOf(mainFolder)), registerLog(run, "Register Components"), copyLog(run, "FileCopy"), records(run) {}
  const std::string root;
  SectionLog registerLog;
  SectionLog copyLog;
  Records records;
};

// Keeps a customized file as it stands below QVCustomized\<run name>. False
// (and the failure recorded) when the backup failed: the file is then left as it
// is, neither replaced nor deleted.
bool BackUp(const InstallerRun& run, CLog& copyLog, std::vector<std::string>& failures, const std::string& root,
            const SolutionFile& file, const char* leftUndone) {
  const std::string backup = BackupRelativePath(run.runName, file.path);
  const std::string installed = JoinWindows(root, file.path);
  try {
    backupFileBelow(run, root, file.path, backup);
    Write(copyLog, "Backup of a customized file -> " + JoinWindows(root, backup));
    return true;
  } catch (const std::exception& e) {
    Write(copyLog, Describe(e) + " -> " + JoinWindows(root, backup));
    Write(copyLog, "Error: " + CauseOf(e));
    Write(copyLog, "Left as it was -> " + installed);
    failures.push_back("The backup of the customized file " + installed + " to " + JoinWindows(root, backup) +
                       " failed: " + CauseOf(e) + ". The file was left as it was (" + leftUndone + ").");
    return false;
  }
}

// Installs the Java classes of the package into <Windows folder>\java\Classes,
// file by file, never through a link.
void InstallJavaClasses(const InstallerRun& run, CLog& copyLog, std::vector<std::string>& failures) {
  const std::string classes = NativePath(SolutionFolder(run)) + "Classes";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(classes, ec))) return;
  std::string java = javaClassesFolder(run);  // <Windows folder>\java\ .
  const std::string windows = java.substr(0, java.size() - std::string("\\java\\").size());
  try {
    for (const std::string& relative : FilesBelow(classes))
      CopyIntoBelow(*run.site, JoinNative(classes, relative), NativePath(windows), "java\\Classes\\" + relative);
  } catch (const std::exception& e) {
    Write(copyLog, "Error copying the Java Classes");
    Write(copyLog, "Error: " + CauseOf(e));
    failures.push_back("Java classes: " + CauseOf(e));
  }
}

}  // namespace

std::vector<std::string> installSolution(const InstallerRun& run, const std::string& mainFolder,
                                         const SolutionInfo& info) {
  std::vector<std::string> failures;
  Action action(run, mainFolder);
  auto& [root, registerLog, copyLog, records] = action;

  InstallJavaClasses(run, copyLog, failures);

  int total = 0, done = 0;
  for (const SolutionFile& file : info.files) total += file.Install ? 1 : 0;
  run.progressSteps(0, total);
  // Modules all of whose files were installed: their version is recorded.
  std::map<std::string, bool> moduleComplete;

  for (const SolutionFile& file : info.files) {
    if (!file.Install) continue;
    const std::string installed = JoinWindows(root, file.path);
    const std::string source = PackageSourcePath(run, file.path);
    run.progressText("Installing the files of the Solution");
    run.progressDetail(file.path);
    bool& complete = moduleComplete.try_emplace(file.module, true).first->second;

    // A customized file is kept as the administrator left it before the
    // package's version replaces it; without that copy it is not replaced.
    if (file.customized && !BackUp(run, copyLog, failures, root, file, "not replaced")) {
      complete = false;
      run.progressSteps(++done, total);
      continue;
    }
    if (file.COM)
      Unregistration(registerLog, "UnRegister Com Component", installed,
                     [&] { registerComComponent(run, JoinNative(root, file.path), false); });
    if (file.MTS)
      Unregistration(registerLog, "UnRegister MTS Component", installed,
                     [&] { registerMtsComponent(run, JoinNative(root, file.path), kSuitePackage, false); });

    Write(copyLog, "Start Copy file -> " + installed);
    bool copied = true;
    try {
      copyFileBelow(run, NativePath(source), root, file.path);
    } catch (const std::exception& e) {
      copied = false;
      complete = false;
      Write(copyLog, Describe(e));
      Write(copyLog, "Error: " + CauseOf(e));
      failures.push_back("Copy to " + installed + ": " + CauseOf(e));
    }
    if (copied) {
      // What was installed is recorded, so that a later change on the site is
      // recognised as a customization.
      try {
        const std::string checksum = ChecksumBelow(root, file.path);
        RecordMetabaseChecksum(run, records.connection, records.machine, "WebServer", file.path, checksum);
        Write(copyLog, "Checksum recorded -> " + file.path + " : " + checksum);
      } catch (const std::exception& e) {
        complete = false;
        Write(copyLog, "Error: the checksum could not be recorded in the metabase: " + CauseOf(e));
        failures.push_back("Recording the checksum of " + installed + " in the metabase: " + CauseOf(e));
      }
    }
    Write(copyLog, "End Copy file -> " + installed);

    if (file.COM)
      RegistrationStep(registerLog, failures, "Register Com Component", installed,
                       [&] { return registerComComponent(run, JoinNative(root, file.path), true); });
    if (file.MTS)
      RegistrationStep(registerLog, failures, "Register MTS Component", installed, [&] {
        registerMtsComponent(run, JoinNative(root, file.path), kSuitePackage, true);
        return std::string();
      });
    run.progressSteps(++done, total);
  }

  // The version of every module whose files all went in, where planning reads
  // it: an older package is then not installed over it without a word.
  for (const auto& [module, complete] : moduleComplete) {
    const std::string version = findModuleVersion(module, info.modules);
    if (!complete || version.empty()) continue;
    try {
      qv::reg::SetString(*run.site, std::string("HKEY_LOCAL_MACHINE\\") + kModulesKey + "\\" + module, "AppVersion",
                         version);
      Write(copyLog, "Module version recorded -> " + module + " : " + version);
    } catch (const std::exception& e) {
      Write(copyLog, "Error: the version of the module " + module + " could not be recorded: " + Describe(e));
      failures.push_back("Recording the version " + version + " of the module " + module + ": " + Describe(e));
    }
  }
  registerLog.closeLogFile();
  copyLog.closeLogFile();
  return failures;
}

std::vector<std::string> uninstallSolution(const InstallerRun& run, const std::string& mainFolder,
                                           const SolutionInfo& info) {
  std::vector<std::string> failures;
  Action action(run, mainFolder);
  auto& [root, registerLog, copyLog, records] = action;
  const int total = static_cast<int>(info.files.size());
  int done = 0;
  run.progressSteps(0, total);
  std::set<std::string> modules;

  for (const SolutionFile& file : info.files) {
    modules.insert(file.module);
    const std::string installed = JoinWindows(root, file.path);
    const std::string library = JoinNative(root, file.path);
    run.progressText("Removing the files of the Solution");
    run.progressDetail(file.path);
    if (file.customized && !BackUp(run, copyLog, failures, root, file, "not deleted, its registrations kept")) {
      run.progressSteps(++done, total);
      continue;
    }

    // Every library that is deleted is unregistered with it, whatever the
    // package's module files say, so that no registration is left that points
    // at a missing file.
    if (file.COM || file.MTS || IsLibraryPath(file.path)) {
      bool exists = false;
      try {
        exists = ExistsBelow(root, file.path);
      } catch (const std::exception&) {
      }
      if (file.MTS)
        RegistrationStep(registerLog, failures, "UnRegister MTS Component", installed, [&] {
          registerMtsComponent(run, library, kSuitePackage, false);
          return std::string();
        });
      if (exists && (file.COM || !RegistrationsOfLibrary(run, library).empty())) {
        Write(registerLog, "Start UnRegister Com Component -> " + installed);
        const std::string problem = registerComComponent(run, library, false);
        if (!problem.empty()) WriteLines(registerLog, "Error: ", problem);
        Write(registerLog, "End UnRegister Com Component -> " + installed);
        Write(registerLog, "");
      }
      // What the library's own unregistration left (it failed, the file is
      // already gone, or the package did not name it as a component).
      try {
        const std::vector<std::string> left = RegistrationsOfLibrary(run, library);
        if (!left.empty()) {
          ForgetLibrary(run, library);
          for (const std::string& r : left) Write(registerLog, "Removed registration -> " + r + " : " + installed);
        }
      } catch (const std::exception& e) {
        Write(registerLog, "Error: the registrations of " + installed + " could not be removed: " + Describe(e));
        failures.push_back("Removing the registrations of " + installed + ": " + Describe(e));
      }
    }

    Write(copyLog, "Start Delete file -> " + installed);
    try {
      deleteFileBelow(run, root, file.path);
      try {
        ForgetMetabaseChecksum(run, records.connection, records.machine, "WebServer", file.path);
      } catch (const std::exception& e) {
        Write(copyLog, "Error: the metabase still records the file: " + CauseOf(e));
        failures.push_back("Removing the metabase record of " + installed + ": " + CauseOf(e));
      }
      // A component folder left empty goes with the files (the folders right
      // below the main installation folder stay).
      const std::string folder = folderOf(file.path);
      if (!folder.empty()) {
        try {
          RemoveEmptyFoldersBelow(root, folder, 1);
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception& e) {
      Write(copyLog, Describe(e));
      Write(copyLog, "Error: " + CauseOf(e));
      failures.push_back("Deleting " + installed + ": " + CauseOf(e));
    }
    Write(copyLog, "End Delete file -> " + installed);
    run.progressSteps(++done, total);
  }

  // A module key that the installer made (it holds nothing but the version it
  // recorded) goes when none of the module's files is left on the site.
  for (const std::string& module : modules) {
    bool anyLeft = false;
    for (const SolutionFile& file : info.files) {
      if (file.module != module) continue;
      try {
        anyLeft = anyLeft || ExistsBelow(root, file.path);
      } catch (const std::exception&) {
        anyLeft = true;
      }
    }
    if (anyLeft) continue;
    try {
      const std::string key = std::string("HKEY_LOCAL_MACHINE\\") + kModulesKey + "\\" + module;
      const std::vector<qv::reg::Value> values = qv::reg::Values(*run.site, key);
      if (qv::reg::KeyExists(*run.site, key) && qv::reg::SubKeys(*run.site, key).empty() && values.size() == 1 &&
          qv::text::AsciiLower(values[0].name) == "appversion") {
        qv::reg::DeleteKeyTree(*run.site, key);
        Write(copyLog, "Module version removed -> " + module);
      }
    } catch (const std::exception& e) {
      failures.push_back("Removing the version of the module " + module + ": " + Describe(e));
    }
  }
  // The catalog's components key, when the last component left it empty.
  try {
    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Transaction Server\\Components";
    const qv::Env& site = *run.site;
    if (qv::reg::KeyExists(site, key) && qv::reg::SubKeys(site, key).empty() && qv::reg::Values(site, key).empty())
      qv::reg::DeleteKeyTree(site, key);
  } catch (const std::exception&) {
  }
  registerLog.closeLogFile();
  copyLog.closeLogFile();
  return failures;
}

namespace {

std::vector<std::string> RunAction(const InstallerRun& run, const SiteInfo& site, const SolutionInfo& info,
                                   bool install) {
  run.progressText("");
  run.progressDetail("");
  std::vector<std::string> failures;
  if (info.missingSolutionInfo)
    failures.push_back("The package has no Solution.info file: nothing was " +
                       std::string(install ? "installed." : "removed."));
  if (info.hasFiles) {
    // Libraries are unregistered on removal whatever the module files say: the
    // processes that may have loaded them are stopped first.
    bool libraries = info.hasComponents;
    if (!install)
      for (const SolutionFile& f : info.files) libraries = libraries || IsLibraryPath(f.path);
    if (libraries) stopServices(run);
    const std::string mainFolder = site.mainInstallationFolder + "\\";
    failures = install ? installSolution(run, mainFolder, info) : uninstallSolution(run, mainFolder, info);
  }
  run.progressText("");
  run.progressDetail("");
  ShowMessage(CompletionMessage(run, install, failures),
              failures.empty() ? MsgIcon::Information : MsgIcon::Exclamation, run);
  return failures;
}

}  // namespace

std::string CompletionMessage(const InstallerRun& run, bool install, const std::vector<std::string>& failures) {
  std::string text = install ? kInstallFinished : kUninstallFinished;
  if (failures.empty()) return text;
  text += "\r\n\r\n" + std::string(failures.size() == 1 ? "One step failed:" : std::to_string(failures.size()) +
                                                                                   " steps failed:");
  for (const std::string& f : failures) text += "\r\n- " + f;
  std::string logs = "QVLog\\" + run.runName;
  try {
    logs = WindowsPath(RunLogFolder(run));
  } catch (const std::exception&) {
  }
  text += "\r\n\r\nThe run's logs are in " + logs + ".";
  return text;
}

std::vector<std::string> RunInstall(const InstallerRun& run, const SiteInfo& site, const SolutionInfo& info) {
  return RunAction(run, site, info, true);
}

std::vector<std::string> RunUninstall(const InstallerRun& run, const SiteInfo& site, const SolutionInfo& info) {
  return RunAction(run, site, info, false);
}

}  // namespace qvinstall
