// The environment of one site: everything the platform needs from outside the
// process, reached through one object. It is opened from the site's registry
// file and owns the registry store with its cache, the clock behind GETDATE(),
// the transaction server's decision log and the site's run lock.
//
// The Win32-shaped registry calls, component activation, the transaction server
// and the data access work on the current environment: the innermost EnvScope
// of the calling thread, else the process default. The default is built once,
// at its first use, from the environment variables QVELORA_REGISTRY (default
// /etc/qvelora/registry.reg), QVELORA_TXLOG and QVELORA_NOW; a program's main()
// may replace it (valtrane --registry FILE). A tool or a test that works on
// another site opens an Env for it and makes it current for the calls that
// concern that site:
//
//   auto site = qv::Env::Open("/srv/shop/registry.reg");
//   qv::EnvScope scope(site);           // this thread, until the scope ends
//   qv::com::RegisterLibrary(lib);      // writes into /srv/shop/registry.reg
//
// A transaction belongs to the environment that was current when it began: its
// run lock, its decision log and its sessions' clock are that site's, on
// whatever thread it resolves.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qv/variant.h"

namespace qv {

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
  explicit DecisionLog(std::string path);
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
  std::string path_;
  std::string databasePath_;
};

// The run lock of a site: an flock on "<registry file>.runlock". A transaction
// takes it at its first enlistment and holds it until it resolves, so that a
// second run, in any process or on another thread, waits. Transactions nested on
// one thread share that thread's hold.
class RunLock {
 public:
  explicit RunLock(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Takes (or shares this thread's) hold; returns the owner to pass to Release.
  std::thread::id Acquire() const;
  // Whether some open file, in any process, holds the lock right now.
  bool HeldElsewhere() const;
  // Ends one hold taken by Acquire on `owner` (possibly from another thread).
  void Release(std::thread::id owner) const;

 private:
  std::string path_;
};

class Env {
 public:
  struct Options {
    std::string registryPath;         // the site's registry file
    std::string decisionLogPath;      // empty: "<registry file>.txlog"
    std::optional<Date> now;          // a fixed clock; none: the system's local time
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
  // For main() and test set-up only.
  static void SetDefault(std::shared_ptr<Env> env);
  // The innermost EnvScope of this thread, else the process default.
  static std::shared_ptr<Env> Current();

  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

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

 private:
  explicit Env(Options options);

  std::string registryPath_;
  std::string decisionLogPath_;  // empty: beside the registry file
  std::unique_ptr<reg::detail::Store> store_;
  mutable std::mutex clockMu_;
  std::optional<Date> fixedNow_;
  mutable std::mutex resolvedMu_;
  mutable std::unordered_map<std::string, std::string> resolved_;  // existing paths only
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
