// Helpers of the component tests: a private registry file per test and the
// programs and libraries of the build (tools and tests in <build>/bin, libraries
// in <build>/lib).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include "qv/env.h"
#include "qv/process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qvtest {

inline std::filesystem::path BinDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}
inline std::string ToolPath(const std::string& name) { return (BinDir() / name).string(); }
inline std::string ComponentLibrary(const std::string& name = "qvtestcomponent") {
  return (BinDir().parent_path() / "lib" / ("lib" + name + ".so")).lexically_normal().string();
}

// A fresh folder with an empty registry file. While it lives, the components
// this thread activates (and the registry's root keys) work on its site.
class TempRegistry {
 public:
  TempRegistry()
      : dir_(MakeFolder()), file_((dir_ / "registry.reg").string()), site_(qv::Env::Open(file_)), scope_(site_) {
    std::ofstream(file_) << "Windows Registry Editor Version 5.00\r\n\r\n";
  }
  ~TempRegistry() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;
  const std::string& file() const { return file_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The site of the registry file.
  const std::shared_ptr<qv::Env>& site() const { return site_; }

 private:
  static std::filesystem::path MakeFolder() {
    char tmpl[] = "/tmp/qvcomtest.XXXXXX";
    return ::mkdtemp(tmpl);
  }

  std::filesystem::path dir_;
  std::string file_;
  std::shared_ptr<qv::Env> site_;
  qv::EnvScope scope_;
};

struct RunResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs a program of `site` in a new process (its environment names the site).
inline RunResult RunProgram(const qv::Env& site, const std::vector<std::string>& args) {
  qv::process::Options options;
  options.mergeErrors = true;
  const qv::process::Result r = site.Spawn(args, options);
  return {r.status, r.out + r.err};
}

}  // namespace qvtest
