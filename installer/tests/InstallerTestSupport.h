// Shared pieces of the installer's tests: message boxes that a test answers and
// reads, temporary folders, a site held only as a registry file, and writing
// package files.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InstallerRun.h"
#include "MessageBoxes.h"
#include "qv/ui/scripted_message_boxes.h"
#include "qv/env.h"
#include "qv/registry.h"

namespace qvinstall::test {

namespace fs = std::filesystem;

using qv::ui::test::ScriptedMessageBoxes;
using qv::ui::test::ShownBox;

// The steps' messages as message boxes of no window: the boxes in use, which a
// test's ScriptedMessageBoxes answers and records.
inline Messages& Boxes() {
  static BoxMessages boxes;
  return boxes;
}

// `run` with its messages shown as boxes.
inline InstallerRun Boxed(InstallerRun run = {}) {
  run.messages = &Boxes();
  return run;
}

// A run of the package in `programFolder` on `site` whose messages are boxes.
inline InstallerRun BoxedRun(std::shared_ptr<qv::Env> site, const std::string& programFolder,
                             const std::string& runName) {
  return Boxed(MakeRun(std::move(site), programFolder, runName));
}

// A new, empty folder that goes with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qvinst") {
    static std::mt19937_64 rng(std::random_device{}());
    path_ = fs::temp_directory_path() /
            (prefix + std::to_string(getpid()) + "-" + std::to_string(rng() & 0xffffffff));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << p;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A site held as a registry file only: its main installation folder below it.
struct RegistrySite {
  TempDir dir{"qvinstsite"};
  std::shared_ptr<qv::Env> env;
  std::string mainFolder;

  RegistrySite() {
    env = qv::Env::Open((dir.path() / "registry.reg").string());
    mainFolder = (dir.path() / "wwwroot").string();
    fs::create_directories(mainFolder);
    Set("HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora", "InstMainDir", mainFolder);
  }
  void Set(const std::string& key, const std::string& name, const std::string& value) const {
    qv::EnvScope scope(env);
    qv::reg::SetString(key, name, value);
  }
  void Delete(const std::string& key, const std::string& name) const {
    qv::EnvScope scope(env);
    qv::reg::DeleteValue(key, name);
  }
  InstallerRun Run(const std::string& programFolder, const std::string& runName = "12-11-2001 -- 4.05.31 PM") const {
    return BoxedRun(env, programFolder, runName);
  }
  fs::path LogFile(const std::string& runName, const std::string& section) const {
    return fs::path(mainFolder) / "QVLog" / runName / (section + ".txt");
  }
};

// The 88-star header a new log file starts with.
inline std::string LogHeader(const std::string& section) {
  const std::string stars(88, '*');
  return stars + "\r\nThis logfile contains information about the installsection: " + section + "\r\n" + stars +
         "\r\n\r\n";
}

}  // namespace qvinstall::test
