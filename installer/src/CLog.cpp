/*
 * Writes and reads the installer's per-section log files below the run's log folder, and reports
 * every failure as a qv::ComError. openLogFile finds the folder through RunLogFolder and makes its
 * two levels. It then opens an existing file read-only, or creates a new file exclusively and
 * writes its header. mode_, file_ and path_ are the shared state: write and its wrappers need
 * Writing, getText needs Reading, and closeLogFile resets all three. closeLogFile also runs from
 * the destructor and at the start of openLogFile.
 */
#include "CLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "InstallerRun.h"
#include "SiteInfo.h"
#include "WinPath.h"
#include "qv/error.h"

namespace qvinstall {

namespace fs = std::filesystem;

namespace {
const char* const kSource = "CLog";
const std::string kStars(88, '*');

// Every failure in this file goes through here, so callers always see a ComError with the source
// "CLog".
[[noreturn]] void Fail(int32_t number, const std::string& description) {
  throw qv::ComError(number, kSource, description);
}

// The run time's numbers for a file used in the wrong way.
constexpr int32_t kBadFileMode = 54;
constexpr int32_t kObjectNotSet = 91;
constexpr int32_t kPathNotFound = 76;
constexpr int32_t kPermissionDenied = 70;

// The logs are the site's: readable by its owner and the group of the folder
// they are made in, never by every user of the machine.
constexpr mode_t kLogFolderMode = 0750;
constexpr mode_t kLogFileMode = 0640;

// The log's folders are the site's own: a link there (to a folder outside the
// site) is refused, never written through.
void MakeFolder(const std::string& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is caught here before
  // is_directory, which follows links, would accept it.
  if (fs::is_symlink(fs::symlink_status(folder, ec)))
    Fail(kPathNotFound, "The log folder \"" + folder + "\" is a symbolic link: the installer does not write through it");
  if (fs::is_directory(folder, ec)) return;
  // mkdir makes only one level. EEXIST is accepted only when a folder appeared meanwhile. An
  // existing folder keeps its own mode; kLogFolderMode applies only to a new one and is further
  // narrowed by the umask.
  if (::mkdir(folder.c_str(), kLogFolderMode) != 0 && !(errno == EEXIST && fs::is_directory(folder, ec)))
    Fail(kPathNotFound, "Cannot create the log folder \"" + folder + "\": " + std::strerror(errno));
}
}  // namespace

std::string RunLogFolder(const InstallerRun& run) {
  const std::string main = ReadMainInstallationFolder(run);
  if (main.empty())
    Fail(kPathNotFound, "The site names no main installation folder (InstMainDir): the log cannot be written");
  // The run name must be one non-empty path part accepted by StaysBelow, so the run folder sits
  // exactly one level below QVLog.
  if (run.runName.empty() || !StaysBelow(run.runName) || run.runName.find_first_of("\\/") != std::string::npos)
    Fail(qv::err::InvalidArgument, "The run name \"" + run.runName + "\" cannot name a log folder");
  // Joined with backslashes and passed through NativePath; for example main "C:\Site" and run "R1"
  // give "C:\Site\QVLog\R1" before conversion.
  return NativePath(main + "\\QVLog\\" + run.runName);
}

CLog::CLog(const InstallerRun& run) : run_(run) {}

CLog::~CLog() { closeLogFile(); }

void CLog::openLogFile(const std::string& InstallSection) {
  // Closing first means a reused object never keeps an earlier FILE*. If the checks below fail,
  // the object is left Closed.
  closeLogFile();
  if (InstallSection.empty() || InstallSection.find_first_of("\\/") != std::string::npos ||
      !StaysBelow(InstallSection))
    Fail(qv::err::InvalidArgument, "The install section \"" + InstallSection + "\" cannot name a log file");
  const std::string runFolder = RunLogFolder(run_);
  // The parent is the QVLog folder; it must exist before the run folder because MakeFolder is not
  // recursive. The main installation folder itself is never made, so a missing one fails here.
  MakeFolder(fs::path(runFolder).parent_path().string());
  MakeFolder(runFolder);
  const std::string file = runFolder + "/" + InstallSection + ".txt";
  std::error_code ec;
  // symlink_status also counts a dangling link as existing. That path then goes to the read
  // branch, where O_NOFOLLOW makes the open fail.
  if (fs::exists(fs::symlink_status(file, ec))) {
    // O_NONBLOCK keeps the open of a FIFO from hanging before fstat rejects it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      Fail(kPermissionDenied, "The log file \"" + file + "\" is not a regular file");
    }
    file_ = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!file_ && fd >= 0) ::close(fd);
    if (!file_) Fail(kPermissionDenied, "Cannot open the log file \"" + file + "\": " + std::strerror(errno));
    mode_ = Mode::Reading;
    path_ = file;
    return;
  }
  // A new file only: never through a link, a FIFO or a device put in its place.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
  file_ = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!file_) {
    // errno is saved because close may change it before the message is built.
    const int e = errno;
    if (fd >= 0) ::close(fd);
    Fail(kPermissionDenied, "Cannot create the log file \"" + file + "\": " + std::strerror(e));
  }
  mode_ = Mode::Writing;
  path_ = file;
  // mode_ is set to Writing first, otherwise writeHeader would write nothing.
  writeHeader("This logfile contains information about the installsection: " + InstallSection);
}

void CLog::write(const std::string& text) {
  // A Closed object and an object in the wrong mode give different numbers and messages.
  if (mode_ == Mode::Closed) Fail(kObjectNotSet, "Object variable or With block variable not set");
  if (mode_ != Mode::Writing) Fail(kBadFileMode, "Bad file mode");
  // The flush after each write puts the text in the file even if the process ends before
  // closeLogFile.
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0)
    Fail(kPermissionDenied, "Cannot write the log file \"" + path_ + "\": " + std::strerror(errno));
}

void CLog::writeHeader(const std::string& strHeader) {
  // Unlike write, this is silent when no file is open for writing.
  if (mode_ != Mode::Writing) return;
  write(kStars + "\r\n" + strHeader + "\r\n" + kStars + "\r\n\r\n");
}

void CLog::writeSection(const std::string& strSectionCaption) {
  write("\r\n* " + strSectionCaption + " *\r\n\r\n");
}

void CLog::writeLine(const std::string& strLine) { write("  " + strLine + "\r\n"); }

void CLog::closeLogFile() {
  // file_ is nulled after fclose, so a later call, such as the destructor after an explicit close,
  // closes nothing twice.
  if (file_) std::fclose(file_);
  file_ = nullptr;
  mode_ = Mode::Closed;
  path_.clear();
}

std::string CLog::getText() {
  if (mode_ == Mode::Closed) Fail(kObjectNotSet, "Object variable or With block variable not set");
  if (mode_ != Mode::Reading) Fail(kBadFileMode, "Bad file mode");
  std::string text;
  // The rewind makes each call return the whole file, even after an earlier call left the position
  // at the end.
  std::rewind(file_);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
  // fread returns 0 both at the end and on error; ferror tells the two apart.
  if (std::ferror(file_)) Fail(kPermissionDenied, "Cannot read the log file \"" + path_ + "\"");
  return text;
}

}  // namespace qvinstall
