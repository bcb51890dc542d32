/*
 * Performs the installer's file work: checksums, detection of files changed since the last
 * installation, folder creation, copying and deleting. The copy and delete functions turn any
 * std::exception into a shown message plus a FileCopyError carrying CauseOf's text. The ...Below
 * variants take a root and a relative path and go through the SiteFiles helpers; copies are
 * written through the run's site environment. checkCustomizations compares the checksums already
 * held in SolutionInfo and records the changed files in the run's "Customizations" log.
 */
#include "FileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "CLog.h"
#include "Checksum.h"
#include "InstallerRun.h"
#include "Messages.h"
#include "SiteInfo.h"
#include "SiteFiles.h"
#include "SolutionInfo.h"
#include "WinPath.h"
#include "qv/env.h"
#include "qv/error.h"

namespace qvinstall {

namespace fs = std::filesystem;

namespace {

constexpr int32_t kPathNotFound = 76;
constexpr int32_t kFileIo = 57;

// Called right after the failing system call, before anything else can change errno.
std::string Errno(int e) { return std::strerror(e); }

// The folder part of a native path ("" when it has none).
std::string NativeFolderOf(const std::string& native) {
  // For example, "/a/b.txt" gives "/a", "/b" gives "/", and "b" gives "".
  const size_t p = native.rfind('/');
  if (p == std::string::npos) return "";
  return p == 0 ? "/" : native.substr(0, p);
}

// A native path as the folder its file is reached from and the file's name.
std::pair<std::string, std::string> FolderAndName(const std::string& native) {
  // For example, "b" gives {".", "b"} and "/x/y" gives {"/x", "y"}.
  const size_t p = native.rfind('/');
  if (p == std::string::npos) return {".", native};
  return {p == 0 ? "/" : native.substr(0, p), native.substr(p + 1)};
}

bool IsFolder(const std::string& native) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string fileChecksum(const std::string& path) {
  const std::string native = NativePath(path);
  try {
    const auto [folder, name] = FolderAndName(native);
    return ChecksumBelow(folder, name);
  } catch (const std::exception& e) {
    // Any std::exception from reading becomes a ComError numbered kFileIo, naming the native path.
    throw qv::ComError(kFileIo, "fileChecksum", "Cannot read the file \"" + native + "\": " + CauseOf(e));
  }
}

bool IsCustomized(const std::string& currentChecksum, const std::string& metabaseChecksum) {
  // A file counts as changed only when both values differ and neither is "0", and the metabase
  // value is not empty. For example, "1A2B" against "1A2C" is changed, but "0" against "1A2C" is
  // not.
  return currentChecksum != metabaseChecksum && currentChecksum != "0" && metabaseChecksum != "0" &&
         !metabaseChecksum.empty();
}

std::string MetabaseProblemText(const std::string& problem) {
  return "The metabase could not be read (" + problem +
         "): files changed on the site since the last installation cannot be recognised, and none is backed up.";
}

void checkCustomizations(const InstallerRun& run, SolutionInfo& info) {
  CLog log(run);
  // No Customizations.txt may exist yet in the run folder: an existing one is opened for reading,
  // and the first writeLine then fails with Bad file mode.
  log.openLogFile("Customizations");
  log.writeLine("The following files are changed after the last installation.");
  log.writeLine("Current checksum\tMetabase checksum\t\tFile");
  // Every flag is reset first, so the result reflects only this comparison.
  info.customizationsFound = false;
  if (!info.metabaseProblem.empty())
    log.writeLine(MetabaseProblemText(info.metabaseProblem));
  for (SolutionFile& f : info.files) {
    f.customized = false;
    if (!IsCustomized(f.currentChecksum, f.metabaseChecksum)) continue;
    // The tabs line the values up under the heading written above.
    log.writeLine(f.currentChecksum + "\t\t\t" + f.metabaseChecksum + "\t\t\t" + f.path);
    f.customized = true;
    info.customizationsFound = true;
  }
  log.closeLogFile();
}

void createFolderPath(const InstallerRun& run, const std::string& path) {
  const std::string native = NativePath(path);
  std::vector<std::string> parts;
  size_t start = 0;
  // Running i up to size() keeps the last part; "/a//b" splits into {"", "a", "", "b"}.
  for (size_t i = 0; i <= native.size(); ++i)
    if (i == native.size() || native[i] == '/') {
      parts.push_back(native.substr(start, i - start));
      start = i + 1;
    }
  bool anyPart = false;
  for (const std::string& p : parts) anyPart = anyPart || !p.empty();
  // A path with no named part, such as "" or "/", only shows "Empty Path" and returns without
  // error.
  if (!anyPart) {
    ShowMessage("Empty Path", MsgIcon::None, run);
    return;
  }
  // The first part is the base and is not made here; for an absolute path it is empty, so the next
  // step gives "/a". For example, "/a//b" builds "/a" and then "/a/b".
  std::string folder = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    folder += "/" + parts[i];
    if (IsFolder(folder)) continue;
    // The mode is narrowed by the umask. EEXIST is accepted when the folder appeared meanwhile.
    if (::mkdir(folder.c_str(), 0777) != 0 && !(errno == EEXIST && IsFolder(folder)))
      throw qv::ComError(kPathNotFound, "createFolderPath",
                         "Cannot create the folder \"" + folder + "\": " + Errno(errno));
  }
}

std::string CauseOf(const std::exception& e) {
  // FileCopyError is tested first so a nested copy failure passes on its inner cause rather than
  // its wrapped message.
  if (const auto* f = dynamic_cast<const FileCopyError*>(&e)) return f->cause();
  if (const auto* com = dynamic_cast<const qv::ComError*>(&e)) return com->description();
  return e.what();
}

namespace {

// The message is shown before the throw, so the user sees it whatever the caller does with the
// exception.
[[noreturn]] void CopyFailed(const InstallerRun& run, const std::string& shown, const std::exception& e) {
  ShowMessage("Error while Copying the file to: " + shown, MsgIcon::Critical, run);
  throw FileCopyError("Error while Copying the file to: " + shown, CauseOf(e));
}

[[noreturn]] void DeleteFailed(const InstallerRun& run, const std::string& shown, const std::exception& e) {
  ShowMessage("Error while deleting the file: " + shown, MsgIcon::Critical, run);
  throw FileCopyError("Error while deleting: " + shown, CauseOf(e));
}

// The site environment that writes, syncs and renames the run's files.
const qv::Env& FilesOf(const InstallerRun& run) {
  // This runtime_error is caught by the copy functions and becomes a FileCopyError like any other
  // failure.
  if (!run.site) throw std::runtime_error("the installer run names no site to write its files through");
  return *run.site;
}

}  // namespace

void copyFile(const InstallerRun& run, const std::string& source, const std::string& destination) {
  try {
    // Paths with ".." are refused before any folder is made.
    if (HasParentPart(source) || HasParentPart(destination))
      throw std::runtime_error("a path with a \"..\" part is refused");
    const std::string native = NativePath(destination);
    const std::string folder = NativeFolderOf(native);
    if (!folder.empty() && !IsFolder(folder)) createFolderPath(run, folder);
    // With an empty source or destination nothing is copied and no error is raised, though the
    // folder step above has already run.
    if (!source.empty() && !destination.empty()) {
      const auto [into, name] = FolderAndName(native);
      CopyIntoBelow(FilesOf(run), NativePath(source), into, name);
    }
  } catch (const std::exception& e) {
    CopyFailed(run, destination, e);
  }
}

void copyFileBelow(const InstallerRun& run, const std::string& source, const std::string& root,
                   const std::string& relative) {
  try {
    CopyIntoBelow(FilesOf(run), NativePath(source), root, relative);
  } catch (const std::exception& e) {
    // The message shows root and relative joined in Windows form.
    CopyFailed(run, JoinWindows(root, relative), e);
  }
}

void backupFileBelow(const InstallerRun& run, const std::string& root, const std::string& relative,
                     const std::string& backupRelative) {
  try {
    CopyWithinBelow(FilesOf(run), root, relative, backupRelative);
  } catch (const std::exception& e) {
    // A failed backup reports the backup's path, not the original's.
    CopyFailed(run, JoinWindows(root, backupRelative), e);
  }
}

void deleteFileBelow(const InstallerRun& run, const std::string& root, const std::string& relative) {
  try {
    // The delete needs no site environment, unlike the copies.
    DeleteBelow(root, relative);
  } catch (const std::exception& e) {
    DeleteFailed(run, JoinWindows(root, relative), e);
  }
}

void deleteFile(const InstallerRun& run, const std::string& path) {
  try {
    if (HasParentPart(path)) throw std::runtime_error("a path with a \"..\" part is refused");
    const std::string native = NativePath(path);
    const std::string folder = NativeFolderOf(native);
    if (!folder.empty() && !IsFolder(folder)) createFolderPath(run, folder);
    // An empty path deletes nothing; otherwise unlink's errno text becomes the cause.
    if (!path.empty() && ::unlink(native.c_str()) != 0) throw std::runtime_error(Errno(errno));
  } catch (const std::exception& e) {
    DeleteFailed(run, path, e);
  }
}

std::string javaClassesFolder(const InstallerRun& run) {
  // When WindowsDir is empty, the site folder is used instead; either way the result ends in
  // "\java\".
  std::string windows = ReadSuiteSetting(run, "WindowsDir", "");
  if (windows.empty()) windows = run.site->siteFolder();
  return windows + "\\java\\";
}

}  // namespace qvinstall
