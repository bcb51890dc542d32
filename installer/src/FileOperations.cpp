#include "FileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "CLog.h"
#include "Checksum.h"
#include "InstallerRun.h"
#include "MessageBoxes.h"
#include "SiteInfo.h"
#include "SolutionInfo.h"
#include "WinPath.h"
#include "qv/env.h"
#include "qv/error.h"

namespace qvinstall {

namespace fs = std::filesystem;

namespace {

constexpr int32_t kPathNotFound = 76;
constexpr int32_t kFileIo = 57;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string Errno(int e) { return std::strerror(e); }

// The folder part of a native path ("" when it has none).
std::string NativeFolderOf(const std::string& native) {
  const size_t p = native.rfind('/');
  if (p == std::string::npos) return "";
  return p == 0 ? "/" : native.substr(0, p);
}

bool IsFolder(const std::string& native) {
  struct stat st;
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes `source`'s content into a new file beside `destination` and renames it
// over the destination. Throws std::runtime_error with the cause.
void CopyBeside(const std::string& source, const std::string& destination) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw std::runtime_error("cannot open \"" + source + "\": " + Errno(errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) throw std::runtime_error("cannot read \"" + source + "\": " + Errno(errno));
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("\"" + source + "\" is not a file");

  std::string temp = destination + ".qvcopy-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  Fd out(::mkostemp(name.data(), O_CLOEXEC));
  if (out.get() < 0) throw std::runtime_error("cannot create a file beside \"" + destination + "\": " + Errno(errno));
  temp.assign(name.data());
  try {
    std::vector<char> buf(1 << 18);
    for (;;) {
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("cannot read \"" + source + "\": " + Errno(errno));
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw std::runtime_error("cannot write \"" + destination + "\": " + Errno(errno));
        done += w;
      }
    }
    if (::fchmod(out.get(), (st.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0 || ::fsync(out.get()) != 0 ||
        ::close(out.release()) != 0)
      throw std::runtime_error("cannot write \"" + destination + "\": " + Errno(errno));
    if (::rename(temp.c_str(), destination.c_str()) != 0)
      throw std::runtime_error("cannot replace \"" + destination + "\": " + Errno(errno));
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  const std::string folder = NativeFolderOf(destination);
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

std::string fileChecksum(const std::string& path) {
  const std::string native = NativePath(path);
  Fd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "0";
    throw qv::ComError(kFileIo, "fileChecksum", "Cannot read the file \"" + native + "\": " + Errno(errno));
  }
  std::vector<unsigned char> buf(1 << 20);
  uint16_t crc = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw qv::ComError(kFileIo, "fileChecksum", "Cannot read the file \"" + native + "\": " + Errno(errno));
    if (n == 0) break;
    crc = Crc16(crc, buf.data(), static_cast<size_t>(n));
  }
  return ChecksumText(crc);
}

bool IsCustomized(const std::string& currentChecksum, const std::string& metabaseChecksum) {
  return currentChecksum != metabaseChecksum && currentChecksum != "0" && metabaseChecksum != "0" &&
         !metabaseChecksum.empty();
}

void checkCustomizations(const InstallerRun& run, SolutionInfo& info) {
  CLog log(run);
  log.openLogFile("Customizations");
  log.writeLine("The following files are changed after the last installation.");
  log.writeLine("Current checksum\tMetabase checksum\t\tFile");
  info.customizationsFound = false;
  for (SolutionFile& f : info.files) {
    f.customized = false;
    if (!IsCustomized(f.currentChecksum, f.metabaseChecksum)) continue;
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
  for (size_t i = 0; i <= native.size(); ++i)
    if (i == native.size() || native[i] == '/') {
      parts.push_back(native.substr(start, i - start));
      start = i + 1;
    }
  bool anyPart = false;
  for (const std::string& p : parts) anyPart = anyPart || !p.empty();
  if (!anyPart) {
    ShowMessage("Empty Path", MsgIcon::None, run.parent);
    return;
  }
  std::string folder = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    folder += "/" + parts[i];
    if (IsFolder(folder)) continue;
    if (::mkdir(folder.c_str(), 0777) != 0 && !(errno == EEXIST && IsFolder(folder)))
      throw qv::ComError(kPathNotFound, "createFolderPath",
                         "Cannot create the folder \"" + folder + "\": " + Errno(errno));
  }
}

void copyFile(const InstallerRun& run, const std::string& source, const std::string& destination) {
  try {
    if (HasParentPart(source) || HasParentPart(destination))
      throw std::runtime_error("a path with a \"..\" part is refused");
    const std::string native = NativePath(destination);
    const std::string folder = NativeFolderOf(native);
    if (!folder.empty() && !IsFolder(folder)) createFolderPath(run, folder);
    if (!source.empty() && !destination.empty()) CopyBeside(NativePath(source), native);
  } catch (const std::exception&) {
    ShowMessage("Error while Copying the file to: " + destination, MsgIcon::Critical, run.parent);
    throw qv::ComError(kErrFileCopy, "Error while Copying the file to: " + destination, "FileCopy");
  }
}

void deleteFile(const InstallerRun& run, const std::string& path) {
  try {
    if (HasParentPart(path)) throw std::runtime_error("a path with a \"..\" part is refused");
    const std::string native = NativePath(path);
    const std::string folder = NativeFolderOf(native);
    if (!folder.empty() && !IsFolder(folder)) createFolderPath(run, folder);
    if (!path.empty() && ::unlink(native.c_str()) != 0) throw std::runtime_error(Errno(errno));
  } catch (const std::exception&) {
    ShowMessage("Error while deleting the file: " + path, MsgIcon::Critical, run.parent);
    throw qv::ComError(kErrFileCopy, "Error while deleting: " + path, "FileCopy");
  }
}

std::string javaClassesFolder(const InstallerRun& run) {
  std::string windows = ReadSuiteSetting(run, "WindowsDir", "");
  if (windows.empty()) windows = run.site->siteFolder();
  return windows + "\\java\\";
}

}  // namespace qvinstall
