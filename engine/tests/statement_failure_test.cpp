// A statement that fails in the middle of a long stretch of statements stops the
// run exactly as it did when every statement waited for its result: the same
// report (description and source chain naming the routine and the statement),
// nothing committed, no member of the directory touched. On PostgreSQL the run
// sends such stretches without waiting (pipeline mode); QVELORA_PIPELINE=off
// makes it wait for each statement, which is the report to match.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SiteData.h"
#include "SiteFixture.h"
#include "qv/ds_server.h"

using namespace qvtest;

namespace {

// 1,500 open DEM requisitions with one line each and an invoice line referring
// to it, 1,200 DEM budgets with one line each: each routine sends thousands of
// statements, more than one batch of statements sent without waiting.
const char* const kManyDocuments = R"(
INSERT INTO REQUISITIONHEADER (REQUISITIONID, REQUISITIONERPREFIX, DESCRIPTION, CURRENCYCODE, STATUS) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) SELECT i, 'AB', 'Chairs', 'DEM', 0 FROM n;
INSERT INTO REQUISITIONLINE (REQUISITIONID, RequisitionLineNumber, PRODUCTID, QUANTITY, UNITCOST, FREIGHT_COST, DISCOUNTAMOUNT) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) SELECT i, 1, 100, 1, 195.58, NULL, 19.56 FROM n;
INSERT INTO INVOICELINES (INVOICELINEID, INVOICEID, REQUISITIONREFERENCE, CURRENCY, AMOUNTINVOICECURRENCY, SHIPPINGCHARGES, TAXAMOUNT, AMOUNTHOMECURRENCY, AMOUNTORIGINALTRANSACTIONCURRENCY) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) SELECT i, 900, CAST(i AS VARCHAR(10)) || '-AB-1', 'DEM', 195.58, NULL, 39.12, NULL, NULL FROM n;
INSERT INTO BUDGET (BUDGETCODE, DESCRIPTION, CURRENCYCODE) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) SELECT 'B' || CAST(i AS VARCHAR(10)), 'IT', 'DEM' FROM n;
INSERT INTO BUDGETLINES (BUDGETLINEID, BUDGETCODE, BUDGETAMNT, USEDAPPROVEDAMNT) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) SELECT i, 'B' || CAST(i AS VARCHAR(10)), 1000.00, 195.58 FROM n;
)";

class StatementFailureTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    site = OpenSite(GetParam(), {{"QVCommon", kCommonDem}, {"QListing", kCatalogDem}, {"QAcquire", kManyDocuments}});
    ASSERT_TRUE(site);
  }

  std::string Uri() const { return qv::ds::ServerSocketUri(site->dir() + "/ldap"); }
  // Every member entry with its operational attributes (modification time and
  // change sequence included).
  std::string Members() const {
    const auto r = qv::process::Run({"ldapsearch", "-Q", "-Y", "EXTERNAL", "-H", Uri(), "-LLL", "-b",
                                     "ou=Members,o=Q-Velora", "-S", "cn", "(objectClass=*)", "*", "+"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Makes every UPDATE of `table` fail on the rows where `condition` holds.
  void Refuse(const char* dsn, const char* table, const char* condition) {
    const std::string on = std::string(" BEFORE UPDATE ON ") + table + " FOR EACH ROW WHEN ";
    if (GetParam() == Backend::PostgreSQL)
      site->Exec(dsn, "CREATE OR REPLACE FUNCTION REFUSE() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
                      "EXCEPTION 'refused by the test'; END $$;\nCREATE TRIGGER REFUSE" +
                          on + "(" + condition + ") EXECUTE FUNCTION REFUSE();");
    else
      site->Exec(dsn, "CREATE TRIGGER REFUSE" + on + condition +
                          " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  }
  void Allow(const char* dsn, const char* table) {
    site->Exec(dsn, GetParam() == Backend::PostgreSQL ? std::string("DROP TRIGGER REFUSE ON ") + table + ";"
                                                      : std::string("DROP TRIGGER REFUSE;"));
  }

  std::unique_ptr<TestSite> site;
};

// The lines of the report's source chain, from "Source:" to the blank line.
std::vector<std::string> SourceChain(const std::string& report) {
  std::vector<std::string> chain;
  const size_t at = report.find("\nSource:\n");
  if (at == std::string::npos) return chain;
  for (size_t p = at + 9, q; p < report.size(); p = q + 1) {
    q = report.find('\n', p);
    if (q == std::string::npos || q == p) break;
    chain.push_back(report.substr(p, q - p));
  }
  return chain;
}

TEST_P(StatementFailureTest, AFailingStatementInALongStretchStopsTheRunWithTheSameReport) {
  struct Case {
    const char* name;
    const char* dsn;
    const char* table;
    const char* condition;  // the row whose update fails
    const char* routine;
    const char* caller;
    bool beforeDirectory;  // the failure comes before the members' limits are written
  } cases[] = {
      {"catalog prices: the first of one statement per currency", "QListing", "CATALOGPRODUCTPRICE",
       "OLD.CATALOGPRODUCTPRICEID = 1", "QBasis.ConvertTableCatalogProductPrice", "QBasis.ConvertInternal", true},
      {"offices: the last switch, just before the directory step", "QVCommon", "OFFICE", "OLD.OFFICEID = 2",
       "QBasis.ConvertTableOffice", "QBasis.ConvertInternal", true},
      {"budgets: a line in the middle of 2,400 statements", "QAcquire", "BUDGETLINES", "OLD.BUDGETCODE = 'B600'",
       "QAcq.ConvertTableBudget", "QAcq.ConvertInternal", false},
      {"requisitions: the first header", "QAcquire", "REQUISITIONHEADER", "OLD.REQUISITIONID = 1",
       "QAcq.ConvertTableRequisitionHeader", "QAcq.ConvertExternal", false},
      {"requisitions: a line after the first thousand statements", "QAcquire", "REQUISITIONLINE",
       "OLD.REQUISITIONID = 900", "QAcq.ConvertTableRequisitionHeader", "QAcq.ConvertExternal", false},
      {"requisitions: the routine's last statement", "QAcquire", "REQUISITIONLINE", "OLD.REQUISITIONID = 1500",
       "QAcq.ConvertTableRequisitionHeader", "QAcq.ConvertExternal", false},
      {"invoice lines: a statement followed by the next line's query", "QAcquire", "INVOICELINES",
       "OLD.INVOICELINEID = 700", "QAcq.ConvertTableInvoiceLines", "QAcq.ConvertExternal", false},
      {"invoice lines: the routine's last statement", "QAcquire", "INVOICELINES", "OLD.INVOICELINEID = 1500",
       "QAcq.ConvertTableInvoiceLines", "QAcq.ConvertExternal", false},
  };
  // A member of a converted office.
  qv::process::Options add;
  add.input =
      "dn: cn=b1,ou=Members,o=Q-Velora\nobjectClass: Member\ncn: b1\nsn: S\ngivenName: G\nQVUserType: 2\n"
      "mail: b1@example.com\nAdminOffice: Berlin\nSpendLimit: 1000\n\n";
  const auto added = qv::process::Run({"ldapadd", "-Q", "-Y", "EXTERNAL", "-H", Uri()}, add);
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string tables = site->DumpAll();
  const std::string members = Members();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Refuse(c.dsn, c.table, c.condition);
    std::string reports[2];
    for (int pipelined = 0; pipelined < 2; ++pipelined) {
      SCOPED_TRACE(pipelined ? "statements sent without waiting" : "each statement waited for");
      // The run's own environment says how it sends its statements.
      const ToolResult r =
          RunTool("valtrane", {"run", "external", "--partners", "7"},
                  {"QVELORA_REGISTRY=" + site->registry(), std::string("QVELORA_NOW=") + kNow,
                   std::string("QVELORA_PIPELINE=") + (pipelined ? "on" : "off")});
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      reports[pipelined] = ReportOf(r.out);  // apart from the backup and proofs named after it
      EXPECT_EQ(r.out.rfind("Error\n\nDescription:\nrefused by the test\n", 0), 0u) << r.out;
      const std::vector<std::string> chain = SourceChain(r.out);
      ASSERT_EQ(chain.size(), 5u) << r.out;
      EXPECT_EQ(chain[1], "- Routines.ExecuteSQLStr");
      EXPECT_EQ(chain[2], std::string("- ") + c.routine);
      EXPECT_EQ(chain[3], std::string("- ") + c.caller);
      EXPECT_EQ(chain[4], "- Converter.Main");
      EXPECT_NE(r.out.find("\nChanges were not committed\n"), std::string::npos) << r.out;
      // Nothing committed. A failure before the directory step writes no
      // member at all; after it, the members written get their limits back.
      EXPECT_EQ(site->DumpAll(), tables);
      if (c.beforeDirectory)
        EXPECT_EQ(Members(), members);
      else
        EXPECT_NE(Members().find("\nSpendLimit: 1000\n"), std::string::npos);
    }
    EXPECT_EQ(reports[1], reports[0]);
    Allow(c.dsn, c.table);
  }

  // Without the refusals the same run converts everything, pipelined.
  const ToolResult r = site->Valtrane({"run", "external", "--partners", "7"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct Expect {
    const char* sql;
    const char* value;
  } expectations[] = {
      {"SELECT COUNT(*) FROM REQUISITIONHEADER WHERE CURRENCYCODE = 'EUR'", "1500"},
      {"SELECT COUNT(*) FROM REQUISITIONLINE WHERE UNITCOST = 100", "1500"},
      {"SELECT COUNT(*) FROM INVOICELINES WHERE CURRENCY = 'EUR' AND AMOUNTINVOICECURRENCY = 100 AND "
       "TAXAMOUNT = 20 AND AMOUNTHOMECURRENCY = 100 AND AMOUNTORIGINALTRANSACTIONCURRENCY = 100",
       "1500"},
      {"SELECT COUNT(*) FROM BUDGETLINES WHERE BUDGETAMNT = 511.29 AND USEDAPPROVEDAMNT = 100", "1200"},
  };
  for (const Expect& e : expectations) EXPECT_EQ(site->Scalar("QAcquire", e.sql), e.value) << e.sql;
}

INSTANTIATE_TEST_SUITE_P(Backends, StatementFailureTest, ::testing::ValuesIn(kBackends), BackendParamName());

}  // namespace
