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

// A fresh folder with an empty registry file, named by QVELORA_REGISTRY while it lives.
class TempRegistry {
 public:
  TempRegistry() {
    char tmpl[] = "/tmp/qvcomtest.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    file_ = (dir_ / "registry.reg").string();
    std::ofstream(file_) << "Windows Registry Editor Version 5.00\r\n\r\n";
    ::setenv("QVELORA_REGISTRY", file_.c_str(), 1);  // for the programs it starts
    site_ = qv::Env::Open(file_);
    qv::Env::SetDefault(site_);
    ::unsetenv("QVELORA_TXLOG");
  }
  ~TempRegistry() {
    ::unsetenv("QVELORA_REGISTRY");
    qv::Env::SetDefault(nullptr);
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
  std::filesystem::path dir_;
  std::string file_;
  std::shared_ptr<qv::Env> site_;
};

struct RunResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs a program in a new process with this process's environment.
inline RunResult RunProgram(const std::vector<std::string>& args) {
  qv::process::Options options;
  options.mergeErrors = true;
  const qv::process::Result r = qv::process::Run(args, options);
  return {r.status, r.out + r.err};
}

}  // namespace qvtest
