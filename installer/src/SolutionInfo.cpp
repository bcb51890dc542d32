/*
 * Reads the package shipped in the Solution folder beside the installer: module names from the
 * .ini files of configuration files, release and dependency data from Solution.info, the files to
 * install and the SQL script order. Walk descends the Solution tree in sorted order, maps each
 * eligible file's package path to a target path with mapTargetPath, and fills in its module, its
 * component kinds from the module's .ini and its checksum from FileVersion.txt. readSolutionInfo
 * drives all of this after RefuseIrregularEntries has checked the tree, and it turns any failure
 * into one ComError; refusals raised under kRefusedSource are written to its log first.
 */
#include "SolutionInfo.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CLog.h"
#include "InstallerRun.h"
#include "Messages.h"
#include "Profile.h"
#include "SiteFiles.h"
#include "WinPath.h"
#include "qv/error.h"
#include "qv/text.h"

namespace qvinstall {

namespace fs = std::filesystem;

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. An empty `from` returns the text unchanged, since it would match at every
  // position.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

std::string WithoutHyphens(const std::string& module) { return ReplaceAll(module, "-", ""); }

// Names of a folder's entries of one kind, sorted, so that every run reads a
// package in the same order.
std::vector<std::string> Entries(const std::string& folder, bool folders) {
  std::vector<std::string> names;
  // directory_iterator throws when the folder cannot be opened; readSolutionModuleNames turns that
  // into its own error.
  for (const auto& e : fs::directory_iterator(folder)) {
    std::error_code ec;
    // symlink_status does not follow links, so a link is neither a folder nor a file and is left
    // out; a failed status has no type and is left out too.
    const fs::file_status st = e.symlink_status(ec);
    const bool isFolder = fs::is_directory(st);
    const bool isFile = fs::is_regular_file(st);
    if (folders ? isFolder : isFile) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ModuleFile(const InstallerRun& run, const std::string& module) {
  return ConfigurationFolder(run) + module + ".ini";
}

bool ListsComponent(const InstallerRun& run, const std::string& targetPath, const char* key,
                    bool ocxToo) {
  const std::string lower = qv::text::AsciiLower(targetPath);
  // The last three characters are compared without a dot, so names ending in "dll" count, names
  // ending in "ocx" count only when ocxToo is set, and any name ending in ".so" counts.
  const std::string_view last3 = lower.size() >= 3 ? std::string_view(lower).substr(lower.size() - 3) : "";
  const bool library = last3 == "dll" || (ocxToo && last3 == "ocx") || EndsWith(lower, ".so");
  if (!library) return false;
  const std::string listed = qv::text::AsciiLower(
      readIniValue(ModuleFile(run, moduleOfPath(targetPath)), "Components.Register", key));
  // The match is a case-insensitive substring search for the file name in the listed text:
  // "Components\QVCommon\Qvx.dll" reads Q-Basis.ini and matches a list such as "a.dll, qvx.dll".
  return listed.find(qv::text::AsciiLower(fileNameOf(targetPath))) != std::string::npos;
}

[[noreturn]] void Raise(const char* source, const std::string& text) {
  throw qv::ComError(kErrReading, source, text);
}

constexpr const char* kRefusedSource = "readSolutionFiles";

void Walk(const InstallerRun& run, const std::string& folder, const std::string& relative,
          std::vector<SolutionFile>& out) {
  // The test looks at the whole native folder path, including the program folder, so files are
  // taken from any folder whose path contains "Web" or "Components"; subfolders are walked either
  // way.
  const bool eligible = folder.find("Web") != std::string::npos || folder.find("Components") != std::string::npos;
  if (eligible) {
    for (const std::string& name : Entries(folder, false)) {
      if (EndsWith(name, ".scc")) continue;
      run.progressText("Processing the file information");
      // The relative path uses backslashes and starts at the first folder below Solution:
      // Solution/Web/Q-Vendo/default.asp gives "Web\Q-Vendo\default.asp".
      const std::string packagePath = relative.empty() ? name : relative + "\\" + name;
      SolutionFile f;
      f.path = mapTargetPath(packagePath);
      // Both the package path and its mapped target are checked; the refusal is shown, then raised
      // under kRefusedSource so that readSolutionInfo logs its text.
      if (!StaysBelow(packagePath) || !StaysBelow(f.path)) {
        const std::string text = "The package file \"" + packagePath + "\" (target \"" + f.path +
                                 "\") would lie outside the package's or the site's folders. "
                                 "The package is refused; nothing is installed.";
        ShowMessage(text, MsgIcon::Critical, run);
        Raise(kRefusedSource, text);
      }
      f.module = moduleOfPath(f.path);
      f.MTS = isMtsComponent(run, f.path);
      f.COM = isComComponent(run, f.path);
      f.packageChecksum = readPackageChecksum(run, f.path);
      out.push_back(std::move(f));
    }
  }
  for (const std::string& name : Entries(folder, true))
    Walk(run, folder + "/" + name, relative.empty() ? name : relative + "\\" + name, out);
}

// Lines as the run time's Line Input reads them: ended by CR LF, LF or CR; a last
// line without an end counts, an end of file after a line end adds nothing.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  // Traced: "a\r\nb\n" gives "a" and "b", and "a\r\r" gives "a" and "". A trailing line end adds
  // no empty line, because only a non-empty remainder is pushed at the end.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void RefuseIrregularEntries(const InstallerRun& run) {
  const std::string solution = run.programFolder + "/Solution";
  std::error_code ec;
  // Without a Solution folder there is nothing to refuse; the error code keeps a failing check
  // from throwing.
  if (!fs::is_directory(solution, ec)) return;
  const std::vector<std::string> irregular = IrregularEntriesBelow(solution);
  if (irregular.empty()) return;
  std::string text = "The package holds what is not a regular file or a folder:";
  for (const std::string& entry : irregular) text += "\r\n" + entry;
  text += "\r\nThe package is refused; nothing is installed.";
  ShowMessage(text, MsgIcon::Critical, run);
  Raise(kRefusedSource, text);
}

}  // namespace

std::string SolutionFolder(const InstallerRun& run) { return run.programFolder + "/Solution/"; }

std::string ConfigurationFolder(const InstallerRun& run) {
  return SolutionFolder(run) + "configuration files/";
}

std::string findModuleVersion(const std::string& name, const std::vector<ModuleInfo>& modules) {
  std::string version;
  for (const ModuleInfo& m : modules)
    if (m.name == name) version = m.version;
  return version;
}

std::string moduleOfPath(const std::string& path) {
  std::string module;
  if (StartsWith(path, "Components\\")) {
    // 11 is the length of "Components\"; the folder is the text up to the next backslash, or the
    // whole rest when there is none.
    const std::string rest = path.substr(11);
    // A file directly in Components\ takes its own name as the folder name.
    const std::string folder = rest.substr(0, rest.find('\\'));
    static const std::pair<const char*, const char*> kModules[] = {
        {"QVendo", "Q-Vendo"},           {"Kappa", "Q-Vendo"},
        {"Kappa_Gate.dll", "Q-Vendo"},   {"QTeamwork", "Q-Teamwork"},
        {"QOverview", "Q-Overview"},     {"QEngine", "Q-Overview"},
        {"QVCommon", "Q-Basis"},         {"QVelora", "Q-Basis"},
        {"QVBackendComponent", "Q-Basis"}, {"QVCodeLookup", "Q-Basis"},
        {"QAssist", "Q-Assist"},         {"QListing", "Q-Listing"},
        {"QAcquire", "Q-Acquire"},       {"QAssistRemote", "Q-AssistRemote"},
    };
    // A folder that is not in the table stands as the module: "Components\Kappa\k.dll" gives
    // "Q-Vendo" and "Components\Foo\x.dll" gives "Foo".
    module = folder;
    for (const auto& [from, to] : kModules)
      if (folder == from) module = to;
  } else if (StartsWith(path, "QV11\\")) {
    const std::string rest = path.substr(5);
    const size_t slash = rest.find('\\');
    const std::string folder = slash == std::string::npos ? "" : rest.substr(0, slash);
    static const char* const kWebModules[] = {"Q-Vendo",   "Q-Teamwork", "Q-Listing",     "Q-Overview",
                                              "Q-Acquire", "Q-AssistRemote", "Q-Assist"};
    module = "Q-Basis";
    for (const char* m : kWebModules)
      if (folder == m) module = folder;
  }
  // Paths under neither prefix, and an empty folder name, give Q-Basis.
  return module.empty() ? "Q-Basis" : module;
}

std::string mapTargetPath(const std::string& packagePath) {
  // A path with no "Components" anywhere loses its first four characters, the "Web\" of a web
  // file: "Web\Q-Vendo\default.asp" becomes "QV11\Q-Vendo\default.asp".
  if (packagePath.find("Components") == std::string::npos)
    return "QV11\\" + (packagePath.size() > 4 ? packagePath.substr(4) : std::string());
  const std::string name = fileNameOf(packagePath);
  if (name == "QVelora.dll") return "Components\\QVelora\\QVelora.dll";
  const std::string m = moduleOfPath(packagePath);
  // The folder is rebuilt from the module, not kept from the package: "Components\Kappa\Kappa.dll"
  // maps to "Components\QVendo\Kappa.dll", and a Q-Basis file goes to QVCommon.
  const std::string folder = m == "Q-Basis" ? "QVCommon" : WithoutHyphens(m);
  return "Components\\" + folder + "\\" + name;
}

bool isMtsComponent(const InstallerRun& run, const std::string& targetPath) {
  return ListsComponent(run, targetPath, "MTSComponents", true);
}

bool isComComponent(const InstallerRun& run, const std::string& targetPath) {
  return ListsComponent(run, targetPath, "COMComponents", false);
}

std::string readPackageChecksum(const InstallerRun& run, const std::string& targetPath) {
  std::string key = targetPath;
  // mapTargetPath places Kappa files in the QVendo folder; their key puts Kappa back, and a QV11
  // path in any letter case is keyed by its Web form. So "QV11\Q-Vendo\a.asp" reads the section
  // "Web\Q-Vendo\a.asp".
  if (key.find("Kappa_Gate.dll") != std::string::npos || key.find("Kappa.dll") != std::string::npos)
    key = ReplaceAll(key, "QVendo", "Kappa");
  if (qv::text::AsciiUpper(key.substr(0, 4)) == "QV11") key = "Web" + key.substr(4);
  return readIniValue(ConfigurationFolder(run) + "FileVersion.txt", key, "Checksum");
}

std::vector<std::string> readSolutionModuleNames(const InstallerRun& run) {
  run.progressText("Retrieving the Modules in the Solution");
  try {
    std::vector<std::string> names;
    for (const std::string& file : Entries(ConfigurationFolder(run), false))
      if (EndsWith(file, ".ini")) names.push_back(ReplaceAll(file, ".ini", ""));
    return names;
  } catch (const std::exception&) {
    Raise("readSolutionModuleNames", "Error retrieving the modulenames!");
  }
}

std::vector<SolutionFile> readSolutionFiles(const InstallerRun& run) {
  run.progressText("Retrieving content of Solution");
  std::vector<SolutionFile> files;
  const std::string solution = run.programFolder + "/Solution";
  std::error_code ec;
  // A missing Solution folder gives no files rather than an error.
  if (!fs::is_directory(solution, ec)) return files;
  Walk(run, solution, "", files);
  return files;
}

std::vector<std::string> readSqlFiles(const InstallerRun& run) {
  run.progressText("Retrieving Sql files in this solution");
  std::vector<std::string> list;
  const std::string sql = SolutionFolder(run) + "Sql";
  std::error_code ec;
  // Without a Sql folder nothing is logged; without Sequence.txt the log is still written, but
  // empty.
  if (!fs::is_directory(sql, ec)) return list;
  const std::string sequence = sql + "/Sequence.txt";
  if (fs::exists(sequence, ec)) {
    // The file is read in binary so that Lines sees CR LF itself and ends lines the same way on
    // any platform.
    std::ifstream in(sequence, std::ios::binary);
    if (!in) Raise("readSqlFiles", "Cannot read \"" + sequence + "\"");
    std::ostringstream text;
    text << in.rdbuf();
    list = Lines(text.str());
  }
  CLog log(run);
  log.openLogFile("SQLfilesToBeInserted");
  for (const std::string& entry : list) log.writeLine(entry);
  log.closeLogFile();
  return list;
}

SolutionInfo readSolutionInfo(const InstallerRun& run) {
  run.progressText("Reading the solution information");
  run.progressDetail("");
  CLog log(run);
  try {
    log.openLogFile("Gathering Solution Information");
    const std::string config = ConfigurationFolder(run);
    // Only regular files are read from the package: a link (which may lead to a
    // file outside it), a FIFO or a device anywhere below Solution refuses the
    // whole package before anything of it is read.
    RefuseIrregularEntries(run);
    SolutionInfo info;
    // Modules start with empty versions and no databases; the module loop below fills them from
    // each module's .ini.
    for (const std::string& name : readSolutionModuleNames(run)) info.modules.push_back({name, "", {}});

    log.writeSection("Check on availability of Solution.info file");
    const std::string infoFile = config + "Solution.info";
    std::error_code ec;
    // A missing Solution.info returns a fresh description with only missingSolutionInfo set, so
    // the module names already gathered are dropped.
    if (!fs::is_regular_file(infoFile, ec)) {
      const std::string text = "Solution.info file not available at: " + config;
      log.writeLine(text);
      ShowMessage(text, MsgIcon::None, run);
      log.closeLogFile();
      SolutionInfo none;
      none.missingSolutionInfo = true;
      return none;
    }
    log.writeLine("Solution.info file found available at: " + config);

    // The summary is collected here and added to the window only after everything is read, so a
    // failed read shows none of it.
    std::vector<std::string> summary;
    log.writeSection("Retrieve the global solution info");
    info.productName = readIniValue(infoFile, "ReleaseInfo", "ProductName");
    info.version = readIniValue(infoFile, "ReleaseInfo", "Version");
    info.solutionType = readIniValue(infoFile, "ReleaseInfo", "SolutionType");
    log.writeLine("ProductName    : " + info.productName);
    log.writeLine("ProductVersion : " + info.version);
    log.writeLine("Solution type  : " + info.solutionType);
    summary.push_back("ProductName    : Conversion Component");
    summary.push_back("ProductVersion : " + info.version);
    summary.push_back("Solution type  : " + info.solutionType);

    log.writeSection("Dependent on Q-Product Version");
    info.dependencyProduct = readIniValue(infoFile, "Dependency", "ProductName");
    info.dependencyVersion = readIniValue(infoFile, "Dependency", "Version");
    log.writeLine(info.dependencyProduct + " Version : " + info.dependencyVersion);
    summary.push_back(info.dependencyProduct + " Version : " + info.dependencyVersion);

    log.writeSection("Dependent on Q-Basis version");
    info.commonVersion = readIniValue(infoFile, "Dependency", "CommonVersion");
    log.writeLine("Version : " + info.commonVersion);
    summary.push_back("Q-Basis Version : " + info.commonVersion);

    log.writeSection("Retrieve the solution info about modules");
    for (ModuleInfo& m : info.modules) {
      log.writeSection("Module name : " + m.name);
      summary.push_back("Module name : " + m.name);
      const std::string file = ModuleFile(run, m.name);
      auto database = [&](const std::string& name) {
        m.databases.push_back({name, readIniValue(file, "Databases." + name, "User")});
      };
      // Q-Basis has three databases; any other module has one, named like its module without
      // hyphens.
      if (m.name == "Q-Basis") {
        database("QVCommon");
        database("QVMetabase");
        database("QVMembership");
      } else {
        database(WithoutHyphens(m.name));
      }
      m.version = readIniValue(file, "ReleaseInfo", "Version");
      log.writeLine("Version       : " + m.version);
      summary.push_back("Version       : " + m.version);
      for (const DatabaseInfo& d : m.databases) {
        log.writeLine("Database Name : " + d.name);
        log.writeLine("User          : " + d.user);
        summary.push_back("Database Name : " + d.name);
        summary.push_back("User          : " + d.user);
      }
    }

    // A refusal raised in Walk arrives here as a ComError and ends the read.
    info.files = readSolutionFiles(run);
    info.sqlFiles = readSqlFiles(run);
    info.hasFiles = !info.files.empty();
    info.hasSqlFiles = !info.sqlFiles.empty();
    info.hasComponents = std::any_of(info.files.begin(), info.files.end(),
                                     [](const SolutionFile& f) { return f.COM || f.MTS; });
    log.closeLogFile();
    if (run.window)
      for (const std::string& line : summary) run.window->appendSolutionSummary(line + "\r\n");
    return info;
  } catch (const qv::ComError& e) {
    // A refusal's own text is logged before it is replaced by the general error; a failing log
    // write is ignored, so the general error is still thrown.
    if (e.source() == kRefusedSource) {
      try {
        log.writeLine(e.description());
      } catch (const std::exception&) {
      }
    }
    throw qv::ComError(kErrReading, "readSolutionInfo", "Error reading the solution info!");
  } catch (const std::exception&) {
    // Every other failure gives the same error, so callers see one message whatever the cause.
    throw qv::ComError(kErrReading, "readSolutionInfo", "Error reading the solution info!");
  }
}

}  // namespace qvinstall
