// The decision log of a site: durable commit decisions of transactions with
// several participants, read back by recovery. Two records: the log file, and
// the decision database that a run's SQLite session writes its id into within
// its own commit (see qv/env.h).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "qv/posix_file.h"
#include "qv/env.h"
#include "qv/error.h"

namespace qv {

namespace {

using detail::LockedFile;

[[noreturn]] void RaiseLogError(const std::string& what, const std::string& path, int e) {
  throw ComError(err::Fail, "", "Cannot " + what + " the transaction log \"" + path + "\": " + std::strerror(e));
}

void Append(const std::string& path, const std::string& line, bool durable) {
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  LockedFile f(path, O_WRONLY | O_APPEND | O_CREAT, LOCK_EX);
  if (!f.ok()) RaiseLogError("open", path, f.error());
  if (int e = detail::WriteAll(f.fd(), line); e != 0) RaiseLogError("write", path, e);
  if (durable) {
    if (::fsync(f.fd()) != 0) RaiseLogError("flush", path, errno);
    // A new file is durable only once its directory entry is.
    if (!existed) detail::SyncFolder(detail::FolderOf(path));
  }
}

struct Tally {
  std::vector<std::string> committed, done, aborted;

  explicit Tally(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("COMMIT ", 0) == 0) committed.push_back(line.substr(7));
      else if (line.rfind("DONE ", 0) == 0) done.push_back(line.substr(5));
      else if (line.rfind("ABORT ", 0) == 0) aborted.push_back(line.substr(6));
    }
  }
  static bool Has(const std::vector<std::string>& v, const std::string& id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  }
  bool isCommitted(const std::string& id) const { return Has(committed, id) && !Has(aborted, id); }
  std::vector<std::string> pending() const {
    std::vector<std::string> out;
    for (const auto& id : committed)
      if (!Has(done, id) && !Has(aborted, id) && !Has(out, id)) out.push_back(id);
    return out;
  }
};

// The log's text under a shared lock; empty when there is no log.
std::string ReadLog(const std::string& path) {
  LockedFile f(path, O_RDONLY, LOCK_SH);
  if (!f.ok()) {
    if (f.error() == ENOENT) return {};
    RaiseLogError("read", path, f.error());
  }
  return f.readAll();
}

constexpr const char* kDecisionTable = "qv_decision";
constexpr int kDatabaseBusyMs = 60 * 1000;

std::string DatabasePathOf(const std::string& logPath) {
  const std::string suffix = ".txlog";
  if (logPath.size() > suffix.size() && logPath.compare(logPath.size() - suffix.size(), suffix.size(), suffix) == 0)
    return logPath.substr(0, logPath.size() - suffix.size()) + ".txdecisions.db";
  return logPath + ".decisions.db";
}

[[noreturn]] void RaiseDatabaseError(const std::string& what, const std::string& path, const std::string& why) {
  throw ComError(err::Fail, "", "Cannot " + what + " the transaction decisions \"" + path + "\": " + why);
}

// A connection to the decision database; null when the file does not exist and
// `create` is false. Opening it finishes whatever a killed commit left in its
// journal, as SQLite does for every file: rolled back unless that commit
// had reached its decision.
class DecisionDatabase {
 public:
  DecisionDatabase(const std::string& path, bool create) : path_(path) {
    if (!create && ::access(path.c_str(), F_OK) != 0) {
      if (errno == ENOENT) return;
      RaiseDatabaseError("read", path, std::strerror(errno));
    }
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) fail(create ? "create" : "read", db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(db_, kDatabaseBusyMs);
  }
  ~DecisionDatabase() { sqlite3_close_v2(db_); }
  DecisionDatabase(const DecisionDatabase&) = delete;
  DecisionDatabase& operator=(const DecisionDatabase&) = delete;

  bool exists() const { return db_ != nullptr; }

  // The rows of a one-column query with at most one text parameter.
  std::vector<std::string> column(const std::string& sql, const std::string* param = nullptr) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail("read", sqlite3_errmsg(db_));
    if (param) sqlite3_bind_text(st, 1, param->c_str(), static_cast<int>(param->size()), SQLITE_TRANSIENT);
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) fail("read", sqlite3_errmsg(db_));
    return out;
  }
  void exec(const std::string& sql, const std::string* param = nullptr) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail("write", sqlite3_errmsg(db_));
    if (param) sqlite3_bind_text(st, 1, param->c_str(), static_cast<int>(param->size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) fail("write", sqlite3_errmsg(db_));
  }
  // Whether the table exists: a database created but never given its table
  // (a crash in between) holds no decision.
  bool hasTable() {
    const std::string name = kDecisionTable;
    return !column("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1", &name).empty();
  }

 private:
  [[noreturn]] void fail(const std::string& what, const std::string& why) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    RaiseDatabaseError(what, path_, why);
  }

  std::string path_;
  sqlite3* db_ = nullptr;
};

// The ids the decision database holds (none when it does not exist).
std::vector<std::string> DecidedIds(const std::string& path, const std::string* only = nullptr) {
  DecisionDatabase db(path, false);
  if (!db.exists() || !db.hasTable()) return {};
  if (only)
    return db.column("SELECT txid FROM " + std::string(kDecisionTable) + " WHERE txid = ?1", only);
  return db.column("SELECT txid FROM " + std::string(kDecisionTable) + " ORDER BY decided, txid");
}

}  // namespace

DecisionLog::DecisionLog(std::string path) : path_(std::move(path)), databasePath_(DatabasePathOf(path_)) {}

std::string DecisionLog::RecordStatement(const std::string& schema) {
  return "INSERT INTO " + schema + "." + kDecisionTable +
         " (txid, decided) VALUES (?1, strftime('%Y-%m-%d %H:%M:%f', 'now'))";
}

std::string DecisionLog::PrepareDatabase() const {
  DecisionDatabase db(databasePath_, true);
  if (!db.hasTable()) {
    // A new file: the rollback journal (SQLite's default) is what lets it
    // commit together with the files it is attached to.
    db.column("PRAGMA journal_mode=DELETE");
    db.exec("CREATE TABLE IF NOT EXISTS " + std::string(kDecisionTable) +
            " (txid TEXT PRIMARY KEY NOT NULL, decided TEXT NOT NULL)");
  }
  return databasePath_;
}

void DecisionLog::ForgetDecided(const std::string& txId) const {
  DecisionDatabase db(databasePath_, false);
  if (!db.exists() || !db.hasTable()) return;
  db.exec("DELETE FROM " + std::string(kDecisionTable) + " WHERE txid = ?1", &txId);
}

void DecisionLog::RecordCommit(const std::string& txId) const { Append(path_, "COMMIT " + txId + "\n", true); }

void DecisionLog::RecordAbort(const std::string& txId) const { Append(path_, "ABORT " + txId + "\n", true); }

void DecisionLog::RecordDone(const std::string& txId) const {
  Append(path_, "DONE " + txId + "\n", false);
  // When no decision is waiting for recovery any more, the log starts afresh.
  LockedFile f(path_, O_RDWR, LOCK_EX);
  if (!f.ok()) return;
  Tally t(f.readAll());
  for (const auto& id : t.committed)
    if (!Tally::Has(t.done, id)) return;
  if (::ftruncate(f.fd(), 0) == 0) ::fsync(f.fd());
}

bool DecisionLog::IsCommitted(const std::string& txId) const {
  return Tally(ReadLog(path_)).isCommitted(txId) || !DecidedIds(databasePath_, &txId).empty();
}

std::vector<std::string> DecisionLog::Pending() const {
  std::vector<std::string> out = Tally(ReadLog(path_)).pending();
  for (std::string& id : DecidedIds(databasePath_))
    if (!Tally::Has(out, id)) out.push_back(std::move(id));
  return out;
}

}  // namespace qv
