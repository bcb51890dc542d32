// Running programs: posix_spawn with pipes, and one poll loop that feeds the
// input and collects both outputs.
#include "qv/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

// This is the process's own environment, which EnvironmentWith uses as the base for a child's.
extern char** environ;

namespace qv::process {
namespace {

// Pipe ends this process keeps; closed when the object goes.
struct Fd {
  int fd = -1;
  // Every return path of Run closes the pipe ends left open, including the early failures.
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool MakePipe(Fd& read, Fd& write) {
  int fds[2];
  // Both ends are close-on-exec. The child gets only the ends its file actions duplicate onto 0, 1
  // and 2, since dup2 clears the flag on the copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read.fd = fds[0];
  write.fd = fds[1];
  return true;
}

Result Failed(const std::string& program, const std::string& why) {
  Result r;
  // Status 127 marks a program that could not be started; it is also the fallback when the wait
  // below yields no exit status or signal.
  r.status = 127;
  r.err = "cannot run " + program + ": " + why;
  return r;
}

}  // namespace

// The child's environment is this process's settings in their order, then `extra`. A later setting
// of the same name replaces the earlier one in its place, so "PATH=/x" in `extra` overrides PATH.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  std::map<std::string, size_t> where;
  auto put = [&](const std::string& setting) {
    // A setting without '=' uses its whole text as the name.
    const std::string name = setting.substr(0, setting.find('='));
    auto it = where.find(name);
    if (it != where.end()) {
      env[it->second] = setting;
    } else {
      where.emplace(name, env.size());
      env.push_back(setting);
    }
  };
  // environ is read directly when this is called.
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const std::string& s : extra) put(s);
  return env;
}

Result Run(const std::vector<std::string>& args, const Options& options) {
  if (args.empty()) return Failed("(nothing)", "no program named");
  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  // Empty input means standard input comes from /dev/null. A non-empty outputFile sends standard
  // output to that file, and standard error then follows it.
  const bool feed = !options.input.empty();
  const bool outPipe = options.outputFile.empty();
  // With mergeErrors, or when output goes to a file, standard error is duplicated onto standard
  // output instead of getting its own pipe.
  const bool errPipe = outPipe && !options.mergeErrors;
  if ((feed && !MakePipe(inRead, inWrite)) || (outPipe && !MakePipe(outRead, outWrite)) ||
      (errPipe && !MakePipe(errRead, errWrite)))
    return Failed(args[0], std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child in the order they were added, so descriptor 1 is already set
  // up when it is copied onto 2.
  if (feed)
    posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outPipe)
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // dup2(1, 2) makes standard error follow standard output, whether that is the pipe or the file.
  if (errPipe)
    posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
  else
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

  // The child starts with default signal handling and an empty mask, whatever
  // this process ignores or blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv and envp point into `args` and `env`, which must outlive posix_spawnp.
  std::vector<std::string> env = EnvironmentWith(options.environment);
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Closing the child's ends here is what lets the output reads reach end of file and lets writes
  // to a child that closed its input fail with EPIPE. Otherwise the parent's own copies would keep
  // the pipes open.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  // posix_spawnp returns its error number directly rather than setting errno.
  if (rc != 0) return Failed(args[0], std::strerror(rc));

  Result result;
  // Writing to a program that has stopped reading gives EPIPE here, not SIGPIPE:
  // the signal is held back on this thread while the exchange runs, and one
  // raised by it is taken off again.
  sigset_t pipeSignal, oldMask;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
  bool raised = false;

  size_t written = 0;
  // The input end is non-blocking so a write can never stall while the child waits for its output
  // to be read.
  if (inWrite.fd >= 0) ::fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
  char buf[65536];
  // Each round polls only the ends still open, and each end is closed on end of file or on an
  // error. The loop ends when no end remains.
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    Fd* owners[3];
    std::string* sinks[3];
    if (inWrite.fd >= 0) {
      fds[n] = {inWrite.fd, POLLOUT, 0};
      owners[n] = &inWrite;
      sinks[n++] = nullptr;
    }
    if (outRead.fd >= 0) {
      fds[n] = {outRead.fd, POLLIN, 0};
      owners[n] = &outRead;
      sinks[n++] = &result.out;
    }
    if (errRead.fd >= 0) {
      fds[n] = {errRead.fd, POLLIN, 0};
      owners[n] = &errRead;
      sinks[n++] = &result.err;
    }
    if (n == 0) break;
    // A poll error other than an interruption ends the loop; output not yet read is not collected.
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (!sinks[i]) {
        // Each round writes as much of the rest of the input as the pipe accepts, and `written`
        // carries the progress across rounds.
        const ssize_t w = ::write(owners[i]->fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno == EPIPE) raised = true;
        // The input end is closed once all input is written, which gives the child end of file, or
        // on a real error such as EPIPE.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) owners[i]->reset();
        continue;
      }
      const ssize_t r = ::read(owners[i]->fd, buf, sizeof buf);
      // A read of zero means end of file for that stream.
      if (r > 0)
        sinks[i]->append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        owners[i]->reset();
    }
  }
  // A pending SIGPIPE is removed only if SIGPIPE was not already blocked before this call;
  // otherwise it is left as the caller had it.
  if (raised && !sigismember(&oldMask, SIGPIPE)) {
    timespec zero{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  int status = 0;
  // waitpid is retried when interrupted so the child is always reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its exit code; death by a signal gives 128 plus the signal number, so
  // SIGKILL gives 137; anything else gives 127.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 127;
  return result;
}

}  // namespace qv::process
