// The environment of one site: everything the platform needs from outside the
// process, reached through one object that its owner holds and passes on.
//
// Env is an interface. Its virtual members are the outside world: files (open,
// read, write, sync, rename, remove, flock, and the syncing of a folder), the
// system clock, starting a program and random bytes. Env::Open gives the POSIX
// implementation (PosixEnv); a test hands in an Env of its own that fails a
// chosen write, sync, rename or lock on purpose, and every part of the kit that
// was given that Env meets the failure where a real disk would put it. The
// composite operations (a whole file read, an atomic replacement with its
// folder synced, a locked open) are built on the virtual ones here, once.
//
// The site parts are reached from the same object: it is opened from the
// site's registry file and owns the registry store with its cache, the clock
// behind GETDATE(), and hands out the transaction server's decision log and
// the site's run lock, which do their file work through it.
//
// Objects that live inside a site hold their Env: a transaction takes the one
// it is begun with, its connections, sessions and journals the transaction's;
// a connection made for a site (db::Connection(env)), a registry key opened
// below a root key and the registry's C++ calls given an Env keep to theirs;
// a program started through Spawn is told the site in its environment.
// Only two edges look the site up, having no parameter to carry one: component
// activation (an object created from outside any object, qv::mts) and the
// Win32-shaped registry calls' predefined root keys (HKEY_LOCAL_MACHINE ...)
// with the registry's C++ calls that name no Env, which activated components
// use. They work on the current environment: the innermost EnvScope of the
// calling thread, else the process default. The default is built once, at its
// first use, from the environment variables QVELORA_REGISTRY (default
// /etc/qvelora/registry.reg), QVELORA_TXLOG and QVELORA_NOW; a program's
// main() may replace it (valtrane --registry FILE).
//
//   auto site = qv::Env::Open("/srv/shop/registry.reg");
//   qv::EnvScope scope(site);           // this thread, until the scope ends
//   qv::com::RegisterLibrary(lib);      // writes into /srv/shop/registry.reg
//
// A transaction belongs to the environment it was begun with: its run lock,
// its decision log and its sessions' clock are that site's, on whatever thread
// it resolves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qv/process.h"
#include "qv/variant.h"

namespace qv {

class Env;

// The folder part of a path ("." for a bare name, "/" for a file in the root).
std::string FolderOf(const std::string& path);

// An open file: the descriptor and the path it was opened by (for messages and
// for an Env that picks the operations it fails by path). Closed when the
// object goes.
class File {
 public:
  File() = default;
  explicit File(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  ~File() { reset(); }
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives the descriptor to the caller, who closes it.
  int release();
  // Closes the file; returns 0 or the errno of close().
  int reset();

 private:
  int fd_ = -1;
  std::string path_;
};

// How Env::ReplaceFile treats the file it replaces.
struct ReplaceOptions {
  // The mode of the new file (the temporary copy is created with it, less the
  // umask unless `exactMode`).
  mode_t mode = 0600;
  bool exactMode = false;
  // The file keeps the mode of the one it replaces and, when this process runs
  // as root, its owner and group (best effort).
  bool keepAccess = false;
};

// Where a composite file operation failed: the step ("open", "create",
// "write", "sync", "replace", "sync folder"), the file (or, for "sync folder",
// the folder) it was working on and the errno. After "sync folder" the file
// holds its new content, which a crash may still undo.
struct FileFailure {
  int error = 0;
  std::string step;
  std::string path;
  explicit operator bool() const { return error != 0; }
};

namespace reg::detail {
class Store;
}

// The durable record of commit decisions of multi-participant transactions.
//
// A transaction with a participant that keeps no prepared state (the SQLite
// session of a run) commits it last, and that commit is the decision: the
// session writes the transaction's id into the decision database
// ("<registry file>.txdecisions.db", an SQLite file of the kit's own that the
// session attaches), so that SQLite's multi-file commit makes the id durable
// together with the site's files, or neither. Such a transaction writes nothing
// into the log file.
//
// Every other transaction with several participants writes "COMMIT <id>" into
// the log file ("<registry file>.txlog"), synced before any participant is told
// to commit; "ABORT <id>" takes such a decision back, "DONE <id>" says every
// participant finished it, and the file is emptied once every decision in it
// is done.
//
// A transaction is committed when either record says so. Failures raise
// ComError naming the file and the cause; a decision database that cannot be
// read is an error, never an empty answer.
class DecisionLog {
 public:
  DecisionLog(const Env& env, std::string path);
  const std::string& path() const { return path_; }
  // The decision database beside the log file: "<registry file>.txdecisions.db"
  // (with a log named otherwise, that name with ".txlog" replaced, or
  // ".decisions.db" added).
  const std::string& databasePath() const { return databasePath_; }
  void RecordCommit(const std::string& txId) const;
  void RecordAbort(const std::string& txId) const;
  void RecordDone(const std::string& txId) const;
  // Creates the decision database (empty, in rollback-journal mode) when it
  // does not exist, for a session to attach; returns its path.
  std::string PrepareDatabase() const;
  // Forgets a decision of the database once every participant finished it.
  void ForgetDecided(const std::string& txId) const;
  bool IsCommitted(const std::string& txId) const;
  // Decisions to commit that are not done yet (recovery's work list).
  std::vector<std::string> Pending() const;

  // The decision database's table and the statement a session writes its id with
  // (?1: the id), on the schema the database is attached as.
  static std::string RecordStatement(const std::string& schema);

 private:
  const Env* env_;
  std::string path_;
  std::string databasePath_;
};

// The run lock of a site: an flock on "<registry file>.runlock". A transaction
// takes it at its first enlistment and holds it until it resolves, so that a
// second run, in any process or on another thread, waits. Transactions nested on
// one thread share that thread's hold.
class RunLock {
 public:
  RunLock(const Env& env, std::string path) : env_(&env), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Takes (or shares this thread's) hold; returns the owner to pass to Release.
  std::thread::id Acquire() const;
  // Whether some open file, in any process, holds the lock right now.
  bool HeldElsewhere() const;
  // Ends one hold taken by Acquire on `owner` (possibly from another thread).
  void Release(std::thread::id owner) const;

 private:
  const Env* env_;
  std::string path_;
};

class Env {
 public:
  struct Options {
    std::string registryPath;         // the site's registry file
    std::string decisionLogPath;      // empty: "<registry file>.txlog"
    std::optional<Date> now;          // a fixed clock; none: the system's local time
    // NAME=value settings that stand over this process's environment for the
    // site: the expansion of %NAME% in registry texts and the programs started
    // through Spawn see them.
    std::vector<std::string> environment;
  };

  // Opens the environment of the site whose registry file is `registryPath`
  // (the file need not exist yet: the first write creates it).
  static std::shared_ptr<Env> Open(const std::string& registryPath);
  static std::shared_ptr<Env> Open(Options options);
  // An environment from QVELORA_REGISTRY, QVELORA_TXLOG and QVELORA_NOW; a
  // registry path given here stands for QVELORA_REGISTRY (a tool's --registry).
  static std::shared_ptr<Env> FromEnvironmentVariables(const std::string& registryPath = "");

  // The process default (built at its first use from the environment variables).
  static std::shared_ptr<Env> Default();
  // Replaces the process default; null goes back to the environment variables.
  // For a program's main() only; tests and libraries hand their Env in, or
  // make it current on a thread with EnvScope around component activation.
  static void SetDefault(std::shared_ptr<Env> env);
  // The innermost EnvScope of this thread, else the process default. Asked
  // only at the edges named above (activation, the registry's root keys).
  static std::shared_ptr<Env> Current();

  virtual ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // ---- the outside world ----
  // Each file operation returns 0 or the errno of the failure.

  // Opens `path` with open(2)'s `flags` (O_CLOEXEC is added; O_NOFOLLOW refuses
  // a symbolic link as open(2) does).
  virtual int OpenFile(const std::string& path, int flags, mode_t mode, File& out) const = 0;
  // Reads from the file's current offset to its end, appending to `out`.
  virtual int ReadRest(File& file, std::string& out) const = 0;
  // Writes all of `data` at the file's offset (or its end, with O_APPEND).
  virtual int Write(File& file, const std::string& data) const = 0;
  // Writes all of `data` at `offset`.
  virtual int WriteAt(File& file, const std::string& data, off_t offset) const = 0;
  // fsync(2), or fdatasync(2) with `dataOnly`.
  virtual int Sync(File& file, bool dataOnly = false) const = 0;
  // Makes new, renamed or removed entries of `folder` durable.
  virtual int SyncFolder(const std::string& folder) const = 0;
  virtual int Rename(const std::string& from, const std::string& to) const = 0;
  // link(2): a second name for `from`, failing with EEXIST where anything stands.
  virtual int Link(const std::string& from, const std::string& to) const = 0;
  virtual int RemoveFile(const std::string& path) const = 0;
  // flock(2) of `lockType` (LOCK_SH or LOCK_EX, LOCK_NB for no waiting); waits
  // as long as another open file holds a conflicting lock.
  virtual int Lock(File& file, int lockType) const = 0;
  // The system's clock (Now() answers with the site's fixed clock when it has one).
  virtual std::chrono::system_clock::time_point SystemNow() const = 0;
  // Runs a program of the site and waits for it (see qv/process.h), with the
  // environment of ChildOptions.
  virtual process::Result Spawn(const std::vector<std::string>& args, const process::Options& options = {}) const = 0;
  // Fills `out` with `n` unpredictable bytes; false when the system gives none.
  virtual bool RandomBytes(void* out, size_t n) const = 0;

  // ---- built on the outside world ----

  // Reads a whole file (ENOENT for a missing one); `followLinks` false refuses a
  // symbolic link (ELOOP).
  int ReadFile(const std::string& path, std::string& out, bool followLinks = true) const;
  // Opens `path` and takes an flock of `lockType` on it.
  int LockFile(const std::string& path, int flags, int lockType, mode_t mode, File& out) const;
  // Appends `data` under an exclusive lock; with `durable`, syncs the file, and
  // its folder when the file is new.
  FileFailure AppendToFile(const std::string& path, const std::string& data, bool durable, mode_t mode = 0666,
                           bool followLinks = true) const;
  // Replaces `path` by a complete file holding `data`, or leaves it as it was:
  // a new file ".<name>.XXXXXX" beside it (never through a symbolic link) is
  // written and synced, renamed over `path`, and the folder is synced. A failure
  // removes the new file.
  FileFailure ReplaceFile(const std::string& path, const std::string& data, const ReplaceOptions& options = {}) const;
  // The same, with the new file's content written by `fill` (which returns 0 or
  // an errno).
  FileFailure ReplaceFile(const std::string& path, const std::function<int(File&)>& fill,
                          const ReplaceOptions& options = {}) const;
  // The name ReplaceFile gives its new file beside `path` ("." + name + "." and
  // six letters or digits).
  static bool IsReplacementCopyOf(const std::string& path, const std::string& name);

  // The registry file as given (absolute).
  const std::string& registryPath() const { return registryPath_; }
  // The file itself, with symbolic links and relative parts resolved as they are
  // now: two paths to one site share one identity, and with it the run lock and
  // the decision log.
  std::string identity() const;
  // The site's folder: the folder of the registry file (resolved).
  std::string siteFolder() const;
  // A path of the site (relative ones below the site's folder) with symbolic
  // links and relative parts resolved. A path that exists is resolved once and
  // remembered for the environment's life, so that the statements of a run do
  // not walk the same folders again and again; one that does not exist yet is
  // resolved at every call.
  std::string resolve(const std::string& path) const;

  reg::detail::Store& registryStore() const { return *store_; }
  DecisionLog decisionLog() const;  // "<identity>.txlog" unless named otherwise
  RunLock runLock() const;          // "<identity>.runlock"

  // The clock behind GETDATE().
  Date Now() const;
  void SetNow(std::optional<Date> now);

  // The value of the environment variable `name` for this site: its own
  // setting (Options::environment), else this process's; nullopt when unset.
  std::optional<std::string> Variable(const std::string& name) const;
  // `options` for a program of this site: its environment block names the
  // site (QVELORA_REGISTRY, QVELORA_TXLOG when the log is named otherwise,
  // QVELORA_NOW while the clock is fixed) and holds the site's own settings,
  // each unless `options` sets that name already.
  process::Options ChildOptions(process::Options options) const;

 protected:
  explicit Env(Options options);

 private:
  std::string registryPath_;
  std::string decisionLogPath_;  // empty: beside the registry file
  std::unique_ptr<reg::detail::Store> store_;
  mutable std::mutex clockMu_;
  std::optional<Date> fixedNow_;
  std::vector<std::string> environment_;
  mutable std::mutex resolvedMu_;
  mutable std::unordered_map<std::string, std::string> resolved_;  // existing paths only
};

// The environment of a site on a POSIX system: real files, the system clock,
// real processes, the kernel's random bytes. A test's Env derives from it and
// fails what it chooses.
class PosixEnv : public Env {
 public:
  explicit PosixEnv(Options options) : Env(std::move(options)) {}

  int OpenFile(const std::string& path, int flags, mode_t mode, File& out) const override;
  int ReadRest(File& file, std::string& out) const override;
  int Write(File& file, const std::string& data) const override;
  int WriteAt(File& file, const std::string& data, off_t offset) const override;
  int Sync(File& file, bool dataOnly = false) const override;
  int SyncFolder(const std::string& folder) const override;
  int Rename(const std::string& from, const std::string& to) const override;
  int Link(const std::string& from, const std::string& to) const override;
  int RemoveFile(const std::string& path) const override;
  int Lock(File& file, int lockType) const override;
  std::chrono::system_clock::time_point SystemNow() const override;
  process::Result Spawn(const std::vector<std::string>& args, const process::Options& options = {}) const override;
  bool RandomBytes(void* out, size_t n) const override;
};

// Makes `env` the current environment of this thread until the scope ends.
class EnvScope {
 public:
  explicit EnvScope(std::shared_ptr<Env> env);
  ~EnvScope();
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
};

}  // namespace qv
