// The PostgreSQL backend. Outside a run every Connection has its own libpq
// connection in autocommit. In a run there is one libpq connection per database
// (and user), inside BEGIN; each statement runs under a savepoint so that a
// failing statement undoes only itself, as on SQL Server. A run with one
// participant ends with COMMIT; with several, the transaction server's two-phase
// protocol runs PREPARE TRANSACTION 'qv_<txid>_<n>' / COMMIT PREPARED, and the
// next run's first use of a database ends what a crash left prepared.
#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

#include "db_impl.h"
#include "qv/process.h"
#include "qv/text.h"

namespace qv::db {

const char* const kPostgresDialectSql =
    "CREATE OR REPLACE FUNCTION getdate() RETURNS timestamp(3) LANGUAGE sql STABLE AS $qv$ "
    "SELECT COALESCE(CAST(NULLIF(current_setting('qvelora.now', true), '') AS timestamp(3)), "
    "CAST(statement_timestamp() AS timestamp(3))) $qv$;\n"
    "CREATE OR REPLACE FUNCTION round(double precision, integer) RETURNS double precision "
    "LANGUAGE sql IMMUTABLE STRICT AS $qv$ "
    "SELECT CAST(round(CAST(CAST($1 AS text) AS numeric), $2) AS double precision) $qv$;\n";

namespace detail {

namespace {

std::string TrimEndText(const std::string& s) { return std::string(text::TrimEnd(s)); }

struct Result {
  PGresult* r = nullptr;
  explicit Result(PGresult* p) : r(p) {}
  ~Result() { PQclear(r); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
};

// A libpq connection to `database` on the server of `t`, with its login and
// TLS settings and the further keywords `more` (empty values left out: libpq's
// defaults, PGHOST, PGUSER ..., stay in force). Not checked yet.
PGconn* ConnectTo(const Target& t, const std::string& database,
                  const std::vector<std::pair<const char*, std::string>>& more) {
  const PostgresEndpoint hp = SplitPostgresServer(t.server);
  std::vector<const char*> keys, values;
  auto add = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    keys.push_back(k);
    values.push_back(v.c_str());
  };
  add("host", hp.host);
  add("port", hp.port);
  add("dbname", database);
  add("user", t.user);
  add("password", t.password);
  add("sslmode", t.sslMode);
  add("sslrootcert", t.sslRootCert);
  for (const auto& [key, value] : more) add(key, value);
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectdbParams(keys.data(), values.data(), 0);
}

PGconn* Connect(const Target& t) {
  // The session settings the kit's SQL Server text relies on, whatever the
  // database or role sets: dates read and written as ISO text, doubles to their
  // last digit, and literals without backslash escapes (a backslash in data is
  // text, and the recovery's LIKE 'qv\_%' keeps its escape).
  const std::string options = "-c DateStyle=ISO,MDY -c extra_float_digits=1 -c standard_conforming_strings=on";
  PGconn* conn = ConnectTo(t, t.database,
                           {{"connect_timeout", "15"},
                            {"application_name", "QVelora"},
                            {"client_encoding", "UTF8"},
                            {"options", options}});
  if (!conn) Raise(err::ConnectionFailed, "Cannot connect to the database \"" + t.database + "\": out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = TrimEndText(PQerrorMessage(conn));
    PQfinish(conn);
    Raise(err::ConnectionFailed, "Cannot connect to the database \"" + t.database + "\": " + msg);
  }
  return conn;
}

// The error of a failed result (of the connection when there is none).
ComError ResultError(PGconn* conn, const PGresult* r) {
  if (!r) return ComError(err::ConnectionFailed, kSource, TrimEndText(PQerrorMessage(conn)));
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string msg = primary ? primary : TrimEndText(PQresultErrorMessage(r));
  if (msg.empty()) msg = TrimEndText(PQerrorMessage(conn));
  if (state && std::strcmp(state, "42P01") == 0) return ComError(err::NoSuchTable, kSource, msg);
  if (state && std::strncmp(state, "08", 2) == 0) return ComError(err::ConnectionFailed, kSource, msg);
  return ComError(err::SqlError, kSource, msg);
}

[[noreturn]] void RaiseResult(PGconn* conn, const PGresult* r) { throw ResultError(conn, r); }

bool IsFailure(ExecStatusType st) {
  return st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE;
}

// Runs text of the kit's own (no result rows wanted); raises on failure.
void Exec(PGconn* conn, const std::string& sql) {
  Result r(PQexec(conn, sql.c_str()));
  ExecStatusType st = r.r ? PQresultStatus(r.r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) RaiseResult(conn, r.r);
}

std::string Literal(PGconn* conn, const std::string& s) {
  char* q = PQescapeLiteral(conn, s.c_str(), s.size());
  if (!q) Raise(err::SqlError, TrimEndText(PQerrorMessage(conn)));
  std::string out(q);
  PQfreemem(q);
  return out;
}

// The identifiers of a statement as written, by their lower-case form, so that
// result columns keep the query's spelling ("LineNumber", not "linenumber").
std::map<std::string, std::string> Spellings(const std::string& sql) {
  std::map<std::string, std::string> out;
  size_t i = 0, n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '\'') {
      ++i;
      while (i < n) {
        if (sql[i] == '\'') {
          if (i + 1 < n && sql[i + 1] == '\'') {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      ++i;
    } else if (c == '"') {
      size_t end = sql.find('"', i + 1);
      i = end == std::string::npos ? n : end + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = i;
      while (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' || sql[i] == '$')) ++i;
      std::string word = sql.substr(start, i - start);
      out.emplace(Lower(word), word);
    } else {
      ++i;
    }
  }
  return out;
}

// Type oids of the built-in types the kit reads.
enum : Oid {
  kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
  kMoney = 790, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700,
};

DataType TypeOfOid(Oid oid) {
  switch (oid) {
    case kBool: return adBoolean;
    case kInt2: return adSmallInt;
    case kInt4: case kOid: return adInteger;
    case kInt8: return adBigInt;
    case kFloat4: case kFloat8: return adDouble;
    case kMoney: return adCurrency;
    case kNumeric: return adNumeric;
    case kDate: case kTimestamp: case kTimestampTz: return adDBTimeStamp;
    default: return adVarChar;
  }
}

Variant CellValue(const char* text, int len, Oid oid) {
  std::string s(text, static_cast<size_t>(len));
  switch (oid) {
    case kBool:
      return Variant(s == "t");
    case kInt2: case kInt4: case kInt8: case kOid: {
      long long v = std::strtoll(s.c_str(), nullptr, 10);
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
        return Variant(static_cast<int32_t>(v));
      return Variant(static_cast<double>(v));
    }
    case kFloat4: case kFloat8: case kNumeric:
      return Variant(std::strtod(s.c_str(), nullptr));
    case kMoney: {
      std::string digits;
      for (char c : s)
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-') digits += c;
      return Variant(std::strtod(digits.c_str(), nullptr));
    }
    case kTimestampTz: {
      // "2026-12-13 10:00:00.123+01": the time in the session's zone, zone dropped.
      size_t cut = s.find_first_of("+-", 19);
      if (cut != std::string::npos) s.erase(cut);
      if (auto d = ParseDateText(s)) return Variant(*d);
      return Variant(std::move(s));
    }
    case kDate: case kTimestamp:
      if (auto d = ParseDateText(s)) return Variant(*d);
      return Variant(std::move(s));
    default:
      return Variant(std::move(s));
  }
}

QueryResult ReadResult(PGconn* conn, PGresult* r, const std::string& sql) {
  QueryResult out;
  ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  switch (st) {
    case PGRES_TUPLES_OK: {
      out.hasColumns = true;
      int cols = PQnfields(r), rows = PQntuples(r);
      auto spell = Spellings(sql);
      std::vector<Oid> oids;
      for (int c = 0; c < cols; ++c) {
        std::string name = PQfname(r, c);
        if (auto it = spell.find(name); it != spell.end()) name = it->second;
        Oid oid = PQftype(r, c);
        oids.push_back(oid);
        out.fields.push_back(FieldInfo{name, TypeOfOid(oid), 0, adFldIsNullable});
      }
      out.rows.reserve(static_cast<size_t>(rows));
      for (int i = 0; i < rows; ++i) {
        std::vector<Variant> row;
        row.reserve(static_cast<size_t>(cols));
        for (int c = 0; c < cols; ++c) {
          if (PQgetisnull(r, i, c))
            row.push_back(Variant::null());
          else
            row.push_back(CellValue(PQgetvalue(r, i, c), PQgetlength(r, i, c), oids[static_cast<size_t>(c)]));
        }
        out.rows.push_back(std::move(row));
      }
      return out;
    }
    case PGRES_COMMAND_OK: {
      const char* n = PQcmdTuples(r);
      if (n && *n) out.affected = std::strtoll(n, nullptr, 10);
      return out;
    }
    case PGRES_EMPTY_QUERY:
      return out;
    case PGRES_COPY_IN: case PGRES_COPY_OUT: case PGRES_COPY_BOTH:
      Raise(err::SqlError, "COPY is not supported through this connection");
    default:
      RaiseResult(conn, r);
  }
}

std::string ClockSql(const std::string& now) {
  return "SELECT set_config('qvelora.now', '" + now + "', false)";
}

class PgAutoSession : public Session {
 public:
  PgAutoSession(std::shared_ptr<Env> env, const Target& t) : env_(std::move(env)), conn_(Connect(t)) {}
  ~PgAutoSession() override { PQfinish(conn_); }

  QueryResult run(const std::string& sql) override {
    std::lock_guard<std::mutex> lock(mu_);
    Exec(conn_, ClockSql(DateText(env_->Now())));
    Result r(PQexec(conn_, sql.c_str()));
    return ReadResult(conn_, r.r, sql);
  }
  Backend backend() const override { return Backend::PostgreSQL; }

 private:
  std::shared_ptr<Env> env_;  // its clock is GETDATE()
  std::mutex mu_;
  PGconn* conn_;
};

int RecoverOn(PGconn* conn, const DecisionLog& log) {
  Result r(PQexec(conn,
                  "SELECT gid FROM pg_prepared_xacts WHERE database = current_database() "
                  "AND gid LIKE 'qv\\_%' ORDER BY prepared"));
  if (!r.r || PQresultStatus(r.r) != PGRES_TUPLES_OK) RaiseResult(conn, r.r);
  int ended = 0;
  for (int i = 0; i < PQntuples(r.r); ++i) {
    std::string gid = PQgetvalue(r.r, i, 0);
    size_t last = gid.rfind('_');
    if (last == std::string::npos || last <= 3) continue;
    std::string txId = gid.substr(3, last - 3);
    if (TxShared::IsLive(txId)) continue;  // a run of this process still at work
    bool commit = log.IsCommitted(txId);
    try {
      Exec(conn, std::string(commit ? "COMMIT PREPARED " : "ROLLBACK PREPARED ") + Literal(conn, gid));
    } catch (const ComError& e) {
      Raise(e.number(), "The in-doubt transaction \"" + gid + "\" could not be ended: " + e.description());
    }
    ++ended;
  }
  return ended;
}

// Statements sent without waiting (PostgreSQL's pipeline mode) are on; the
// environment variable QVELORA_PIPELINE=off sends every statement and waits
// for its result, as the kit did before.
bool PipelineEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("QVELORA_PIPELINE");
    if (!v) return true;
    const std::string s = Lower(TrimText(v));
    return !(s == "off" || s == "0" || s == "no" || s == "false");
  }();
  return enabled;
}

class PgTxSession;
// The session of this thread that has statements sent without waiting for
// their results. There is at most one: before another session of the thread
// runs anything, those results are collected, so that failures come to light
// in the order the statements were sent.
thread_local std::weak_ptr<PgTxSession> t_sending;

class PgTxSession : public Session, public mts::Resource, public std::enable_shared_from_this<PgTxSession> {
 public:
  PgTxSession(std::shared_ptr<TxShared> shared, const Target& t)
      : shared_(std::move(shared)), target_(t) {
    conn_ = Connect(t);
    try {
      RecoverOn(conn_, shared_->env()->decisionLog());
      Exec(conn_, "BEGIN");
    } catch (...) {
      PQfinish(conn_);
      throw;
    }
    index_ = shared_->nextParticipant();
    shared_->sessionStarted();
  }
  ~PgTxSession() override {
    std::lock_guard<std::mutex> lock(mu_);
    finishLocked();
  }

  QueryResult run(const std::string& sql) override {
    collectOthers();
    std::lock_guard<std::mutex> lock(mu_);
    requireActive();
    const Plan plan = planFor(sql);
    // Statements are on their way: this one follows them in the same round
    // trip, and its result comes after theirs.
    if (!sent_.empty() && pipelinable(plan, sql)) {
      queueLocked(plan, sql);
      QueryResult out;
      collectLocked(&out, &sql);
      return out;
    }
    collectLocked();
    return runNow(plan, sql);
  }

  void send(const std::string& sql) override {
    collectOthers();
    std::lock_guard<std::mutex> lock(mu_);
    requireActive();
    const Plan plan = planFor(sql);
    if (!PipelineEnabled() || !pipelinable(plan, sql)) {
      collectLocked();
      (void)runNow(plan, sql);
      return;
    }
    queueLocked(plan, sql);
    t_sending = weak_from_this();
    if (sent_.size() >= kMaxSent) collectLocked();
  }

  // Collects the results of the statements sent without waiting; the first
  // failure among them is raised as SentStatementError.
  void collect() {
    std::lock_guard<std::mutex> lock(mu_);
    collectLocked();
  }

  Backend backend() const override { return Backend::PostgreSQL; }
  bool enlisted() const override { return true; }

  void prepare(const std::string& txId) override {
    std::lock_guard<std::mutex> lock(mu_);
    requireActive();
    collectLocked();
    gid_ = "qv_" + txId + "_" + std::to_string(index_);
    const std::string release = savepointOpen_ ? "RELEASE SAVEPOINT qv_statement; " : "";
    savepointOpen_ = false;
    Result r(PQexec(conn_, (release + "PREPARE TRANSACTION " + Literal(conn_, gid_)).c_str()));
    if (!r.r || PQresultStatus(r.r) != PGRES_COMMAND_OK) RaiseResult(conn_, r.r);
    if (std::strcmp(PQcmdStatus(r.r), "PREPARE TRANSACTION") != 0)
      Raise(err::SqlError, "The database \"" + target_.database + "\" could not prepare the commit");
    state_ = State::Prepared;
  }

  void commitPrepared(const std::string& txId) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (state_ == State::Prepared) {
        endPrepared("COMMIT PREPARED ");
        finishLocked();
        return;
      }
    }
    (void)txId;
    commitOnePhase();
  }

  void commitOnePhase() override {
    std::lock_guard<std::mutex> lock(mu_);
    requireActive();
    try {
      collectLocked();
    } catch (...) {
      finishLocked();  // the transaction rolls back with the connection
      throw;
    }
    Result r(PQexec(conn_, "COMMIT"));
    bool ok = r.r && PQresultStatus(r.r) == PGRES_COMMAND_OK && std::strcmp(PQcmdStatus(r.r), "COMMIT") == 0;
    if (!ok) {
      std::string msg = r.r && PQresultStatus(r.r) != PGRES_COMMAND_OK ? TrimEndText(PQresultErrorMessage(r.r))
                                                                        : TrimEndText(PQerrorMessage(conn_));
      finishLocked();
      Raise(err::SqlError, "The commit on the database \"" + target_.database + "\" failed: " +
                               (msg.empty() ? "the transaction was rolled back" : msg));
    }
    finishLocked();
  }

  void rollback() noexcept override {
    std::lock_guard<std::mutex> lock(mu_);
    try {
      // With statements still on their way the connection is in pipeline
      // mode; closing it rolls the transaction back just the same.
      if (state_ == State::Active && conn_ && sent_.empty()) {
        Result r(PQexec(conn_, "ROLLBACK"));
      } else if (state_ == State::Prepared) {
        endPrepared("ROLLBACK PREPARED ");
      }
    } catch (...) {
      // Left prepared: the next run's recovery rolls it back (no commit decision).
    }
    finishLocked();
  }

 private:
  enum class State { Active, Prepared, Done };

  // How a statement goes to the server: as written, as the execution of a
  // statement this session prepared, or prepared now (at its first use).
  struct Plan {
    enum class Kind { Text, Execute, Prepare } kind = Kind::Text;
    std::string name;                 // Execute, Prepare
    std::string key;                  // Prepare
    std::string types;                // Prepare
    std::string text;                 // Prepare: the statement with its parameters
    std::string literals;             // Execute, Prepare: the values as SQL literals
    std::vector<std::string> values;  // Execute: the values as text
  };

  Plan planFor(const std::string& sql) {
    Plan plan;
    // A statement sent once per row with only its key changed is prepared at
    // its first use and then executed with the row's key: the server plans it
    // once. (A text with a backslash is left alone: the scanner reads no
    // escape strings.)
    std::optional<ParameterizedStatement> p;
    if (sql.find('\\') == std::string::npos) p = Parameterize(sql, true);
    if (!p) return plan;
    std::string types, args;
    std::vector<std::string> values;
    for (const ParameterizedStatement::Value& v : p->values) {
      if (!types.empty()) {
        types += ",";
        args += ",";
      }
      // A parameter has the type its literal would have had: a whole number
      // is an integer, a text is of unknown type until its context decides.
      const bool small = v.integer >= std::numeric_limits<int32_t>::min() &&
                         v.integer <= std::numeric_limits<int32_t>::max();
      types += v.isInteger ? (small ? "integer" : "bigint") : "unknown";
      args += v.isInteger ? std::to_string(v.integer) : Literal(conn_, v.text);
      values.push_back(v.isInteger ? std::to_string(v.integer) : v.text);
    }
    const std::string key = types + "\n" + p->text;
    auto it = prepared_.find(key);
    if (it == prepared_.end() && prepared_.size() < kMaxPrepared) {
      plan.kind = Plan::Kind::Prepare;
      plan.name = "qv_statement_" + std::to_string(prepared_.size() + 1);
      plan.key = key;
      plan.types = std::move(types);
      plan.text = std::move(p->text);
      plan.literals = std::move(args);
    } else if (it != prepared_.end() && !it->second.empty()) {
      plan.kind = Plan::Kind::Execute;
      plan.name = it->second;
      plan.literals = std::move(args);
      plan.values = std::move(values);
    }
    return plan;
  }

  // Whether the statement can go without waiting: one statement of a text
  // (the extended protocol that pipeline mode speaks takes no more), or the
  // execution of a prepared one; a statement still to be prepared goes alone,
  // since what happens next depends on whether the server prepared it.
  static bool pipelinable(const Plan& plan, const std::string& sql) {
    if (plan.kind == Plan::Kind::Execute) return true;
    return plan.kind == Plan::Kind::Text && sql.find(';') == std::string::npos;
  }

  // Runs the statement and waits for its result.
  QueryResult runNow(const Plan& plan, const std::string& sql) {
    switch (plan.kind) {
      case Plan::Kind::Prepare: {
        // Prepared inside the statement's savepoint: a text the server will not
        // prepare is undone and sent as written instead.
        const Preparing preparing{plan.key, plan.name};
        // (A line break ends a comment the text may end with.)
        if (auto out = sendNow("PREPARE " + plan.name + " (" + plan.types + ") AS " + plan.text + "\n; EXECUTE " +
                                   plan.name + "(" + plan.literals + ")",
                               sql, &preparing))
          return std::move(*out);
        prepared_.emplace(plan.key, std::string());
        return *sendNow(sql, sql, nullptr);
      }
      case Plan::Kind::Execute:
        return *sendNow("EXECUTE " + plan.name + "(" + plan.literals + ")", sql, nullptr);
      case Plan::Kind::Text:
        break;
    }
    return *sendNow(sql, sql, nullptr);
  }

  void requireActive() const {
    if (state_ != State::Active)
      Raise(kNoTransaction,
            "The transaction has already been implicitly or explicitly committed or aborted.");
  }

  // COMMIT/ROLLBACK PREPARED, on a new connection when the old one is gone.
  void endPrepared(const std::string& verb) {
    for (int attempt = 0;; ++attempt) {
      try {
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
          if (conn_) PQfinish(conn_);
          conn_ = nullptr;
          conn_ = Connect(target_);
        }
        Exec(conn_, verb + Literal(conn_, gid_));
        return;
      } catch (const ComError&) {
        if (attempt > 0 || (conn_ && PQstatus(conn_) == CONNECTION_OK)) throw;
      }
    }
  }

  void finishLocked() {
    if (state_ == State::Done) return;
    if (conn_) PQfinish(conn_);  // an open transaction rolls back with the connection
    conn_ = nullptr;
    sent_.clear();
    state_ = State::Done;
    shared_->sessionResolved();
  }

  // Before this session runs anything, the thread's other session collects
  // what it sent.
  void collectOthers() {
    std::shared_ptr<PgTxSession> other = t_sending.lock();
    if (other && other.get() != this) other->collect();
  }

  // Sends one command of a statement without waiting.
  void queueCommand(const std::string& text) {
    if (!PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
      throw SentStatementError(ResultError(conn_, nullptr));
  }

  // Sends a statement without waiting for its result, as sendNow would send it
  // (the previous statement's savepoint released, its own set, the clock when
  // it changed, the statement), each as a command of the pipeline.
  void queueLocked(const Plan& plan, const std::string& sql) {
    if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && !PQenterPipelineMode(conn_))
      RaiseResult(conn_, nullptr);
    sent_.push_back(0);
    int& commands = sent_.back();
    try {
      if (savepointOpen_) {
        queueCommand("RELEASE SAVEPOINT qv_statement");
        ++commands;
      }
      savepointOpen_ = false;
      queueCommand("SAVEPOINT qv_statement");
      ++commands;
      const std::string now = DateText(shared_->env()->Now());
      if (now != clock_) {
        queueCommand(ClockSql(now));
        ++commands;
        clock_ = now;
      }
      if (plan.kind == Plan::Kind::Execute) {
        std::vector<const char*> values;
        for (const std::string& v : plan.values) values.push_back(v.c_str());
        if (!PQsendQueryPrepared(conn_, plan.name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                 nullptr, 0))
          throw SentStatementError(ResultError(conn_, nullptr));
      } else {
        queueCommand(sql);
      }
      ++commands;
      savepointOpen_ = true;
    } catch (const SentStatementError&) {
      // The connection failed while sending: what went out is collected, and
      // the first failure raised.
      collectLocked();
      throw;
    }
  }

  // Waits for the results of the statements sent without waiting, in order.
  // The first failure is undone alone, as sendNow undoes it (the statements
  // after it did not run: the server skips the rest of a pipeline after an
  // error), and raised as SentStatementError. With `out`, the last statement
  // sent is a query whose result is wanted: it is read into `out` (`sql` as
  // written gives the columns' spelling), and its own failure is raised as
  // sendNow raises it.
  void collectLocked(QueryResult* out = nullptr, const std::string* sql = nullptr) {
    if (sent_.empty()) return;
    std::vector<int> sent;
    sent.swap(sent_);
    if (t_sending.lock().get() == this) t_sending.reset();
    PGresult* failed = nullptr;
    size_t failedAt = 0;
    PGresult* last = nullptr;
    bool lost = !PQpipelineSync(conn_);
    bool synced = false;
    for (size_t i = 0; i < sent.size() && !lost && !synced; ++i) {
      for (int c = 0; c < sent[i] && !lost && !synced; ++c) {
        bool any = false;
        while (PGresult* r = PQgetResult(conn_)) {
          any = true;
          const ExecStatusType st = PQresultStatus(r);
          if (st == PGRES_PIPELINE_SYNC) {
            PQclear(r);
            synced = true;
            break;
          }
          if (IsFailure(st) && !failed) {
            failed = r;
            failedAt = i;
          } else if (out && i + 1 == sent.size() && c + 1 == sent[i] && st != PGRES_PIPELINE_ABORTED) {
            PQclear(last);
            last = r;
          } else {
            PQclear(r);
          }
        }
        if (!any && PQstatus(conn_) == CONNECTION_BAD) lost = true;
      }
    }
    // The sync point ends the pipeline; a missing one means the connection
    // went wrong.
    for (int nulls = 0; !lost && !synced;) {
      PGresult* r = PQgetResult(conn_);
      if (!r) {
        if (PQstatus(conn_) == CONNECTION_BAD || ++nulls > 1) lost = true;
        continue;
      }
      nulls = 0;
      synced = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      PQclear(r);
    }
    if (!lost && !PQexitPipelineMode(conn_)) lost = true;
    Result statement(last);
    if (failed || lost) {
      const ComError error = ResultError(conn_, failed);
      PQclear(failed);
      const bool own = out && failed && failedAt + 1 == sent.size();
      if (!lost) {
        Result undo(PQexec(conn_, "ROLLBACK TO SAVEPOINT qv_statement; RELEASE SAVEPOINT qv_statement"));
      }
      savepointOpen_ = false;
      clock_.clear();  // the rollback took back the clock's setting too
      if (own) throw error;
      throw SentStatementError(error);
    }
    if (out) {
      if (!last) RaiseResult(conn_, nullptr);
      *out = ReadResult(conn_, statement.r, *sql);
    }
  }

  std::shared_ptr<TxShared> shared_;
  Target target_;
  std::mutex mu_;
  PGconn* conn_ = nullptr;
  // Sends `text` in one round trip with the previous statement's savepoint
  // released, this one's set and the clock; its last result is the
  // statement's (`sql` as written gives the columns' spelling). A failure is
  // undone alone and raised, except that of a PREPARE that `text` begins with
  // (`preparing`), which gives nothing; a PREPARE that succeeded is recorded
  // whatever its statement then does.
  struct Preparing {
    std::string key;
    std::string name;
  };
  std::optional<QueryResult> sendNow(const std::string& text, const std::string& sql, const Preparing* preparing) {
    const bool released = savepointOpen_;
    // The clock is set when its text differs from what the session holds (a
    // statement within the same millisecond reads the same value anyway).
    const std::string now = DateText(shared_->env()->Now());
    const bool setClock = now != clock_;
    const std::string batch = std::string(released ? "RELEASE SAVEPOINT qv_statement; " : "") +
                              "SAVEPOINT qv_statement; " + (setClock ? ClockSql(now) + "; " : std::string()) + text;
    savepointOpen_ = false;
    if (!PQsendQuery(conn_, batch.c_str())) RaiseResult(conn_, nullptr);
    PGresult* last = nullptr;
    PGresult* failed = nullptr;
    int succeeded = 0;
    while (PGresult* next = PQgetResult(conn_)) {
      const ExecStatusType st = PQresultStatus(next);
      if (!failed && (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE)) {
        failed = next;
        continue;
      }
      if (!failed) ++succeeded;
      PQclear(last);
      last = next;
    }
    Result statement(last);
    const int before = (released ? 1 : 0) + 1 + (setClock ? 1 : 0);  // the release, the savepoint, the clock
    if (preparing && succeeded > before) prepared_.emplace(preparing->key, preparing->name);
    if (failed) {
      Result error(failed);
      // Undo the failed statement only; the run goes on (or is voted down) as on
      // SQL Server.
      Result undo(PQexec(conn_, "ROLLBACK TO SAVEPOINT qv_statement; RELEASE SAVEPOINT qv_statement"));
      clock_.clear();  // the rollback took back the clock's setting too
      if (preparing && succeeded == before) return std::nullopt;
      RaiseResult(conn_, error.r);
    }
    if (!last) RaiseResult(conn_, nullptr);
    QueryResult out = ReadResult(conn_, statement.r, sql);
    savepointOpen_ = true;
    clock_ = now;
    return out;
  }

  // The statements sent without waiting whose results are still to be read,
  // in order: for each, the number of commands that went for it (its
  // savepoint's release, its savepoint, the clock, the statement). After
  // kMaxSent of them their results are read, so that a run's long stretches
  // go in batches of that many per round trip.
  std::vector<int> sent_;
  static constexpr size_t kMaxSent = 1000;
  std::string clock_;  // the clock's text the session holds ("" when unknown)
  static constexpr size_t kMaxPrepared = 256;
  // Prepared statements by parameter types and text; an empty name for a text
  // the server would not prepare.
  std::map<std::string, std::string> prepared_;
  int index_ = 0;
  std::string gid_;
  State state_ = State::Active;
  bool savepointOpen_ = false;  // the last statement's savepoint, released with the next one
};

}  // namespace

void CollectSentPostgresStatements() {
  if (std::shared_ptr<PgTxSession> session = t_sending.lock()) session->collect();
}

std::shared_ptr<Session> OpenPostgres(std::shared_ptr<Env> env, const Target& target) {
  return std::make_shared<PgAutoSession>(std::move(env), target);
}

std::shared_ptr<Session> EnlistPostgres(mts::Transaction& tx, const Target& target) {
  auto resource = tx.enlist("qv.db." + target.key(), [&]() -> std::shared_ptr<mts::Resource> {
    return std::make_shared<PgTxSession>(TxShared::For(tx), target);
  });
  auto session = std::dynamic_pointer_cast<PgTxSession>(resource);
  if (!session) Raise(err::Unexpected, "The transaction holds a foreign PostgreSQL session");
  return session;
}

int RecoverPostgres(const Target& target, const DecisionLog& log) {
  PGconn* conn = Connect(target);
  try {
    int n = RecoverOn(conn, log);
    PQfinish(conn);
    return n;
  } catch (...) {
    PQfinish(conn);
    throw;
  }
}


// ---- the backend's entry ----

std::vector<std::string> PostgresToolEnvironment(const Target& t) {
  const PostgresEndpoint endpoint = SplitPostgresServer(t.server);
  std::vector<std::string> env;
  if (!endpoint.host.empty()) env.push_back("PGHOST=" + endpoint.host);
  if (!endpoint.port.empty()) env.push_back("PGPORT=" + endpoint.port);
  if (!t.user.empty()) env.push_back("PGUSER=" + t.user);
  if (!t.password.empty()) env.push_back("PGPASSWORD=" + t.password);
  if (!t.sslMode.empty()) env.push_back("PGSSLMODE=" + t.sslMode);
  if (!t.sslRootCert.empty()) env.push_back("PGSSLROOTCERT=" + t.sslRootCert);
  return env;
}

namespace {

// The database an administrator's connection reaches a server through.
constexpr const char* kMaintenanceDatabase = "postgres";

[[noreturn]] void Refuse(const std::string& description) { Raise(err::Fail, description); }

std::string ErrorText(PGconn* conn, const PGresult* r) {
  return TrimEndText(r ? PQresultErrorMessage(r) : PQerrorMessage(conn));
}

// An administrator's connection, as the site tool makes, checks and drops a
// site's databases with it: libpq's environment (PGHOST, PGPORT, PGUSER,
// PGPASSWORD, ~/.pgpass) for what the target leaves empty.
class AdminConnection {
 public:
  AdminConnection(const Target& server, const std::string& database)
      : conn_(ConnectTo(server, database, {{"fallback_application_name", "qvsite"}})) {
    if (conn_ == nullptr) Refuse("PostgreSQL: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string message = TrimEndText(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      Raise(err::ConnectionFailed, "cannot connect to the PostgreSQL database \"" + database + "\": " + message);
    }
  }
  ~AdminConnection() {
    if (conn_ != nullptr) PQfinish(conn_);
  }
  AdminConnection(const AdminConnection&) = delete;
  AdminConnection& operator=(const AdminConnection&) = delete;

  void Execute(const std::string& sql, const std::string& what) {
    Result result(PQexec(conn_, sql.c_str()));
    const ExecStatusType status = result.r ? PQresultStatus(result.r) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Refuse(what + ": " + ErrorText(conn_, result.r));
  }

  // COPY ... FROM STDIN: Start with the statement, then text-format rows, then End.
  void CopyStart(const std::string& sql, const std::string& what) {
    Result result(PQexec(conn_, sql.c_str()));
    if (!result.r || PQresultStatus(result.r) != PGRES_COPY_IN) Refuse(what + ": " + ErrorText(conn_, result.r));
  }
  void CopyData(const std::string& data, const std::string& what) {
    if (PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1)
      Refuse(what + ": " + TrimEndText(PQerrorMessage(conn_)));
  }
  void CopyEnd(const std::string& what) {
    if (PQputCopyEnd(conn_, nullptr) != 1) Refuse(what + ": " + TrimEndText(PQerrorMessage(conn_)));
    std::string error;
    while (PGresult* result = PQgetResult(conn_)) {
      if (PQresultStatus(result) != PGRES_COMMAND_OK && error.empty()) error = TrimEndText(PQresultErrorMessage(result));
      PQclear(result);
    }
    if (!error.empty()) Refuse(what + ": " + error);
  }

  bool DatabaseExists(const std::string& name) {
    const char* params[] = {name.c_str()};
    Result result(PQexecParams(conn_, "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr, params, nullptr,
                               nullptr, 0));
    if (!result.r || PQresultStatus(result.r) != PGRES_TUPLES_OK)
      Refuse("cannot list the PostgreSQL databases: " + ErrorText(conn_, result.r));
    return PQntuples(result.r) > 0;
  }

  std::string QuoteIdentifier(const std::string& name) {
    char* quoted = PQescapeIdentifier(conn_, name.c_str(), name.size());
    if (quoted == nullptr) Refuse("invalid database name \"" + name + "\"");
    std::string text(quoted);
    PQfreemem(quoted);
    return text;
  }

  void CreateDatabase(const std::string& name) {
    Execute("CREATE DATABASE " + QuoteIdentifier(name), "cannot create the database \"" + name + "\"");
  }

  void DropDatabase(const std::string& name) {
    std::string sql = "DROP DATABASE IF EXISTS " + QuoteIdentifier(name);
    // Sessions still open on the database (a crashed test, a psql) would block it.
    if (PQserverVersion(conn_) >= 130000) sql += " WITH (FORCE)";
    Execute(sql, "cannot drop the database \"" + name + "\"");
  }

  // Rolls back the transactions prepared in this database (two-phase commit)
  // that no decision will finish any more.
  void RollbackPrepared() {
    Result result(PQexec(conn_, "SELECT gid FROM pg_prepared_xacts WHERE database = current_database()"));
    if (!result.r || PQresultStatus(result.r) != PGRES_TUPLES_OK) return;
    for (int row = 0; row < PQntuples(result.r); ++row) {
      const char* gid = PQgetvalue(result.r, row, 0);
      char* quoted = PQescapeLiteral(conn_, gid, std::strlen(gid));
      if (quoted == nullptr) continue;
      std::string sql = std::string("ROLLBACK PREPARED ") + quoted;
      PQfreemem(quoted);
      Execute(sql, "cannot roll back the prepared transaction " + std::string(gid));
    }
  }

  // The server as a data source names it: host (or socket folder) and port.
  std::string ServerText() const {
    const std::string host = PQhost(conn_) ? PQhost(conn_) : "";
    const std::string port = PQport(conn_) ? PQport(conn_) : "";
    return port.empty() ? host : host + ":" + port;
  }
  std::string User() const { return PQuser(conn_) ? PQuser(conn_) : ""; }

 private:
  PGconn* conn_ = nullptr;
};

// Sends rows into a database with COPY, a table at a time.
class CopyLoader : public RowLoader {
 public:
  CopyLoader(AdminConnection& connection, std::string database)
      : connection_(connection), database_(std::move(database)) {}
  void Begin(const std::string& table, const std::vector<std::string>& columns) override {
    what_ = "cannot write the sample rows of " + table + " into \"" + database_ + "\"";
    std::string sql = "COPY " + table + " (";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
    connection_.CopyStart(sql + ") FROM STDIN", what_);
  }
  void Row(const std::vector<std::optional<std::string>>& values) override {
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) buffer_ += '\t';
      if (!values[i]) {
        buffer_ += "\\N";
        continue;
      }
      for (char c : *values[i]) {
        switch (c) {
          case '\\': buffer_ += "\\\\"; break;
          case '\t': buffer_ += "\\t"; break;
          case '\n': buffer_ += "\\n"; break;
          case '\r': buffer_ += "\\r"; break;
          default: buffer_ += c;
        }
      }
    }
    buffer_ += '\n';
    if (buffer_.size() >= (1 << 20)) Flush();
  }
  void End() override {
    Flush();
    connection_.CopyEnd(what_);
  }

 private:
  void Flush() {
    if (!buffer_.empty()) connection_.CopyData(buffer_, what_);
    buffer_.clear();
  }
  AdminConnection& connection_;
  std::string database_;
  std::string what_;
  std::string buffer_;
};

// After rows with explicit ids: every identity column continues after its
// highest value, so that the next row without an id gets a free one.
const char* const kRestartIdentities = R"(;
DO $$DECLARE c record; BEGIN
  FOR c IN SELECT table_name, column_name FROM information_schema.columns
           WHERE table_schema = current_schema() AND is_identity = 'YES' LOOP
    EXECUTE format('SELECT setval(pg_get_serial_sequence(%L, %L), '
                   'COALESCE((SELECT max(%I) FROM %I), 0) + 1, false)',
                   c.table_name, c.column_name, c.column_name, c.table_name);
  END LOOP;
END$$;
)";

std::string SaidBy(const process::Result& r, const std::string& said) {
  return said.empty() ? "status " + std::to_string(r.status) : said;
}

// A database name with a suffix, within PostgreSQL's 63 bytes.
std::string WithSuffix(std::string name, const std::string& suffix) {
  if (name.size() + suffix.size() > 63) name.resize(63 - suffix.size());
  return name + suffix;
}

class PostgresBackend final : public Provider {
 public:
  Backend backend() const override { return Backend::PostgreSQL; }
  const char* name() const override { return "postgresql"; }
  // Any SERVER that no other backend takes: a host, host:port, a socket folder.
  bool Selects(const std::string&) const override { return true; }
  bool FileDatabase() const override { return false; }
  std::string Key(const Target& t) const override { return "pg|" + Lower(t.server) + "|" + t.database + "|" + t.user; }
  std::shared_ptr<Session> Open(std::shared_ptr<Env> env, const Target& target) const override {
    return OpenPostgres(std::move(env), target);
  }
  std::shared_ptr<Session> Enlist(mts::Transaction& tx, const Target& target) const override {
    return EnlistPostgres(tx, target);
  }
  bool KeepsPreparedWork() const override { return true; }
  int Recover(const Target& target, const DecisionLog& log) const override { return RecoverPostgres(target, log); }
  void CollectSent() const override { CollectSentPostgresStatements(); }
  const char* DialectSql() const override { return kPostgresDialectSql; }

  // "<site folder's name>_<data source>": the folder's name reduced to lower
  // case letters, digits and "_", at most PostgreSQL's 63 bytes in all.
  Target SiteDatabase(const std::string& siteFolder, const std::string& dataSource,
                      const Target& server) const override {
    Target t = server;
    t.backend = Backend::PostgreSQL;
    std::string base;
    for (char c : std::filesystem::path(siteFolder).filename().string()) {
      const unsigned char u = static_cast<unsigned char>(c);
      base += (std::isalnum(u) && u < 0x80) ? static_cast<char>(std::tolower(u)) : '_';
    }
    if (base.empty()) base = "qvelora";
    const std::string suffix = "_" + text::AsciiLower(dataSource);
    const size_t maxLength = 63;  // PostgreSQL's identifier length
    if (base.size() + suffix.size() > maxLength) base.resize(maxLength - suffix.size());
    t.database = base + suffix;
    return t;
  }
  Target Reach(const Target& server) const override {
    AdminConnection admin(server, kMaintenanceDatabase);
    Target t = server;
    t.backend = Backend::PostgreSQL;
    t.server = admin.ServerText();
    t.user = admin.User();
    if (t.password.empty()) {
      const char* password = std::getenv("PGPASSWORD");
      t.password = password ? password : "";
    }
    return t;
  }
  std::string DatabaseValue(const std::string&, const Target& target) const override { return target.database; }
  std::string Describe(const Target& target) const override {
    return "PostgreSQL database \"" + target.database + "\" on " + target.server;
  }
  std::optional<std::string> AlreadyThere(const std::string& siteFolder, const Target& target) const override {
    AdminConnection admin(target, kMaintenanceDatabase);
    if (!admin.DatabaseExists(target.database)) return std::nullopt;
    return "a site already exists for " + siteFolder + ": the database \"" + target.database + "\" is there on " +
           admin.ServerText();
  }
  void Create(const Target& target, const std::string& script, const std::function<void(RowLoader&)>& fill,
              const FileAccess&) const override {
    const std::string& database = target.database;
    AdminConnection admin(target, kMaintenanceDatabase);
    admin.CreateDatabase(database);
    // From here on the database is this call's own: a failure drops it again.
    try {
      AdminConnection site(target, database);
      site.Execute(kPostgresDialectSql, "cannot create the SQL Server functions in \"" + database + "\"");
      const std::string what = "cannot create the schema in \"" + database + "\"";
      site.Execute("BEGIN", what);
      site.Execute(script, what);
      if (fill) {
        CopyLoader loader(site, database);
        fill(loader);
        site.Execute(kRestartIdentities, what);
      }
      site.Execute("COMMIT", what);
    } catch (...) {
      try {
        admin.DropDatabase(database);
      } catch (const ComError&) {
      }
      throw;
    }
  }
  void Drop(const Target& target, const Progress& progress) const override {
    AdminConnection admin(target, kMaintenanceDatabase);
    if (!admin.DatabaseExists(target.database)) {
      if (progress) progress("the PostgreSQL database \"" + target.database + "\" is not there");
      return;
    }
    if (progress) progress("dropping the PostgreSQL database \"" + target.database + "\"");
    {
      // Transactions left prepared by an interrupted run would keep the database.
      AdminConnection site(target, target.database);
      site.RollbackPrepared();
    }
    admin.DropDatabase(target.database);
  }
  bool HasLogins() const override { return true; }
  void MakeLogin(const Target& server, const std::string& login) const override {
    AdminConnection admin(server, kMaintenanceDatabase);
    const std::string role = admin.QuoteIdentifier(login);
    std::string literal = "'";
    for (char c : login) literal += c == '\'' ? std::string("''") : std::string(1, c);
    literal += "'";
    admin.Execute("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = " + literal +
                      ") THEN CREATE ROLE " + role +
                      " LOGIN; END IF; EXCEPTION WHEN duplicate_object THEN NULL; END$$",
                  "cannot create the login role " + role);
  }
  void GrantSelect(const Target& target, const std::string& table, const std::string& login,
                   const std::string& what) const override {
    AdminConnection site(target, target.database);
    site.Execute("GRANT SELECT ON " + table + " TO " + site.QuoteIdentifier(login), what);
  }

  std::string CopyName(const Target& target, int n) const override {
    return n > 1 ? target.database + "-" + std::to_string(n) + ".dump" : target.database + ".dump";
  }
  std::string CopyTarget(const Target& target) const override { return target.database; }
  void BackUp(const std::vector<std::pair<Target, std::string>>& targetAndCopy,
              const Progress& progress) const override {
    for (const auto& [target, copy] : targetAndCopy) {
      if (progress) progress("dumping the PostgreSQL database \"" + target.database + "\"");
      process::Options options;
      options.environment = PostgresToolEnvironment(target);
      options.environment.push_back("PGDATABASE=" + target.database);
      const process::Result r =
          process::Run({"pg_dump", "--format=custom", "--file=" + copy, "--no-password"}, options);
      if (!r.ok()) {
        std::string said(text::Trim(r.err));
        if (said.find("No space left") != std::string::npos) said += " (the disk is full)";
        RaiseBackup("pg_dump of the PostgreSQL database \"" + target.database + "\" failed: " + SaidBy(r, said));
      }
      SyncCopy(copy);
    }
  }
  Target RestoreBeside(const Target& target, const std::string& copy, const Progress& progress) const override {
    Target beside = target;
    beside.database = WithSuffix(target.database, "_qvrestore");
    if (progress)
      progress("restoring the PostgreSQL database \"" + target.database + "\" as \"" + beside.database + "\"");
    AdminConnection admin(target, kMaintenanceDatabase);
    admin.DropDatabase(beside.database);
    admin.CreateDatabase(beside.database);
    try {
      process::Options options;
      options.environment = PostgresToolEnvironment(target);
      const process::Result r = process::Run({"pg_restore", "--no-owner", "--exit-on-error", "--single-transaction",
                                              "--no-password", "--dbname=" + beside.database, copy},
                                             options);
      if (!r.ok())
        Refuse("pg_restore of " + copy + " into \"" + beside.database + "\" failed: " +
               SaidBy(r, std::string(text::Trim(r.out + r.err))));
    } catch (...) {
      Discard(beside);
      throw;
    }
    return beside;
  }
  void Discard(const Target& beside) const noexcept override {
    try {
      AdminConnection admin(beside, kMaintenanceDatabase);
      admin.DropDatabase(beside.database);
    } catch (const std::exception&) {
    }
  }
  void Replace(const Target& target, const Target& beside, const Progress& progress) const override {
    if (progress) progress("replacing the PostgreSQL database \"" + target.database + "\"");
    AdminConnection admin(target, kMaintenanceDatabase);
    if (admin.DatabaseExists(target.database)) {
      {
        AdminConnection live(target, target.database);
        live.RollbackPrepared();
      }
      admin.DropDatabase(target.database);
    }
    admin.Execute("ALTER DATABASE " + admin.QuoteIdentifier(beside.database) + " RENAME TO " +
                      admin.QuoteIdentifier(target.database),
                  "cannot rename \"" + beside.database + "\" to \"" + target.database + "\"");
  }
};

}  // namespace

const Provider& PostgresProvider() {
  static const PostgresBackend backend;
  return backend;
}

}  // namespace detail
}  // namespace qv::db
