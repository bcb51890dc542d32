// The site environment: opening one from a registry file, the process default
// and the per-thread scopes, the clock, and the file operations built on the
// environment's own.
#include "qv/env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "qv/db.h"
#include "registry_store.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

// The registry used when neither an explicit path nor QVELORA_REGISTRY names one.
constexpr const char* kDefaultRegistry = "/etc/qvelora/registry.reg";

// Makes a path absolute against the working directory and normalizes it lexically, so "a/./b/../c"
// becomes "<cwd>/a/c" without following any links. If absolute() fails, the given path is only
// normalized.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  return (ec ? fs::path(path) : p).lexically_normal().string();
}

// The file a path leads to: links and "." / ".." resolved as far as the path
// exists, the rest appended as written.
std::string Resolve(const std::string& absolutePath) {
  // On an error the absolute path is returned unchanged, so callers always get a usable string.
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(absolutePath), ec);
  return ec ? absolutePath : p.string();
}

// Guards g_default, the process-wide environment that Default builds on first use and SetDefault
// replaces.
std::mutex g_defaultMu;
std::shared_ptr<Env> g_default;

// Environments pushed by EnvScope on this thread, innermost last. Each thread starts with none, so
// Current falls back to the default.
thread_local std::vector<std::shared_ptr<Env>> t_scopes;

}  // namespace

// Both paths are stored absolute, so a later change of working directory does not change the files
// used. An empty decision log path stays empty, which decisionLog reads as "next to the registry".
Env::Env(Options options)
    : registryPath_(Absolute(options.registryPath)),
      decisionLogPath_(options.decisionLogPath.empty() ? "" : Absolute(options.decisionLogPath)),
      store_(std::make_unique<reg::detail::Store>(*this, registryPath_)),
      fixedNow_(options.now),
      environment_(std::move(options.environment)) {}

Env::~Env() = default;

// Opens a registry with every other option left at its default.
std::shared_ptr<Env> Env::Open(const std::string& registryPath) {
  Options o;
  o.registryPath = registryPath;
  return Open(std::move(o));
}

// An empty path falls back to the default registry. The result is always a PosixEnv.
std::shared_ptr<Env> Env::Open(Options options) {
  if (options.registryPath.empty()) options.registryPath = kDefaultRegistry;
  return std::make_shared<PosixEnv>(std::move(options));
}

// The registry comes from the argument, else a non-empty QVELORA_REGISTRY, else the default.
// QVELORA_TXLOG and QVELORA_NOW count only when non-empty. These are the variables ChildOptions
// writes, so a child started with them opens the same site.
std::shared_ptr<Env> Env::FromEnvironmentVariables(const std::string& registryPath) {
  Options o;
  const char* reg = std::getenv("QVELORA_REGISTRY");
  o.registryPath = !registryPath.empty() ? registryPath : (reg && *reg) ? reg : kDefaultRegistry;
  if (const char* log = std::getenv("QVELORA_TXLOG"); log && *log) o.decisionLogPath = log;
  if (const char* now = std::getenv("QVELORA_NOW"); now && *now) o.now = db::ParseDateText(now);
  return Open(std::move(o));
}

// Built under the mutex on the first call, so concurrent first callers share one instance. Later
// changes to the process environment are not seen until SetDefault replaces it.
std::shared_ptr<Env> Env::Default() {
  std::lock_guard<std::mutex> lock(g_defaultMu);
  if (!g_default) g_default = FromEnvironmentVariables();
  return g_default;
}

// Passing null clears the default, so the next Default call builds it again from the environment
// variables.
void Env::SetDefault(std::shared_ptr<Env> env) {
  std::lock_guard<std::mutex> lock(g_defaultMu);
  g_default = std::move(env);
}

std::shared_ptr<Env> Env::Current() {
  if (!t_scopes.empty()) return t_scopes.back();
  return Default();
}

// The registry file with links and dots resolved, so environments that reach the same file by
// different paths have equal identities. registryPath_ is already absolute, so this call to
// resolve never goes back through siteFolder.
std::string Env::identity() const { return resolve(registryPath_); }

// Relative paths given to resolve are taken against this folder, not the working directory.
std::string Env::siteFolder() const { return fs::path(identity()).parent_path().string(); }

// With the registry at "/srv/site/registry.reg", "data/x.db" becomes "/srv/site/data/x.db" before
// resolution. A result is cached only when its target exists, so a path resolved before its file
// is created is resolved again later. The lock is not held while resolving, so two threads may
// resolve the same path, and emplace keeps the first result.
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
  // Without an explicit path the log is "<identity>.txlog", e.g. "/srv/site/registry.reg.txlog".
  return DecisionLog(*this, decisionLogPath_.empty() ? identity() + ".txlog" : decisionLogPath_);
}

RunLock Env::runLock() const { return RunLock(*this, identity() + ".runlock"); }

// Passing nullopt returns the environment to the system clock.
void Env::SetNow(std::optional<Date> now) {
  std::lock_guard<std::mutex> lock(clockMu_);
  fixedNow_ = now;
}

// A fixed time wins. Otherwise the system time is broken into local calendar fields, with the
// milliseconds kept as a fraction: 12:00:05.250 gives seconds 5.25. The clock lock is released
// before the system clock is read.
Date Env::Now() const {
  {
    std::lock_guard<std::mutex> lock(clockMu_);
    if (fixedNow_) return *fixedNow_;
  }
  const auto now = SystemNow();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  return Date::fromParts(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec + static_cast<double>(ms % 1000) / 1000.0);
}

namespace {

// The name of a NAME=value setting.
std::string NameOf(const std::string& setting) { return setting.substr(0, setting.find('=')); }

// True when any setting has that name, whatever its value.
bool Sets(const std::vector<std::string>& settings, const std::string& name) {
  for (const std::string& s : settings)
    if (NameOf(s) == name) return true;
  return false;
}

}  // namespace

// The environment's own settings are searched from last to first, so a later "A=2" overrides an
// earlier "A=1". Both "A" and "A=" yield an empty string. The process environment is read only
// when no setting matches.
std::optional<std::string> Env::Variable(const std::string& name) const {
  for (auto it = environment_.rbegin(); it != environment_.rend(); ++it)
    if (NameOf(*it) == name) return it->size() > name.size() ? it->substr(name.size() + 1) : std::string();
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

// Gathers what a child needs to open the same site: the registry, the decision log and fixed clock
// when set, then the environment's own settings. Any name the caller already set is skipped, so
// the caller's value wins. The rest are put before the caller's settings.
process::Options Env::ChildOptions(process::Options options) const {
  std::vector<std::string> site{"QVELORA_REGISTRY=" + registryPath_};
  if (!decisionLogPath_.empty()) site.push_back("QVELORA_TXLOG=" + decisionLogPath_);
  {
    std::lock_guard<std::mutex> lock(clockMu_);
    if (fixedNow_) site.push_back("QVELORA_NOW=" + db::DateText(*fixedNow_));
  }
  site.insert(site.end(), environment_.begin(), environment_.end());
  std::vector<std::string> added;
  for (const std::string& s : site)
    if (!Sets(options.environment, NameOf(s))) added.push_back(s);
  options.environment.insert(options.environment.begin(), added.begin(), added.end());
  return options;
}

// With followLinks false, O_NOFOLLOW makes the open fail when the last component is a symbolic
// link. The result is an errno-style code, 0 on success. out is cleared only after a successful
// open.
int Env::ReadFile(const std::string& path, std::string& out, bool followLinks) const {
  File f;
  if (int e = OpenFile(path, O_RDONLY | (followLinks ? 0 : O_NOFOLLOW), 0, f)) return e;
  out.clear();
  return ReadRest(f, out);
}

// out is assigned only when both the open and the lock succeed; on any failure it is left as it
// was.
int Env::LockFile(const std::string& path, int flags, int lockType, mode_t mode, File& out) const {
  File f;
  if (int e = OpenFile(path, flags, mode, f)) return e;
  if (int e = Lock(f, lockType)) return e;
  out = std::move(f);
  return 0;
}

FileFailure Env::AppendToFile(const std::string& path, const std::string& data, bool durable, mode_t mode,
                              bool followLinks) const {
  // Checked before the open, which may create the file, so the durable path knows whether a new
  // folder entry must be synced.
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  File f;
  const int flags = O_WRONLY | O_APPEND | O_CREAT | (followLinks ? 0 : O_NOFOLLOW);
  if (int e = LockFile(path, flags, LOCK_EX, mode, f)) return {e, "open", path};
  if (int e = Write(f, data)) return {e, "write", path};
  if (durable) {
    if (int e = Sync(f)) return {e, "sync", path};
    // A new file is durable only once its folder's entry is.
    if (!existed)
      if (int e = SyncFolder(FolderOf(path))) return {e, "sync folder", FolderOf(path)};
  }
  return {};
}

namespace {

// The number of random letters in a replacement copy's name; IsReplacementCopyOf and ReplaceFile
// must agree on it.
constexpr size_t kCopyLetters = 6;

std::string BaseOf(const std::string& path) {
  const size_t s = path.rfind('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

}  // namespace

// For name "data.db", ".data.db.aB3xZ9" matches: the prefix ".data.db." followed by exactly six
// ASCII letters or digits.
bool Env::IsReplacementCopyOf(const std::string& entry, const std::string& name) {
  const std::string prefix = "." + name + ".";
  if (entry.size() != prefix.size() + kCopyLetters || entry.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < entry.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return false;
  return true;
}

FileFailure Env::ReplaceFile(const std::string& path, const std::string& data, const ReplaceOptions& options) const {
  return ReplaceFile(path, [&](File& f) { return Write(f, data); }, options);
}

// Writes the new content to a hidden sibling ".<name>.XXXXXX" in the same folder, syncs it, then
// renames it over path. Readers therefore see either the whole old file or the whole new one. On
// any failure or exception the copy is removed and path is left as it was.
FileFailure Env::ReplaceFile(const std::string& path, const std::function<int(File&)>& fill,
                             const ReplaceOptions& options) const {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string folder = FolderOf(path);
  // "/a/b.txt" gives the stem "/a/.b.txt.". In the root folder this gives "/.b.txt.", not
  // "//.b.txt.".
  const std::string stem = (folder == "/" ? "" : folder) + "/." + BaseOf(path) + ".";
  File out;
  std::string temp;
  // Starts as EEXIST so the loop runs at least once. It retries only while a name is taken, up to
  // 100 times, and O_EXCL never reuses an existing file.
  int e = EEXIST;
  for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
    unsigned char random[kCopyLetters];
    if (!RandomBytes(random, sizeof random)) return {EIO, "create", stem + "XXXXXX"};
    temp = stem;
    // Each random byte picks one of the 62 letters by modulo.
    for (unsigned char r : random) temp += kLetters[r % (sizeof kLetters - 1)];
    e = OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode, out);
  }
  if (e) return {e, "create", temp};
  FileFailure failure;
  struct stat st {};
  // Copies the permission bits of the file being replaced; the owner is copied only when running
  // as root.
  if (options.keepAccess && ::stat(path.c_str(), &st) == 0) {
    ::fchmod(out.fd(), st.st_mode & 07777);
    if (::geteuid() == 0) {
      if (::fchown(out.fd(), st.st_uid, st.st_gid) != 0) {
        // keeping the owner is best effort
      }
    }
  }
  // exactMode sets the mode with fchmod, because the mode given to open is reduced by the umask.
  if (options.exactMode && ::fchmod(out.fd(), options.mode & 07777) != 0) failure = {errno, "write", temp};
  try {
    // The chain stops at the first failing step; an fchmod failure skips every step.
    if (failure) {
    } else if (int w = fill(out)) {
      failure = {w, "write", temp};
    } else if (int s = Sync(out)) {
      failure = {s, "sync", temp};
    } else if (int c = out.reset()) {
      failure = {c, "write", temp};
    } else if (int r = Rename(temp, path)) {
      failure = {r, "replace", path};
    }
  } catch (...) {
    out.reset();
    RemoveFile(temp);
    throw;
  }
  if (failure) {
    out.reset();
    RemoveFile(temp);
    return failure;
  }
  // The rename has already happened here, so a failure only means the new entry may not yet be
  // durable.
  if (int s = SyncFolder(folder)) return {s, "sync folder", folder};
  return {};
}

// Null pushes the process default. Scopes must end in reverse order on the thread that made them,
// since the destructor pops the top.
EnvScope::EnvScope(std::shared_ptr<Env> env) { t_scopes.push_back(env ? std::move(env) : Env::Default()); }

EnvScope::~EnvScope() { t_scopes.pop_back(); }

}  // namespace qv
