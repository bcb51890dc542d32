#include "StopServices.h"

#include <algorithm>

#include "CLog.h"
#include "InstallerRun.h"
#include "SiteInfo.h"
#include "qv/env.h"
#include "qv/process.h"

namespace qvinstall {

namespace {

constexpr const char* kCommand = "mtxstop";
// How long mtxstop waits for a running conversion, in seconds (the suite's
// registry value "MtxStopTimeout").
constexpr const char* kStopTimeoutDefault = "120";

}  // namespace

std::string FindStopCommand(const InstallerRun& run) { return FindCommand(run, kCommand); }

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
    if (program.empty()) {
      message = "The command \"mtxstop\" was found neither beside the installer nor on the path.";
    } else {
      // Hidden: no terminal input or output; what it says about a failure is kept.
      const qv::process::Result r =
          qv::process::Run({program, "--registry", run.site->registryPath(), "--timeout",
                            ReadSuiteSetting(run, "MtxStopTimeout", kStopTimeoutDefault)});
      stopped = r.ok();
      message = r.err;
    }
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
