/*
 * Runs setup steps in order and takes back the finished ones when a later step throws, and builds
 * the step that makes a site folder. Each SetupStep pairs a run with an optional undo; state that
 * both need, such as whether the folder was made, is held in a shared flag captured by both
 * lambdas. RunSteps rethrows the original failure once the undos have run.
 */
#include "SetupSteps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace qvsite {

void RunSteps(const std::vector<SetupStep>& steps,
              const std::function<void(const std::string&)>& progress) {
  // `done` counts the steps that finished; when step k throws, `done` is k, so only steps k-1 down
  // to 0 are taken back and the failing step's own undo is not called.
  size_t done = 0;
  try {
    for (; done < steps.size(); ++done) {
      Report(progress, steps[done].what);
      steps[done].run();
    }
  } catch (...) {
    while (done > 0) {
      --done;
      if (steps[done].undo) {
        // A failing undo is only reported, so the remaining undos still run and the original
        // exception, not the undo's, reaches the caller.
        try {
          steps[done].undo();
        } catch (const std::exception& e) {
          Report(progress, "could not take back \"" + steps[done].what + "\": " + e.what());
        }
      }
    }
    throw;
  }
}

SetupStep FolderStep(const fs::path& folder, const SiteAccess& access) {
  // Shared between run and undo so the undo learns whether this step, and not an earlier one,
  // created the folder.
  auto made = std::make_shared<bool>(false);
  return {"folder " + folder.string(),
          [folder, made, access] {
            std::error_code ec;
            // A folder that already exists is kept as it is: `made` stays false and its owner and
            // mode are not touched.
            if (fs::is_directory(folder, ec)) return;
            if (!fs::create_directories(folder, ec) || ec) {
              throw SiteError("cannot create the folder " + folder.string() + ": " +
                              ec.message());
            }
            *made = true;
            // A uid of -1 leaves the owner unchanged and sets only the group; the mode is set even
            // without a group.
            if ((access.withGroup && ::chown(folder.c_str(), static_cast<uid_t>(-1), access.gid) != 0) ||
                ::chmod(folder.c_str(), access.folderMode()) != 0) {
              throw SiteError("cannot set who may read the folder " + folder.string() + ": " + std::strerror(errno));
            }
          },
          [folder, made] {
            std::error_code ec;
            // Errors are swallowed, and a folder that holds files is left in place.
            if (*made && fs::is_empty(folder, ec)) fs::remove(folder, ec);
          }};
}

}  // namespace qvsite
