// Inside the data access: the sessions behind a Connection, the two backends,
// and what a transaction's sessions share (the run lock, recovery bookkeeping).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv/db.h"
#include "qv/db_backend.h"
#include "qv/decimal.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/mts.h"
#include "qv/text.h"

namespace qv::db::detail {

// Source text of every error the data access raises.
inline constexpr const char* kSource = "QVelora.Data";

// XACT_E_NOTRANSACTION: a statement on an enlisted connection after its
// transaction resolved.
inline constexpr int32_t kNoTransaction = static_cast<int32_t>(0x8004D00Eu);

[[noreturn]] void Raise(int32_t number, const std::string& description);

inline std::string Lower(std::string s) { return text::AsciiLower(std::move(s)); }
inline bool IEquals(const std::string& a, const std::string& b) { return text::EqualsNoCase(a, b); }
inline std::string TrimText(const std::string& s) { return std::string(text::Trim(s)); }

struct QueryResult {
  std::vector<FieldInfo> fields;
  std::vector<std::vector<Variant>> rows;
  bool hasColumns = false;
  int64_t affected = -1;
};

// One database session as a Connection sees it: SQL in, results out.
class Session {
 public:
  virtual ~Session() = default;
  virtual QueryResult run(const std::string& sql) = 0;
  // A statement whose result nobody reads: a session may send it without
  // waiting (Connection::Send); this one runs it at once.
  virtual void send(const std::string& sql) { run(sql); }
  // Runs a query and hands its rows to `row` one by one; this one through run().
  virtual void scan(const std::string& sql, const StatementWatcher::Query::Row& row);
  // Runs a statement that `watcher` watches: a session that can tell it every
  // row the statement changes (StatementWatcher::changed) does; this one runs it.
  virtual QueryResult runWatched(const std::string& sql, StatementWatcher&) { return run(sql); }
  virtual bool tellsChanges() const { return false; }
  virtual Backend backend() const = 0;
  virtual bool enlisted() const { return false; }
};

// Autocommit sessions: a fresh backend connection per Connection::Open.
std::shared_ptr<Session> OpenSqlite(std::shared_ptr<Env> env, const Target& target);
std::shared_ptr<Session> OpenPostgres(std::shared_ptr<Env> env, const Target& target);

// What the sessions of one transaction share: the run lock of the site (taken at
// the first enlistment, released when the last of the transaction's sessions is
// resolved or gone) and the numbering of prepared PostgreSQL transactions.
class TxShared {
 public:
  TxShared(std::string txId, std::shared_ptr<Env> env);
  ~TxShared();
  TxShared(const TxShared&) = delete;
  TxShared& operator=(const TxShared&) = delete;

  const std::string& txId() const { return txId_; }
  const std::shared_ptr<Env>& env() const { return env_; }
  int nextParticipant();
  void sessionStarted();
  void sessionResolved();  // the last one releases the run lock

  // The shared state of `tx`, created (and the run lock taken) at the first call.
  static std::shared_ptr<TxShared> For(const mts::Transaction& tx);
  // The same when it exists already; never creates it.
  static std::shared_ptr<TxShared> Existing(const mts::Transaction& tx);

  // The targets of the connection strings the transaction has opened in its
  // own environment, as read at their first use in it: a data source's
  // registry values and its resolved database file stay the same for the
  // whole transaction.
  std::optional<Target> knownTarget(const std::string& connectionString);
  void rememberTarget(const std::string& connectionString, const Target& target);
  // Ids of the transactions of this process whose sessions are still open:
  // recovery leaves their prepared transactions alone.
  static bool IsLive(const std::string& txId);

 private:
  void releaseLock();

  std::string txId_;
  std::shared_ptr<Env> env_;
  std::mutex mu_;
  int participants_ = 0;
  int open_ = 0;
  std::map<std::string, Target> targets_;
  bool locked_ = false;
  std::thread::id lockOwner_;  // the thread whose hold on the run lock this is
};

// Collects the results of the statements this thread's PostgreSQL session sent
// without waiting (see Connection::Send).
void CollectSentPostgresStatements();

// Enlisted sessions: the session of `target` in `tx`, created at its first use.
std::shared_ptr<Session> EnlistSqlite(mts::Transaction& tx, const Target& target);
std::shared_ptr<Session> EnlistPostgres(mts::Transaction& tx, const Target& target);

// The entries of the backends (see qv/db_backend.h), each in its backend's file.
const Provider& SqliteProvider();
const Provider& PostgresProvider();

// Source text of the errors of a backup's copies.
inline constexpr const char* kBackupSource = "QVelora.Backup";
[[noreturn]] void RaiseBackup(const std::string& description);
// A system error's text, with the common reasons a copy fails said plainly.
std::string CopyErrno(int e);
// Writes a finished file to the disk.
void SyncCopy(const std::string& path);
// The environment under which PostgreSQL's own tools (pg_dump, pg_restore)
// reach the database of `t`: server, port, login and TLS settings.
std::vector<std::string> PostgresToolEnvironment(const Target& t);

// Runs `work` holding the site's run lock (recovery outside a transaction),
// released however `work` ends.
template <class Work>
auto WithRunLock(const Env& env, Work&& work) {
  const RunLock lock = env.runLock();
  struct Hold {
    const RunLock& lock;
    std::thread::id owner;
    ~Hold() { lock.Release(owner); }
  } hold{lock, lock.Acquire()};
  return work();
}

// Recovery of prepared transactions on one PostgreSQL database (see RecoverInDoubt),
// by the outcomes in `log`.
int RecoverPostgres(const Target& target, const DecisionLog& log);
// Recovery on every PostgreSQL database of the site's data sources; the caller
// holds the site's run lock.
int RecoverSite(const std::shared_ptr<Env>& env);


// SQLite divides in doubles, so ROUND(PRICE/1.95583,2) could round a quotient
// that is a hair off its exact value to the wrong cent. The statements keep SQL
// Server's text; on SQLite every ROUND(<column>/<decimal literal>, <digits>)
// (outside literals and comments) is evaluated by this function instead, which
// divides the column's shortest decimal form by the literal exactly.
inline constexpr const char* kRoundQuotientFunction = "qv_round_quotient";
// ROUND(amount / divisor, digits) half away from zero on exact decimals (the
// double's shortest decimal form, the divisor as its literal reads,
// decimal::FromLiteral); NaN for a zero divisor, nullopt when the numbers are
// too long for exact arithmetic or the divisor is none.
std::optional<double> RoundedQuotient(double amount, const std::optional<decimal::Decimal>& divisor, int digits);
std::optional<double> RoundedQuotient(int64_t amount, const std::optional<decimal::Decimal>& divisor, int digits);

// A conversion sends one statement per row that differs from the one before
// only in the row's key ("... WHERE INVOICELINEID = 17"). Prepared once with the
// key as a parameter, each further row only binds it. This is the statement
// with those literals taken out: string literals ('...') and whole numbers
// that directly follow an "=", in an UPDATE or DELETE, or in a SELECT after its
// own WHERE (where they cannot name a result column). A literal keeps its
// meaning as a parameter (neither has a type affinity). Nothing else is
// touched; a text of several statements, with parameters of its own, or of any
// other kind, or without such a literal, gives nothing.
struct ParameterizedStatement {
  std::string text;  // the literals replaced by "?" (or "$1", "$2", ... when numbered)
  struct Value {
    bool isInteger = false;
    int64_t integer = 0;
    std::string text;
  };
  std::vector<Value> values;
};
std::optional<ParameterizedStatement> Parameterize(const std::string& sql, bool numbered = false);

// What the dialect reads in a statement's text before it runs, in one pass
// over it (outside its literals and comments):
// - emptyInList: it holds "IN ()", which SQL Server rejects and SQLite would accept;
// - roundings: its ROUND(<column>/<decimal literal>, <digits>) terms (QuotientRoundings);
// - literals: those that Parameterize takes out, in order (none when it gives nothing);
// - longLists: its IN lists of kLongListItems or more literals, all texts or all
//   whole numbers, each with its items as a JSON array (see LongListText).
struct StatementScan {
  bool emptyInList = false;
  struct LongList {
    size_t begin = 0, end = 0;  // from "(" to after ")"
    std::string json;
  };
  std::vector<LongList> longLists;
  std::vector<QuotientRounding> roundings;
  struct Literal {
    size_t begin = 0, end = 0;
    bool spaceAfter = false;  // a word follows at once: the parameter keeps them apart
    ParameterizedStatement::Value value;
  };
  std::vector<Literal> literals;
};
StatementScan ScanStatement(const std::string& sql);
// An IN list this long is worth reading as one value (a company's open
// requisition lines run to millions): SQLite compiles each item of a list into
// its program, some hundred bytes apiece.
constexpr size_t kLongListItems = 1000;
// `sql` with each of scan.longLists written as "(SELECT value FROM json_each('[...]'))":
// the same rows for the same IN (the items keep their types, and the left
// side's affinity and collation apply to them as to the list's), one literal to
// parse. Its roundings and literals stay as they are.
std::string LongListText(const std::string& sql, const StatementScan& scan);
// The statement's text with its roundings evaluated exactly (`exact`: by
// kRoundQuotientFunction) and its literals as parameters (`parameters`).
std::string StatementText(const std::string& sql, const StatementScan& scan, bool exact, bool parameters,
                          bool numbered = false);
// Parameterize's result from a scan of `sql`, its roundings evaluated exactly when `exact`.
std::optional<ParameterizedStatement> Parameterized(const std::string& sql, const StatementScan& scan, bool exact,
                                                    bool numbered = false);

}  // namespace qv::db::detail
