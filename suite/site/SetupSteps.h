// Setting up a site step by step: each step knows how to take itself back, so a
// failure leaves nothing behind.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Site.h"

namespace qvsite {

inline void Report(const std::function<void(const std::string&)>& progress, const std::string& line) {
  if (progress) progress(line);
}

// Runs the steps in order; when one fails, takes back the ones done, newest first.
void RunSteps(const std::vector<SetupStep>& steps, const std::function<void(const std::string&)>& progress);

// A folder made by a step, with the site's access (a folder that was there keeps
// its own): removed again only when it was made and is empty.
SetupStep FolderStep(const std::filesystem::path& folder, const SiteAccess& access = {});

}  // namespace qvsite
