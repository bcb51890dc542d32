// The reconciliation report of valtrane: every restated amount proved against
// its exact quotient, read inside the run's transaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <optional>

#include "Reconciliation.h"
#include "qv/fault_env.h"
#include "SiteData.h"
#include "SiteFixture.h"

namespace qvtest {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The CSV line of one table, column and currency ("" when there is none).
std::string LineOf(const std::string& csv, const std::string& prefix) {
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(0, line.find('\r'));
  return {};
}

// A large FRF amount whose exact quotient lies just below a half cent
// (70612140.464999...), and a DEM one at the top of what the kit keeps exact.
constexpr const char* kLargeAmounts = R"(
INSERT INTO CONTRACTLINES (CONTRACTLINEID, CURRENCYCODE, MAXIMUMVALUE, CURRENTVALUE, CLOSEDVALUE) VALUES (4, 'FRF', 463185278.23, NULL, NULL);
INSERT INTO CONTRACTLINES (CONTRACTLINEID, CURRENCYCODE, MAXIMUMVALUE, CURRENTVALUE, CLOSEDVALUE) VALUES (5, 'DEM', 999999031.94, NULL, NULL);
)";

class ReconcileTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    site = OpenSite(GetParam(), {{"QVCommon", kCommonDem}, {"QListing", kCatalogDem}, {"QListing", kLargeAmounts}});
    ASSERT_TRUE(site);
  }
  std::string file(const std::string& name) const { return site->dir() + "/" + name; }
  std::unique_ptr<TestSite> site;
};

TEST_P(ReconcileTest, ATestRunReconcilesExactlyAsTheRealRunThatFollows) {
  const ToolResult test = site->Valtrane({"test", "internal", "--reconcile", file("test.csv")});
  ASSERT_EQ(test.status, 0) << test.out << test.err;
  EXPECT_EQ(test.out.rfind("TEST SUCCESSFUL", 0), 0u) << "the run's own report comes first";
  EXPECT_NE(test.out.find("overall: OK"), std::string::npos) << test.out;

  const ToolResult run = site->Valtrane({"run", "internal", "--reconcile", file("run.csv")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string csv = ReadText(file("run.csv"));
  EXPECT_EQ(ReadText(file("test.csv")), csv);

  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "table,column,old currency,rows restated,sum before,sum after (EUR),exact sum (EUR),difference,"
            "allowed by rounding,rows off by more than half a cent,verdict");
  EXPECT_EQ(LineOf(csv, "CATALOGPRODUCTPRICE,PRICE,DEM,"),
            "CATALOGPRODUCTPRICE,PRICE,DEM,1,100.0000,51.13,51.12918812,0.00081188,0.005,0,OK");
  // Both contract lines in FRF: 655.96 -> 100.00 and the large amount -> .46.
  EXPECT_EQ(LineOf(csv, "CONTRACTLINES,MAXIMUMVALUE,FRF,"),
            "CONTRACTLINES,MAXIMUMVALUE,FRF,2,463185934.1900,70612240.46,70612240.46545734,-0.00545734,0.010,0,OK");
  EXPECT_EQ(LineOf(csv, "CONTRACTLINES,MAXIMUMVALUE,DEM,"),
            "CONTRACTLINES,MAXIMUMVALUE,DEM,1,999999031.9400,511291386.23,511291386.23499997,-0.00499997,0.005,0,OK");
  EXPECT_EQ(LineOf(csv, "CONTRACTLINES,CURRENTVALUE,FRF,"), "") << "no FRF row has a current value";
  EXPECT_NE(LineOf(csv, "TOTAL,").find(",0,OK"), std::string::npos) << csv;
}

TEST_P(ReconcileTest, AnAmountOffByMoreThanHalfACentFailsItsLineAndTheCommand) {
  // Something else on the database changes a converted price by a cent.
  if (GetParam() == Backend::SQLite) {
    site->Exec("QListing",
               "CREATE TRIGGER SKEW AFTER UPDATE OF PRICE ON CATALOGPRODUCTPRICE "
               "WHEN OLD.CURRENCYCODE <> NEW.CURRENCYCODE BEGIN "
               "UPDATE CATALOGPRODUCTPRICE SET PRICE = PRICE + 0.01 WHERE rowid = NEW.rowid; END");
  } else {
    site->Exec("QListing",
               "CREATE OR REPLACE FUNCTION SKEW() RETURNS trigger LANGUAGE plpgsql AS "
               "$$BEGIN NEW.PRICE := NEW.PRICE + 0.01; RETURN NEW; END$$");
    site->Exec("QListing",
               "CREATE TRIGGER SKEW BEFORE UPDATE ON CATALOGPRODUCTPRICE FOR EACH ROW "
               "WHEN (OLD.CURRENCYCODE <> NEW.CURRENCYCODE) EXECUTE FUNCTION SKEW()");
  }
  const ToolResult test = site->Valtrane({"test", "internal", "--reconcile", file("test.csv")});
  EXPECT_EQ(test.status, 2) << test.out;
  EXPECT_EQ(test.out.rfind("TEST SUCCESSFUL", 0), 0u) << test.out;
  EXPECT_NE(test.out.find("overall: FAILED"), std::string::npos) << test.out;
  const std::string csv = ReadText(file("test.csv"));
  EXPECT_EQ(LineOf(csv, "CATALOGPRODUCTPRICE,PRICE,DEM,"),
            "CATALOGPRODUCTPRICE,PRICE,DEM,1,100.0000,51.14,51.12918812,0.01081188,0.005,1,FAILED");
  EXPECT_EQ(LineOf(csv, "CATALOGPRODUCTPRICE,DISCOUNTAMOUNT,DEM,"),
            "CATALOGPRODUCTPRICE,DISCOUNTAMOUNT,DEM,1,10.0000,5.11,5.11291881,-0.00291881,0.005,0,OK");
  EXPECT_NE(LineOf(csv, "TOTAL,").find(",FAILED"), std::string::npos) << csv;
}

// What a restated row is when its step ends is what the reconciliation takes:
// a row that something else deleted in the meantime was not restated, and
// what happens to other tables changes nothing.
TEST_P(ReconcileTest, WhatARestatedRowIsWhenItsStepEndsIsWhatItBecame) {
  struct Case {
    const char* name;
    std::vector<std::string> sqlite, postgres;
    const char* priceLine;
    const char* trailLine;
  };
  const std::vector<Case> cases = {
      {"deleted by a trigger",
       {"CREATE TRIGGER GONE AFTER UPDATE OF PRICE ON CATALOGPRODUCTPRICE "
        "WHEN OLD.CURRENCYCODE <> NEW.CURRENCYCODE BEGIN "
        "DELETE FROM CATALOGPRODUCTPRICE WHERE rowid = NEW.rowid; END"},
       {"CREATE FUNCTION GONE() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN DELETE FROM CATALOGPRODUCTPRICE "
        "WHERE CATALOGPRODUCTPRICEID = NEW.CATALOGPRODUCTPRICEID; RETURN NULL; END$$",
        "CREATE TRIGGER GONE AFTER UPDATE ON CATALOGPRODUCTPRICE FOR EACH ROW "
        "WHEN (OLD.CURRENCYCODE <> NEW.CURRENCYCODE) EXECUTE FUNCTION GONE()"},
       "CATALOGPRODUCTPRICE,PRICE,DEM,1,100.0000,0.00,51.12918812,-51.12918812,0.005,1,FAILED",
       "QListing,CATALOGPRODUCTPRICE,CATALOGPRODUCTPRICEID=1,PRICE,DEM,100.0000,\r\n"},
      {"copied into another table by a trigger",
       {"CREATE TABLE PRICELOG (ID INTEGER, PRICE REAL)",
        "CREATE TRIGGER COPY AFTER UPDATE OF PRICE ON CATALOGPRODUCTPRICE BEGIN "
        "INSERT INTO PRICELOG VALUES (NEW.CATALOGPRODUCTPRICEID, NEW.PRICE); "
        "UPDATE PRICELOG SET PRICE = PRICE * 2; END"},
       {"CREATE TABLE PRICELOG (ID INTEGER, PRICE NUMERIC)",
        "CREATE FUNCTION COPY() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN INSERT INTO PRICELOG VALUES "
        "(NEW.CATALOGPRODUCTPRICEID, NEW.PRICE); UPDATE PRICELOG SET PRICE = PRICE * 2; RETURN NULL; END$$",
        "CREATE TRIGGER COPY AFTER UPDATE ON CATALOGPRODUCTPRICE FOR EACH ROW EXECUTE FUNCTION COPY()"},
       "CATALOGPRODUCTPRICE,PRICE,DEM,1,100.0000,51.13,51.12918812,0.00081188,0.005,0,OK",
       "QListing,CATALOGPRODUCTPRICE,CATALOGPRODUCTPRICEID=1,PRICE,DEM,100.0000,51.13\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site = OpenSite(GetParam(), {{"QVCommon", kCommonDem}, {"QListing", kCatalogDem}, {"QListing", kLargeAmounts}});
    ASSERT_TRUE(site);
    for (const std::string& sql : GetParam() == Backend::SQLite ? c.sqlite : c.postgres) site->Exec("QListing", sql);
    const ToolResult test =
        site->Valtrane({"test", "internal", "--reconcile", file("test.csv"), "--audit", file("audit.csv")});
    EXPECT_EQ(LineOf(ReadText(file("test.csv")), "CATALOGPRODUCTPRICE,PRICE,DEM,"), c.priceLine) << test.out;
    EXPECT_NE(ReadText(file("audit.csv")).find(c.trailLine), std::string::npos) << ReadText(file("audit.csv"));
    // The contract lines of the same run are as they are without the trigger.
    EXPECT_EQ(LineOf(ReadText(file("test.csv")), "CONTRACTLINES,MAXIMUMVALUE,FRF,"),
              "CONTRACTLINES,MAXIMUMVALUE,FRF,2,463185934.1900,70612240.46,70612240.46545734,-0.00545734,0.010,0,OK");
  }
}

TEST_P(ReconcileTest, AFileThatCannotBeWrittenIsNamed) {
  const ToolResult r = site->Valtrane({"test", "internal", "--reconcile", file("missing/folder/r.csv")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("missing/folder/r.csv"), std::string::npos) << r.err;
}

// The audit trail of the fixture, line by line: every amount and rate the run
// restates, with its key, its old currency and the value before and after.
TEST_P(ReconcileTest, TheAuditTrailListsEveryRestatedAmountAndRate) {
  const ToolResult test = site->Valtrane({"test", "internal", "--audit", file("test-audit.csv")});
  ASSERT_EQ(test.status, 0) << test.out << test.err;
  const std::string expected =
      "data source,table,key,column,old currency,before,after\r\n"
      // USD's rate relative to DEM (0.45) becomes relative to EUR: 0.45 x 1.95583.
      "QVCommon,CURRENCYRATE,CURRENCYRATEID=4,HOMESALESRATE,DEM,0.4500,0.8801\r\n"
      // The DEM price valid today: 100 / 1.95583, 10 / ..., 5 / ...
      "QListing,CATALOGPRODUCTPRICE,CATALOGPRODUCTPRICEID=1,PRICE,DEM,100.0000,51.13\r\n"
      "QListing,CATALOGPRODUCTPRICE,CATALOGPRODUCTPRICEID=1,DISCOUNTAMOUNT,DEM,10.0000,5.11\r\n"
      "QListing,CATALOGPRODUCTPRICE,CATALOGPRODUCTPRICEID=1,FREIGHTCOST,DEM,5.0000,2.56\r\n"
      // Contract lines per old currency; null amounts are not restated.
      "QListing,CONTRACTLINES,CONTRACTLINEID=1,CURRENTVALUE,DEM,195.5800,100.00\r\n"
      "QListing,CONTRACTLINES,CONTRACTLINEID=1,CLOSEDVALUE,DEM,0.0000,0.00\r\n"
      "QListing,CONTRACTLINES,CONTRACTLINEID=5,MAXIMUMVALUE,DEM,999999031.9400,511291386.23\r\n"
      "QListing,CONTRACTLINES,CONTRACTLINEID=2,MAXIMUMVALUE,FRF,655.9600,100.00\r\n"
      "QListing,CONTRACTLINES,CONTRACTLINEID=4,MAXIMUMVALUE,FRF,463185278.2300,70612140.46\r\n";
  EXPECT_EQ(ReadText(file("test-audit.csv")), expected);
  // The real run restates exactly what its test listed.
  const ToolResult run = site->Valtrane({"run", "internal", "--audit", file("run-audit.csv")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadText(file("run-audit.csv")), expected);
  EXPECT_NE(run.out.find("\nAudit trail: " + file("run-audit.csv")), std::string::npos) << run.out;
}

// A real run without --audit keeps its trail and its reconciliation in a folder
// of its own under the site's log folder, and names both.
TEST_P(ReconcileTest, ARealRunKeepsItsProofsInItsRunFolder) {
  const ToolResult run = site->Valtrane({"run", "internal", "--no-backup"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto named = [&](const std::string& label) {
    const size_t at = run.out.find("\n" + label + ": ");
    if (at == std::string::npos) return std::string();
    const size_t from = at + label.size() + 3;
    return run.out.substr(from, run.out.find(" (", from) - from);
  };
  const std::string trail = named("Audit trail"), reconciliation = named("Reconciliation");
  EXPECT_EQ(std::filesystem::path(trail).parent_path().parent_path(), std::filesystem::path(site->dir() + "/runs"))
      << run.out;
  EXPECT_EQ(std::filesystem::path(trail).parent_path(), std::filesystem::path(reconciliation).parent_path());
  const std::string lines = ReadText(trail);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 10) << lines;
  EXPECT_NE(LineOf(ReadText(reconciliation), "TOTAL,").find(",OK"), std::string::npos);
  EXPECT_NE(run.out.find("(overall: OK)"), std::string::npos) << run.out;
}

// A run that fails restated nothing: its reconciliation says so, and its trail
// holds the header alone.
TEST_P(ReconcileTest, AFailedRunsProofsSayThatNothingWasRestated) {
  // The offices come after the prices and contract lines: those were restated, then rolled back.
  site->Exec("QVCommon", "DROP TABLE OFFICE");
  const ToolResult r = site->Valtrane(
      {"test", "internal", "--reconcile", file("failed.csv"), "--audit", file("failed-audit.csv")});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Error", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("overall: OK"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the run failed and was rolled back: nothing was restated\n  overall: RUN FAILED\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadText(file("failed-audit.csv")), "data source,table,key,column,old currency,before,after\r\n");
  EXPECT_NE(LineOf(ReadText(file("failed.csv")), "TOTAL,").find("RUN FAILED"), std::string::npos);
}

// Text cells that a spreadsheet would take for a formula get a leading quote;
// numbers stay numbers.
TEST_P(ReconcileTest, TextCellsThatLookLikeFormulasAreQuoted) {
  const std::string office = "=HYPERLINK(\"http://x\",\"Berlin\")";
  site->Exec("QVCommon", "UPDATE OFFICE SET OFFICEDESCRIPTION = '" + office + "' WHERE OFFICEID = 1");
  qv::process::Options o;
  o.input = "dn: cn=m1,ou=Members,o=Q-Velora\nobjectClass: Member\ncn: m1\nsn: S\ngivenName: G\nQVUserType: 2\n"
            "mail: m1@example.com\nAdminOffice: " + office + "\nSpendLimit: 1000\n\n";
  ASSERT_EQ(qv::process::Run({"ldapadd", "-Q", "-Y", "EXTERNAL", "-H",
                              "ldapi://" + [&] {
                                std::string p;
                                for (char c : site->dir() + "/ldap/ldapi") p += c == '/' ? std::string("%2F") : std::string(1, c);
                                return p;
                              }()},
                             o)
                .status,
            0);
  const ToolResult r = site->Valtrane({"test", "internal", "--reconcile", file("r.csv")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(LineOf(ReadText(file("r.csv")), "SPENDLIMIT,"),
            "SPENDLIMIT,\"'=HYPERLINK(\"\"http://x\"\",\"\"Berlin\"\")\",DEM,1,1000.0000,511.00,511.29188120,-0.29188120,"
            "0.500,0,OK");
  // A negative difference is a number, not a text.
  EXPECT_NE(LineOf(ReadText(file("r.csv")), "CONTRACTLINES,MAXIMUMVALUE,FRF,").find(",-0.00545734,"),
            std::string::npos);
  const std::vector<std::pair<std::string, std::string>> cells = {
      {"plain", "plain"}, {"=1+1", "'=1+1"}, {"+1", "'+1"}, {"-1", "'-1"}, {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},   {"\rx", "\"'\rx\""}, {"a,b", "\"a,b\""}, {"", ""}};
  for (const auto& [text, cell] : cells) EXPECT_EQ(valtrane::CsvText(text), cell) << text;
}

INSTANTIATE_TEST_SUITE_P(Backends, ReconcileTest, ::testing::ValuesIn(kBackends), BackendParamName());

// A row of a detached result as the watcher's scan hands it over.
class RecordsetRow final : public qv::db::ScanRow {
 public:
  explicit RecordsetRow(const qv::db::Recordset& rs) {
    for (const qv::db::FieldInfo& f : rs.Fields()) cells_.push_back(rs.Value(f.name));
    for (const qv::Variant& v : cells_) texts_.push_back(v.isNull() || v.isEmpty() ? "" : v.toString());
  }
  size_t size() const override { return cells_.size(); }
  Kind kind(size_t i) const override {
    const qv::Variant& v = cells_[i];
    if (v.isNull() || v.isEmpty()) return Kind::Null;
    if (std::holds_alternative<int32_t>(v.storage()) || std::holds_alternative<int16_t>(v.storage()))
      return Kind::Integer;
    if (std::holds_alternative<double>(v.storage())) return Kind::Real;
    return Kind::Text;
  }
  int64_t integer(size_t i) const override { return cells_[i].toLong(); }
  double real(size_t i) const override { return cells_[i].toDouble(); }
  std::string_view text(size_t i) const override { return texts_[i]; }

 private:
  std::vector<qv::Variant> cells_;
  std::vector<std::string> texts_;
};

// The statements of a row-by-row step, watched one by one as a run watches
// them, and what the watcher makes of them when the step settles: its trail,
// its reconciliation, its problems and the reads it ran. Each statement whose
// condition is "<column> = <literal>" is also watched with its condition in
// parentheses, which the watcher reads as it stands: both give the same proofs.
class RowByRowProofTest : public ::testing::TestWithParam<Backend> {
 protected:
  struct Proofs {
    std::string trail, reconciliation, problems;
    std::vector<std::string> reads;
  };
  Proofs Watch(const std::vector<std::string>& statements) {
    Proofs p;
    const qv::db::StatementWatcher::Query query(
        [&](const std::string& sql) {
          p.reads.push_back(sql);
          return site->Query("QAcquire", sql);
        },
        [&](const std::string& sql, const qv::db::StatementWatcher::Query::Row& row) {
          p.reads.push_back(sql);
          for (auto rs = site->Query("QAcquire", sql); !rs->IsEOF(); rs->MoveNext()) row(RecordsetRow(*rs));
        },
        false);
    const qv::db::Backend backend =
        GetParam() == Backend::SQLite ? qv::db::Backend::SQLite : qv::db::Backend::PostgreSQL;
    const std::string file = site->dir() + "/trail.csv";
    valtrane::AuditTrail trail(*site->env(), file, {{"KEYED", "QAcquire"}});
    valtrane::Reconciliation r;
    r.SetAuditTrail(&trail);
    for (const std::string& sql : statements) {
      r.before(sql, backend, query);
      try {
        site->Exec("QAcquire", sql);
        r.after(sql, backend, query);
      } catch (const std::exception&) {
        // The statement failed after its rows were seen.
      }
    }
    r.settle();
    r.Finish();
    std::string why;
    EXPECT_TRUE(trail.Finish(true, why)) << why;
    p.trail = ReadText(file);
    std::ostringstream csv;
    r.WriteCsv(csv);
    p.reconciliation = csv.str();
    for (const std::string& problem : r.problems()) p.problems += problem + "\n";
    return p;
  }
  std::unique_ptr<TestSite> site;
};

TEST_P(RowByRowProofTest, StatementsThatPickTheirRowsByAColumnValueAreProvedAsByTheirConditions) {
  const bool pg = GetParam() == Backend::PostgreSQL;
  // Ten rows; row 3 holds a code with a quote, row 4 a code in lower case.
  std::string rows =
      std::string("CREATE TABLE KEYED (ID INTEGER PRIMARY KEY, CODE VARCHAR(10), FIXED CHAR(6), AMOUNT ") +
      (pg ? "NUMERIC(19,4)" : "REAL") + ");\n";
  for (int id = 1; id <= 10; ++id) {
    const std::string code = id == 3 ? "A''B" : id == 4 ? "a" : id == 5 ? "A" : "C" + std::to_string(id);
    rows += "INSERT INTO KEYED (ID, CODE, FIXED, AMOUNT) VALUES (" + std::to_string(id) + ", '" + code + "', 'F" +
            std::to_string(id) + "', " + std::to_string(id * 100) + ".55);\n";
  }
  auto update = [](const std::string& where) {
    return "UPDATE KEYED SET AMOUNT=NULLIF(ROUND(AMOUNT/1.95583,2),NULL) WHERE " + where;
  };
  std::vector<std::string> everyRow;
  for (int id = 1; id <= 10; ++id) everyRow.push_back(update("ID = " + std::to_string(id)));
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // PostgreSQL, SQLite
    std::vector<std::string> statements;
    int trailLines;        // lines of the trail after its header
    const char* problem;   // "" for none
  };
  const std::vector<Case> cases = {
      {"by a number", {}, {update("ID = 1"), update("ID=2")}, 2, ""},
      {"a number given as a text", {}, {update("ID = '1'"), update("ID = '002'")}, 2, ""},
      {"a value that picks no row", {}, {update("ID = 99"), update("CODE = 'none'")}, 0, ""},
      {"by a text, quotes doubled, case kept", {}, {update("CODE = 'A''B'"), update("CODE = 'a'")}, 2, ""},
      // (SQLite keeps the blanks of a CHAR(6) and compares them.)
      {"a character(n) column", {}, {update("FIXED = 'F6'"), update("FIXED = 'F7  '")}, pg ? 2 : 1, ""},
      {"every row: the whole table read", {}, everyRow, 10, ""},
      {"a row restated by two statements", {}, {update("ID = 1"), update("ID = '1'")}, 0,
       "KEYED: a row was restated by more than one statement\n"},
      {"a restated row that a trigger changes",
       {pg ? "CREATE OR REPLACE FUNCTION SKEW() RETURNS trigger LANGUAGE plpgsql AS "
             "$$BEGIN NEW.AMOUNT := NEW.AMOUNT + 0.01; RETURN NEW; END$$"
           : "CREATE TRIGGER SKEW AFTER UPDATE OF AMOUNT ON KEYED WHEN NEW.ID = 2 BEGIN "
             "UPDATE KEYED SET AMOUNT = AMOUNT + 0.01 WHERE ID = 2; END",
        pg ? "CREATE TRIGGER SKEW BEFORE UPDATE ON KEYED FOR EACH ROW WHEN (NEW.ID = 2) EXECUTE FUNCTION SKEW()" : ""},
       {update("ID = 1"), update("ID = 2")}, 2, ""},
      {"a restated row that a trigger deletes",
       {pg ? "CREATE OR REPLACE FUNCTION GONE() RETURNS trigger LANGUAGE plpgsql AS "
             "$$BEGIN DELETE FROM KEYED WHERE ID = NEW.ID; RETURN NULL; END$$"
           : "CREATE TRIGGER GONE AFTER UPDATE OF AMOUNT ON KEYED WHEN NEW.ID = 2 BEGIN "
             "DELETE FROM KEYED WHERE ID = 2; END",
        pg ? "CREATE TRIGGER GONE AFTER UPDATE ON KEYED FOR EACH ROW WHEN (NEW.ID = 2) EXECUTE FUNCTION GONE()" : ""},
       {update("ID = 1"), update("ID = 2")}, 1, ""},
      {"a statement that fails after its rows were seen",
       {pg ? "CREATE OR REPLACE FUNCTION REFUSE() RETURNS trigger LANGUAGE plpgsql AS "
             "$$BEGIN RAISE EXCEPTION 'refused'; END$$"
           : "CREATE TRIGGER REFUSE BEFORE UPDATE OF AMOUNT ON KEYED WHEN NEW.ID = 2 BEGIN "
             "SELECT RAISE(ABORT, 'refused'); END",
        pg ? "CREATE TRIGGER REFUSE BEFORE UPDATE ON KEYED FOR EACH ROW WHEN (NEW.ID = 2) EXECUTE FUNCTION REFUSE()"
           : ""},
       {update("ID = 1"), update("ID = 2"), update("ID = 3")}, 3, ""},
  };
  site = OpenSite(GetParam());
  ASSERT_TRUE(site);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Proofs> asWritten;
    for (const bool parenthesised : {false, true}) {
      // The table made anew, without the triggers of the case before.
      site->Exec("QAcquire", pg ? "DROP TABLE IF EXISTS KEYED CASCADE" : "DROP TABLE IF EXISTS KEYED");
      site->Exec("QAcquire", rows);
      for (const std::string& sql : c.setup)
        if (!sql.empty()) site->Exec("QAcquire", sql);
      std::vector<std::string> statements = c.statements;
      if (parenthesised) {
        for (std::string& sql : statements) {
          const size_t where = sql.find("WHERE ") + 6;
          sql = sql.substr(0, where) + "(" + sql.substr(where) + ")";
        }
      }
      const Proofs p = Watch(statements);
      EXPECT_EQ(std::count(p.trail.begin(), p.trail.end(), '\n') - 1, c.trailLines) << p.trail;
      EXPECT_EQ(p.problems, c.problem);
      // On PostgreSQL the conditions as written are read by their column's
      // values, never one by one.
      const bool byCondition = std::any_of(p.reads.begin(), p.reads.end(), [](const std::string& sql) {
        return sql.find("QV_STATEMENT") != std::string::npos;
      });
      EXPECT_EQ(byCondition, parenthesised || !pg) << c.statements.front();
      if (!asWritten) {
        asWritten = p;
        continue;
      }
      EXPECT_EQ(p.trail, asWritten->trail);
      EXPECT_EQ(p.reconciliation, asWritten->reconciliation);
      EXPECT_EQ(p.problems, asWritten->problems);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RowByRowProofTest, ::testing::ValuesIn(kBackends), BackendParamName());

// The trail is put in place whole or not at all: written beside the file,
// synced, renamed over it, and the folder synced, through the site's
// environment. A disk that fails at any of these steps leaves the file as it
// was (but for the folder's sync, after which the new trail stands and only a
// crash could undo it), names the reason, and leaves nothing beside it.
TEST(AuditTrailFile, TheTrailReplacesItsFileWholeOrNotAtAll) {
  using qv::testing::Op;
  struct Case {
    const char* name;
    std::optional<Op> op;
    const char* pathEnd;
    bool newTrail;  // the file holds the new trail afterwards
  };
  const std::vector<Case> cases = {
      {"no failure", std::nullopt, "", true},
      {"the new file's open", Op::Open, "audit.csv.tmp", false},
      {"its write", Op::Write, "audit.csv.tmp", false},
      {"its sync", Op::Sync, "audit.csv.tmp", false},
      {"the rename", Op::Rename, "audit.csv", false},
      {"the folder's sync", Op::SyncFolder, "", true},
  };
  const std::string trailText =
      "data source,table,key,column,old currency,before,after\r\n"
      "QListing,CATALOGPRODUCTPRICE,CATALOGPRODUCTPRICEID=7,PRICE,DEM,100.0000,51.13\r\n"
      "QListing,CATALOGPRODUCTPRICE,CATALOGPRODUCTPRICEID=7,DISCOUNTAMOUNT,DEM,-0.0050,\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/qvtrailXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern, path = dir + "/audit.csv";
    std::ofstream(path, std::ios::binary) << "the trail before\r\n";
    const auto env = qv::testing::FaultEnv::Open(dir + "/registry.reg");
    if (c.op) env->Fail({*c.op, c.pathEnd});
    std::string why;
    bool finished = false;
    {
      valtrane::AuditTrail trail(*env, path, {{"CATALOGPRODUCTPRICE", "QListing"}});
      trail.Start("CATALOGPRODUCTPRICE", {"PRICE", "DISCOUNTAMOUNT"}, "DEM");
      trail.Add(0, "CATALOGPRODUCTPRICEID=7", 1000000, 511300, 2);
      trail.Add(1, "CATALOGPRODUCTPRICEID=7", -50, std::nullopt, 2);
      finished = trail.Finish(true, why);
    }
    EXPECT_EQ(finished, !c.op);
    EXPECT_EQ(why, c.op ? std::strerror(EIO) : "");
    EXPECT_EQ(env->struck(), c.op ? 1 : 0);
    EXPECT_EQ(ReadText(path), c.newTrail ? trailText : "the trail before\r\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    std::filesystem::remove_all(dir);
  }
}


}  // namespace
}  // namespace qvtest
