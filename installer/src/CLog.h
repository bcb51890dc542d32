// The installer's log: one text file per step and run, below the site's main
// installation folder in QVLog\<run name>\<install section>.txt. Lines end with
// CR LF. A new file starts with a header naming its install section; headings are
// "* caption *" between empty lines, lines are indented by two spaces. A file
// that exists already (a step reading back what an earlier one wrote) is opened
// for reading and left as it is.
#pragma once

#include <cstdio>
#include <string>

#include "InstallerRun.h"

namespace qvinstall {

class CLog {
 public:
  explicit CLog(const InstallerRun& run);
  ~CLog();  // closes the file
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // The header block (88 stars, strHeader, 88 stars, an empty line); nothing
  // when no file is open for writing.
  void writeHeader(const std::string& strHeader);
  // An empty line, "* " + caption + " *", an empty line.
  void writeSection(const std::string& strSectionCaption);
  // "  " + strLine.
  void writeLine(const std::string& strLine);
  void closeLogFile();
  // Opens the file of `InstallSection` in the run's folder (both folders made
  // when missing): a new file for writing, with its header; an existing one for
  // reading. Fails (ComError) when the site names no main installation folder,
  // when a folder or the file cannot be made, or when the section or the run
  // name would put the file outside the run's folder.
  void openLogFile(const std::string& InstallSection);
  // The whole text of a file opened for reading.
  std::string getText();

  // The path of the open file (native); empty when none is open.
  const std::string& path() const { return path_; }

 private:
  enum class Mode { Closed, Writing, Reading };
  void write(const std::string& text);

  InstallerRun run_;  // a copy: a log may outlive the caller's run object
  Mode mode_ = Mode::Closed;
  std::FILE* file_ = nullptr;
  std::string path_;
};

// The run's log folder (native): main installation folder/QVLog/<run name>.
std::string RunLogFolder(const InstallerRun& run);

}  // namespace qvinstall
