// The installer's file-level services: checksums of installed files, the check
// for files changed since the last installation, and copying, deleting and
// making folders. Paths may be Windows-form data joined to a native folder
// (/srv/shop/wwwroot\QV11\Q-Vendo\default.asp); only the file-system calls see
// their native form.
#pragma once

#include <string>

#include "qv/error.h"

namespace qvinstall {

struct InstallerRun;
struct SolutionInfo;

// The checksum text of a file's content (Checksum.h); "0" for a file that does
// not exist or is empty. A file that exists but cannot be read fails (ComError
// naming it).
std::string fileChecksum(const std::string& path);

// Whether an installed file counts as customized: its current and its recorded
// checksum differ, neither is "0", and the recorded one is not empty.
bool IsCustomized(const std::string& currentChecksum, const std::string& metabaseChecksum);

// What the customization log and the planning messages say when the metabase
// could not be read.
std::string MetabaseProblemText(const std::string& problem);

// Sets the customized flags of the solution's files and its customizations-found
// flag; writes the log file "Customizations" (also when it lists no file).
void checkCustomizations(const InstallerRun& run, SolutionInfo& info);

// The error 210 "FileCopy" of a failed copy or deletion; cause() says why in
// words ("… Not a directory", "… is a symbolic link").
class FileCopyError : public qv::ComError {
 public:
  FileCopyError(const std::string& source, std::string cause)
      : qv::ComError(210, source, "FileCopy"), cause_(std::move(cause)) {}
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

// The cause of a failure: a FileCopyError's cause, a ComError's description,
// else what().
std::string CauseOf(const std::exception& e);

// Copies one file; makes the destination's missing folders. An existing
// destination (read-only or a library a running process has loaded) is never
// written in place: the copy goes to a new file beside it that then replaces it,
// so a process that has the old file open or mapped keeps the old content. The
// new file is writable by its owner. A path with a ".." part is refused. A failure
// is shown ("Error while Copying the file to: " + destination) and raised as 210
// "FileCopy".
void copyFile(const InstallerRun& run, const std::string& source, const std::string& destination);

// The same for a file below a root folder reached without following links
// (SiteFiles.h): the package's `source` (native) copied to root\relative, the
// file root\relative backed up to root\backupRelative, and root\relative deleted.
// The messages name the destination (the deleted file) in Windows form.
void copyFileBelow(const InstallerRun& run, const std::string& source, const std::string& root,
                   const std::string& relative);
void backupFileBelow(const InstallerRun& run, const std::string& root, const std::string& relative,
                     const std::string& backupRelative);
void deleteFileBelow(const InstallerRun& run, const std::string& root, const std::string& relative);

// Deletes one file. A failure (a missing file too) is shown ("Error while deleting
// the file: " + path) and raised as 210 "FileCopy".
void deleteFile(const InstallerRun& run, const std::string& path);

// Makes every missing folder along `path`; "Empty Path" is shown for a path
// without parts. A folder that cannot be made fails (ComError naming it).
void createFolderPath(const InstallerRun& run, const std::string& path);

// Where the Java classes go: the site's Windows folder (the suite's registry
// value "WindowsDir"; the site's folder when it has none) + "\java\".
std::string javaClassesFolder(const InstallerRun& run);

}  // namespace qvinstall
