// The decision log of a site: durable commit decisions of transactions with
// several participants, read back by recovery. Two records: the log file, and
// the decision database that a run's SQLite session writes its id into within
// its own commit (see qv/env.h).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qv/env.h"
#include "qv/error.h"
#include "qv/printable.h"

namespace qv {

namespace {

// The log file's format, version 2: a header line, then one record a line, each
// line ending in LF:
//
//   Q-Velora transaction log 2
//   COMMIT <id>      the decision to commit the transaction <id>
//   ABORT <id>       that decision taken back
//   DONE <id>        every participant finished <id>
//
// A file without the header, written by earlier versions of the kit, is version
// 1: the same records without it. An empty file holds no record. A last line
// without its LF is a record whose append a crash cut short: it was never
// synced, so nothing acted on it; readers leave it out and the next append
// removes it (a last line that cannot be such a start is refused). Any other
// line, and any other version, is refused with the file and line: a record
// passed over could strand a decided transaction.
constexpr const char* kHeaderWords = "Q-Velora transaction log";
constexpr const char* kVersion = "2";

[[noreturn]] void RaiseLogError(const std::string& what, const std::string& path, int e) {
  throw ComError(err::Fail, "", "Cannot " + what + " the transaction log \"" + path + "\": " + std::strerror(e));
}

[[noreturn]] void RaiseUnreadable(const std::string& path, const std::string& why) {
  throw ComError(err::Fail, "",
                 "The transaction log \"" + path + "\" cannot be read: " + why +
                     ". Which runs it decided is not known, so nothing commits or is finished through it until "
                     "the file is mended or restored from the site's backup");
}

// A line of the file as an error shows it: quoted, its control characters as
// escapes, a long one cut.
std::string Shown(const std::string& line) {
  const size_t kShown = 80;
  return "\"" + PrintableText(line.substr(0, kShown)) + (line.size() > kShown ? "...\"" : "\"");
}

[[noreturn]] void RaiseUnknownLine(const std::string& path, size_t number, const std::string& line,
                                   const std::string& why) {
  RaiseUnreadable(path, "line " + std::to_string(number) + " (" + Shown(line) + ") " + why);
}

// The records of the log file's text.
struct Tally {
  std::vector<std::string> committed, done, aborted;
  size_t whole = 0;  // the length of the text up to the end of its last whole line

  Tally(const std::string& path, const std::string& text) {
    const size_t lastLf = text.rfind('\n');
    whole = lastLf == std::string::npos ? 0 : lastLf + 1;
    size_t at = 0;
    for (size_t number = 1; at < whole; ++number) {
      const size_t lf = text.find('\n', at);
      std::string line = text.substr(at, lf - at);
      at = lf + 1;
      // A line ending in CR LF (the file went through an editor that writes
      // them) reads as the same line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (number == 1 && line.rfind(kHeaderWords, 0) == 0) {
        const std::string rest = line.substr(std::strlen(kHeaderWords));
        if (rest != std::string(" ") + kVersion)
          RaiseUnreadable(path, "its first line (" + Shown(line) +
                                    ") names a version of its format that this kit does not know (it reads "
                                    "version " + kVersion + ", and version 1 without that line)");
        continue;
      }
      record(path, number, line);
    }
    if (whole < text.size() && !tornAppend(text.substr(whole), whole == 0))
      RaiseUnreadable(path, "its last line (" + Shown(text.substr(whole)) +
                                ") has no line feed, and it is not the start of a record that an append cut short");
  }

  // Whether `tail` (text after the last line feed) is the start of a line the
  // log's appends write: the header (at the start of the file) or a record.
  static bool tornAppend(std::string tail, bool atStart) {
    if (!tail.empty() && tail.back() == '\r') tail.pop_back();
    auto begins = [&](const std::string& line) { return line.compare(0, tail.size(), tail) == 0; };
    if (atStart && tail.size() <= std::strlen(kHeaderWords) + 1 + std::strlen(kVersion) &&
        begins(std::string(kHeaderWords) + " " + kVersion))
      return true;
    for (const std::string verb : {"COMMIT ", "ABORT ", "DONE "}) {
      if (tail.size() <= verb.size()) {
        if (begins(verb)) return true;
      } else if (tail.compare(0, verb.size(), verb) == 0 && Plain(tail.substr(verb.size()))) {
        return true;
      }
    }
    return false;
  }

  // A transaction id as the log writes it: no space or control character.
  static bool Plain(const std::string& id) {
    return std::all_of(id.begin(), id.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) != 0x7F;
    });
  }

  void record(const std::string& path, size_t number, const std::string& line) {
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    std::vector<std::string>* into = verb == "COMMIT" ? &committed
                                     : verb == "ABORT" ? &aborted
                                     : verb == "DONE"  ? &done
                                                       : nullptr;
    if (!into) RaiseUnknownLine(path, number, line, "is no COMMIT, ABORT or DONE record");
    const std::string id = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (id.empty() || !Plain(id)) RaiseUnknownLine(path, number, line, "names no transaction after its " + verb);
    into->push_back(id);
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
  // Whether every decision to commit is done once `id` is.
  bool allDoneWith(const std::string& id) const {
    for (const auto& c : committed)
      if (c != id && !Has(done, c)) return false;
    return true;
  }
};

// The log file, opened without following a symbolic link, locked, and read.
// With `create`, a missing file is made; without it, a missing file is no log.
class LogFile {
 public:
  LogFile(const Env& env, const std::string& path, bool create) {
    const int flags = (create ? O_RDWR | O_APPEND | O_CREAT : O_RDONLY) | O_NOFOLLOW;
    if (int e = env.LockFile(path, flags, create ? LOCK_EX : LOCK_SH, 0666, file_)) {
      if (e == ENOENT && !create) return;
      if (e == ELOOP || e == EISDIR) RaiseNotAFile(path);
      RaiseLogError(create ? "open" : "read", path, e);
    }
    struct stat st {};
    if (::fstat(file_.fd(), &st) != 0) RaiseLogError("read", path, errno);
    if (!S_ISREG(st.st_mode)) RaiseNotAFile(path);
    if (int e = env.ReadRest(file_, text_); e != 0) RaiseLogError("read", path, e);
  }

  int fd() const { return file_.fd(); }
  File& file() { return file_; }
  const std::string& text() const { return text_; }

 private:
  [[noreturn]] static void RaiseNotAFile(const std::string& path) {
    RaiseUnreadable(path, "it is no regular file (a symbolic link or another object stands at its path)");
  }

  File file_;
  std::string text_;
};

// Appends a record line to the log under its lock: a torn last line goes
// first, and a log without lines gets the header. A log that cannot be read is
// refused before anything is written. With `doneId`, the line says that
// transaction is done; when that leaves no decision waiting for recovery, the
// log is emptied instead (it starts afresh).
void Append(const Env& env, const std::string& path, const std::string& line, bool durable,
            const std::string* doneId = nullptr) {
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  LogFile f(env, path, true);
  const Tally t(path, f.text());
  if (doneId && t.allDoneWith(*doneId)) {
    if (::ftruncate(f.fd(), 0) == 0) env.Sync(f.file());
    return;
  }
  if (t.whole < f.text().size() && ::ftruncate(f.fd(), static_cast<off_t>(t.whole)) != 0)
    RaiseLogError("write", path, errno);
  const std::string out = (t.whole == 0 ? std::string(kHeaderWords) + " " + kVersion + "\n" : "") + line + "\n";
  if (int e = env.Write(f.file(), out); e != 0) RaiseLogError("write", path, e);
  if (durable) {
    if (int e = env.Sync(f.file()); e != 0) RaiseLogError("flush", path, e);
    // A new file is durable only once its directory entry is.
    if (!existed)
      if (int e = env.SyncFolder(FolderOf(path)); e != 0) RaiseLogError("flush", path, e);
  }
}

// The log's records under a shared lock; none when there is no log.
Tally ReadLog(const Env& env, const std::string& path) {
  LogFile f(env, path, false);
  return Tally(path, f.text());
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

DecisionLog::DecisionLog(const Env& env, std::string path) : env_(&env), path_(std::move(path)), databasePath_(DatabasePathOf(path_)) {}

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

void DecisionLog::RecordCommit(const std::string& txId) const { Append(*env_, path_, "COMMIT " + txId, true); }

void DecisionLog::RecordAbort(const std::string& txId) const { Append(*env_, path_, "ABORT " + txId, true); }

void DecisionLog::RecordDone(const std::string& txId) const { Append(*env_, path_, "DONE " + txId, false, &txId); }

bool DecisionLog::IsCommitted(const std::string& txId) const {
  return ReadLog(*env_, path_).isCommitted(txId) || !DecidedIds(databasePath_, &txId).empty();
}

std::vector<std::string> DecisionLog::Pending() const {
  std::vector<std::string> out = ReadLog(*env_, path_).pending();
  for (std::string& id : DecidedIds(databasePath_))
    if (!Tally::Has(out, id)) out.push_back(std::move(id));
  return out;
}

}  // namespace qv
