// The site environment: opening one from a registry file, the process default
// and the per-thread scopes, and the clock.
#include "qv/env.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "qv/db.h"
#include "registry_store.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultRegistry = "/etc/qvelora/registry.reg";

std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  return (ec ? fs::path(path) : p).lexically_normal().string();
}

// The file a path leads to: links and "." / ".." resolved as far as the path
// exists, the rest appended as written.
std::string Resolve(const std::string& absolutePath) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(absolutePath), ec);
  return ec ? absolutePath : p.string();
}

std::mutex g_defaultMu;
std::shared_ptr<Env> g_default;

thread_local std::vector<std::shared_ptr<Env>> t_scopes;

}  // namespace

Env::Env(Options options)
    : registryPath_(Absolute(options.registryPath)),
      decisionLogPath_(options.decisionLogPath.empty() ? "" : Absolute(options.decisionLogPath)),
      store_(std::make_unique<reg::detail::Store>(registryPath_)),
      fixedNow_(options.now) {}

Env::~Env() = default;

std::shared_ptr<Env> Env::Open(const std::string& registryPath) {
  Options o;
  o.registryPath = registryPath;
  return Open(std::move(o));
}

std::shared_ptr<Env> Env::Open(Options options) {
  if (options.registryPath.empty()) options.registryPath = kDefaultRegistry;
  return std::shared_ptr<Env>(new Env(std::move(options)));
}

std::shared_ptr<Env> Env::FromEnvironmentVariables(const std::string& registryPath) {
  Options o;
  const char* reg = std::getenv("QVELORA_REGISTRY");
  o.registryPath = !registryPath.empty() ? registryPath : (reg && *reg) ? reg : kDefaultRegistry;
  if (const char* log = std::getenv("QVELORA_TXLOG"); log && *log) o.decisionLogPath = log;
  if (const char* now = std::getenv("QVELORA_NOW"); now && *now) o.now = db::ParseDateText(now);
  return Open(std::move(o));
}

std::shared_ptr<Env> Env::Default() {
  std::lock_guard<std::mutex> lock(g_defaultMu);
  if (!g_default) g_default = FromEnvironmentVariables();
  return g_default;
}

void Env::SetDefault(std::shared_ptr<Env> env) {
  std::lock_guard<std::mutex> lock(g_defaultMu);
  g_default = std::move(env);
}

std::shared_ptr<Env> Env::Current() {
  if (!t_scopes.empty()) return t_scopes.back();
  return Default();
}

std::string Env::identity() const { return resolve(registryPath_); }

std::string Env::siteFolder() const { return fs::path(identity()).parent_path().string(); }

std::string Env::resolve(const std::string& path) const {
  const std::string absolute = fs::path(path).is_absolute() ? path : Absolute((fs::path(siteFolder()) / path).string());
  {
    std::lock_guard<std::mutex> lock(resolvedMu_);
    auto it = resolved_.find(absolute);
    if (it != resolved_.end()) return it->second;
  }
  const std::string result = Resolve(absolute);
  std::error_code ec;
  if (fs::exists(fs::path(result), ec)) {
    std::lock_guard<std::mutex> lock(resolvedMu_);
    resolved_.emplace(absolute, result);
  }
  return result;
}

DecisionLog Env::decisionLog() const {
  return DecisionLog(decisionLogPath_.empty() ? identity() + ".txlog" : decisionLogPath_);
}

RunLock Env::runLock() const { return RunLock(identity() + ".runlock"); }

void Env::SetNow(std::optional<Date> now) {
  std::lock_guard<std::mutex> lock(clockMu_);
  fixedNow_ = now;
}

Date Env::Now() const {
  {
    std::lock_guard<std::mutex> lock(clockMu_);
    if (fixedNow_) return *fixedNow_;
  }
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  return Date::fromParts(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec + static_cast<double>(ms % 1000) / 1000.0);
}

EnvScope::EnvScope(std::shared_ptr<Env> env) { t_scopes.push_back(env ? std::move(env) : Env::Default()); }

EnvScope::~EnvScope() { t_scopes.pop_back(); }

}  // namespace qv
