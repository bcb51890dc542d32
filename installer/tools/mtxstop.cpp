// mtxstop: shuts the site's transaction server down before its component
// libraries are replaced. The kit's transaction server lives inside the
// processes that use it, and a conversion run holds the site's run lock from its
// first database work until it commits or rolls back; so the server is down for
// the site once no run holds that lock. mtxstop waits for that, at most a given
// time, and then fails, saying which lock is still held.
//
//   mtxstop [--registry FILE] [--timeout SECONDS]
//
// The site is the one FILE (else QVELORA_REGISTRY) names. Without --timeout it
// waits as long as the site's setting MtxStopTimeout says (seconds, in the
// suite's key), 120 seconds when the site has none.
//
// Exit status 0: no run holds the lock; 1: a run still holds it after the time;
// 2: wrong arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "qv/env.h"
#include "qv/registry.h"

namespace {

constexpr const char* kSuiteKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvik\\Morvik Q-Velora";
constexpr long kDefaultTimeout = 120;

// Seconds as text: digits only.
bool ParseSeconds(const std::string& text, long& seconds) {
  char* end = nullptr;
  seconds = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && *end == '\0' && seconds >= 0;
}

int Usage(const char* why) {
  std::fprintf(stderr, "mtxstop: %s\nusage: mtxstop [--registry FILE] [--timeout SECONDS]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string registry;
  long timeoutSeconds = kDefaultTimeout;
  bool timeoutGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--registry" || a == "--timeout") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--registry") {
        registry = v;
      } else {
        if (!ParseSeconds(v, timeoutSeconds)) return Usage("the timeout must be a number of seconds");
        timeoutGiven = true;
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
    if (!timeoutGiven) {
      qv::EnvScope scope(site);
      const std::optional<std::string> setting = qv::reg::GetString(kSuiteKey, "MtxStopTimeout");
      if (setting && !ParseSeconds(*setting, timeoutSeconds)) {
        std::fprintf(stderr,
                     "mtxstop: the site's MtxStopTimeout (%s in %s) is \"%s\", not a number of seconds\n",
                     kSuiteKey, site->registryPath().c_str(), setting->c_str());
        return 2;
      }
    }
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
