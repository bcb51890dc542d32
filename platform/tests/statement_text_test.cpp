// What the data access reads in a statement's text before it runs, in one
// pass: "IN ()", the ROUND(<column>/<literal>,<digits>) terms evaluated exactly
// on SQLite, and the literals a per-row statement is prepared without.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/db_impl.h"

namespace {

using qv::db::detail::Parameterize;
using qv::db::detail::Parameterized;
using qv::db::detail::ScanStatement;
using qv::db::detail::StatementScan;
using qv::db::detail::StatementText;

// One row of the table: an input statement and what each stage should make of it. An empty
// prepared or numbered string stands for "no result". With neither, the statement is left
// unprepared and keeps its literals inline.
struct Case {
  const char* name;
  std::string sql;
  bool emptyInList;
  // The test rebuilds this form from each QuotientRounding's column, divisor and digits. For
  // example, ROUND(AMOUNTINVOICECURRENCY/1.95583,2) becomes "AMOUNTINVOICECURRENCY/1.95583,2".
  std::vector<std::string> roundings;  // "column/divisor,digits"
  std::string exact;                   // the text with the roundings evaluated exactly
  std::string prepared;                // ... and its literals as parameters ("": not prepared)
  // Integers are printed with std::to_string and text values are unescaped. The literal 'R''1'
  // appears here as R'1.
  std::string values;                  // the parameters' values, "|" between them
  std::string numbered;                // PostgreSQL's form of the original text ("": none)
};

// Each exact text swaps ROUND(col/div,digits) for f(col,'div',digits), with the divisor quoted as
// a string. The prepared text starts from that exact text, while the numbered text starts from the
// untouched original, which is why it still shows ROUND.
std::vector<Case> Cases() {
  // The function name is kept in one place so every expected text spells it the same way.
  const std::string f = "qv_round_quotient";
  return {
      {"an invoice line",
       "UPDATE INVOICELINES SET AMOUNTHOMECURRENCY=NULLIF(ROUND(AMOUNTINVOICECURRENCY/1.95583,2),NULL) WHERE "
       "INVOICELINEID = 17",
       false,
       {"AMOUNTINVOICECURRENCY/1.95583,2"},
       "UPDATE INVOICELINES SET AMOUNTHOMECURRENCY=NULLIF(" + f +
           "(AMOUNTINVOICECURRENCY,'1.95583',2),NULL) WHERE INVOICELINEID = 17",
       "UPDATE INVOICELINES SET AMOUNTHOMECURRENCY=NULLIF(" + f +
           "(AMOUNTINVOICECURRENCY,'1.95583',2),NULL) WHERE INVOICELINEID = ?",
       "17",
       "UPDATE INVOICELINES SET AMOUNTHOMECURRENCY=NULLIF(ROUND(AMOUNTINVOICECURRENCY/1.95583,2),NULL) WHERE "
       "INVOICELINEID = $1"},
      {"a doubled quote in the key",
       "UPDATE REQUISITIONHEADER SET TOTAL=ROUND(TOTAL/6.55957,2) WHERE REQUISITIONID='R''1'", false,
       {"TOTAL/6.55957,2"}, "UPDATE REQUISITIONHEADER SET TOTAL=" + f + "(TOTAL,'6.55957',2) WHERE REQUISITIONID='R''1'",
       "UPDATE REQUISITIONHEADER SET TOTAL=" + f + "(TOTAL,'6.55957',2) WHERE REQUISITIONID=?", "R'1",
       "UPDATE REQUISITIONHEADER SET TOTAL=ROUND(TOTAL/6.55957,2) WHERE REQUISITIONID=$1"},
      {"a term right before WHERE", "UPDATE T SET A=ROUND(A/1.95583,2)WHERE ID=5", false, {"A/1.95583,2"},
       "UPDATE T SET A=" + f + "(A,'1.95583',2)WHERE ID=5", "UPDATE T SET A=" + f + "(A,'1.95583',2)WHERE ID=?", "5",
       "UPDATE T SET A=ROUND(A/1.95583,2)WHERE ID=$1"},
      {"a literal followed by a word", "SELECT 'a=' , X FROM T WHERE A='x'and B=2", false, {},
       "SELECT 'a=' , X FROM T WHERE A='x'and B=2", "SELECT 'a=' , X FROM T WHERE A=? and B=?", "x|2",
       "SELECT 'a=' , X FROM T WHERE A=$1 and B=$2"},
      {"a SELECT's literals before its WHERE stay", "SELECT A=1, (SELECT C FROM U WHERE D=3) FROM T WHERE B=2",
       false, {}, "SELECT A=1, (SELECT C FROM U WHERE D=3) FROM T WHERE B=2",
       "SELECT A=1, (SELECT C FROM U WHERE D=3) FROM T WHERE B=?", "2",
       "SELECT A=1, (SELECT C FROM U WHERE D=3) FROM T WHERE B=$1"},
      {"quoted names", "UPDATE T SET \"A\"=1 WHERE [B]='x' AND `C`=2", false, {},
       "UPDATE T SET \"A\"=1 WHERE [B]='x' AND `C`=2", "UPDATE T SET \"A\"=? WHERE [B]=? AND `C`=?", "1|x|2",
       "UPDATE T SET \"A\"=$1 WHERE [B]=$2 AND `C`=$3"},
      {"a comment hides a term, a literal and IN ()",
       "UPDATE T SET A=ROUND(A/2,2) -- WHERE B='x' IN () ROUND(B/2,2)\nWHERE C='y'", false, {"A/2,2"},
       "UPDATE T SET A=" + f + "(A,'2',2) -- WHERE B='x' IN () ROUND(B/2,2)\nWHERE C='y'",
       "UPDATE T SET A=" + f + "(A,'2',2) -- WHERE B='x' IN () ROUND(B/2,2)\nWHERE C=?", "y",
       "UPDATE T SET A=ROUND(A/2,2) -- WHERE B='x' IN () ROUND(B/2,2)\nWHERE C=$1"},
      {"a block comment", "UPDATE T SET A=1 /* ROUND(A/2,2) WHERE B=2 */ WHERE C=3", false, {},
       "UPDATE T SET A=1 /* ROUND(A/2,2) WHERE B=2 */ WHERE C=3",
       "UPDATE T SET A=? /* ROUND(A/2,2) WHERE B=2 */ WHERE C=?", "1|3",
       "UPDATE T SET A=$1 /* ROUND(A/2,2) WHERE B=2 */ WHERE C=$2"},
      {"literals that look like SQL", "UPDATE T SET A='IN ()' WHERE B='/* x */' AND C='ROUND(C/2,2)'", false, {},
       "UPDATE T SET A='IN ()' WHERE B='/* x */' AND C='ROUND(C/2,2)'", "UPDATE T SET A=? WHERE B=? AND C=?",
       "IN ()|/* x */|ROUND(C/2,2)", "UPDATE T SET A=$1 WHERE B=$2 AND C=$3"},
      {"an empty IN list", "UPDATE CURRENCY SET EPC=0 WHERE CURRENCYCODE IN ( )", true, {},
       "UPDATE CURRENCY SET EPC=0 WHERE CURRENCYCODE IN ( )", "UPDATE CURRENCY SET EPC=? WHERE CURRENCYCODE IN ( )",
       "0", "UPDATE CURRENCY SET EPC=$1 WHERE CURRENCYCODE IN ( )"},
      {"an IN list", "DELETE FROM T WHERE A in (1,2) AND B = 'in ()'", false, {},
       "DELETE FROM T WHERE A in (1,2) AND B = 'in ()'", "DELETE FROM T WHERE A in (1,2) AND B = ?", "in ()",
       "DELETE FROM T WHERE A in (1,2) AND B = $1"},
      {"a parameter of its own", "UPDATE T SET A=ROUND(A/2,2) WHERE B=? AND C=1", false, {"A/2,2"},
       "UPDATE T SET A=" + f + "(A,'2',2) WHERE B=? AND C=1", "", "", ""},
      {"a named parameter", "UPDATE T SET A=:a WHERE C=1", false, {}, "UPDATE T SET A=:a WHERE C=1", "", "", ""},
      {"a named parameter as a term's column", "UPDATE T SET A=ROUND(@x/2,2) WHERE C=1", false, {"@x/2,2"},
       "UPDATE T SET A=" + f + "(@x,'2',2) WHERE C=1", "", "", ""},
      {"RETURNING as a term's column", "UPDATE T SET A=ROUND(T.returning/2,2) WHERE C=1", false,
       {"T.returning/2,2"}, "UPDATE T SET A=" + f + "(T.returning,'2',2) WHERE C=1", "", "", ""},
      {"RETURNING", "UPDATE T SET A=1 WHERE B=2 RETURNING A", false, {}, "UPDATE T SET A=1 WHERE B=2 RETURNING A",
       "", "", ""},
      {"two statements", "UPDATE T SET A=1; UPDATE T SET A=ROUND(A/2,2)", false, {"A/2,2"},
       "UPDATE T SET A=1; UPDATE T SET A=" + f + "(A,'2',2)", "", "", ""},
      {"one statement and a comment after it", "UPDATE T SET A=1 WHERE B=2; -- done", false, {},
       "UPDATE T SET A=1 WHERE B=2; -- done", "UPDATE T SET A=? WHERE B=?; -- done", "1|2",
       "UPDATE T SET A=$1 WHERE B=$2; -- done"},
      {"decimals, exponents and qualified names stay", "UPDATE T SET A=1.5, B=2e3, C=X.5 WHERE D=7", false, {},
       "UPDATE T SET A=1.5, B=2e3, C=X.5 WHERE D=7", "UPDATE T SET A=1.5, B=2e3, C=X.5 WHERE D=?", "7",
       "UPDATE T SET A=1.5, B=2e3, C=X.5 WHERE D=$1"},
      {"an open literal", "UPDATE T SET A=1 WHERE B='x", false, {}, "UPDATE T SET A=1 WHERE B='x", "", "", ""},
      {"another verb", "INSERT INTO T VALUES (ROUND(1/2,2)) ; SELECT A FROM T WHERE B IN ()", true, {},
       "INSERT INTO T VALUES (ROUND(1/2,2)) ; SELECT A FROM T WHERE B IN ()", "", "", ""},
      {"IN () and a term as the first words", "round(a/2,2) in ()", true, {"a/2,2"}, f + "(a,'2',2) in ()", "", "",
       ""},
      {"a comment before the verb", "-- c\nUPDATE T SET A=1 WHERE B=2", false, {}, "-- c\nUPDATE T SET A=1 WHERE B=2",
       "", "", ""},
      {"not a term", "UPDATE T SET A=ROUND(A*2,2), B=X.ROUND(B/2,2), C=ROUND(C/D,2), E=ROUND(E/2,100) WHERE F=1",
       false, {}, "UPDATE T SET A=ROUND(A*2,2), B=X.ROUND(B/2,2), C=ROUND(C/D,2), E=ROUND(E/2,100) WHERE F=1",
       "UPDATE T SET A=ROUND(A*2,2), B=X.ROUND(B/2,2), C=ROUND(C/D,2), E=ROUND(E/2,100) WHERE F=?", "1",
       "UPDATE T SET A=ROUND(A*2,2), B=X.ROUND(B/2,2), C=ROUND(C/D,2), E=ROUND(E/2,100) WHERE F=$1"},
  };
}

// Every case runs through one scan. That scan feeds both the rewriting and the parameterizing, so
// all of them read the statement the same way.
TEST(StatementText, OnePassReadsTermsListsAndKeys) {
  for (const Case& c : Cases()) {
    // All cases share a single test, so the trace adds the case name to each failure.
    SCOPED_TRACE(c.name);
    // The scan is made once and handed to StatementText and Parameterized, so those stages agree
    // on where terms, comments and literals are.
    const StatementScan scan = ScanStatement(c.sql);
    EXPECT_EQ(scan.emptyInList, c.emptyInList);
    std::vector<std::string> roundings;
    for (const qv::db::QuotientRounding& r : scan.roundings) {
      roundings.push_back(r.column + "/" + r.divisor + "," + r.digits);
      // begin is the offset of the ROUND word in the original text, in either letter case. For
      // example, in "round(a/2,2) in ()" it is 0.
      EXPECT_EQ(c.sql.compare(r.begin, 5, "ROUND") == 0 || c.sql.compare(r.begin, 5, "round") == 0, true);
      // end is one past the closing parenthesis, so [begin, end) spans the whole term the rewrite
      // replaces.
      EXPECT_EQ(c.sql[r.end - 1], ')');
    }
    EXPECT_EQ(roundings, c.roundings);
    // The standalone helper must find the same number of terms as the scan, including none for the
    // "not a term" case.
    EXPECT_EQ(qv::db::QuotientRoundings(c.sql).size(), c.roundings.size());
    EXPECT_EQ(StatementText(c.sql, scan, true, false), c.exact);
    // Without the first flag nothing is rewritten, and the original text comes back unchanged.
    EXPECT_EQ(StatementText(c.sql, scan, false, false), c.sql);

    // The result is optional. Statements that must not be prepared (their own ? or :name,
    // RETURNING, two statements, an open literal, another verb) yield nothing.
    const auto prepared = Parameterized(c.sql, scan, true);
    EXPECT_EQ(prepared ? prepared->text : "", c.prepared);
    std::string values;
    if (prepared)
      for (const auto& v : prepared->values)
        values += (values.empty() ? "" : "|") + (v.isInteger ? std::to_string(v.integer) : v.text);
    EXPECT_EQ(values, c.values);
    // The PostgreSQL form numbers its parameters $1, $2, ... over the original text. Whether it
    // exists has to match the SQLite preparation, so both drivers agree on which statements run
    // per row.
    const auto numbered = Parameterize(c.sql, true);
    EXPECT_EQ(numbered ? numbered->text : "", c.numbered);
    EXPECT_EQ(numbered.has_value(), prepared.has_value());
  }
}

}  // namespace
