// Data access in the manner of ADO: connections opened by connection string,
// statements whose results are discarded, and detached, fully fetched result sets.
// Two backends answer the SQL Server text the kit sends with SQL Server's
// semantics: SQLite (embedded default) and PostgreSQL. A connection opened while an
// object context with a transaction is current is enlisted in that transaction:
// one session per target, committed or rolled back when the transaction resolves.
//
// Values of fetched rows: NULL -> Null; integers -> Long (32-bit; a larger value
// -> Double); numeric, money and floating point -> Double (the engine computes
// factors in double precision and writes them as text); text -> String as stored
// (a PostgreSQL char(n) keeps its padding, as SQL Server's char(n) does; the
// comparisons ignore trailing blanks either way); dates and timestamps -> Date
// (on SQLite: columns declared with DATE or TIME, and expressions in GETDATE()'s
// form); booleans -> Boolean. Fetched result sets are read-only.
//
// Errors: ComError with source "QVelora.Data" and the database's own message:
// err::NoSuchTable for a missing table, err::SqlError for any other failing
// statement, err::ConnectionFailed when the database cannot be reached (never
// with the password or the connection string), err::BofOrEof for a field read
// without a current record.
//
// Transactions: while GetObjectContext() has a transaction, Open enlists. All
// SQLite files of a transaction share one sqlite3 connection (the first file is
// "main", the others are attached at their first use; rollback journal, so that
// the commit is atomic across files; BEGIN IMMEDIATE). Each PostgreSQL database
// (and user) has one connection inside BEGIN; every statement runs under a
// savepoint, so that a failing statement undoes only itself. Several participants
// commit by two-phase commit (PREPARE TRANSACTION 'qv_<txid>_<n>'); the first use
// of a database in a later run ends what a crash left prepared, by the decision
// log. The first enlistment of a transaction takes the site's run lock
// ("<registry file>.runlock"): a second run, in any process, waits there until
// the first has resolved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"
#include "qv/object.h"
#include "qv/variant.h"

namespace qv {
class Env;
}

namespace qv::db {

// ADO data types used by field definitions.
enum DataType : int32_t {
  adEmpty = 0, adSmallInt = 2, adInteger = 3, adDouble = 5, adCurrency = 6, adDate = 7,
  adBoolean = 11, adVariant = 12, adBigInt = 20, adNumeric = 131, adDBTimeStamp = 135,
  adVarChar = 200, adVarWChar = 202, adLongVarChar = 201,
};
constexpr int32_t adFldIsNullable = 0x20;
constexpr int32_t adStateClosed = 0;
constexpr int32_t adStateOpen = 1;

enum class Backend { SQLite, PostgreSQL };

// What a connection string names, after the DSN look-up in ODBC.INI:
// "driver={SQL Server};server=S;uid=U;pwd=P;database=D" or "DSN=name;UID=U;PWD=P;".
struct Target {
  Backend backend = Backend::SQLite;
  std::string server;    // "sqlite", a host, host:port, or a socket folder
  std::string database;  // SQLite: absolute file path; PostgreSQL: database name
  std::string user;
  std::string password;
  // PostgreSQL over TCP with TLS: libpq's sslmode ("require", "verify-full", ...)
  // and the CA file that the server's certificate must verify against; empty
  // leaves libpq's defaults (PGSSLMODE, PGSSLROOTCERT, "prefer").
  std::string sslMode;
  std::string sslRootCert;
  std::string key() const;  // identity of the target for enlistment (no password)
};
// Keys are case-insensitive; a value may be braced ("{SQL Server}") to hold ';'.
// SERVER "sqlite" (any case) selects SQLite, Database then being a file path,
// relative to the registry file's folder; any other SERVER is a PostgreSQL host,
// "host:port", "host,port" or a socket folder ("/run/postgresql"); "(local)", "."
// or an empty SERVER take libpq's defaults (PGHOST). An empty user or password
// leaves libpq's defaults (PGUSER, PGPASSWORD, ~/.pgpass) in force. The keys
// "sslmode" and "sslrootcert" (a data source's values "SSLMode" and
// "SSLRootCert") ask for TLS as libpq does.
// The data sources and the site's folder are those of `env`.
// Fails with err::ConnectionFailed for an unknown DSN or a string without a
// database; the description never holds the password.
Target ParseConnectionString(const Env& env, const std::string& connectionString);

// A value for "key=value" in a connection string: the value itself when it reads
// back unchanged (the usual case), otherwise in ODBC's braces with every "}"
// doubled ("{a;b}", "{{x}", "{ pw }", "{a}}b}"): a value with ";", a leading
// "{", blanks at either end or a line break cannot add keys or lose characters.
// ParseConnectionString reads both forms.
std::string ConnectionStringValue(const std::string& value);

// A PostgreSQL SERVER value as host (name, address or socket folder) and port:
// "host", "host:port", "host,port", "[v6]:port", "/socket/folder[:port]";
// "(local)", "." and "" leave both empty (libpq's defaults).
struct PostgresEndpoint {
  std::string host, port;
};
PostgresEndpoint SplitPostgresServer(const std::string& server);

// The functions a PostgreSQL database needs to answer the kit's SQL Server text:
// getdate() (reading the session setting "qvelora.now" that every connection of
// the kit sets from Now() before each statement, else the local time) and
// round(double precision, integer), which rounds half away from zero on the
// value's shortest decimal form. Idempotent (CREATE OR REPLACE). SQLite needs no
// such text: every SQLite connection of the kit registers GETDATE() and its ROUND.
extern const char* const kPostgresDialectSql;
// Runs kPostgresDialectSql on an open PostgreSQL connection; nothing on SQLite.
class Connection;
void InstallDialect(Connection& connection);

class Recordset;
using RecordsetPtr = std::shared_ptr<Recordset>;

// One row of a result as a scan (StatementWatcher::Query::scan) reads it: its
// cells by position, in place, valid only during the call that hands it over.
// SQLite's cells come as stored (integer, real or text); PostgreSQL's as text.
class ScanRow {
 public:
  enum class Kind { Null, Integer, Real, Text };
  virtual size_t size() const = 0;
  virtual Kind kind(size_t column) const = 0;
  virtual int64_t integer(size_t column) const = 0;         // Kind::Integer
  virtual double real(size_t column) const = 0;             // Kind::Real
  virtual std::string_view text(size_t column) const = 0;   // Kind::Text

 protected:
  ~ScanRow() = default;
};

// A row that a statement of a watched session changes, as the database changes
// it (SQLite, through its pre-update hook): its table, its rowid before and
// after, whether the statement itself or one of its triggers changed it, and
// its values before and after by column number (the table's columns in their
// declared order). Valid only during the call that hands it over.
class RowChange {
 public:
  enum class Op { Insert, Update, Delete };
  virtual Op op() const = 0;
  virtual std::string_view table() const = 0;
  virtual int64_t rowid() const = 0;     // before (Update, Delete); the new row's (Insert)
  virtual int64_t newRowid() const = 0;  // after (Insert, Update)
  virtual int depth() const = 0;         // 0: the statement's own change; 1 and more: a trigger's
  virtual const ScanRow& before() const = 0;  // Update, Delete
  virtual const ScanRow& after() const = 0;   // Insert, Update

 protected:
  ~RowChange() = default;
};

// Watches the statements that connections enlisted in a transaction run on this
// thread: a conversion's reconciliation reads the rows an UPDATE is about to
// change and what they became, inside the same transaction. `query` runs a
// statement on the same session (it sees and is part of the transaction's work)
// and returns its detached result. A watcher must not change data; an exception
// it throws is swallowed, so that watching never changes what a run does.
class StatementWatcher {
 public:
  // Runs a statement on the watched session: `query(sql)` returns its detached
  // result; `query.scan(sql, row)` hands its rows to `row` one by one as the
  // database steps through them, without a result set in between.
  // `tellsChanges()`: the session tells a watcher that watchesChanges() every
  // row its statements change (changed).
  class Query {
   public:
    using Run = std::function<RecordsetPtr(const std::string& sql)>;
    using Row = std::function<void(const ScanRow& row)>;
    using Scan = std::function<void(const std::string& sql, const Row& row)>;
    Query() = default;
    Query(Run run, Scan scan, bool tellsChanges)
        : run_(std::move(run)), scan_(std::move(scan)), tellsChanges_(tellsChanges) {}
    RecordsetPtr operator()(const std::string& sql) const { return run_(sql); }
    void scan(const std::string& sql, const Row& row) const { scan_(sql, row); }
    bool tellsChanges() const { return tellsChanges_; }

   private:
    Run run_;
    Scan scan_;
    bool tellsChanges_ = false;
  };
  virtual ~StatementWatcher() = default;
  virtual void before(const std::string& sql, Backend backend, const Query& query) = 0;
  virtual void after(const std::string& sql, Backend backend, const Query& query) = 0;
  // A step of the work ended or begins (SettleWatchedStatements): a watcher that
  // put off reading what statements changed reads it now, while their sessions
  // are still in the transaction.
  virtual void settle() {}
  // A watcher that wants them gets every row that the watched statements on a
  // session that tells them (Query::tellsChanges) change, from inside the statement:
  // it must not run statements there, and what it throws is swallowed.
  virtual bool watchesChanges() const { return false; }
  virtual void changed(const RowChange&) {}
};
// Has this thread's watcher, if any, settle; never throws.
void SettleWatchedStatements() noexcept;

// Makes `watcher` the one of this thread while the object lives; the one before
// it comes back after.
class WatchStatements {
 public:
  explicit WatchStatements(StatementWatcher* watcher);
  ~WatchStatements();
  WatchStatements(const WatchStatements&) = delete;
  WatchStatements& operator=(const WatchStatements&) = delete;

 private:
  StatementWatcher* previous_;
};

class Connection : public virtual Object {
 public:
  // A connection of the site of the code that opens it (the transaction's
  // inside one, else the calling object's), or of `env`.
  Connection();
  explicit Connection(std::shared_ptr<Env> env);
  ~Connection() override;
  void Open(const std::string& connectionString);
  // Runs one statement; rows affected (-1 when not known). Result rows are discarded.
  int64_t Execute(const std::string& sql);
  // Runs one statement whose result the caller does not read. An enlisted
  // PostgreSQL connection sends it without waiting for the result (pipeline
  // mode), one round trip for many statements; anything else runs it at once,
  // as Execute does. The results of statements sent so are collected, in
  // order, by the next Query or Execute on any connection of this thread, by
  // a Send on another database, by CollectSentStatements(), and before the
  // transaction prepares or commits. The first failure among them is raised
  // there as SentStatementError (the statement's own number, source and
  // description) and undone alone; the statements sent after it have not
  // run. QVELORA_PIPELINE=off in the environment makes every Send wait.
  void Send(const std::string& sql);
  // Runs one query and returns its detached result.
  RecordsetPtr Query(const std::string& sql);
  int32_t State() const;
  // An enlisted connection leaves its session to the transaction, which commits
  // or rolls it back when it resolves.
  void Close();
  Backend backend() const;
  bool enlisted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The failure of a statement sent with Connection::Send, raised where its
// result was collected: the number, source and description that Execute would
// have raised for it.
class SentStatementError : public ComError {
 public:
  explicit SentStatementError(const ComError& error) : ComError(error) {}
};

// Waits for the results of the statements this thread sent with
// Connection::Send; raises the first failure as SentStatementError.
void CollectSentStatements();

struct FieldInfo {
  std::string name;
  DataType type = adVariant;
  int32_t definedSize = 0;
  int32_t attributes = 0;
};

class Recordset : public virtual Object {
 public:
  Recordset();
  ~Recordset() override;

  // A detached result of `sql` run on a new connection of `connectionString`.
  static RecordsetPtr Open(const std::string& sql, const std::string& connectionString);

  bool IsEOF() const;  // the EOF property ("EOF" itself is a macro of <cstdio>)
  bool BOF() const;
  void MoveFirst();
  void MoveNext();
  // The field of the current row by name (case-insensitive); Null kept.
  // At BOF/EOF: err::BofOrEof; unknown name: err::ItemNotFound.
  Variant Value(const std::string& fieldName) const;
  int32_t RecordCount() const;
  int32_t State() const;
  void Close();
  const std::vector<FieldInfo>& Fields() const;

  // In-memory result sets: define fields, open, add rows, sort.
  void AppendField(const std::string& name, DataType type, int32_t definedSize = 0,
                   int32_t attributes = 0);
  void OpenInMemory();
  void AddNew();
  // Typed assignment to the current row; a value that does not convert to the
  // field's type fails (err::DataConversion), too long a text as well.
  void SetValue(const std::string& fieldName, const Variant& value);
  void Update();
  // ADO sort text: "cn", "sn DESC, cn ASC".
  void Sort(const std::string& sortText);

  // Filled by the backends: an open, read-only result positioned on its first row.
  void setResult(std::vector<FieldInfo> fields, std::vector<std::vector<Variant>> rows);

 private:
  size_t fieldIndex(const std::string& name) const;  // err::ItemNotFound
  void requireOpen() const;                          // err::ObjectClosed
  void requireCurrent() const;                       // err::BofOrEof

  std::vector<FieldInfo> fields_;
  std::vector<std::vector<Variant>> rows_;
  int64_t pos_ = 0;
  bool open_ = false;
  bool readOnly_ = false;
};

// GETDATE() on both backends is the clock of the connection's site
// (qv::Env::Now: the local time unless fixed, as $QVELORA_NOW
// "YYYY-MM-DD HH:MM:SS[.mmm]" fixes it for the process default).
// A date as "YYYY-MM-DD HH:MM:SS.mmm", the form GETDATE() gives on SQLite.
std::string DateText(Date d);
// Parses "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.fff]]" (also with 'T'); nullopt otherwise.
std::optional<Date> ParseDateText(const std::string& text);

// A ROUND(<column> / <decimal literal>, <digits>) of a statement, outside its
// literals and comments: [begin, end) spans it from "ROUND" to ")"; the column,
// the literal and the digits as written.
struct QuotientRounding {
  size_t begin = 0, end = 0;
  std::string column, divisor, digits;
};
std::vector<QuotientRounding> QuotientRoundings(const std::string& sql);

// SQL Server's ROUND(x, digits) on a double: rounds half away from zero on the
// shortest decimal text that reads back as x (0.125 -> 0.13, 2.675 -> 2.68,
// 100/1.95583 -> 51.13); negative digits round to tens, hundreds ...
double RoundHalfAway(double x, int digits);

// Ends in-doubt transactions of the kit (prepared, named "qv_<txid>_<n>") on the
// PostgreSQL database of `connectionString`: commits those whose decision log
// entry says committed, rolls back the others. A run does this itself at its
// first use of a database; tools may call it directly. Nothing on SQLite.
// Returns the number of prepared transactions ended.
// The decisions are those of the site of `env`, under its run lock.
int RecoverInDoubt(const Env& env, const std::string& connectionString);
// Finishes the in-doubt transactions of the site of `env` on every PostgreSQL
// database that one of its data sources names, under the site's run lock (every
// transaction also does this before it starts work). Returns how many it ended;
// fails, naming the data source, when a decided transaction cannot be finished.
int RecoverSite(const std::shared_ptr<Env>& env);

}  // namespace qv::db
