// What the membership library's tests share: the registry keys of a site's
// suite and membership settings, the build's component libraries, and reading
// files and their lines, and catching the error a call must fail with.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv/error.h"

namespace membershiptest {

namespace fs = std::filesystem;

inline const std::string kSuite = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora";
inline const std::string kBrok = "HKLM\\SOFTWARE\\Site Server\\Membership\\BrokServers\\W3SVC";
inline const std::string kAuo = "HKLM\\SOFTWARE\\Site Server\\Membership\\AUOConfig";

// The build's library folder (lib/ beside the test program's bin/).
inline fs::path LibDir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib"; }
// A component library of the build by its short name ("Affilio").
inline std::string Lib(const std::string& name) { return (LibDir() / ("lib" + name + ".so")).string(); }

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `f`, which must fail; returns the error.
template <class F>
qv::ComError Failure(F&& f) {
  try {
    f();
  } catch (const qv::ComError& e) {
    return e;
  }
  ADD_FAILURE() << "no failure";
  return qv::ComError(0, "", "");
}

}  // namespace membershiptest
