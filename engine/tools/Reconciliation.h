// The reconciliation of a conversion run: proof that every amount was restated
// correctly. While a run goes, it watches every statement that rounds amounts to
// euro cents inside the run's transaction and reads, through the same session,
// the rows the statement restates and what they became. A statement built from
// a conversion rule (ConversionRules.h) is known by its rule: its table, amount
// columns, old currency, condition and key; its rows are read with one query
// before it runs and by their keys after. The statements of the row-by-row
// steps (ROUND(<column>/<factor>,2) per budget, requisition or invoice line)
// are read together: the table once when the first of them comes, and what
// they changed with few queries when the step ends (settle). So a test run
// shows exactly what the real run would do, and the conversion's statements
// stay as they are.
//
// For every table, amount column and old currency it keeps the rows restated, the
// sum before (old currency), the sum after (euro), the exact sum of before ÷ rate
// and the largest difference rounding to cents allows (half a cent per row). A
// line is OK when every single row lies within half a cent of its exact quotient.
// Members' spend limits in the directory (whole units) are reconciled per office
// from what the run reports of them.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <optional>
#include <unordered_map>

#include "qv/db.h"
#include "qv/decimal.h"

namespace valtrane {

using qv::decimal::Int128;

// The audit trail of a run: one CSV line per amount or rate the run restates,
// with the data source, the table, the row's key as name=value pairs, the
// column, the old currency and the value before and after. Lines go to a
// temporary file beside FILE while the run goes; Finish puts it in place.
class AuditTrail {
 public:
  // Opens FILE.tmp; `dataSourceOfTable` names the data source of each table
  // (upper case), as the site's data sources hold them.
  AuditTrail(std::string file, std::map<std::string, std::string> dataSourceOfTable);
  ~AuditTrail();
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  void Add(const std::string& table, const std::string& key, const std::string& column, const std::string& currency,
           const std::string& before, const std::string& after);
  int64_t lines() const { return lines_; }
  // Puts the trail in place. A run that did not go through restated nothing:
  // its trail keeps the header alone. False (with the reason) when the file
  // cannot be written.
  bool Finish(bool runWentThrough, std::string& why);

  static const char* Header();

 private:
  std::string file_, temp_;
  std::map<std::string, std::string> dataSourceOfTable_;
  std::ofstream out_;
  std::string buffer_;  // lines not yet written to out_
  // The cells of the table, column and currency of the line before, as written.
  std::string table_, tableCells_, column_, columnCell_, currency_, currencyCell_;
  int openError_ = 0;
  int64_t lines_ = 0;
  bool finished_ = false;
};

// A text cell of a CSV file that a spreadsheet opens: RFC 4180 quoting, and a
// leading single quote for a text that begins with "=", "+", "-", "@", a tab or
// a carriage return, so that no spreadsheet takes it for a formula.
std::string CsvText(const std::string& text);

class Reconciliation : public qv::db::StatementWatcher {
 public:
  // Also writes every restated amount and rate into `trail` (not owned).
  void SetAuditTrail(AuditTrail* trail) { trail_ = trail; }
  // The run did not go through: nothing was restated, whatever was watched.
  void SetRunFailed();
  // The run ended: statements whose rows were not read yet are named as problems.
  void Finish();
  bool runFailed() const { return runFailed_; }
  // Business partners the run switched to the euro (from another currency).
  int64_t partnersSwitched() const { return partnersSwitched_; }
  // Offices switched to the euro, rates restated relative to the euro, and the
  // home currency the run left ("" when it left none).
  int64_t officesSwitched() const { return officesSwitched_; }
  int64_t ratesRestated() const { return ratesRestated_; }
  const std::string& homeSwitchedFrom() const { return homeSwitchedFrom_; }
  // Count rates restated also without a trail (for a summary of the run).
  void SetSummarizing() { summarizing_ = true; }
  // Members whose spend limits the run divided (addSpendLimits).
  int64_t membersConverted() const { return membersConverted_; }

  struct Line {
    std::string table, column, currency;
    int64_t rows = 0;
    Int128 before = 0;  // ten-thousandths of the old currency
    Int128 after = 0;   // ten-thousandths of a euro
    Int128 exact = 0;   // 10^-8 euro, rounded half away from zero
    int64_t outside = 0;  // rows further than half a unit from their exact quotient
    Int128 halfUnit = 50;  // ten-thousandths: half a cent; half a whole unit for spend limits
    bool ok() const;
  };

  void before(const std::string& sql, qv::db::Backend backend, const Query& query) override;
  void after(const std::string& sql, qv::db::Backend backend, const Query& query) override;
  void settle() override;

  // The members' spend limits of the run, as IRunNotes::GetSpendLimitFigures
  // gives them: one line per office (table "SPENDLIMIT", the office as column),
  // limits rounded to whole units, so half a unit per member is allowed.
  void addSpendLimits(const std::string& figures);

  // Lines in the order the run first touched them.
  std::vector<Line> lines() const;
  // Statements that rounded amounts but could not be read (with the reason).
  const std::vector<std::string>& problems() const { return problems_; }
  bool ok() const;

  // The report as CSV (RFC 4180, CR LF, a header row, a TOTAL row last).
  void WriteCsv(std::ostream& out) const;
  // A short table for a terminal.
  void WriteSummary(std::ostream& out) const;

 private:
  // One amount a statement restates: the column it writes, and the column whose
  // value it divides (the same but where a line's amount is derived from another).
  struct Amount {
    std::string column, source, factor;
  };
  struct Statement {
    std::string table, currency, where;
    // A condition that picks the statement's rows (and maybe others) once it
    // ran: its currency column holds the euro's code. Empty: none is known.
    std::string switched;
    bool rate = false;  // a rate restated (ROUND(<column>*<factor>,4)): audit trail only
    std::vector<Amount> amounts;
  };
  // How the rows of a table are told apart: an expression read as QV_KEY
  // (SQLite's rowid, the primary key on PostgreSQL) and the key's columns that
  // name a row in the audit trail.
  struct TableKey {
    std::string expression;
    std::vector<std::string> columns;
  };
  // A row as read: its key's text for the trail and the values of the columns read.
  struct Row {
    std::string keyText;
    std::vector<std::optional<Int128>> values;
  };
  using Rows = std::unordered_map<std::string, Row>;
  // Statements of one step on one table, read when the step settles.
  struct Batch {
    std::string table;
    bool bySelf = false;  // each statement's rows read by its own condition before it runs
    qv::db::Backend backend = qv::db::Backend::SQLite;
    Query query;
    TableKey key;
    std::vector<std::string> columns;  // read
    std::vector<Statement> statements;
    std::vector<Rows> rows;  // bySelf: each statement's rows as they were
    Rows snapshot;           // else: the whole table as it was before the first statement
  };

  const TableKey* KeyOf(const std::string& table, const std::vector<const char*>& ruleKey, qv::db::Backend backend,
                        const Query& query);
  Rows Read(const Query& query, const std::string& sql, const std::vector<std::string>& columns,
            const std::vector<std::string>& keyColumns);
  void Restated(const Statement& s, const std::vector<std::string>& columns, const Rows& before,
                const std::vector<std::string>& order, const Rows& after);
  void Batched(Statement s, bool bySelf, qv::db::Backend backend, const Query& query);
  std::string CurrencyOf(const std::string& factor, const std::string& code, bool wholeTable);

  std::optional<Batch> batch_;
  std::map<std::string, std::optional<TableKey>> keys_;
  Line& lineFor(const std::string& table, const std::string& column, const std::string& currency);
  void LearnHomeCurrency(const Query& query);
  void CountPartnersSwitched(const std::string& sql, const Query& query);

  std::string home_;
  std::map<std::string, std::string> factorCurrency_;  // factor text -> currency ("BEF/LUF" when shared)
  std::map<std::tuple<std::string, std::string, std::string>, size_t> index_;
  std::vector<Line> lines_;
  std::vector<std::string> problems_;
  AuditTrail* trail_ = nullptr;
  bool runFailed_ = false;
  int64_t partnersSwitched_ = 0;
  int64_t officesSwitched_ = 0;
  int64_t ratesRestated_ = 0;
  std::string homeSwitchedFrom_;
  bool summarizing_ = false;
  int64_t membersConverted_ = 0;
};

}  // namespace valtrane
