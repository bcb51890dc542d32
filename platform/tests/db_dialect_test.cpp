// The SQL Server text the conversion engine sends, answered with SQL Server's
// semantics by both backends: one table of statement shapes run on SQLite and on
// PostgreSQL, the rounding of amounts against exact decimal arithmetic, value
// types, field names and the errors of the data access.
#include <algorithm>
#include <functional>
#include <random>

#include "db_testing.h"

namespace {

using dbtest::Kind;
using dbtest::Rows;
using dbtest::TestDatabase;

// The currency tables as far as the rate queries use them, and one table per
// further statement shape. The clock stands at 2026-06-15 12:00:00.000.
const char* const kSchema[] = {
    "CREATE TABLE CURRENCY (CURRENCYCODE {CODE} NOT NULL PRIMARY KEY, EURO {FLAG} NOT NULL, "
    "EPC {FLAG} NOT NULL, HOMECURRENCY {FLAG} NOT NULL)",
    "CREATE TABLE CURRENCYRATE (ID {ID} PRIMARY KEY, CURRENCYCODE {CODE} NOT NULL, EUROSALESRATE {RATE}, "
    "RATEFACTOR {RATE}, HOMESALESRATE {RATE}, EFFECTIVEDATE {DATE} NOT NULL, EXPIRYDATE {DATE})",
    "CREATE TABLE PRODUCTPRICE (PRODUCTID {ID} PRIMARY KEY, CURRENCYCODE {CODE}, PRICE {AMOUNT}, "
    "DISCOUNTAMOUNT {AMOUNT}, EFFECTIVEDATE {DATE}, EXPIRYDATE {DATE})",
    "CREATE TABLE CONTRACTLINES (ID {ID} PRIMARY KEY, CURRENCYCODE {CODE}, MAXIMUMVALUE {AMOUNT})",
    "CREATE TABLE DOCUMENTRULES (ID {ID} PRIMARY KEY, CURRENCYCODE {CODE}, COSTFROM {AMOUNT}, COSTTO {AMOUNT})",
    "CREATE TABLE MODIFY_PRODPRICE (PRODUCTID {ID} PRIMARY KEY, CURRENCYCODE {CODE}, PRICE {AMOUNT})",
    "CREATE TABLE REQUISITIONHEADER (REQUISITIONID {TEXT} PRIMARY KEY, REQUISITIONERPREFIX {TEXT}, "
    "STATUS {ID}, CURRENCYCODE {CODE})",
    "CREATE TABLE REQUISITIONLINE (REQUISITIONID {TEXT}, REQUISITIONLINENUMBER {ID})",
    "CREATE TABLE INVOICELINES (INVOICELINEID {ID} PRIMARY KEY, REQUISITIONREFERENCE {TEXT}, "
    "AMOUNTINVOICECURRENCY {AMOUNT})",
    "CREATE TABLE AMOUNTS (ID {ID} PRIMARY KEY, AMOUNT {AMOUNT}, RATE {FLOAT})",
    "CREATE TABLE BUSINESSPARTNER (BUSINESSPARTNERID {ID} PRIMARY KEY, CURRENCYCODE {CODE})",
    "CREATE TABLE OFFICE (OFFICEID {ID} PRIMARY KEY, OFFICETYPE {ID}, OFFICEDESCRIPTION {TEXT}, "
    "CURRENCYCODE {CODE})",
};

// With the clock at 2026-06-15 12:00:00.000, kValidityWindow keeps CURRENCYRATE rows 1, 4, 5, 6
// and 7. Row 2 starts in 2027, and row 3 expires at exactly the current moment, which "EXPIRYDATE
// > GETDATE()" excludes. PRODUCTPRICE row 2 falls out of the window the same way.
const char* const kData[] = {
    "INSERT INTO CURRENCY VALUES ('EUR',1,0,0), ('DEM',0,1,1), ('FRF',0,1,0), ('ITL',0,1,0), ('USD',0,0,0)",
    // valid; not yet valid; expired at this very moment; valid until a
    // millisecond from now; no rate; not an EPC; the euro itself
    "INSERT INTO CURRENCYRATE VALUES "
    "(1,'DEM',1.95583,1,0.5,'1999-01-01 00:00:00.000',NULL),"
    "(2,'DEM',2.5,1,NULL,'2027-01-01 00:00:00.000',NULL),"
    "(3,'FRF',6.55957,1,NULL,'1999-01-01 00:00:00.000','2026-06-15 12:00:00.000'),"
    "(4,'FRF',6.5,1,NULL,'1999-01-01 00:00:00.000','2026-06-15 12:00:00.001'),"
    "(5,'ITL',NULL,1,NULL,'1999-01-01 00:00:00.000',NULL),"
    "(6,'USD',1.1,1,NULL,'1999-01-01 00:00:00.000',NULL),"
    "(7,'EUR',1,1,NULL,'1999-01-01 00:00:00.000',NULL)",
    "INSERT INTO PRODUCTPRICE VALUES (1,'DEM',100,10,'2000-01-01 00:00:00.000',NULL),"
    "(2,'DEM',39.12,NULL,'2000-01-01 00:00:00.000','2026-06-15 12:00:00.000'),"
    "(3,'FRF',100,NULL,'2000-01-01 00:00:00.000',NULL)",
    "INSERT INTO CONTRACTLINES VALUES (1,'DEM',100), (2,'DEM',NULL), (3,'USD',100)",
    "INSERT INTO DOCUMENTRULES VALUES (1,'DEM',0.125,-0.125), (2,'DEM',2.675,1.005), (3,'FRF',1,1)",
    "INSERT INTO MODIFY_PRODPRICE VALUES (100,'DEM',39.12), (101,'DEM',39.12), (102,'DEM',39.12)",
    "INSERT INTO REQUISITIONHEADER VALUES ('R1','AB',1,'DEM'), ('R2','CD',2,'DEM'), ('R3','EF',0,'FRF')",
    "INSERT INTO REQUISITIONLINE VALUES ('R1',1), ('R1',2), ('R2',1), ('R3',1)",
    "INSERT INTO INVOICELINES VALUES (1,'R1',10), (2,'R2',20), (3,'R3',30), (4,NULL,40)",
    "INSERT INTO BUSINESSPARTNER VALUES (12,'DEM'), (15,'USD'), (20,'FRF'), (21,'EUR')",
    "INSERT INTO OFFICE VALUES (1,1,'Sales Berlin','DEM'), (2,2,'Depot Bonn','DEM'), (3,1,'Paris','FRF')",
};

// A row is valid when it is effective at or before now and expires strictly after now, or never.
// An expiry equal to now is already past; one a millisecond later is not.
const char* const kValidityWindow =
    "(EFFECTIVEDATE <= GETDATE()) AND (EXPIRYDATE > GETDATE() OR EXPIRYDATE IS NULL)";

// In one shape, when query is set, statement runs first and query reads the result. rows joins
// columns with | and rows with ;, and a NULL is written "NULL".
struct Case {
  const char* name;
  std::string statement;  // run first when `query` is set; else the query itself
  std::string query;
  std::string rows;  // expected rows of the query, "a|b;c|d"
};

// In the head of the rate query, kValidityWindow is followed by "AND" with no blank between,
// giving ")AND", which both backends must parse as written.
std::string RateHead() {
  return std::string("SELECT DISTINCT CURRENCYCODE , EUROSALESRATE, RATEFACTOR FROM CURRENCYRATE WHERE "
                     "(NOT EUROSALESRATE IS NULL) AND ") +
         kValidityWindow + "AND CURRENCYCODE IN (SELECT CURRENCYCODE FROM CURRENCY WHERE EURO = 0 AND EPC = 1) ";
}

// Worked results: 100 / 1.95583 = 51.1292 rounds to 51.13, and 10 / 1.95583 to 5.11. 39.12 /
// 1.95583 = 20.0017 rounds to 20, printed "20". 0.5 * 1.95583 = 0.977915 rounds to four places as
// 0.9779. 0.125, -0.125, 2.675 and 1.005 round half away from zero to 0.13, -0.13, 2.68 and 1.01,
// though as doubles 2.675 and 1.005 lie slightly below the half.
std::vector<Case> Cases() {
  // ValidEuroRates takes FRF from row 4, since row 3 expired now, and drops ITL (no rate), USD
  // (not an EPC) and EUR (the euro). 'DEM ' with a trailing blank equals 'DEM'. The large
  // quotients must end in .46 and .23 where a double quotient lands on .465 and .235. NULLIF(x,
  // NULL) returns x, so a NULL amount stays NULL. Text inside a literal or after -- comes back
  // unchanged.
  return {
      {"ValidEuroRates", "", RateHead() + "ORDER BY CURRENCYCODE", "DEM|1.95583|1;FRF|6.5|1"},
      {"SingleValidEuroRate", "", RateHead() + "AND CURRENCYCODE = 'DEM' ORDER BY CURRENCYCODE",
       "DEM|1.95583|1"},
      {"SingleValidEuroRateOfNoEpc", "", RateHead() + "AND CURRENCYCODE = 'USD' ORDER BY CURRENCYCODE", ""},
      {"EuroCode", "", "SELECT CURRENCYCODE FROM CURRENCY WHERE EURO=1", "EUR"},
      {"HomeCurrencyAsText", "", "SELECT CURRENCYCODE from CURRENCY where HOMECURRENCY = '1'", "DEM"},
      {"EpcCurrencies", "", "SELECT CURRENCYCODE FROM CURRENCY WHERE EURO = 0 AND EPC = 1 ORDER BY CURRENCYCODE",
       "DEM;FRF;ITL"},
      {"TrailingBlankInLiteral", "", "SELECT CURRENCYCODE FROM CURRENCY WHERE CURRENCYCODE='DEM '", "DEM"},
      {"RoundAmount",
       "UPDATE PRODUCTPRICE SET CURRENCYCODE='EUR',PRICE=ROUND(PRICE/1.95583,2), "
       "DISCOUNTAMOUNT=ROUND(DISCOUNTAMOUNT/1.95583,2) WHERE CURRENCYCODE='DEM' AND " +
           std::string(kValidityWindow),
       "SELECT PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT FROM PRODUCTPRICE ORDER BY PRODUCTID",
       "1|EUR|51.13|5.11;2|DEM|39.12|NULL;3|FRF|100|NULL"},
      {"NullifRoundKeepsNull",
       "UPDATE CONTRACTLINES SET CURRENCYCODE='EUR', MAXIMUMVALUE=NULLIF(ROUND(MAXIMUMVALUE/1.95583,2),NULL) "
       "WHERE CURRENCYCODE='DEM'",
       "SELECT ID, CURRENCYCODE, MAXIMUMVALUE FROM CONTRACTLINES ORDER BY ID", "1|EUR|51.13;2|EUR|NULL;3|USD|100"},
      {"RoundHalfAwayFromZero",
       "UPDATE DOCUMENTRULES SET CURRENCYCODE='EUR', COSTFROM=NULLIF(ROUND(COSTFROM/1,2),NULL), "
       "COSTTO=NULLIF(ROUND(COSTTO/1,2),NULL) WHERE CURRENCYCODE='DEM '",
       "SELECT ID, CURRENCYCODE, COSTFROM, COSTTO FROM DOCUMENTRULES ORDER BY ID",
       "1|EUR|0.13|-0.13;2|EUR|2.68|1.01;3|FRF|1|1"},
      {"RoundOfALargeQuotientIsExact",
       "INSERT INTO AMOUNTS (ID, AMOUNT) VALUES (1, 463185278.23), (2, 999999031.94)",
       "SELECT ID, ROUND( AMOUNTS.AMOUNT / 6.55957 , 2 ) AS FRF, round(AMOUNT/1.95583,2) AS DEM FROM AMOUNTS ORDER BY ID",
       "1|70612140.46|236822872.25;2|152448869.66|511291386.23"},
      {"QuotientShapeInText", "",
       "SELECT CURRENCYCODE, 'ROUND(EURO/2,2)' FROM CURRENCY WHERE CURRENCYCODE='DEM' -- ROUND(EURO/2,2)",
       "DEM|ROUND(EURO/2,2)"},
      {"HomeRelativeRate",
       "UPDATE CURRENCYRATE SET HOMESALESRATE=ROUND(HOMESALESRATE*1.95583, 4) WHERE CURRENCYCODE='DEM' AND " +
           std::string(kValidityWindow),
       "SELECT HOMESALESRATE FROM CURRENCYRATE WHERE ID=1", "0.9779"},
      {"GetDateWithoutBlank",
       "UPDATE PRODUCTPRICE SET EXPIRYDATE=GETDATE()WHERE CURRENCYCODE='DEM' AND " + std::string(kValidityWindow),
       "SELECT PRODUCTID, EXPIRYDATE FROM PRODUCTPRICE ORDER BY PRODUCTID",
       "1|2026-06-15 12:00:00.000;2|2026-06-15 12:00:00.000;3|NULL"},
      {"GetDateSelected", "", "SELECT GETDATE() AS NOW", "2026-06-15 12:00:00.000"},
      {"QuoteFollowedByAnd",
       "UPDATE MODIFY_PRODPRICE SET CURRENCYCODE='EUR', PRICE=NULLIF(ROUND(PRICE/1.95583,2),NULL) "
       "WHERE CURRENCYCODE='DEM'and PRODUCTID in (100,101)",
       "SELECT PRODUCTID, CURRENCYCODE, PRICE FROM MODIFY_PRODPRICE ORDER BY PRODUCTID",
       "100|EUR|20;101|EUR|20;102|DEM|39.12"},
      {"AliasesWithoutAs", "",
       "select RequisitionLine.RequisitionLineNumber LineNumber, RequisitionLine.RequisitionID Requisition, "
       "RequisitionHeader.REQUISITIONERPREFIX Prefix From RequisitionHeader, RequisitionLine  where "
       "RequisitionHeader.Status <> 2 and  RequisitionHeader.RequisitionID = RequisitionLine.RequisitionID "
       "ORDER BY 2, 1",
       "1|R1|AB;2|R1|AB;1|R3|EF"},
      {"SelectStarWithQuotedInList", "",
       "SELECT * from INVOICELINES Where REQUISITIONREFERENCE in ('R1','R3')", "1|R1|10;3|R3|30"},
      {"PartnersInEpcCurrencies", "",
       "SELECT BUSINESSPARTNERID FROM BUSINESSPARTNER WHERE CURRENCYCODE IN (SELECT CURRENCYCODE FROM CURRENCY "
       "WHERE (EPC = 1) AND (EURO = 0)) ORDER BY BUSINESSPARTNERID",
       "12;20"},
      {"PartnerList", "UPDATE BUSINESSPARTNER SET CURRENCYCODE='EUR' WHERE BUSINESSPARTNERID IN (12,15,20)",
       "SELECT BUSINESSPARTNERID, CURRENCYCODE FROM BUSINESSPARTNER ORDER BY BUSINESSPARTNERID",
       "12|EUR;15|EUR;20|EUR;21|EUR"},
      {"HomeRateCleared",
       "UPDATE CURRENCYRATE SET HOMESALESRATE=NULL WHERE CURRENCYCODE='DEM' AND " + std::string(kValidityWindow),
       "SELECT ID, HOMESALESRATE FROM CURRENCYRATE WHERE CURRENCYCODE='DEM' ORDER BY ID", "1|NULL;2|NULL"},
      {"Offices", "UPDATE OFFICE SET CURRENCYCODE='EUR'  WHERE OFFICETYPE = 1 AND CURRENCYCODE='DEM'",
       "SELECT  OFFICEDESCRIPTION FROM OFFICE  WHERE OFFICETYPE = 1 AND CURRENCYCODE='EUR'", "Sales Berlin"},
      {"OpenRequisitions", "",
       "SELECT REQUISITIONID from REQUISITIONHEADER where CURRENCYCODE = 'DEM' and STATUS <> 2 ", "R1"},
  };
}

// SetUp stops after a fatal failure from RequirePostgres, then loads kSchema and kData into a new
// TestDatabase; TearDown drops the database before releasing the clock.
class DialectTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::PostgreSQL) dbtest::RequirePostgres();
    if (HasFatalFailure()) return;
    // GETDATE() must return this moment on both backends for the validity windows and the expected
    // dates to hold.
    dbtest::Site()->SetNow(qv::Date::fromParts(2026, 6, 15, 12, 0, 0));
    db_ = std::make_unique<TestDatabase>(GetParam(), "dialect");
    for (const char* s : kSchema) db_->exec(s);
    for (const char* s : kData) db_->exec(s);
  }
  void TearDown() override {
    db_.reset();
    dbtest::Site()->SetNow(std::nullopt);
  }
  std::unique_ptr<TestDatabase> db_;
};

TEST_P(DialectTest, EveryStatementShapeHasSqlServerSemantics) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Each case on the data as loaded: the case runs in a run that is rolled back.
    dbtest::TxRun run;
    if (!c.statement.empty()) {
      qv::db::Connection cnn(dbtest::Site());
      cnn.Open(db_->cnn());
      cnn.Execute(c.statement);
      cnn.Close();
    }
    // The statement is not undone until run.end(false), so the query here sees its changes.
    EXPECT_EQ(Rows(db_->query(c.query)), c.rows);
    run.end(false);
  }
}

// Fields keep the alias spelling given in the query, "LineNumber" and "Prefix", while Value finds
// them under any case.
TEST_P(DialectTest, FieldsKeepTheQuerysSpellingAndAreFoundInAnyCase) {
  auto rs = db_->query(
      "select RequisitionLine.RequisitionLineNumber LineNumber, RequisitionHeader.REQUISITIONERPREFIX Prefix "
      "From RequisitionHeader, RequisitionLine where RequisitionHeader.RequisitionID = RequisitionLine.RequisitionID "
      "and RequisitionHeader.RequisitionID = 'R2'");
  ASSERT_EQ(rs->Fields().size(), 2u);
  EXPECT_EQ(rs->Fields()[0].name, "LineNumber");
  EXPECT_EQ(rs->Fields()[1].name, "Prefix");
  EXPECT_EQ(dbtest::Text(rs->Value("linenumber")), "1");
  EXPECT_EQ(dbtest::Text(rs->Value("PREFIX")), "CD");
}

// Each column comes back as a Variant of the matching type: the code as String, the rate as
// Double, the subquery's flag as Long, dates as Date, and a NULL expiry as null.
TEST_P(DialectTest, ValuesAreTypedVariants) {
  auto rs = db_->query(
      "SELECT CURRENCYCODE, EUROSALESRATE, RATEFACTOR, HOMESALESRATE, EFFECTIVEDATE, EXPIRYDATE, "
      "(SELECT EPC FROM CURRENCY WHERE CURRENCY.CURRENCYCODE = CURRENCYRATE.CURRENCYCODE) AS EPC "
      "FROM CURRENCYRATE WHERE ID = 1");
  ASSERT_EQ(rs->RecordCount(), 1);
  EXPECT_EQ(rs->Value("CURRENCYCODE").type(), qv::VarType::String);
  EXPECT_EQ(rs->Value("EUROSALESRATE").type(), qv::VarType::Double);
  EXPECT_EQ(rs->Value("EUROSALESRATE").toDouble(), 1.95583);
  EXPECT_EQ(rs->Value("EPC").type(), qv::VarType::Long);
  EXPECT_EQ(rs->Value("EFFECTIVEDATE").type(), qv::VarType::Date);
  EXPECT_EQ(rs->Value("EFFECTIVEDATE").toDate(), qv::Date::fromParts(1999, 1, 1));
  EXPECT_TRUE(rs->Value("EXPIRYDATE").isNull());
  // The factor as the engine computes it, in double precision.
  EXPECT_EQ(rs->Value("EUROSALESRATE").toDouble() * rs->Value("RATEFACTOR").toDouble(), 1.95583);
}

// Every failing statement throws ComError with a number for its kind (missing table or other SQL
// error), the source "QVelora.Data" and a non-empty description, and it leaves the connection
// open.
TEST_P(DialectTest, ErrorsCarryTheDatabasesMessage) {
  struct ErrorCase {
    const char* sql;
    int32_t number;
  };
  const ErrorCase cases[] = {
      {"SELECT * FROM NOSUCHTABLE", qv::err::NoSuchTable},
      {"UPDATE NOSUCHTABLE SET X=1", qv::err::NoSuchTable},
      {"SELECT NOSUCHCOLUMN FROM CURRENCY", qv::err::SqlError},
      {"SELEC CURRENCYCODE FROM CURRENCY", qv::err::SqlError},
      // An empty partner list: SQL Server rejects "in ()", and so do both here.
      {"UPDATE CURRENCY SET EPC=0 WHERE CURRENCYCODE IN ()", qv::err::SqlError},
      {"SELECT PRODUCTID from MODIFY_PRODPRICE where PRODUCTID in ( )", qv::err::SqlError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    qv::db::Connection cnn(dbtest::Site());
    cnn.Open(db_->cnn());
    try {
      cnn.Execute(c.sql);
      ADD_FAILURE() << "no error";
    } catch (const qv::ComError& e) {
      EXPECT_EQ(e.number(), c.number) << e.description();
      EXPECT_EQ(e.source(), "QVelora.Data");
      EXPECT_FALSE(e.description().empty());
    }
    EXPECT_EQ(cnn.State(), qv::db::adStateOpen);
    cnn.Close();
  }
  // "in ()" inside a literal is text, not a list.
  EXPECT_EQ(Rows(db_->query("SELECT COUNT(*) FROM CURRENCY WHERE CURRENCYCODE <> 'in ()'")), "5");
}

// Execute returns the count of changed rows: one home currency cleared, the euro set, and 0 for a
// code that no row has.
TEST_P(DialectTest, StatementsReportTheRowsTheyChange) {
  qv::db::Connection cnn(dbtest::Site());
  cnn.Open(db_->cnn());
  EXPECT_EQ(cnn.Execute("UPDATE CURRENCY SET HOMECURRENCY=0 WHERE HOMECURRENCY=1"), 1);
  EXPECT_EQ(cnn.Execute("UPDATE CURRENCY SET HOMECURRENCY=1 WHERE EURO=1"), 1);
  EXPECT_EQ(cnn.Execute("UPDATE CURRENCY SET EPC=1 WHERE CURRENCYCODE='XXX'"), 0);
  cnn.Close();
}

// An IN list of thousands of literals (an external run names every open
// requisition line) selects and changes what its items name, as a short one
// does: texts with quotes, backslashes, controls, trailing blanks (the column's
// collation) and letters beyond ASCII; whole numbers; texts against a number
// column. Both lengths, below and above where SQLite is handed the list as one
// value, give the same rows.
TEST_P(DialectTest, LongInListsSelectWhatTheirItemsName) {
  // The table gets 3000 rows: the first ten take the odd texts and the rest "T<i>". N starts at 0
  // and is what the UPDATE changes.
  db_->exec("CREATE TABLE LISTED (ID {ID} PRIMARY KEY, T {TEXT}, N {ID})");
  const std::vector<std::string> odd = {"a'b", "x\"y", "back\\slash", "tab\there", "line\nfeed", "\xc3\xbc" "ber",
                                        "blank at end ", "R1", "[]{},", "\\u0041"};
  std::string rows;
  for (int i = 1; i <= 3000; ++i) {
    std::string t = i <= static_cast<int>(odd.size()) ? odd[static_cast<size_t>(i - 1)] : "T" + std::to_string(i);
    std::string quoted;
    // Single quotes are doubled for the SQL literal; every other byte, controls and UTF-8
    // included, goes in as is.
    for (char c : t) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(i) + ",'" + quoted + "',0)";
  }
  db_->exec("INSERT INTO LISTED VALUES " + rows);
  auto quote = [](const std::string& t) {
    std::string q = "'";
    for (char c : t) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  };
  struct ListCase {
    const char* name;
    std::string column;
    std::function<std::string(int)> item;  // the list's item for row i
  };
  const ListCase cases[] = {
      {"texts", "T",
       [&](int i) {
         // Equal under the column's collation on SQLite (SQL Server's blanks at the end).
         if (i == 7 && GetParam() == Kind::SQLite) return quote("blank at end");
         return quote(i <= static_cast<int>(odd.size()) ? odd[static_cast<size_t>(i - 1)] : "T" + std::to_string(i));
       }},
      {"whole numbers", "ID", [](int i) { return std::to_string(i); }},
      {"texts against a number column", "ID", [](int i) { return "'" + std::to_string(i) + "'"; }},
  };
  for (const ListCase& c : cases) {
    for (const int items : {999, 2999}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(items) + " items");
      // Every other row from the first, and an item that names no row.
      std::string list, expected;
      int named = 0;
      // i runs 1, 3, 5 and on. With 999 items it ends at i = 1997, all existing rows, so 999 IDs
      // are expected. With 2999 items it runs to i = 5997, and only the 1500 odd values up to 2999
      // name rows.
      for (int i = 1; named < items; i += 2, ++named) {
        list += (list.empty() ? "" : ", ") + c.item(i);
        if (i <= 3000) expected += (expected.empty() ? "" : ";") + std::to_string(i);
      }
      // item(9999) names no row, so it must add nothing.
      list += ", " + c.item(9999);
      EXPECT_EQ(Rows(db_->query("SELECT ID FROM LISTED WHERE " + c.column + " IN (" + list + ") ORDER BY ID")),
                expected);
      dbtest::TxRun run;
      qv::db::Connection cnn(dbtest::Site());
      cnn.Open(db_->cnn());
      // The changed count equals the number of expected IDs, one more than the semicolons between
      // them. The run is then rolled back, so N is 0 again for the next case.
      EXPECT_EQ(cnn.Execute("UPDATE LISTED SET N = 1 WHERE " + c.column + " IN (" + list + ")"),
                std::count(expected.begin(), expected.end(), ';') + 1);
      cnn.Close();
      run.end(false);
    }
  }
}

// ---- rounding against exact decimal arithmetic ----

struct EmuRate {
  // The text equals scaled / 10^decimals exactly, e.g. DEM 1.95583 = 195583 / 10^5.
  const char* code;
  const char* text;
  int64_t scaled;  // the rate times 10^decimals
  int decimals;
};

const EmuRate kEmuRates[] = {
    {"BEF", "40.3399", 403399, 4},   {"DEM", "1.95583", 195583, 5}, {"ESP", "166.386", 166386, 3},
    {"FRF", "6.55957", 655957, 5},   {"IEP", "0.787564", 787564, 6}, {"ITL", "1936.27", 193627, 2},
    {"LUF", "40.3399", 403399, 4},   {"NLG", "2.20371", 220371, 5}, {"ATS", "13.7603", 137603, 4},
    {"PTE", "200.482", 200482, 3},   {"FIM", "5.94573", 594573, 5}, {"GRD", "340.750", 340750, 3},
};

// 128-bit arithmetic is needed because an amount up to 10^15 in ten-thousandths times 10^6 reaches
// 10^21, past the 64-bit limit of about 9.2 * 10^18. __extension__ keeps pedantic builds from
// warning on this GCC/Clang type.
__extension__ typedef __int128 Int128;

// This serves only small n, since 10^18 is the largest power that fits in int64_t; here n is at
// most 6.
int64_t Pow10(int n) {
  int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// Cents of (amount / 10^4) / (rate), rounded half away from zero, exactly.
int64_t ExactCents(int64_t amount10k, const EmuRate& r) {
  Int128 num = static_cast<Int128>(amount10k < 0 ? -amount10k : amount10k) * Pow10(r.decimals);
  Int128 den = static_cast<Int128>(r.scaled) * 100;
  Int128 cents = (2 * num + den) / (2 * den);
  return static_cast<int64_t>(amount10k < 0 ? -cents : cents);
}

// The text always has four decimals, with the sign taken from amount10k rather than from the
// integer part, so -5000 prints "-0.5000" and not "0.5000".
std::string AmountText(int64_t amount10k) {
  int64_t a = amount10k < 0 ? -amount10k : amount10k;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%lld.%04lld", amount10k < 0 ? "-" : "", static_cast<long long>(a / 10000),
                static_cast<long long>(a % 10000));
  return buf;
}

TEST_P(DialectTest, NoConvertedAmountIsACentAwayFromExactArithmetic) {
  // Every amount with four decimals up to 10^11 (the most a double holds to four
  // decimals): amounts whose double quotient rounds the other way, 100,000 random
  // amounts, half of them up to 10,000,000, and for every rate a thousand amounts
  // whose quotient lies as close to a half cent as four decimals allow.
  constexpr int64_t kLimit = 1000000000000000LL;  // 10^11 with four decimals
  // A fixed seed keeps the amounts the same from run to run, so a failure can be repeated.
  std::mt19937_64 rng(20260615);
  std::uniform_int_distribution<int64_t> small(0, 100000000000LL);
  std::uniform_int_distribution<int64_t> large(0, kLimit);
  std::vector<int64_t> amounts = {
      4631852782300LL,   // FRF: 70612140.464999..., the double quotient says .465
      9999990319400LL,   // DEM: 511291386.234999..., the double quotient says .235
      -4631852782300LL, kLimit, -kLimit, 999999999999999LL};
  for (int i = 0; i < 100000; ++i) {
    // Odd i draw up to 10^11 in ten-thousandths (10,000,000 as an amount); even i draw up to
    // kLimit.
    auto& magnitude = i % 2 ? small : large;
    int64_t a = magnitude(rng);
    amounts.push_back(rng() & 1 ? -a : a);
  }
  for (const EmuRate& r : kEmuRates) {
    const double rate = static_cast<double>(r.scaled) / static_cast<double>(Pow10(r.decimals));
    // c cents of euro times the rate stays within 10^11 because c < 10^13 / rate.
    std::uniform_int_distribution<int64_t> cents(0, static_cast<int64_t>(1e13 / rate) - 1);
    for (int i = 0; i < 1000; ++i) {
      // amount = (c + 1/2) cents * rate, to four decimals
      Int128 c2 = 2 * cents(rng) + 1;
      // amount10k = (c + 1/2) / 100 * rate * 10^4 = c2 * scaled * 10^4 / (200 * 10^decimals);
      // adding half the denominator rounds to the nearest ten-thousandth.
      Int128 scaledNum = c2 * r.scaled * 10000;  // amount * 10^4 * 200 * 10^decimals
      Int128 scaledDen = static_cast<Int128>(200) * Pow10(r.decimals);
      int64_t a = static_cast<int64_t>((scaledNum + scaledDen / 2) / scaledDen);
      // Amounts past kLimit are dropped so that these stay in the same range as the others.
      if (a > kLimit) continue;
      amounts.push_back(i % 2 ? -a : a);
    }
  }
  {
    dbtest::TxRun run;
    qv::db::Connection cnn(dbtest::Site());
    cnn.Open(db_->cnn());
    // Rows go in 2000 to a statement, with their vector position as ID, so ORDER BY ID later pairs
    // each row with amounts[i]. This run is committed, unlike the others.
    for (size_t start = 0; start < amounts.size(); start += 2000) {
      std::string sql = "INSERT INTO AMOUNTS (ID, AMOUNT) VALUES ";
      for (size_t i = start; i < std::min(amounts.size(), start + 2000); ++i)
        sql += (i > start ? ",(" : "(") + std::to_string(i) + "," + AmountText(amounts[i]) + ")";
      cnn.Execute(sql);
    }
    cnn.Close();
    run.end(true);
  }
  for (const EmuRate& r : kEmuRates) {
    SCOPED_TRACE(r.code);
    // The query uses the conversion shape NULLIF(ROUND(AMOUNT/<rate>,2),NULL), with the rate's
    // exact text.
    auto rs = db_->query(std::string("SELECT ID, NULLIF(ROUND(AMOUNT/") + r.text +
                         ",2),NULL) AS EURO FROM AMOUNTS ORDER BY ID");
    ASSERT_EQ(rs->RecordCount(), static_cast<int32_t>(amounts.size()));
    int wrong = 0;
    for (size_t i = 0; !rs->IsEOF(); rs->MoveNext(), ++i) {
      double euro = rs->Value("EURO").toDouble();
      int64_t expected = ExactCents(amounts[i], r);
      // Both the cents and the exact double must match. A result such as 51.129999 would round to
      // the right cents but differ from 5113 / 100, the double nearest 51.13.
      if (std::llround(euro * 100) != expected || euro != static_cast<double>(expected) / 100) {
        // Only the first five misses per rate are printed, but wrong counts them all.
        if (++wrong <= 5)
          ADD_FAILURE() << AmountText(amounts[i]) << " / " << r.text << " gave " << dbtest::Text(euro)
                        << ", exact " << expected << " cents";
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_P(DialectTest, RoundOfADoubleColumnGoesThroughItsDecimalForm) {
  // A double column (not the site's amount type) still rounds half away from zero
  // on its shortest decimal form, with ROUND(double, int) on both backends.
  db_->exec("INSERT INTO AMOUNTS (ID, RATE) VALUES (1, 0.125), (2, -0.125), (3, 2.675), (4, 1.005), (5, 0.0049)");
  // As doubles, 2.675 and 1.005 lie just below the half, yet rounding on the shortest decimal
  // forms "2.675" and "1.005" gives 2.68 and 1.01; 0.0049 rounds to 0.
  EXPECT_EQ(Rows(db_->query("SELECT ROUND(RATE, 2) FROM AMOUNTS ORDER BY ID")), "0.13;-0.13;2.68;1.01;0");
  // A negative length rounds left of the point: 2.675 * 100 is 267.5, which rounds to the nearest
  // ten as 270.
  EXPECT_EQ(Rows(db_->query("SELECT ROUND(RATE * 100, -1) FROM AMOUNTS WHERE ID = 3")), "270");
}

// Each DialectTest runs on SQLite and on PostgreSQL, named by KindParamName.
INSTANTIATE_TEST_SUITE_P(Backends, DialectTest, ::testing::Values(Kind::SQLite, Kind::PostgreSQL),
                         dbtest::KindParamName);

}  // namespace
