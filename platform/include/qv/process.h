// Running another program and waiting for it: the site tool's PostgreSQL and
// directory tools, the installer's service shutdown and component registration,
// and the tests and benchmarks that drive the kit's commands all start programs
// through this one function.
#pragma once

#include <string>
#include <vector>

namespace qv::process {

struct Options {
  // Written to the program's standard input, which then ends; with nothing to
  // write the program reads /dev/null.
  std::string input;
  // NAME=value settings added to (or replacing those of) this process's environment.
  std::vector<std::string> environment;
  // Standard error goes where standard output goes instead of into `err`.
  bool mergeErrors = false;
  // When set, standard output and error go into this file (created 0600,
  // truncated) instead of pipes, so that a program which leaves a
  // daemon behind does not hold this process waiting on the pipe.
  std::string outputFile;
};

struct Result {
  // The exit status; 128 + the signal's number when the program was killed;
  // 127 when the program could not be started (then `err` says why).
  int status = 127;
  std::string out;
  std::string err;
  bool ok() const { return status == 0; }
};

// Runs args[0] (looked up on PATH when it holds no "/") with the rest as its
// arguments and waits for it. Input and output are exchanged together, so large
// outputs never block a program that has not read all of its input yet. A program
// that ends without reading its input does not end this process (no SIGPIPE).
Result Run(const std::vector<std::string>& args, const Options& options = {});

// This process's environment with the NAME=value settings of `extra` put in
// place: the environment block Run gives a program (for a caller that starts
// one itself, such as a test that must kill it).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

}  // namespace qv::process
