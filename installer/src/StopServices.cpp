#include "StopServices.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "CLog.h"
#include "InstallerRun.h"
#include "SiteInfo.h"
#include "qv/env.h"

namespace qvinstall {

namespace {

constexpr const char* kCommand = "mtxstop";
// How long mtxstop waits for a running conversion, in seconds (the suite's
// registry value "MtxStopTimeout").
constexpr const char* kStopTimeoutDefault = "120";

bool IsProgram(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Runs the command with no terminal input or output and waits for it. Returns
// true when it ran and ended with status 0; `message` receives what it wrote
// to its error output.
bool RunHidden(const std::string& program, const std::vector<std::string>& args, std::string& message) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return false;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (message.size() < 16384) message.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string FindStopCommand(const InstallerRun& run) {
  const std::string beside =
      (run.commandFolder.empty() ? ProgramFolderOfProcess() : run.commandFolder) + "/" + kCommand;
  if (IsProgram(beside)) return beside;
  size_t start = 0;
  const std::string& path = run.commandPath;
  while (start <= path.size() && !path.empty()) {
    const size_t end = path.find(':', start);
    const std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry (or ".") would mean the current folder: never looked at.
    if (!folder.empty() && folder[0] == '/' && IsProgram(folder + "/" + kCommand)) return folder + "/" + kCommand;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

void stopServices(const InstallerRun& run) {
  CLog log(run);
  // Every step carries on after a failure; a lost log line is not reported.
  auto logged = [](auto&& step) {
    try {
      step();
    } catch (const std::exception&) {
    }
  };
  logged([&] { log.openLogFile("Stop Services"); });
  run.progressText("Stop all Services");
  run.progressDetail("");
  logged([&] { log.writeSection("Begin stopping the Windows NT services"); });

  std::string message;
  bool stopped = false;
  try {
    const std::string program = FindStopCommand(run);
    if (program.empty())
      message = "The command \"mtxstop\" was found neither beside the installer nor on the path.";
    else
      stopped = RunHidden(program,
                          {"--registry", run.site->registryPath(), "--timeout",
                           ReadSuiteSetting(run, "MtxStopTimeout", kStopTimeoutDefault)},
                          message);
  } catch (const std::exception&) {
    stopped = false;
  }
  const std::string status = stopped ? "Stopped service : MTS" : "Error while stopping: MTS";
  run.progressDetail(status);
  logged([&] { log.writeLine(status); });
  // What the command said about its failure, line by line.
  if (!stopped)
    for (size_t start = 0; start < message.size();) {
      const size_t end = std::min(message.find('\n', start), message.size());
      std::string line = message.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) logged([&] { log.writeLine(line); });
      start = end + 1;
    }
  logged([&] { log.writeLine(""); });
  run.progressDetail("End stopping the Windows NT services");
  logged([&] { log.writeSection("End stopping the Windows NT services"); });
  log.closeLogFile();
}

}  // namespace qvinstall
