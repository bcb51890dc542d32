// The engine's shared routines: per-thread run state, error passing with source
// chains, connection strings, statements and detached queries, the currency and
// euro-rate queries, and the texts that go into SQL statements.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "qv/db.h"
#include "qv/error.h"
#include <mutex>

#include "ConversionRules.h"
#include "qv/mts.h"
#include "qv/variant.h"
#include "valtrane/valtrane.h"

namespace valtrane {

class DirectoryNotes;

// How long each routine of a run took, in the order the routines began: for the
// administrator who plans the real run's window, and for the benchmarks.
class StepTimes {
 public:
  // A routine begins; returns its place for End.
  size_t Begin(const char* name);
  void End(size_t index);
  // One line per routine: its depth (0 for the run itself), its name and its
  // seconds with three decimals, separated by tabs; lines joined by LF. A
  // routine that has not ended (the run failed inside it) is left out.
  std::string Text() const;
  // While the run goes (from any thread): how many routines have ended, a tab,
  // and the name of the innermost routine under way ("" before the first).
  std::string Current() const;

 private:
  struct Step {
    std::string name;
    int depth = 0;
    std::chrono::steady_clock::time_point start;
    double seconds = -1;
  };
  mutable std::mutex mu_;  // Current() reads from another thread
  std::vector<Step> steps_;
  int depth_ = 0;
  size_t ended_ = 0;
};

// Run state: written by Converter.Main, one copy per thread.
struct RunState {
  bool g_bIsTest = false;
  std::string g_sCnnCommon;
  std::string g_sCnnCatalog;
  std::string g_sCnnSales;
  std::string g_sCnnProcurement;
  // What the run's report says about members' spend limits beyond the
  // conversion (restored after a rollback, or left as they are).
  std::shared_ptr<DirectoryNotes> directoryNotes;
  // The times of the run's routines; none outside a run.
  std::shared_ptr<StepTimes> stepTimes;
};
RunState& Run();

// The origin given to errors the engine raises by number only.
inline constexpr const char* kOrigin = "Valtrane";

// Raises one of the engine's numbers with the origin as source; the description
// is the engine's text for it.
[[noreturn]] void RaiseEngineError(int32_t number);
// The same with an explicit source (a bare routine name) and no description.
[[noreturn]] void RaiseEngineError(int32_t number, const std::string& source);

// Called only inside a catch block: raises the current error again with
// sProcName appended to its source chain. Anything that is not a ComError
// becomes one (its text as description) so that nothing leaves without a chain.
// `sAdvice`, when given, is appended to the description (what to do about it).
[[noreturn]] void RaiseError(const std::string& sProcName, const std::string& sAdvice = "");

// The source chain rule alone. An error that came without a source (a run-time
// error of a conversion, say) starts the chain with the origin.
std::string AppendToChain(const std::string& source, const std::string& sProcName);

// Votes abort when an object context exists.
void AbortIfInContext() noexcept;

// Connection string of an ODBC data source from its registry values.
std::string GetCNN(const std::string& dsn);
// Runs a statement whose result nobody reads. In a run on PostgreSQL it is sent
// without waiting for its result (qv::db::Connection::Send); the results come
// back at the routine's next query, when a routine begins or ends, or when a
// routine fails, and a failure among them is raised then, exactly as it would
// have been here (CollectStatements).
void ExecuteSQLStr(const std::string& cnn, const std::string& sql);
// The same for a caller that reads the statement's failure itself: it returns
// only after the statement ran.
void ExecuteSQLStrAndWait(const std::string& cnn, const std::string& sql);
qv::db::RecordsetPtr GetDisconnectedRecordset(const std::string& cnn, const std::string& sql);

// Waits for the results of the statements that ExecuteSQLStr sent without
// waiting; the first failure among them leaves as it would have left
// ExecuteSQLStr (source chain "... - Routines.ExecuteSQLStr"), the statements
// after it not run. Every routine calls it as it begins (what its caller sent
// is its caller's), as it ends, and when it fails (a statement sent before the
// failure failed first).
void CollectStatements();
// In a handler: the error of a statement sent before the failure being
// handled, which then comes first; null when they all ran.
std::exception_ptr EarlierStatementFailure() noexcept;

// Closes a result set when it is open; never throws.
void CloseIfOpen(const qv::db::RecordsetPtr& rs) noexcept;

// A result set a routine holds: closed when the routine leaves, however it leaves.
class HeldRecordset {
 public:
  HeldRecordset() = default;
  ~HeldRecordset() { CloseIfOpen(rs_); }
  HeldRecordset(const HeldRecordset&) = delete;
  HeldRecordset& operator=(const HeldRecordset&) = delete;
  HeldRecordset& operator=(qv::db::RecordsetPtr rs) {
    CloseIfOpen(rs_);
    rs_ = std::move(rs);
    return *this;
  }
  // Fails the routine with `number` when a query gave no result set at all.
  void require(int32_t number) const;
  qv::db::Recordset* operator->() const { return rs_.get(); }
  qv::db::Recordset& operator*() const { return *rs_; }
  const qv::db::RecordsetPtr& get() const { return rs_; }

 private:
  qv::db::RecordsetPtr rs_;
};

// Times the routine it lives in, when the thread's run keeps times.
class TimedStep {
 public:
  explicit TimedStep(const char* name) : times_(Run().stepTimes) {
    if (times_) index_ = times_->Begin(name);
  }
  ~TimedStep() {
    if (times_) times_->End(index_);
  }
  TimedStep(const TimedStep&) = delete;
  TimedStep& operator=(const TimedStep&) = delete;

 private:
  std::shared_ptr<StepTimes> times_;
  size_t index_ = 0;
};

// Runs the body of an engine routine under its handler: on any failure the
// result sets it holds are closed, an abort is voted when an object context
// exists, and the error goes on with `sProcName` appended to its source chain.
template <class Body>
decltype(auto) Handled(const char* sProcName, Body&& body) {
  CollectStatements();
  TimedStep timed(sProcName);
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      CollectStatements();
    } else {
      decltype(auto) result = body();
      CollectStatements();
      return result;
    }
  } catch (...) {
    const std::exception_ptr earlier = EarlierStatementFailure();
    AbortIfInContext();
    if (earlier) {
      try {
        std::rethrow_exception(earlier);
      } catch (...) {
        RaiseError(sProcName);
      }
    }
    RaiseError(sProcName);
  }
}

// Currency and euro-rate queries on the common data source.
std::string GetEuroCode();
qv::db::RecordsetPtr GetValidEuroRates();
qv::db::RecordsetPtr GetSingleValidEuroRate(const std::string& sCurrencyCode);
qv::db::RecordsetPtr GetEPCCurrencies();

// Walks a valid-rate set in its order (CURRENCYCODE ascending), calling
// fn(code, factor) per row: the code with its quotes doubled, the factor as text.
// A query that gave no set at all fails with Error_NoValidEuroSalesRates.
template <class Fn>
void ForEachRate(const HeldRecordset& rates, Fn&& fn);

// Values read from rows as a condition reads them. A column may be empty (NULL)
// where the suite's tables allow it: an empty flag is not set, and an empty code
// is no currency code, so it equals none.
bool IsSet(const qv::Variant& flag);
bool IsCode(const qv::Variant& value, const std::string& code);

// Text put between single quotes in a statement: quotes doubled.
std::string SqlText(const std::string& text);

// The conversion factor of the current row of a rate set: EUROSALESRATE * RATEFACTOR.
// A factor of 0 fails with the run time's division by zero (11), naming the currency.
double FactorOf(const qv::db::Recordset& rates);
// The factor as it enters a statement: period as decimal separator, no grouping,
// no exponent, at most 15 significant digits, whatever the locale.
std::string FactorText(double factor);

// The value as a whole number, when it is one: an integer, a double or currency
// without fraction (within 2^53), or a text of digits with an optional sign and
// blanks around (" 15 ", "-3", "+7"). Anything else, null and empty included,
// gives nothing. Ids that go into a statement unquoted pass through here, so
// whatever a column holds can never change what the statement does.
std::optional<int64_t> WholeNumberOf(const qv::Variant& v);

// The partner selection as the text of an IN list ("12,15,20"). Every element
// must be a whole 32-bit number; anything else (not an array, lower bound not 0,
// an element that is not a whole number) throws ComError(Error_InvalidBPArray).
std::string PartnerListText(const qv::Variant& selection);
// The same inside a converter: a selection that cannot be read votes abort and
// raises Error_InvalidBPArray with the bare routine name `source` and no
// description, in place of whatever went wrong.
std::string PartnerListOf(const qv::Variant& selection, const char* source);

// The engine's texts for its own numbers; empty for any other number.
std::string EngineErrorText(int32_t number);

template <class Fn>
void ForEachRate(const HeldRecordset& rates, Fn&& fn) {
  rates.require(Error_NoValidEuroSalesRates);
  for (; !rates->IsEOF(); rates->MoveNext()) {
    fn(SqlText(rates->Value("CURRENCYCODE").toString()), FactorText(FactorOf(*rates)));
  }
}

}  // namespace valtrane
