#include "SetupSteps.h"

namespace fs = std::filesystem;

namespace qvsite {

void RunSteps(const std::vector<SetupStep>& steps,
              const std::function<void(const std::string&)>& progress) {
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

SetupStep FolderStep(const fs::path& folder) {
  auto made = std::make_shared<bool>(false);
  return {"folder " + folder.string(),
          [folder, made] {
            std::error_code ec;
            if (fs::is_directory(folder, ec)) return;
            if (!fs::create_directories(folder, ec) || ec) {
              throw SiteError("cannot create the folder " + folder.string() + ": " +
                              ec.message());
            }
            *made = true;
          },
          [folder, made] {
            std::error_code ec;
            if (*made && fs::is_empty(folder, ec)) fs::remove(folder, ec);
          }};
}

}  // namespace qvsite
