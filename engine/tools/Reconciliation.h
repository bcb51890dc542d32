// The reconciliation of a conversion run: proof that every amount was restated
// correctly. While a run goes, it watches every statement that rounds amounts to
// euro cents (ROUND(<column>/<factor>,2)) inside the run's transaction: it reads
// the rows the statement is about to change, and what they became, through the
// same session. So a test run shows exactly what the real run would do, and the
// conversion's statements stay as they are.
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

#include "qv/db.h"

namespace valtrane {

// Sums of amounts in ten-thousandths, and exact quotients, need more than 64 bits.
__extension__ typedef __int128 Int128;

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
  void SetRunFailed() { runFailed_ = true; }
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
  struct Pending {
    std::string table, currency, keyExpr;
    std::vector<std::string> keyColumns;  // for the audit trail
    std::map<std::string, std::string> keyText;  // key -> "NAME=value ..."
    bool rate = false;  // a rate restated (ROUND(<column>*<factor>,4)): audit trail only
    std::vector<std::pair<std::string, std::string>> columns;  // column, factor text
    std::map<std::string, std::vector<std::pair<bool, Int128>>> rows;  // key -> values
    bool active = false;
  };
  Line& lineFor(const std::string& table, const std::string& column, const std::string& currency);
  void LearnHomeCurrency(const Query& query);
  void CountPartnersSwitched(const std::string& sql, const Query& query);

  Pending pending_;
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
