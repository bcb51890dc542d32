// The conversion rules: every set-based step of the module converters that
// restates amounts, as data. The converters build their statements from this
// table; the reconciliation and the audit trail read it to know which rows a
// statement restates, which amounts, in which old currency, and how its rows
// are told apart. The row-by-row procurement steps (budgets, requisitions,
// invoice lines) decide per row and stay code.
//
// Adding a set-based step that restates amounts:
//   1. Add a row to the table in ConversionRules() (ConversionRules.cpp): the routine that
//      runs it, the data source and table, the amount columns with how each is
//      restated, the currency column that switches to the euro (or none), the
//      condition that picks the rows of one currency, and the key columns.
//   2. In the routine (its body runs under Handled, Routines.h: the routine's
//      end is where the trail reads what the step's statements changed), for
//      each rate the step converts, run
//      ExecuteSQLStr(cnn, RuleStatement(Rule("<routine>"), {euro, code, factor, list})).
//   3. Add the statement to the expected texts of engine/tests/rules_test.cpp.
// The reconciliation and the audit trail then follow the step by themselves.
// A step that decides row by row stays code: the reconciliation finds its
// amounts by their ROUND(<column>/<factor>,2) terms (qv::db::QuotientRoundings),
// and reads each statement's rows by the statement's own WHERE clause, which
// must not test a column that the statement writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace valtrane {

// The rows valid today of a table with EFFECTIVEDATE and EXPIRYDATE.
inline constexpr const char* kValidityWindow =
    "(EFFECTIVEDATE <= GETDATE()) AND (EXPIRYDATE > GETDATE() OR EXPIRYDATE IS NULL)";

// How one amount column is restated, as the statement writes it (<f> the factor):
enum class Restate {
  Cents,              // COL=ROUND(COL/<f>,2)
  CentsKeepNull,      // COL=NULLIF(ROUND(COL/<f>,2),NULL)
  Rate,               // COL=ROUND(COL*<f>, 4): a rate becomes relative to the euro
};

struct RuleAmount {
  const char* column;
  Restate restate;
};

struct ConversionRule {
  const char* step;        // the converter routine that runs the rule ("QBasis.ConvertTableContractLines")
  const char* dataSource;  // the ODBC data source of the table ("QListing")
  const char* table;
  std::vector<RuleAmount> amounts;
  // The column that names the rows' currency; the statement switches it to the
  // euro first. Empty: the rows keep their currency column as it is (the table
  // holds home-currency amounts, or rates).
  const char* currencyColumn;
  // What stands between the currency switch and the first amount ("," or ", ").
  const char* afterSwitch;
  // The WHERE clause without the keyword; "{code}" stands for the old currency's
  // code. Empty: every row of the table.
  std::string condition;
  // Appended to the condition when the step narrows the rows to a list ("{list}").
  std::string listCondition;
  // The primary key, in key order: how the audit trail names a row.
  std::vector<const char*> keyColumns;
};

// The values a statement is built with. Texts that go between quotes have their
// quotes doubled already (SqlText); the factor is FactorText's.
struct RuleValues {
  std::string euro;    // the euro's code
  std::string code;    // the old currency's code
  std::string factor;  // the conversion factor
  std::string list;    // the IN list of listCondition ("" none: the condition alone)
};

// Every rule, in the order the converters run them.
const std::vector<ConversionRule>& ConversionRules();
// The rule that a converter routine runs; throws std::logic_error for a routine without one.
const ConversionRule& Rule(const std::string& step);

// The statement of a rule, exactly as the converter sends it.
std::string RuleStatement(const ConversionRule& rule, const RuleValues& values);
// Its WHERE clause without the keyword ("" for the whole table).
std::string RuleCondition(const ConversionRule& rule, const RuleValues& values);

// The rule and values a statement was built with, when RuleStatement built it.
struct RuleMatch {
  const ConversionRule* rule = nullptr;
  RuleValues values;
};
std::optional<RuleMatch> MatchRuleStatement(const std::string& sql);

}  // namespace valtrane
