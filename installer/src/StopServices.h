// Shutting down the transaction server before component libraries are replaced.
// The kit's transaction server runs inside the processes that use it, so the
// kit's "mtxstop" waits until no conversion run holds the site's run lock. The
// command is looked for beside the installer, then along the command path.
#pragma once

#include <string>

namespace qvinstall {

struct InstallerRun;

// Runs "mtxstop" for the run's site, hidden, and waits for it; reports the
// outcome in the progress detail and the log file "Stop Services". Never fails.
void stopServices(const InstallerRun& run);

// The mtxstop program to run; "" when there is none.
std::string FindStopCommand(const InstallerRun& run);

}  // namespace qvinstall
