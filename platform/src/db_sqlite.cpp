// The SQLite backend. Every connection registers GETDATE() (the data access
// clock as "YYYY-MM-DD HH:MM:SS.mmm"), a ROUND that rounds half away from zero
// on the shortest decimal form of a double, and the exact ROUND of a quotient
// that ROUND(<column>/<decimal literal>, <digits>) is evaluated with. In a transaction, every SQLite file
// goes through one connection: the first file is "main", the others are attached
// at their first use, so that SQLite's multi-file commit (rollback journal, a
// super-journal across files) makes the run atomic.
#include <fcntl.h>
// The pre-update hook tells a statement watcher the rows a statement changes.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>

#include "db_impl.h"
#include "qv/site_backup.h"
#include "qv/text.h"

namespace qv::db::detail {

namespace {

constexpr int kAutocommitBusyMs = 30 * 1000;       // a statement outside a run
constexpr int kTransactionBusyMs = 10 * 60 * 1000;  // a run waits for another one
// The page cache of each database file in a run, in KiB (SQLite's default is
// 2 MiB). A run changes many pages of large tables in one transaction; with
// the default cache the changed pages spill into the file long before the
// commit (a spill syncs the journal and writes the page, which the commit may
// write again). The cache only grows as far as a run reads: a site's four
// files take at most 512 MiB.
constexpr int kTransactionCacheKiB = 128 * 1024;
// Each statement of a run is undone alone when it fails, so SQLite keeps a
// statement journal of the pages it changes; past 64 KiB that journal goes to
// a temporary file. A run's per-currency UPDATEs each change most pages of
// their table: at 300,000 catalog prices an internal run wrote 200 MB into
// such files against 28 MB into the rollback journals. A statement journal
// only undoes a statement inside a live transaction and plays no part in
// recovery after a crash (the rollback journal does), so the run's connection
// keeps them in memory; it holds at most the pages of the one statement that
// runs (about the size of the table it changes). Its temporary tables (the
// index of a long IN list) are in memory too. (SQLite 3.40's other way, a
// larger threshold before the file through SQLITE_CONFIG_STMTJRNL_SPILL,
// fails the statement with "database or disk is full" once a journal grows
// past a threshold above 128 KiB.)
constexpr const char* kStatementJournalsInMemory = "PRAGMA temp_store=MEMORY";

// Per-connection data of the registered functions.
struct FunctionData {
  std::string now;  // GETDATE() of the running statement, set from the site's clock before it runs
};

void GetDateFn(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* data = static_cast<FunctionData*>(sqlite3_user_data(ctx));
  const std::string text = data ? data->now : std::string();
  sqlite3_result_text(ctx, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void RoundFn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  int digits = 0;
  if (argc == 2) {
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL) {
      sqlite3_result_null(ctx);
      return;
    }
    digits = sqlite3_value_int(argv[1]);
  }
  sqlite3_value* x = argv[0];
  switch (sqlite3_value_numeric_type(x)) {
    case SQLITE_NULL:
      sqlite3_result_null(ctx);
      return;
    case SQLITE_INTEGER: {
      sqlite3_int64 v = sqlite3_value_int64(x);
      if (digits >= 0) {
        sqlite3_result_int64(ctx, v);  // SQL Server: ROUND of an integer stays an integer
        return;
      }
      double r = RoundHalfAway(static_cast<double>(v), digits);
      sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(r));
      return;
    }
    default:
      sqlite3_result_double(ctx, RoundHalfAway(sqlite3_value_double(x), std::clamp(digits, -308, 330)));
      return;
  }
}

// qv_round_quotient(x, 'divisor', digits): ROUND(x/divisor, digits) on exact
// decimals (see kRoundQuotientFunction). A value that is no number, or too long
// for exact arithmetic, is divided as SQLite would and rounded on the result.
void RoundQuotientFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[2]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const int digits = std::clamp(sqlite3_value_int(argv[2]), -308, 330);
  const char* d = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const std::string_view divisor = d ? d : "";
  // The divisor is a literal of the statement: read once, and kept by SQLite
  // with the statement for the rows after this one.
  using Divisor = std::optional<decimal::Decimal>;
  const auto* kept = static_cast<const Divisor*>(sqlite3_get_auxdata(ctx, 1));
  const Divisor parsed = kept ? *kept : decimal::FromLiteral(divisor);
  if (!kept) sqlite3_set_auxdata(ctx, 1, new Divisor(parsed), [](void* p) { delete static_cast<Divisor*>(p); });
  sqlite3_value* x = argv[0];
  std::optional<double> r;
  switch (sqlite3_value_numeric_type(x)) {
    case SQLITE_NULL:
      sqlite3_result_null(ctx);
      return;
    case SQLITE_INTEGER:
      if (divisor.find('.') == std::string_view::npos) {
        // An integer divided by an integer stays an integer division, as in SQL Server.
        const sqlite3_int64 f = std::strtoll(d ? d : "", nullptr, 10);
        if (f == 0) {
          sqlite3_result_null(ctx);
          return;
        }
        const sqlite3_int64 q = sqlite3_value_int64(x) / f;
        sqlite3_result_int64(ctx, digits >= 0 ? q
                                              : static_cast<sqlite3_int64>(RoundHalfAway(static_cast<double>(q), digits)));
        return;
      }
      r = RoundedQuotient(static_cast<int64_t>(sqlite3_value_int64(x)), parsed, digits);
      break;
    case SQLITE_FLOAT:
      r = RoundedQuotient(sqlite3_value_double(x), parsed, digits);
      break;
    default:
      break;
  }
  if (!r) {
    const double f = std::strtod(d ? d : "", nullptr);
    r = f == 0.0 ? std::nan("") : RoundHalfAway(sqlite3_value_double(x) / f, digits);
  }
  if (std::isnan(*r)) {
    sqlite3_result_null(ctx);  // SQLite's answer to a division by zero
    return;
  }
  sqlite3_result_double(ctx, *r);
}

void RegisterFunctions(sqlite3* db, FunctionData* data) {
  const int flags = SQLITE_UTF8;
  sqlite3_create_function_v2(db, "getdate", 0, flags, data, GetDateFn, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "round", 1, flags | SQLITE_DETERMINISTIC, nullptr, RoundFn, nullptr,
                             nullptr, nullptr);
  sqlite3_create_function_v2(db, "round", 2, flags | SQLITE_DETERMINISTIC, nullptr, RoundFn, nullptr,
                             nullptr, nullptr);
  sqlite3_create_function_v2(db, kRoundQuotientFunction, 3, flags | SQLITE_DETERMINISTIC, nullptr, RoundQuotientFn,
                             nullptr, nullptr, nullptr);
}

// The files of the connection that SQLite opened read-only (the process may
// not write them), as "\"a\", \"b\"".
std::string ReadOnlyFiles(sqlite3* db) {
  std::string out;
  for (int i = 0; const char* schema = sqlite3_db_name(db, i); ++i) {
    const char* file = sqlite3_db_filename(db, schema);
    if (sqlite3_db_readonly(db, schema) == 1 && file && *file)
      out += (out.empty() ? "\"" : ", \"") + std::string(file) + "\"";
  }
  return out;
}

[[noreturn]] void RaiseSqlite(sqlite3* db) {
  std::string msg = sqlite3_errmsg(db);
  if ((sqlite3_errcode(db) & 0xff) == SQLITE_READONLY) {
    const std::string files = ReadOnlyFiles(db);
    if (!files.empty()) msg += ": this process may not write " + files;
  }
  if (msg.rfind("no such table", 0) == 0) Raise(err::NoSuchTable, msg);
  Raise(err::SqlError, msg);
}

DataType TypeOfDecl(const char* decl) {
  if (!decl) return adVariant;
  std::string d = text::AsciiUpper(decl);
  if (d.find("BOOL") != std::string::npos || d == "BIT") return adBoolean;
  if (d.find("DATE") != std::string::npos || d.find("TIME") != std::string::npos) return adDBTimeStamp;
  if (d.find("INT") != std::string::npos) return adInteger;
  if (d.find("CHAR") != std::string::npos || d.find("TEXT") != std::string::npos ||
      d.find("CLOB") != std::string::npos)
    return adVarChar;
  if (d.find("REAL") != std::string::npos || d.find("FLOA") != std::string::npos ||
      d.find("DOUB") != std::string::npos)
    return adDouble;
  if (d.find("NUM") != std::string::npos || d.find("DEC") != std::string::npos ||
      d.find("MONEY") != std::string::npos)
    return adNumeric;
  return adVariant;
}

// "YYYY-MM-DD HH:MM:SS.mmm"
bool IsGetDateForm(const std::string& s) {
  static const char kPattern[] = "dddd-dd-dd dd:dd:dd.ddd";
  if (s.size() != sizeof kPattern - 1) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kPattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kPattern[i])
      return false;
  }
  return true;
}

Variant ColumnValue(sqlite3_stmt* st, int i, DataType type) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      return Variant::null();
    case SQLITE_INTEGER: {
      sqlite3_int64 v = sqlite3_column_int64(st, i);
      if (type == adBoolean) return Variant(v != 0);
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
        return Variant(static_cast<int32_t>(v));
      return Variant(static_cast<double>(v));
    }
    case SQLITE_FLOAT:
      return Variant(sqlite3_column_double(st, i));
    default: {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
      // Date columns, and expressions in GETDATE()'s own form, read as dates.
      if (type == adDBTimeStamp || (type == adVariant && IsGetDateForm(s)))
        if (auto d = ParseDateText(s)) return Variant(*d);
      return Variant(std::move(s));
    }
  }
}

struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

// The statements of one connection prepared with their keys as parameters
// (see Parameterize), by text. Finalized before the connection closes.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  sqlite3_stmt* find(const std::string& text) const {
    auto it = statements_.find(text);
    return it == statements_.end() ? nullptr : it->second;
  }
  void add(const std::string& text, sqlite3_stmt* st) {
    // A run sends a few dozen shapes of statement; a connection that sends
    // ever new ones starts over rather than grow.
    if (statements_.size() >= kMaxStatements) clear();
    statements_.emplace(text, st);
  }
  void clear() {
    for (auto& [text, st] : statements_) sqlite3_finalize(st);
    statements_.clear();
  }

 private:
  static constexpr size_t kMaxStatements = 256;
  std::map<std::string, sqlite3_stmt*> statements_;
};

// Steps a prepared statement to its end; its rows (the first result with
// columns) or the rows it changed go into `out`.
void StepInto(sqlite3* db, sqlite3_stmt* st, QueryResult& out, bool& haveRows) {
  QueryResult cur;
  int cols = sqlite3_column_count(st);
  cur.hasColumns = cols > 0;
  std::vector<DataType> types;
  for (int i = 0; i < cols; ++i) {
    DataType t = TypeOfDecl(sqlite3_column_decltype(st, i));
    types.push_back(t);
    const char* name = sqlite3_column_name(st, i);
    cur.fields.push_back(FieldInfo{name ? name : "", t, 0, adFldIsNullable});
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<Variant> row;
    row.reserve(static_cast<size_t>(cols));
    for (int i = 0; i < cols; ++i) row.push_back(ColumnValue(st, i, types[static_cast<size_t>(i)]));
    cur.rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) RaiseSqlite(db);
  if (!sqlite3_stmt_readonly(st) && cols == 0) cur.affected = sqlite3_changes64(db);
  if (!haveRows) {
    if (cur.hasColumns) {
      out = std::move(cur);
      haveRows = true;
    } else {
      out.affected = cur.affected;
    }
  }
}

// Runs the statement (read as `scan`) through its prepared form in `cache`
// when it has one (prepared at the first use); false when it cannot be run that way.
bool RunCached(sqlite3* db, const std::string& statement, const StatementScan& scan, StatementCache& cache,
               QueryResult& out) {
  std::optional<ParameterizedStatement> p = Parameterized(statement, scan, true);
  if (!p) return false;
  sqlite3_stmt* st = cache.find(p->text);
  if (!st) {
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, p->text.c_str(), static_cast<int>(p->text.size()), &st, &tail) != SQLITE_OK || !st ||
        sqlite3_bind_parameter_count(st) != static_cast<int>(p->values.size())) {
      // Whatever SQLite makes of it, the statement as written decides.
      sqlite3_finalize(st);
      return false;
    }
    cache.add(p->text, st);
  }
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  } reset{st};
  for (size_t k = 0; k < p->values.size(); ++k) {
    const ParameterizedStatement::Value& v = p->values[k];
    const int index = static_cast<int>(k) + 1;
    const int rc = v.isInteger ? sqlite3_bind_int64(st, index, v.integer)
                               : sqlite3_bind_text(st, index, v.text.data(), static_cast<int>(v.text.size()),
                                                   SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) RaiseSqlite(db);
  }
  bool haveRows = false;
  StepInto(db, st, out, haveRows);
  return true;
}

// The text SQLite is given for `statement`: "IN ()" refused as SQL Server
// refuses it, quotient roundings evaluated exactly, long IN lists as one
// value each. One pass over the text reads all that the run needs of it (`scan`).
std::string SqliteText(const std::string& statement, const StatementScan& scan) {
  if (scan.emptyInList) Raise(err::SqlError, "near \")\": syntax error");
  if (!scan.roundings.empty()) return StatementText(statement, scan, true, false);
  return scan.longLists.empty() ? statement : LongListText(statement, scan);
}

QueryResult Run(sqlite3* db, const std::string& statement, StatementCache* cache = nullptr) {
  const StatementScan scan = ScanStatement(statement);
  if (scan.emptyInList) Raise(err::SqlError, "near \")\": syntax error");
  QueryResult out;
  // A statement with a long list is not kept prepared: its text is its own.
  if (cache && scan.longLists.empty() && RunCached(db, statement, scan, *cache, out)) return out;
  const std::string sql = SqliteText(statement, scan);
  const char* tail = sql.c_str();
  const char* end = tail + sql.size();
  bool haveRows = false;
  while (tail < end) {
    Stmt s;
    if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &s.st, &tail) != SQLITE_OK)
      RaiseSqlite(db);
    if (!s.st) continue;  // blanks or a comment
    StepInto(db, s.st, out, haveRows);
  }
  return out;
}

// Cells as SQLite's values: what a scan or a row change hands over.
class ValueRow : public ScanRow {
 public:
  Kind kind(size_t i) const override {
    switch (sqlite3_value_type(value(i))) {
      case SQLITE_NULL:
        return Kind::Null;
      case SQLITE_INTEGER:
        return Kind::Integer;
      case SQLITE_FLOAT:
        return Kind::Real;
      default:
        return Kind::Text;
    }
  }
  int64_t integer(size_t i) const override { return sqlite3_value_int64(value(i)); }
  double real(size_t i) const override { return sqlite3_value_double(value(i)); }
  std::string_view text(size_t i) const override {
    sqlite3_value* v = value(i);
    const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
  }

 protected:
  ~ValueRow() = default;
  virtual sqlite3_value* value(size_t i) const = 0;
};

// A row of a statement being stepped, read in place: each cell's value is
// taken once per row (the only call that takes the connection's mutex), and
// read from there.
class StmtRow final : public ValueRow {
 public:
  explicit StmtRow(sqlite3_stmt* st) : st_(st), cells_(static_cast<size_t>(sqlite3_column_count(st))) {}
  void load() {
    for (size_t i = 0; i < cells_.size(); ++i) cells_[i] = sqlite3_column_value(st_, static_cast<int>(i));
  }
  size_t size() const override { return cells_.size(); }

 private:
  sqlite3_value* value(size_t i) const override { return cells_[i]; }
  sqlite3_stmt* st_;
  std::vector<sqlite3_value*> cells_;
};

// A row that a statement changes, from SQLite's pre-update hook; the values
// are taken when asked for.
class HookedChange final : public RowChange {
 public:
  class Values final : public ValueRow {
   public:
    Values(sqlite3* db, bool old) : db_(db), old_(old) {}
    size_t size() const override { return static_cast<size_t>(sqlite3_preupdate_count(db_)); }

   private:
    // A cell is asked for its kind, then its value: the last one is kept.
    sqlite3_value* value(size_t i) const override {
      if (i == lastIndex_) return last_;
      sqlite3_value* v = nullptr;
      const int rc = old_ ? sqlite3_preupdate_old(db_, static_cast<int>(i), &v)
                          : sqlite3_preupdate_new(db_, static_cast<int>(i), &v);
      if (rc != SQLITE_OK || !v)
        throw std::runtime_error(std::string("the changed row's value could not be read: ") + sqlite3_errstr(rc));
      lastIndex_ = i;
      last_ = v;
      return v;
    }
    sqlite3* db_;
    bool old_;
    mutable size_t lastIndex_ = static_cast<size_t>(-1);
    mutable sqlite3_value* last_ = nullptr;
  };

  HookedChange(sqlite3* db, int op, const char* table, sqlite3_int64 rowid, sqlite3_int64 newRowid)
      : db_(db), op_(op == SQLITE_INSERT ? Op::Insert : op == SQLITE_DELETE ? Op::Delete : Op::Update),
        table_(table ? table : ""), rowid_(rowid), newRowid_(newRowid), before_(db, true), after_(db, false) {}
  Op op() const override { return op_; }
  std::string_view table() const override { return table_; }
  int64_t rowid() const override { return op_ == Op::Insert ? newRowid_ : rowid_; }
  int64_t newRowid() const override { return newRowid_; }
  int depth() const override { return sqlite3_preupdate_depth(db_); }
  const ScanRow& before() const override { return before_; }
  const ScanRow& after() const override { return after_; }

 private:
  sqlite3* db_;
  Op op_;
  std::string_view table_;
  int64_t rowid_, newRowid_;
  Values before_, after_;
};

// Tells `watcher` (the hook's context) every row a statement changes while it runs.
class ChangeHook {
 public:
  ChangeHook(sqlite3* db, StatementWatcher& watcher) : db_(db) {
    sqlite3_preupdate_hook(db_, &ChangeHook::Changed, &watcher);
  }
  ~ChangeHook() { sqlite3_preupdate_hook(db_, nullptr, nullptr); }
  ChangeHook(const ChangeHook&) = delete;
  ChangeHook& operator=(const ChangeHook&) = delete;

 private:
  static void Changed(void* context, sqlite3* db, int op, const char*, const char* table, sqlite3_int64 rowid,
                      sqlite3_int64 newRowid) {
    try {
      static_cast<StatementWatcher*>(context)->changed(HookedChange(db, op, table, rowid, newRowid));
    } catch (...) {
      // Watching never changes what a statement does.
    }
  }
  sqlite3* db_;
};

// Runs `statement` as Run does, handing the rows of its statements to `row`
// as they are stepped.
void Scan(sqlite3* db, const std::string& statement, const StatementWatcher::Query::Row& row) {
  const std::string sql = SqliteText(statement, ScanStatement(statement));
  const char* tail = sql.c_str();
  const char* end = tail + sql.size();
  while (tail < end) {
    Stmt s;
    if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &s.st, &tail) != SQLITE_OK) RaiseSqlite(db);
    if (!s.st) continue;
    StmtRow current(s.st);
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      current.load();
      row(current);
    }
    if (rc != SQLITE_DONE) RaiseSqlite(db);
  }
}

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    Raise(err::SqlError, msg);
  }
}

std::string QueryText(sqlite3* db, const std::string& sql) {
  Stmt s;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.st, nullptr) != SQLITE_OK) RaiseSqlite(db);
  int rc = sqlite3_step(s.st);
  if (rc == SQLITE_ROW) {
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s.st, 0));
    return p ? p : "";
  }
  if (rc != SQLITE_DONE) RaiseSqlite(db);
  return {};
}

// Opens an existing database file (never creates one: a missing file is a
// connection failure, as a missing database is on a server).
sqlite3* OpenFile(const std::string& path, int busyMs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    Raise(err::ConnectionFailed, "Cannot open the database \"" + path + "\": " + msg);
  }
  sqlite3_busy_timeout(db, busyMs);
  sqlite3_extended_result_codes(db, 0);
  // Reading the schema tells a database file from any other file now, not at the
  // first statement.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    Raise(err::ConnectionFailed, "Cannot open the database \"" + path + "\": " + msg);
  }
  return db;
}

// A file in WAL mode cannot commit atomically with other files: a run switches
// it to the rollback journal first (on a connection of its own, as the switch
// cannot happen inside the run's transaction) and back to WAL when the run has
// ended (a run killed in between leaves it in rollback journal mode, which
// SQLite reads as well). Returns true when it switched the file.
bool EnsureRollbackJournal(const std::string& path) {
  sqlite3* db = OpenFile(path, kTransactionBusyMs);
  std::string mode;
  bool switched = false;
  try {
    mode = Lower(QueryText(db, "PRAGMA journal_mode"));
    if (mode == "wal") {
      mode = Lower(QueryText(db, "PRAGMA journal_mode=DELETE"));
      switched = mode != "wal";
    }
  } catch (const ComError& e) {
    sqlite3_close_v2(db);
    Raise(err::ConnectionFailed, "Cannot open the database \"" + path + "\": " + e.description());
  }
  sqlite3_close_v2(db);
  if (mode == "wal")
    Raise(err::ConnectionFailed, "The database \"" + path +
                                     "\" is in WAL journal mode and cannot take part in a run while it is in use");
  return switched;
}

// Puts a file that a run switched to the rollback journal back into WAL mode
// (best effort: a file in use by another connection stays as it is).
void RestoreWal(const std::string& path) noexcept {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, kAutocommitBusyMs);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

class SqliteAutoSession : public Session {
 public:
  SqliteAutoSession(std::shared_ptr<Env> env, const Target& t) : env_(std::move(env)) {
    db_ = OpenFile(t.database, kAutocommitBusyMs);
    RegisterFunctions(db_, &fn_);
  }
  ~SqliteAutoSession() override { sqlite3_close_v2(db_); }

  QueryResult run(const std::string& sql) override {
    std::lock_guard<std::mutex> lock(mu_);
    fn_.now = DateText(env_->Now());
    return Run(db_, sql);
  }
  Backend backend() const override { return Backend::SQLite; }

 private:
  std::shared_ptr<Env> env_;  // its clock is GETDATE()
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  FunctionData fn_;
};

// The file at a path, by device and inode; nullopt when there is none.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};
std::optional<FileIdentity> IdentityAt(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// The schema the decision database is attached as (see DecisionLog).
constexpr const char* kDecisionSchema = "qv_decisions";

// The one SQLite session of a transaction.
class SqliteTxSession : public Session, public mts::Resource {
 public:
  SqliteTxSession(std::shared_ptr<TxShared> shared, const std::string& mainPath)
      : shared_(std::move(shared)), mainPath_(mainPath) {
    if (EnsureRollbackJournal(mainPath)) switchedFromWal_.push_back(mainPath);
    const std::optional<FileIdentity> before = IdentityAt(mainPath);
    try {
      db_ = OpenFile(mainPath, kTransactionBusyMs);
    } catch (...) {
      for (const std::string& path : switchedFromWal_) RestoreWal(path);
      throw;
    }
    try {
      identities_[mainPath] = OpenedIdentity(mainPath, before);
    } catch (...) {
      sqlite3_close_v2(db_);
      for (const std::string& path : switchedFromWal_) RestoreWal(path);
      throw;
    }
    RegisterFunctions(db_, &fn_);
    try {
      Exec(db_, ("PRAGMA main.cache_size=-" + std::to_string(kTransactionCacheKiB)).c_str());
      // Statement journals in memory (see kStatementJournalsInMemory), set
      // before the transaction begins, where SQLite takes it.
      Exec(db_, kStatementJournalsInMemory);
      Exec(db_, "BEGIN IMMEDIATE");
    } catch (...) {
      sqlite3_close_v2(db_);
      throw;
    }
    schemas_[mainPath] = "main";
    shared_->sessionStarted();
  }

  ~SqliteTxSession() override { finish(); }

  // Makes `path` reachable on this session: attached at its first use.
  void attach(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    attachLocked(path, "db" + std::to_string(schemas_.size() + 1));
  }

  QueryResult run(const std::string& sql) override {
    std::lock_guard<std::mutex> lock(mu_);
    return runLocked(sql);
  }
  QueryResult runWatched(const std::string& sql, StatementWatcher& watcher) override {
    std::lock_guard<std::mutex> lock(mu_);
    const ChangeHook hook(db_, watcher);
    return runLocked(sql);
  }
  QueryResult runLocked(const std::string& sql) {
    QueryResult out;
    inRun([&] { out = Run(db_, sql, &statements_); });
    return out;
  }
  void scan(const std::string& sql, const StatementWatcher::Query::Row& row) override {
    std::lock_guard<std::mutex> lock(mu_);
    inRun([&] { Scan(db_, sql, row); });
  }
  // Runs `work` (statements of the run, mu_ held) inside the transaction.
  template <class Work>
  void inRun(Work&& work) {
    requireActive();
    fn_.now = DateText(shared_->env()->Now());
    try {
      work();
    } catch (...) {
      // A full disk, an I/O error or an ON CONFLICT ROLLBACK makes SQLite roll
      // back the whole transaction; the session then ends with it, so that no
      // later statement of the run slips into autocommit.
      if (sqlite3_get_autocommit(db_)) finishLocked();
      throw;
    }
    if (sqlite3_get_autocommit(db_)) {
      finishLocked();
      Raise(kNoTransaction, "The statement ended the transaction of the run; its work was not kept.");
    }
  }
  Backend backend() const override { return Backend::SQLite; }
  bool enlisted() const override { return true; }
  bool tellsChanges() const override { return true; }

  // SQLite keeps no prepared commit of its own: with other participants it is
  // the last resource, and its commit is the transaction's decision. The
  // transaction's id goes into the decision database, attached for that, so
  // that SQLite's multi-file commit (rollback journals and a super-journal)
  // makes the id durable exactly when the site's files commit. Before that,
  // every file must still be the one the session opened.
  bool canPrepare() const override { return false; }
  void prepare(const std::string&) override {
    std::lock_guard<std::mutex> lock(mu_);
    requireActive();
    requireSameFiles();
  }
  void commitPrepared(const std::string& txId) override {
    std::lock_guard<std::mutex> lock(mu_);
    requireActive();
    try {
      const std::string path = shared_->env()->decisionLog().PrepareDatabase();
      attachLocked(path, kDecisionSchema);
      Stmt s;
      const std::string sql = DecisionLog::RecordStatement(kDecisionSchema);
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.st, nullptr) != SQLITE_OK) RaiseSqlite(db_);
      sqlite3_bind_text(s.st, 1, txId.c_str(), static_cast<int>(txId.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(s.st) != SQLITE_DONE) RaiseSqlite(db_);
    } catch (...) {
      rollbackLocked();
      throw;
    }
    commitLocked();
  }

  void commitOnePhase() override {
    std::lock_guard<std::mutex> lock(mu_);
    requireActive();
    commitLocked();
  }

  void rollback() noexcept override {
    std::lock_guard<std::mutex> lock(mu_);
    rollbackLocked();
  }

 private:
  void rollbackLocked() noexcept {
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    finishLocked();
  }

  void commitLocked() {
    try {
      requireSameFiles();
    } catch (...) {
      rollbackLocked();
      throw;
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string msg = sqlite3_errmsg(db_);
      if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      finishLocked();
      std::string files = "\"" + mainPath_ + "\"";
      for (const auto& [path, alias] : schemas_)
        if (path != mainPath_) files += ", \"" + path + "\"";
      Raise(err::SqlError, "The commit of the SQLite database" + std::string(schemas_.size() > 1 ? "s " : " ") +
                               files + " failed: " + msg);
    }
    finishLocked();
  }

  void attachLocked(const std::string& path, const std::string& alias) {
    requireActive();
    if (schemas_.count(path)) return;
    // (also tells a missing or foreign file)
    if (EnsureRollbackJournal(path)) switchedFromWal_.push_back(path);
    const std::optional<FileIdentity> before = IdentityAt(path);
    Stmt s;
    std::string sql = "ATTACH DATABASE ?1 AS " + alias;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.st, nullptr) != SQLITE_OK) RaiseSqlite(db_);
    sqlite3_bind_text(s.st, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.st) != SQLITE_DONE) {
      std::string msg = sqlite3_errmsg(db_);
      Raise(err::ConnectionFailed, "Cannot open the database \"" + path + "\": " + msg);
    }
    Exec(db_, ("PRAGMA " + alias + ".cache_size=-" + std::to_string(kTransactionCacheKiB)).c_str());
    schemas_[path] = alias;
    identities_[path] = OpenedIdentity(path, before);
  }

  // The file the session opened at `path`: the one that was there just before
  // and just after the opening (a file renamed over it meanwhile is refused).
  static FileIdentity OpenedIdentity(const std::string& path, const std::optional<FileIdentity>& before) {
    const std::optional<FileIdentity> after = IdentityAt(path);
    if (!before || !after || !(*before == *after))
      Raise(err::ConnectionFailed, "The database \"" + path + "\" was replaced while it was being opened");
    return *after;
  }

  // Before the commit: every file of the session must still be the file at its
  // path. One replaced (renamed over, removed) while the run worked would take
  // the run's work into a file nobody reads any more.
  void requireSameFiles() const {
    for (const auto& [path, identity] : identities_) {
      const std::optional<FileIdentity> now = IdentityAt(path);
      if (!now || !(*now == identity))
        Raise(err::SqlError, "The database \"" + path + "\" was " + (now ? "replaced" : "removed") +
                                 " while the run worked on it; nothing of the run was committed");
    }
  }

  void requireActive() const {
    if (!db_)
      Raise(kNoTransaction,
            "The transaction has already been implicitly or explicitly committed or aborted.");
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mu_);
    finishLocked();
  }
  void finishLocked() {
    if (!db_) return;
    statements_.clear();
    sqlite3_close_v2(db_);  // an open transaction rolls back with it
    db_ = nullptr;
    for (const std::string& path : switchedFromWal_) RestoreWal(path);  // still under the run lock
    switchedFromWal_.clear();
    shared_->sessionResolved();
  }

  std::shared_ptr<TxShared> shared_;
  const std::string mainPath_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  FunctionData fn_;
  StatementCache statements_;
  std::map<std::string, std::string> schemas_;  // file path -> schema name
  std::map<std::string, FileIdentity> identities_;  // file path -> the file opened there
  std::vector<std::string> switchedFromWal_;     // files to put back into WAL mode
};

// Every SQLite file of a transaction shares this one session.
constexpr const char* kSqliteKey = "qv.db.sqlite";

}  // namespace

std::shared_ptr<Session> OpenSqlite(std::shared_ptr<Env> env, const Target& target) {
  return std::make_shared<SqliteAutoSession>(std::move(env), target);
}

std::shared_ptr<Session> EnlistSqlite(mts::Transaction& tx, const Target& target) {
  auto resource = tx.enlist(kSqliteKey, [&]() -> std::shared_ptr<mts::Resource> {
    return std::make_shared<SqliteTxSession>(TxShared::For(tx), target.database);
  });
  auto session = std::dynamic_pointer_cast<SqliteTxSession>(resource);
  if (!session) Raise(err::Unexpected, "The transaction holds a foreign SQLite session");
  session->attach(target.database);
  return session;
}

// ---- the backend's entry ----

namespace {

namespace fs = std::filesystem;

// The suffixes of what a writer of a database file keeps beside it.
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

void RemoveDatabaseFile(const std::string& file) {
  std::error_code ec;
  fs::remove(fs::path(file), ec);
  for (const char* suffix : kCompanions) fs::remove(fs::path(file + suffix), ec);
}

[[noreturn]] void Refuse(const std::string& description) { Raise(err::Fail, description); }

void ExecSite(sqlite3* db, const std::string& sql, const std::string& what) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    Refuse(what + ": " + message);
  }
}

// Inserts rows through one prepared statement per table.
class SqliteRowLoader : public RowLoader {
 public:
  SqliteRowLoader(sqlite3* db, std::string file) : db_(db), file_(std::move(file)) {}
  ~SqliteRowLoader() override { sqlite3_finalize(insert_); }
  void Begin(const std::string& table, const std::vector<std::string>& columns) override {
    std::string sql = "INSERT INTO " + table + " (";
    std::string marks;
    for (const std::string& column : columns) {
      sql += (marks.empty() ? "" : ", ") + column;
      marks += marks.empty() ? "?" : ", ?";
    }
    sql += ") VALUES (" + marks + ")";
    table_ = table;
    Check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert_, nullptr));
  }
  void Row(const std::vector<std::optional<std::string>>& values) override {
    for (size_t i = 0; i < values.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      Check(values[i] ? sqlite3_bind_text(insert_, at, values[i]->data(), static_cast<int>(values[i]->size()),
                                          SQLITE_STATIC)
                      : sqlite3_bind_null(insert_, at));
    }
    if (sqlite3_step(insert_) != SQLITE_DONE) Check(sqlite3_errcode(db_));
    sqlite3_reset(insert_);
  }
  void End() override {
    sqlite3_finalize(insert_);
    insert_ = nullptr;
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK)
      Refuse("cannot write the sample rows of " + table_ + " into " + file_ + ": " + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  std::string file_;
  std::string table_;
  sqlite3_stmt* insert_ = nullptr;
};

// Runs the schema and the rows on the new, empty file, in one transaction.
void FillNewFile(const std::string& file, const std::string& script, const std::function<void(RowLoader&)>& fill) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, &sqlite3_close);
  if (rc != SQLITE_OK) Refuse("cannot open " + file + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  ExecSite(db, "BEGIN;\n" + script, "cannot create the schema in " + file);
  try {
    if (fill) {
      SqliteRowLoader loader(db, file);
      fill(loader);
    }
    ExecSite(db, "COMMIT", "cannot create the schema in " + file);
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::string QuoteText(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The copies of every file, read inside one read transaction of one
// connection that has the other files attached: together they are one moment.
void CopyFilesAtOneMoment(const std::vector<std::pair<std::string, std::string>>& fileAndCopy) {
  if (fileAndCopy.empty()) return;
  for (const auto& [file, copy] : fileAndCopy)
    if (::access(file.c_str(), R_OK) != 0) RaiseBackup("Cannot read the database file " + file + ": " + CopyErrno(errno));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(fileAndCopy.front().first.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  auto check = [&](int code, const std::string& what) {
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW)
      RaiseBackup(what + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(code)));
  };
  check(rc, "Cannot open the database file " + fileAndCopy.front().first);
  sqlite3_busy_timeout(db.get(), 60000);
  std::vector<std::string> schemas{"main"};
  for (size_t i = 1; i < fileAndCopy.size(); ++i) {
    schemas.push_back("qvbackup" + std::to_string(i));
    check(sqlite3_exec(db.get(), ("ATTACH DATABASE " + QuoteText(fileAndCopy[i].first) + " AS " + schemas[i]).c_str(),
                       nullptr, nullptr, nullptr),
          "Cannot open the database file " + fileAndCopy[i].first);
  }
  check(sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr), "Cannot begin reading the SQLite files");
  struct EndRead {
    sqlite3* db;
    ~EndRead() { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
  } endRead{db.get()};
  // Reading each schema starts the read transaction on every file now.
  for (size_t i = 0; i < schemas.size(); ++i)
    check(sqlite3_exec(db.get(), ("SELECT count(*) FROM " + schemas[i] + ".sqlite_master").c_str(), nullptr, nullptr,
                       nullptr),
          "Cannot read the database file " + fileAndCopy[i].first);
  for (size_t i = 0; i < schemas.size(); ++i) {
    const std::string& copy = fileAndCopy[i].second;
    sqlite3* rawCopy = nullptr;
    rc = sqlite3_open_v2(copy.c_str(), &rawCopy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> out(rawCopy, &sqlite3_close);
    if (rc != SQLITE_OK)
      RaiseBackup("Cannot write " + copy + ": " + (out ? sqlite3_errmsg(out.get()) : sqlite3_errstr(rc)));
    sqlite3_backup* b = sqlite3_backup_init(out.get(), "main", db.get(), schemas[i].c_str());
    if (b == nullptr) RaiseBackup("Cannot copy " + fileAndCopy[i].first + ": " + sqlite3_errmsg(out.get()));
    sqlite3_backup_step(b, -1);
    rc = sqlite3_backup_finish(b);
    if (rc != SQLITE_OK) {
      const std::string why = rc == SQLITE_FULL ? "the disk is full" : sqlite3_errmsg(out.get());
      RaiseBackup("Cannot copy " + fileAndCopy[i].first + " into " + copy + ": " + why);
    }
    // The copy stands alone: no journal mode of the live file comes with it.
    if (sqlite3_exec(out.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK)
      RaiseBackup("Cannot write " + copy + ": " + sqlite3_errmsg(out.get()));
    out.reset();
    SyncCopy(copy);
  }
}

class SqliteBackend final : public Provider {
 public:
  Backend backend() const override { return Backend::SQLite; }
  const char* name() const override { return "sqlite"; }
  bool Selects(const std::string& server) const override { return IEquals(server, "sqlite"); }
  bool FileDatabase() const override { return true; }
  std::string Key(const Target& target) const override { return "sqlite|" + target.database; }
  std::shared_ptr<Session> Open(std::shared_ptr<Env> env, const Target& target) const override {
    return OpenSqlite(std::move(env), target);
  }
  std::shared_ptr<Session> Enlist(mts::Transaction& tx, const Target& target) const override {
    return EnlistSqlite(tx, target);
  }
  // A commit across files is atomic by SQLite's own journals.
  bool KeepsPreparedWork() const override { return false; }
  int Recover(const Target&, const DecisionLog&) const override { return 0; }
  // Every connection registers GETDATE() and the kit's ROUND itself.
  const char* DialectSql() const override { return ""; }

  Target SiteDatabase(const std::string& siteFolder, const std::string& dataSource, const Target&) const override {
    Target t;
    t.backend = Backend::SQLite;
    t.server = "sqlite";
    t.database = (fs::path(siteFolder) / (text::AsciiLower(dataSource) + ".db")).string();
    t.user = "qvelora";
    return t;
  }
  Target Reach(const Target& server) const override { return server; }
  std::string DatabaseValue(const std::string& siteFolder, const Target& target) const override {
    return fs::path(target.database).lexically_relative(siteFolder).string();
  }
  std::string Describe(const Target& target) const override { return "SQLite database " + target.database; }
  std::optional<std::string> AlreadyThere(const std::string& siteFolder, const Target& target) const override {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target.database, ec))) return std::nullopt;
    return "a site already exists in " + siteFolder + ": the database file " + target.database + " is there";
  }
  void Create(const Target& target, const std::string& script, const std::function<void(RowLoader&)>& fill,
              const FileAccess& access) const override {
    const std::string& file = target.database;
    // Claim the name first: a file that appeared since the check is not
    // overwritten. SQLite gives its journal the file's mode and group.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, access.mode);
    if (fd < 0) Refuse("cannot create " + file + ": " + std::strerror(errno));
    if ((access.gid && ::fchown(fd, static_cast<uid_t>(-1), *access.gid) != 0) || ::fchmod(fd, access.mode) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(file.c_str());
      Refuse("cannot set who may read " + file + ": " + std::strerror(e));
    }
    ::close(fd);
    // From here on the file is this call's own: a failure takes it away again.
    try {
      FillNewFile(file, script, fill);
    } catch (...) {
      RemoveDatabaseFile(file);
      throw;
    }
  }
  void Drop(const Target& target, const Progress& progress) const override {
    std::error_code ec;
    if (progress)
      progress(fs::exists(fs::symlink_status(target.database, ec)) ? "removing " + target.database
                                                                    : target.database + " is not there");
    RemoveDatabaseFile(target.database);  // and what a writer left beside it
  }
  bool HasLogins() const override { return false; }
  void MakeLogin(const Target&, const std::string&) const override {}
  void GrantSelect(const Target&, const std::string&, const std::string&, const std::string&) const override {}

  std::string CopyName(const Target& target, int n) const override {
    const std::string file = fs::path(target.database).filename().string();
    return n > 1 ? std::to_string(n) + "-" + file : file;
  }
  std::string CopyTarget(const Target& target) const override { return target.database; }
  void BackUp(const std::vector<std::pair<Target, std::string>>& targetAndCopy,
              const Progress& progress) const override {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [target, copy] : targetAndCopy) files.emplace_back(target.database, copy);
    if (!files.empty() && progress) progress("copying " + std::to_string(files.size()) + " SQLite file(s)");
    CopyFilesAtOneMoment(files);
  }
  Target RestoreBeside(const Target& target, const std::string& copy, const Progress& progress) const override {
    Target beside = target;
    beside.database = target.database + ".qvrestore";
    if (progress) progress("copying " + copy + " beside " + target.database);
    try {
      backup::CopyBeside(copy, beside.database, target.database);
    } catch (...) {
      Discard(beside);
      throw;
    }
    return beside;
  }
  void Discard(const Target& beside) const noexcept override {
    std::error_code ignored;
    fs::remove(beside.database, ignored);
  }
  void Replace(const Target& target, const Target& beside, const Progress& progress) const override {
    if (progress) progress("replacing " + target.database);
    // What a writer of the old file left beside it must not be read with the new one.
    std::error_code ec;
    for (const char* suffix : kCompanions) fs::remove(target.database + suffix, ec);
    if (::rename(beside.database.c_str(), target.database.c_str()) != 0)
      Refuse("cannot put " + beside.database + " in the place of " + target.database + ": " + std::strerror(errno));
  }
};

}  // namespace

const Provider& SqliteProvider() {
  static const SqliteBackend backend;
  return backend;
}

}  // namespace qv::db::detail
