// The reconciliation of a conversion run: proof that every amount was restated
// correctly. While a run goes, it watches every statement that rounds amounts to
// euro cents inside the run's transaction and takes, through the same session,
// the rows the statement restates and what they became. A statement built from
// a conversion rule (ConversionRules.h) is known by its rule: its table, amount
// columns, old currency, condition and key; the statements of the row-by-row
// steps (ROUND(<column>/<factor>,2) per budget, requisition or invoice line) by
// their ROUND terms. A step's statements are proved together when the step
// ends (settle).
//
// On SQLite the session tells it every row a statement changes, as SQLite
// changes it (its pre-update hook): the row's values before the statement and
// after, and any later change of the row in the step (a trigger, another
// statement) is what the row became; nothing is read. Elsewhere it reads: a
// rule statement's rows with one query by its own condition before it runs,
// and what they became by their keys when the step ends; for the row-by-row
// steps the table once when the first of them comes, and what they changed
// with few queries when the step ends. So a test run shows exactly what the
// real run would do, and the conversion's statements stay as they are.
//
// For every table, amount column and old currency it keeps the rows restated, the
// sum before (old currency), the sum after (euro), the exact sum of before ÷ rate
// and the largest difference rounding to cents allows (half a cent per row). A
// line is OK when every single row lies within half a cent of its exact quotient.
// Members' spend limits in the directory (whole units) are reconciled per office
// from what the run reports of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <optional>

#include "qv/db.h"
#include "qv/decimal.h"
#include "qv/env.h"

namespace valtrane {

using qv::decimal::Int128;

// The audit trail of a run: one CSV line per amount or rate the run restates,
// with the data source, the table, the row's key as name=value pairs, the
// column, the old currency and the value before and after. Lines go to a
// temporary file beside FILE while the run goes; Finish syncs it, puts it in
// place and syncs the folder, all through the site's environment.
class AuditTrail {
 public:
  // Opens FILE.tmp; `dataSourceOfTable` names the data source of each table
  // (upper case), as the site's data sources hold them. `env` outlives the trail.
  AuditTrail(const qv::Env& env, std::string file, std::map<std::string, std::string> dataSourceOfTable);
  ~AuditTrail();
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  // Starts the lines of one statement: its table, the columns it restates and
  // their old currency.
  void Start(const std::string& table, const std::vector<std::string>& columns, const std::string& currency);
  // A line of the statement started, `column` its number among the columns
  // there: the values in ten-thousandths (none: an empty cell), "before" with
  // four places, "after" with `afterDecimals`.
  void Add(size_t column, std::string_view key, const std::optional<Int128>& before,
           const std::optional<Int128>& after, int afterDecimals);
  int64_t lines() const { return lines_; }
  // Puts the trail in place. A run that did not go through restated nothing:
  // its trail keeps the header alone. False (with the reason) when the file
  // cannot be written.
  bool Finish(bool runWentThrough, std::string& why);

  static const char* Header();

 private:
  void Flush();
  const qv::Env& env_;
  std::string file_, temp_;
  std::map<std::string, std::string> dataSourceOfTable_;
  qv::File out_;
  std::string buffer_;  // lines not yet written to out_
  // The cells of the statement started: data source and table, and per column
  // the column and currency; the key of the line before, as written.
  std::string tableCells_, key_, keyCell_;
  std::vector<std::string> columnCells_;
  // What the cells of the statement started were made from.
  std::string startedTable_, startedCurrency_;
  std::vector<std::string> startedColumns_;
  bool started_ = false;
  int error_ = 0;  // the first failure to open or write the file
  int64_t lines_ = 0;
  bool finished_ = false;
};

// A text cell of a CSV file that a spreadsheet opens: RFC 4180 quoting, and a
// leading single quote for a text that begins with "=", "+", "-", "@", a tab or
// a carriage return, so that no spreadsheet takes it for a formula.
std::string CsvText(const std::string& text);
// The same appended to `out`.
void AppendCsvText(std::string& out, std::string_view text);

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
  // Where the session tells the rows its statements change, they are taken as
  // they change instead of read.
  bool watchesChanges() const override { return true; }
  void changed(const qv::db::RowChange& change) override;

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
  // Rows as read, side by side in a few arrays: each row's key (its text: how
  // the rows are told apart), its key as name=value pairs for the trail, and
  // the values of the columns read (ten-thousandths); found by key through an
  // open-addressed index of row numbers.
  class RowSet {
   public:
    static constexpr size_t npos = static_cast<size_t>(-1);
    explicit RowSet(size_t width = 0) : width_(width) {}
    size_t size() const { return keyEnd_.size(); }
    size_t width() const { return width_; }
    std::string_view key(size_t row) const;
    std::string_view keyText(size_t row) const;
    const std::optional<Int128>* values(size_t row) const { return values_.data() + row * width_; }
    std::optional<Int128>* values(size_t row) { return values_.data() + row * width_; }
    size_t find(std::string_view key) const;
    // A new row with `width()` values (false, and nothing added, when a row has its key).
    bool add(std::string_view key, std::string_view keyText, const std::optional<Int128>* values);
    // The rows with the values of `more` (by key; none for a row it lacks) after their own.
    RowSet widened(const RowSet& more) const;

   private:
    size_t slot(std::string_view key, size_t hash) const;
    void grow();
    size_t width_;
    std::string keys_, keyTexts_;
    std::vector<size_t> keyEnd_, keyTextEnd_;
    std::vector<std::optional<Int128>> values_;
    std::vector<uint32_t> index_;  // row + 1 per slot, 0 for a free one
  };
  // Rowids and what they stand for, open-addressed.
  class RowidIndex {
   public:
    // False (and nothing changed) when the rowid is there already.
    bool insert(int64_t rowid, uint64_t value);
    const uint64_t* find(int64_t rowid) const;
    // Empty, its slots kept for the rowids to come.
    void clear();

   private:
    static constexpr uint64_t kFree = ~uint64_t{0};
    size_t slot(int64_t rowid) const;
    std::vector<std::pair<int64_t, uint64_t>> slots_;
    size_t count_ = 0;
  };
  // Statements of one step on one table, read when the step settles.
  struct Batch {
    std::string table;
    bool bySelf = false;  // each statement's rows read by its own condition before it runs
    qv::db::Backend backend = qv::db::Backend::SQLite;
    Query query;
    TableKey key;
    std::vector<std::string> columns;  // read
    std::vector<Statement> statements;
    std::vector<RowSet> rows;  // bySelf: each statement's rows as they were
    RowSet snapshot;           // else: the whole table as it was before the first statement
    // Told the rows its statements change (Query::tellsChanges): per statement,
    // its columns, their numbers in the table, and its rows as they were and
    // as they are now; where each restated row (by rowid) stands.
    bool isTold = false;
    struct Told {
      std::vector<std::string> columns;
      std::vector<size_t> numbers;
      size_t firstRow = 0, rows = 0;  // its rows among the batch's told rows
    };
    std::vector<Told> told;
    std::vector<size_t> keyNumbers;  // the key's columns' numbers (npos: the rowid)
    std::vector<std::string> keyLabels;
    // The told rows, statement after statement: the rowid, the statement, where
    // its values (as many as its statement's columns) begin in `was` and `now`,
    // and its key's text for the trail.
    std::vector<int64_t> rowids;
    std::vector<size_t> statementOf, valuesAt, keyTextEnd;
    std::vector<std::optional<Int128>> was, now;
    std::string keyTexts;
    RowidIndex restated;  // rowid -> told row
    std::string changedTable;         // the table of the last change told, as told
    bool changedTableIsOurs = false;  // ... and whether it is this batch's
    bool twice = false;  // a row restated by two statements
    std::string lost;    // why a change could not be taken
  };

  const TableKey* KeyOf(const std::string& table, const std::vector<const char*>& ruleKey, qv::db::Backend backend,
                        const Query& query);
  // Reads the rows of `sql` (QV_KEY, the values, the key's columns) into `into`;
  // `keep` (when given) picks the rows kept by their key.
  void Read(const Query& query, const std::string& sql, const std::vector<std::string>& keyColumns, RowSet& into,
            const std::function<bool(std::string_view key)>& keep = {});
  // The trail and the lines of one statement: the rows of `before` in `order`
  // (row numbers, in the order of their keys), and what they became in `after`.
  void Restated(const Statement& s, const std::vector<std::string>& columns, const RowSet& before,
                const std::vector<size_t>& order, const RowSet& after);
  // The same for rows given as their values before and after (none: the row
  // is gone) and their keys' texts, in the trail's order.
  void Restated(const Statement& s, const std::vector<std::string>& columns,
                const std::vector<const std::optional<Int128>*>& was,
                const std::vector<const std::optional<Int128>*>& now, const std::vector<std::string_view>& keyTexts);
  void Batched(Statement s, bool bySelf, qv::db::Backend backend, const Query& query);
  // PostgreSQL, when a row-by-row step settles: what the rows of its statements
  // of the form "<column> = <literal>" are now, into `now`; the others' numbers
  // into `rest`.
  void ReadByColumnValue(const Batch& b, std::vector<RowSet>& now, std::vector<size_t>& rest);
  // The told rows' arrays of the batch settled last, emptied into `into`: the
  // next told batch reuses their memory instead of allocating it again.
  void ReuseToldArrays(Batch& into);
  std::optional<Batch> settledTold_;
  std::string CurrencyOf(const std::string& factor, const std::string& code, bool wholeTable);

  std::optional<Batch> batch_;
  size_t running_ = static_cast<size_t>(-1);  // the statement of the batch that runs now
  bool statementOpen_ = false;       // a statement's before() came, its after() not yet
  bool changedInStatement_ = false;  // ... and it told of restated rows
  void EndFailedStatement();
  std::map<std::string, std::vector<std::string>> tableColumns_;  // told batches: the tables' columns in order
  const std::vector<std::string>& ColumnsOf(const std::string& table, const Query& query);
  std::map<std::string, std::optional<TableKey>> keys_;
  // PostgreSQL: how the values of a table's column ("TABLE.COLUMN") equal a
  // literal, as their texts compare (see ColumnMatch in the source; 0: not so).
  std::map<std::string, char> columnMatches_;
  Line& lineFor(const std::string& table, const std::string& column, const std::string& currency);
  size_t lastLine_ = static_cast<size_t>(-1);  // the line lineFor gave last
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
