// The solution description reader: the package that ships beside the installer.
//
//   <program folder>/Solution/configuration files/  Solution.info, <module>.ini, FileVersion.txt
//                             Web/<module>/...          web files
//                             Components/<folder>/...   component libraries
//                             Sql/Sequence.txt          the SQL scripts in order
//                             Classes/                  Java classes
//
// Paths inside the package and on the site are Windows-form data (WinPath.h).
#pragma once

#include <string>
#include <vector>

namespace qvinstall {

struct InstallerRun;

struct DatabaseInfo {
  std::string name;
  std::string user;
};

struct ModuleInfo {
  std::string name;     // hyphenated: "Q-Basis", "Q-Vendo"
  std::string version;  // a.b.c.d
  std::vector<DatabaseInfo> databases;  // up to three
};

struct SolutionFile {
  std::string path;     // target path below the main installation folder
  std::string module;   // moduleOfPath(path)
  bool Install = false;
  bool customized = false;
  std::string packageChecksum;
  std::string currentChecksum;
  std::string metabaseChecksum;
  bool COM = false;
  bool MTS = false;
};

struct SolutionInfo {
  std::string productName;
  std::string version;
  std::string solutionType;
  bool hasSqlFiles = false;
  bool hasFiles = false;
  std::string dependencyProduct;
  std::string dependencyVersion;
  std::string commonVersion;
  bool customizationsFound = false;
  std::vector<ModuleInfo> modules;
  std::vector<SolutionFile> files;
  std::vector<std::string> sqlFiles;
  bool hasComponents = false;
  // Why the metabase could not be read while the checksums were looked up
  // (empty: it could); then no changed file can be recognised.
  std::string metabaseProblem;
  // Set when the package has no Solution.info: nothing of it is installed.
  bool missingSolutionInfo = false;
};

// The whole reader; writes the log file "Gathering Solution Information". A
// missing Solution.info is shown and gives an empty description. Any other
// failure, and a package file that would be installed outside the site's
// folders (shown, naming it), fails with 1010 "Error reading the solution info!".
SolutionInfo readSolutionInfo(const InstallerRun& run);
// The module names: the ".ini" files of "configuration files", by name.
std::vector<std::string> readSolutionModuleNames(const InstallerRun& run);
// The files to install, with target paths and component kinds.
std::vector<SolutionFile> readSolutionFiles(const InstallerRun& run);
// The lines of Sql\Sequence.txt; writes the log file "SQLfilesToBeInserted".
std::vector<std::string> readSqlFiles(const InstallerRun& run);

// The version of the last module of the name (exact case); "" when none.
std::string findModuleVersion(const std::string& name, const std::vector<ModuleInfo>& modules);

// Package path (Web\Q-Vendo\default.asp) to target path (QV11\Q-Vendo\default.asp).
std::string mapTargetPath(const std::string& packagePath);
// The hyphenated module of a package or target path.
std::string moduleOfPath(const std::string& path);
// Whether the module file of the path's module lists the file as an MTS (COM)
// component; a library ending in ".so" counts like a DLL.
bool isMtsComponent(const InstallerRun& run, const std::string& targetPath);
bool isComComponent(const InstallerRun& run, const std::string& targetPath);
// The checksum that FileVersion.txt records for the file; "" when none.
std::string readPackageChecksum(const InstallerRun& run, const std::string& targetPath);

// Folders of the package, in Windows form below the program folder.
std::string SolutionFolder(const InstallerRun& run);       // <program folder>\Solution\ .
std::string ConfigurationFolder(const InstallerRun& run);  // ...\Solution\configuration files\ .

}  // namespace qvinstall
