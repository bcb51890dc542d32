/*
 * Shared helpers for the converters: per-thread run state, step timing, error texts, connection
 * strings built from ODBC registry values, statement execution, disconnected queries, rate
 * lookups, and the rendering of factors and partner selections as SQL text. Failures are rethrown
 * as qv::ComError, and each RaiseError they pass adds a "- name" line to the error's source.
 * Statements sent without waiting are collected by CollectStatements. Each rate and euro-code
 * query calls it first, so an earlier statement's failure surfaces before the next read.
 */
#include "Routines.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>

#include "qv/registry.h"
#include "qv/text.h"

namespace valtrane {

// The state is thread_local, so connection strings set on one thread are not seen by another.
RunState& Run() {
  thread_local RunState state;
  return state;
}

// A step that is still running has seconds of -1. Its depth is the number of steps open when it
// began, and End needs the returned index.
size_t StepTimes::Begin(const char* name) {
  std::lock_guard<std::mutex> lock(mu_);
  steps_.push_back(Step{name, depth_++, std::chrono::steady_clock::now(), -1});
  return steps_.size() - 1;
}

// An index past the list is ignored. Otherwise the step gets its elapsed time, the depth drops by
// one and the count of ended steps rises.
void StepTimes::End(size_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  if (index >= steps_.size()) return;
  Step& step = steps_[index];
  step.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - step.start).count();
  --depth_;
  ++ended_;
}

// Gives the count of ended steps, a tab and the latest begun step still running, or an empty name
// when none is running. For example, two ended steps with "QBasis.ModifySpendLimit" open give
// "2\tQBasis.ModifySpendLimit".
std::string StepTimes::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string name;
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    if (it->seconds < 0) {
      name = it->name;
      break;
    }
  }
  return std::to_string(ended_) + '\t' + name;
}

// Writes one line per ended step (depth, name and seconds to three decimals), leaving out running
// steps. For example, a depth-1 step of 2.5 s gives "1\tname\t2.500".
std::string StepTimes::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const Step& step : steps_) {
    if (step.seconds < 0) continue;
    // A period as decimal separator, whatever the locale.
    char seconds[32];
    const auto r = std::to_chars(seconds, seconds + sizeof seconds, step.seconds, std::chars_format::fixed, 3);
    if (!out.empty()) out += '\n';
    out += std::to_string(step.depth) + '\t' + step.name + '\t' + std::string(seconds, r.ptr);
  }
  return out;
}

// An unknown number gets an empty text.
std::string EngineErrorText(int32_t number) {
  switch (number) {
    case Warning_NoEuroDefined: return "No Euro Currency Defined";
    case Warning_NoHomeDefined: return "No Home Currency Defined";
    case Warning_HomeNotEPC: return "Home Currency Not an EPC";
    case Error_InvalidBPArray: return "Invalid array passed";
    case Error_NoValidEuroSalesRates: return "No valid Eurosalesrates defined";
    case Error_InvalidRegistry: return "Invalid registry setting - cannot build connection string";
    case Error_InvalidMTSConfiguration: return "MTS not configured properly - no object context available";
    default: return {};
  }
}

void RaiseEngineError(int32_t number) {
  throw qv::ComError(number, kOrigin, EngineErrorText(number));
}

// Keeps the given source and leaves the description empty.
void RaiseEngineError(int32_t number, const std::string& source) {
  throw qv::ComError(number, source, "");
}

// A source that starts with "-" is taken as an existing chain and extended. For example, "Foo"
// becomes "- Foo\r\n- Proc", and an empty source starts from kOrigin.
std::string AppendToChain(const std::string& source, const std::string& sProcName) {
  if (!source.empty() && source[0] == '-') return source + "\r\n- " + sProcName;
  return "- " + (source.empty() ? std::string(kOrigin) : source) + "\r\n- " + sProcName;
}

// Must run inside a catch handler, because the bare throw rethrows the active exception. A
// ComError keeps its number and text plus the advice. bad_alloc becomes number 7 with the
// runtime's text, another std::exception becomes Unexpected with its what(), and anything else
// becomes Unexpected.
void RaiseError(const std::string& sProcName, const std::string& sAdvice) {
  try {
    throw;
  } catch (const qv::ComError& e) {
    throw qv::ComError(e.number(), AppendToChain(e.source(), sProcName), e.description() + sAdvice);
  } catch (const std::bad_alloc&) {
    throw qv::ComError(7, AppendToChain(kOrigin, sProcName), qv::RuntimeDescription(7));
  } catch (const std::exception& e) {
    throw qv::ComError(qv::err::Unexpected, AppendToChain(kOrigin, sProcName), e.what());
  } catch (...) {
    throw qv::ComError(qv::err::Unexpected, AppendToChain(kOrigin, sProcName),
                       "Unexpected failure");
  }
}

// Marks the object context's transaction for abort when there is one. Its failures are swallowed,
// so a caller inside a catch block still goes on to raise its own error.
void AbortIfInContext() noexcept {
  try {
    if (auto ctx = qv::mts::GetObjectContext()) ctx->SetAbort();
  } catch (...) {
  }
}

// Reads UID, PWD, SERVER and Database from the data source's ODBC.INI key and joins them as
// driver, server, uid, pwd and database. Any failed read aborts the transaction and raises
// Error_InvalidRegistry naming the data source.
std::string GetCNN(const std::string& dsn) {
  const std::string prefix = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\" + dsn;
  std::string uid, pwd, server, database;
  try {
    uid = qv::reg::ShellRegRead(prefix + "\\UID").toString();
    pwd = qv::reg::ShellRegRead(prefix + "\\PWD").toString();
    server = qv::reg::ShellRegRead(prefix + "\\SERVER").toString();
    database = qv::reg::ShellRegRead(prefix + "\\Database").toString();
  } catch (...) {
    // The engine's text, and which data source and value it could not read.
    std::string cause;
    // Rethrowing inside the handler recovers the text of a std::exception. Other exceptions leave
    // the cause empty.
    try {
      throw;
    } catch (const std::exception& e) {
      cause = e.what();
    } catch (...) {
    }
    AbortIfInContext();
    throw qv::ComError(Error_InvalidRegistry, "GetCNN",
                       EngineErrorText(Error_InvalidRegistry) + " (the data source \"" + dsn + "\"" +
                           (cause.empty() ? "" : ": " + cause) + ")");
  }
  try {
    // A value that would change the string's keys (";", a leading "{", blanks
    // at either end) goes between braces; any other value stands as it is.
    using qv::db::ConnectionStringValue;
    std::string cnn = "driver={SQL Server};server=" + ConnectionStringValue(server) + ";uid=" +
                      ConnectionStringValue(uid) + ";pwd=" + ConnectionStringValue(pwd) +
                      ";database=" + ConnectionStringValue(database);
    // A data source on a server reached over the network may ask for TLS; the
    // values are optional and follow the four the string always has.
    for (const auto& [value, key] : {std::pair{"SSLMode", ";sslmode="}, std::pair{"SSLRootCert", ";sslrootcert="}}) {
      // A value that is absent or empty adds nothing. For example, SSLMode "require" appends
      // ";sslmode=require" after the database.
      const std::string text = qv::reg::GetString(prefix, value).value_or("");
      if (!text.empty()) cnn += key + ConnectionStringValue(text);
    }
    return cnn;
  } catch (...) {
    AbortIfInContext();
    RaiseError("Converter.GetCNN");
  }
}

namespace {
// Each statement gets a fresh connection, which is closed when still open. On failure the
// connection is closed quietly, and the error is raised as Routines.ExecuteSQLStr whether or not
// the call waited.
void RunStatement(const std::string& cnn, const std::string& sql, bool wait) {
  qv::db::Connection connection;
  try {
    connection.Open(cnn);
    if (wait)
      connection.Execute(sql);
    else
      connection.Send(sql);
    if (connection.State() == qv::db::adStateOpen) connection.Close();
  } catch (...) {
    try {
      if (connection.State() == qv::db::adStateOpen) connection.Close();
    } catch (...) {
    }
    RaiseError("Routines.ExecuteSQLStr");
  }
}
}  // namespace

// Does not wait for the result, so a failure may surface only at a later CollectStatements or
// query.
void ExecuteSQLStr(const std::string& cnn, const std::string& sql) { RunStatement(cnn, sql, false); }

void ExecuteSQLStrAndWait(const std::string& cnn, const std::string& sql) { RunStatement(cnn, sql, true); }

// Failures of sent statements are reported under the name of the routine that sent them. Settling
// only runs when collection succeeded, because RaiseError throws.
void CollectStatements() {
  try {
    qv::db::CollectSentStatements();
  } catch (...) {
    RaiseError("Routines.ExecuteSQLStr");
  }
  // A routine begins or ends: what a watcher put off reading is read now.
  qv::db::SettleWatchedStatements();
}

// Hands back a collected failure instead of throwing it. A null pointer means no earlier statement
// failed.
std::exception_ptr EarlierStatementFailure() noexcept {
  try {
    CollectStatements();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

// Other failures are raised under this routine's own name.
qv::db::RecordsetPtr GetDisconnectedRecordset(const std::string& cnn, const std::string& sql) {
  try {
    return qv::db::Recordset::Open(sql, cnn);
  } catch (const qv::db::SentStatementError&) {
    // A statement sent before this query failed (its result came with the
    // query's): it is reported as the statement's own failure.
    RaiseError("Routines.ExecuteSQLStr");
  } catch (...) {
    RaiseError("Routines.GetDisconnectedRecordset");
  }
}

// Tolerates a null pointer and swallows any failure in Close.
void CloseIfOpen(const qv::db::RecordsetPtr& rs) noexcept {
  try {
    if (rs && rs->State() == qv::db::adStateOpen) rs->Close();
  } catch (...) {
  }
}

// Only a null recordset fails. ObjectRequired is raised as a runtime error, and any other number
// as an engine error with its text. An empty but present recordset passes.
void HeldRecordset::require(int32_t number) const {
  if (!rs_) {
    if (number == qv::err::ObjectRequired) qv::RaiseRuntime(number, kOrigin);
    RaiseEngineError(number);
  }
}


namespace {
// Selects distinct code, rate and factor rows with a non-null euro sales rate inside the validity
// window, for non-euro EPC currencies. It ends with a space, so callers can append an AND clause
// or ORDER BY.
std::string RateQueryHead() {
  return std::string("SELECT DISTINCT CURRENCYCODE , EUROSALESRATE, RATEFACTOR ") +
         "FROM CURRENCYRATE " + "WHERE (NOT EUROSALESRATE IS NULL) AND " + kValidityWindow +
         "AND " + "CURRENCYCODE IN " + "(SELECT CURRENCYCODE " + "FROM CURRENCY " +
         "WHERE EURO = 0 AND EPC = 1) ";
}
}  // namespace

// Gives an empty string when no currency has EURO=1, and the first row's code when several do.
std::string GetEuroCode() {
  CollectStatements();
  qv::db::RecordsetPtr rs;
  try {
    std::string code;
    rs = GetDisconnectedRecordset(Run().g_sCnnCommon,
                                  "SELECT CURRENCYCODE FROM CURRENCY WHERE EURO=1");
    if (!rs->IsEOF()) code = rs->Value("CURRENCYCODE").toString();
    CloseIfOpen(rs);
    return code;
  } catch (...) {
    CloseIfOpen(rs);
    AbortIfInContext();
    RaiseError("Routines.GetEuroCode");
  }
}

// One currency can appear in several rows when distinct rate and factor pairs are valid for it.
qv::db::RecordsetPtr GetValidEuroRates() {
  CollectStatements();
  try {
    return GetDisconnectedRecordset(Run().g_sCnnCommon, RateQueryHead() + "ORDER BY CURRENCYCODE");
  } catch (...) {
    AbortIfInContext();
    RaiseError("Routines.GetValidEuroRates");
  }
}

// The code is quoted with SqlText before it goes into the query.
qv::db::RecordsetPtr GetSingleValidEuroRate(const std::string& sCurrencyCode) {
  CollectStatements();
  try {
    return GetDisconnectedRecordset(Run().g_sCnnCommon,
                                    RateQueryHead() + "AND CURRENCYCODE = '" + SqlText(sCurrencyCode) +
                                        "' " + "ORDER BY CURRENCYCODE");
  } catch (...) {
    AbortIfInContext();
    RaiseError("Routines.GetSingleValidEuroRate");
  }
}

qv::db::RecordsetPtr GetEPCCurrencies() {
  CollectStatements();
  try {
    return GetDisconnectedRecordset(Run().g_sCnnCommon,
                                    "SELECT CURRENCYCODE FROM CURRENCY WHERE EURO = 0 AND EPC = 1");
  } catch (...) {
    AbortIfInContext();
    RaiseError("Routines.GetEPCCurrencies");
  }
}

// Null and empty both count as not set.
bool IsSet(const qv::Variant& flag) { return !flag.isNull() && !flag.isEmpty() && flag.toBool(); }

bool IsCode(const qv::Variant& value, const std::string& code) {
  return !value.isNull() && value.toString() == code;
}

// Doubles each single quote for use inside an SQL literal. For example, it's becomes it''s.
std::string SqlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// For example, EUROSALESRATE 2 with RATEFACTOR 0.5 gives 1, by which amounts are then divided.
double FactorOf(const qv::db::Recordset& rates) {
  const double factor = rates.Value("EUROSALESRATE").toDouble() * rates.Value("RATEFACTOR").toDouble();
  // Amounts are divided by the factor. SQLite answers a division by zero with
  // NULL, which would wipe the amounts instead of failing the run as the other
  // databases do, so a zero factor fails here, before any statement uses it.
  if (factor == 0.0) {
    throw qv::ComError(qv::err::DivisionByZero, kOrigin,
                       qv::RuntimeDescription(qv::err::DivisionByZero) + ": the valid euro rate of " +
                           rates.Value("CURRENCYCODE").toString() + " (EUROSALESRATE x RATEFACTOR) is 0");
  }
  return factor;
}

// A non-finite factor raises Overflow. For example, 250 has magnitude 2, so it gets 12 decimals:
// "250.000000000000" is trimmed to "250". A factor of 0.001 gets 17 decimals.
std::string FactorText(double factor) {
  if (!std::isfinite(factor)) qv::RaiseRuntime(qv::err::Overflow, kOrigin);
  if (factor == 0.0) return "0";
  // Digits after the point so that 15 significant digits remain.
  const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(factor))));
  int decimals = 14 - magnitude;
  if (decimals < 0) decimals = 0;
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, factor, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) qv::RaiseRuntime(qv::err::Overflow, kOrigin);
  std::string s(buf, res.ptr);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

// Accepts 16- and 32-bit integers, whole doubles below 2^53 in magnitude, currency amounts with no
// fraction, and trimmed strings of digits with an optional sign. Anything else gives nullopt. For
// example, "+42 " gives 42, and "4.0" or a currency of 1.5 gives nullopt.
std::optional<int64_t> WholeNumberOf(const qv::Variant& v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53: every whole double below is exact
  const auto& st = v.storage();
  if (auto p = std::get_if<int16_t>(&st)) return *p;
  if (auto p = std::get_if<int32_t>(&st)) return *p;
  if (auto p = std::get_if<double>(&st)) {
    if (std::isfinite(*p) && *p == std::floor(*p) && std::fabs(*p) < kExact) return static_cast<int64_t>(*p);
    return std::nullopt;
  }
  if (auto p = std::get_if<qv::Currency>(&st)) {
    if (p->scaled % 10000 == 0) return p->scaled / 10000;
    return std::nullopt;
  }
  if (auto p = std::get_if<std::string>(&st)) {
    const std::string_view t = qv::text::Trim(*p);
    if (t.empty()) return std::nullopt;
    const size_t skip = t[0] == '+' ? 1 : 0;
    int64_t value = 0;
    auto res = std::from_chars(t.data() + skip, t.data() + t.size(), value);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Needs an array with lower bound 0 whose items are all whole numbers within the 32-bit range. For
// example, {3, "7"} gives "3,7", and an empty array gives an empty string.
std::string PartnerListText(const qv::Variant& selection) {
  if (!selection.isArray()) throw qv::ComError(Error_InvalidBPArray, "", "");
  const qv::SafeArray& a = selection.array();
  if (a.lowerBound() != 0) throw qv::ComError(Error_InvalidBPArray, "", "");
  std::string list;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::optional<int64_t> id = WholeNumberOf(a.items()[i]);
    if (!id || *id < std::numeric_limits<int32_t>::min() || *id > std::numeric_limits<int32_t>::max())
      throw qv::ComError(Error_InvalidBPArray, "", "");
    if (i) list += ',';
    list += std::to_string(*id);
  }
  return list;
}

// Any failure aborts the transaction and raises Error_InvalidBPArray with the caller's name as its
// source.
std::string PartnerListOf(const qv::Variant& selection, const char* source) {
  try {
    return PartnerListText(selection);
  } catch (...) {
    AbortIfInContext();
    RaiseEngineError(Error_InvalidBPArray, source);
  }
}

}  // namespace valtrane
