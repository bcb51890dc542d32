// mtxstop: shuts the site's transaction server down before its component
// libraries are replaced. The kit's transaction server lives inside the
// processes that use it, and a conversion run holds the site's run lock from its
// first database work until it commits or rolls back; so the server is down for
// the site once no run holds that lock. mtxstop waits for that, at most a given
// time, and then fails, saying which lock is still held.
//
//   mtxstop [--registry FILE] [--timeout SECONDS]
//
// Exit status 0: no run holds the lock; 1: a run still holds it after the time;
// 2: wrong arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "qv/env.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr, "mtxstop: %s\nusage: mtxstop [--registry FILE] [--timeout SECONDS]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string registry;
  long timeoutSeconds = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--registry" || a == "--timeout") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--registry") {
        registry = v;
      } else {
        char* end = nullptr;
        timeoutSeconds = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || timeoutSeconds < 0) return Usage("the timeout must be a number of seconds");
      }
    } else if (a == "--help" || a == "-h") {
      Usage("waits until no conversion run holds the site's run lock");
      return 0;
    } else {
      return Usage(("unknown argument \"" + a + "\"").c_str());
    }
  }
  try {
    const auto site = qv::Env::FromEnvironmentVariables(registry);
    const qv::RunLock lock = site->runLock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (lock.HeldElsewhere()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr,
                     "mtxstop: a conversion run of the site %s still holds its run lock %s after %ld "
                     "seconds; its component libraries are in use\n",
                     site->registryPath().c_str(), lock.path().c_str(), timeoutSeconds);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mtxstop: %s\n", e.what());
    return 1;
  }
}
