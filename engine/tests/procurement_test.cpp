// The procurement module's conversion (budgets, document rules, requisitions,
// invoice lines, modified product prices) on a DEM site, checked in the databases
// on both backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "ConversionCases.h"
#include "qv/com.h"
#include "qv/error.h"
#include "valtrane/valtrane.h"

using namespace qvtest;

namespace {

// QAcquire:
// - budgets in DEM (one whose code holds a quote), EUR and USD; document rules in
//   FRF, DEM and USD;
// - open requisitions 4711 (DEM, prefix AB), 4713 (DEM, prefix "EF" and two
//   blanks) and 4714 (USD); 4712 (DEM) is closed (STATUS 2);
// - invoice lines referring to them in DEM and USD;
// - products modified by partners 7, 9 and 8, with prices in DEM, USD and EUR.
const char* const kProcurement = R"(
INSERT INTO BUDGET (BUDGETCODE, DESCRIPTION, CURRENCYCODE) VALUES ('B-DEM', 'IT', 'DEM');
INSERT INTO BUDGET (BUDGETCODE, DESCRIPTION, CURRENCYCODE) VALUES ('B-EUR', 'Travel', 'EUR');
INSERT INTO BUDGET (BUDGETCODE, DESCRIPTION, CURRENCYCODE) VALUES ('B-USD', 'Office', 'USD');
INSERT INTO BUDGET (BUDGETCODE, DESCRIPTION, CURRENCYCODE) VALUES ('O''Neil', 'Sales', 'DEM');
INSERT INTO BUDGETLINES (BUDGETLINEID, BUDGETCODE, BUDGETAMNT, USEDAPPROVEDAMNT, USEDSENDAMNT, USEDNOTAPPROVEDAMNT, USEDCLOSEDAMNT, AVAILABLEAMNT, USEDPOAMNT, USEDRECEIVEDAMNT) VALUES (1, 'B-DEM', 1000.00, 195.58, 39.12, 0, 3.91, 804.42, NULL, 19.56);
INSERT INTO BUDGETLINES (BUDGETLINEID, BUDGETCODE, BUDGETAMNT) VALUES (2, 'B-EUR', 1000.00);
INSERT INTO BUDGETLINES (BUDGETLINEID, BUDGETCODE, BUDGETAMNT) VALUES (3, 'B-USD', 1000.00);
INSERT INTO BUDGETLINES (BUDGETLINEID, BUDGETCODE, BUDGETAMNT) VALUES (4, 'O''Neil', 195.58);
INSERT INTO DOCUMENTRULES (DOCUMENTRULEID, DESCRIPTION, CURRENCYCODE, COSTFROM, COSTTO) VALUES (1, 'Director', 'FRF', 655.96, 6559.57);
INSERT INTO DOCUMENTRULES (DOCUMENTRULEID, DESCRIPTION, CURRENCYCODE, COSTFROM, COSTTO) VALUES (2, 'Manager', 'DEM', 195.58, NULL);
INSERT INTO DOCUMENTRULES (DOCUMENTRULEID, DESCRIPTION, CURRENCYCODE, COSTFROM, COSTTO) VALUES (3, 'US', 'USD', 10, 20);
INSERT INTO REQUISITIONHEADER (REQUISITIONID, REQUISITIONERPREFIX, DESCRIPTION, CURRENCYCODE, STATUS) VALUES (4711, 'AB', 'Chairs', 'DEM', 1);
INSERT INTO REQUISITIONHEADER (REQUISITIONID, REQUISITIONERPREFIX, DESCRIPTION, CURRENCYCODE, STATUS) VALUES (4712, 'CD', 'Paper', 'DEM', 2);
INSERT INTO REQUISITIONHEADER (REQUISITIONID, REQUISITIONERPREFIX, DESCRIPTION, CURRENCYCODE, STATUS) VALUES (4713, 'EF  ', 'Desks', 'DEM', 0);
INSERT INTO REQUISITIONHEADER (REQUISITIONID, REQUISITIONERPREFIX, DESCRIPTION, CURRENCYCODE, STATUS) VALUES (4714, 'GH', 'Lamps', 'USD', 0);
INSERT INTO REQUISITIONLINE (REQUISITIONID, RequisitionLineNumber, PRODUCTID, QUANTITY, UNITCOST, FREIGHT_COST, DISCOUNTAMOUNT) VALUES (4711, 1, 100, 1, 195.58, NULL, 19.56);
INSERT INTO REQUISITIONLINE (REQUISITIONID, RequisitionLineNumber, PRODUCTID, QUANTITY, UNITCOST, FREIGHT_COST, DISCOUNTAMOUNT) VALUES (4711, 2, 101, 1, 39.12, 3.91, NULL);
INSERT INTO REQUISITIONLINE (REQUISITIONID, RequisitionLineNumber, PRODUCTID, QUANTITY, UNITCOST, FREIGHT_COST, DISCOUNTAMOUNT) VALUES (4712, 1, 102, 1, 195.58, NULL, 0);
INSERT INTO REQUISITIONLINE (REQUISITIONID, RequisitionLineNumber, PRODUCTID, QUANTITY, UNITCOST, FREIGHT_COST, DISCOUNTAMOUNT) VALUES (4713, 1, 103, 1, 195.58, NULL, 0);
INSERT INTO REQUISITIONLINE (REQUISITIONID, RequisitionLineNumber, PRODUCTID, QUANTITY, UNITCOST, FREIGHT_COST, DISCOUNTAMOUNT) VALUES (4714, 1, 104, 1, 50.00, NULL, 0);
INSERT INTO INVOICELINES (INVOICELINEID, INVOICEID, REQUISITIONREFERENCE, CURRENCY, AMOUNTINVOICECURRENCY, SHIPPINGCHARGES, TAXAMOUNT, AMOUNTHOMECURRENCY, AMOUNTORIGINALTRANSACTIONCURRENCY) VALUES (1, 900, '4711-AB-1', 'DEM', 195.58, NULL, 39.12, NULL, NULL);
INSERT INTO INVOICELINES (INVOICELINEID, INVOICEID, REQUISITIONREFERENCE, CURRENCY, AMOUNTINVOICECURRENCY, SHIPPINGCHARGES, TAXAMOUNT, AMOUNTHOMECURRENCY, AMOUNTORIGINALTRANSACTIONCURRENCY) VALUES (2, 900, '4711-AB-2', 'USD', 50.00, 5.00, 10.00, NULL, NULL);
INSERT INTO INVOICELINES (INVOICELINEID, INVOICEID, REQUISITIONREFERENCE, CURRENCY, AMOUNTINVOICECURRENCY, SHIPPINGCHARGES, TAXAMOUNT, AMOUNTHOMECURRENCY, AMOUNTORIGINALTRANSACTIONCURRENCY) VALUES (3, 901, '4712-CD-1', 'DEM', 195.58, 0, 39.12, 195.58, 195.58);
INSERT INTO INVOICELINES (INVOICELINEID, INVOICEID, REQUISITIONREFERENCE, CURRENCY, AMOUNTINVOICECURRENCY, SHIPPINGCHARGES, TAXAMOUNT, AMOUNTHOMECURRENCY, AMOUNTORIGINALTRANSACTIONCURRENCY) VALUES (4, 902, '4713-EF-1', 'DEM', 195.58, 0, 0, NULL, NULL);
INSERT INTO INVOICELINES (INVOICELINEID, INVOICEID, REQUISITIONREFERENCE, CURRENCY, AMOUNTINVOICECURRENCY, SHIPPINGCHARGES, TAXAMOUNT, AMOUNTHOMECURRENCY, AMOUNTORIGINALTRANSACTIONCURRENCY) VALUES (5, 902, '4713-EF  -1', 'DEM', 391.17, 0, 0, NULL, NULL);
INSERT INTO INVOICELINES (INVOICELINEID, INVOICEID, REQUISITIONREFERENCE, CURRENCY, AMOUNTINVOICECURRENCY, SHIPPINGCHARGES, TAXAMOUNT, AMOUNTHOMECURRENCY, AMOUNTORIGINALTRANSACTIONCURRENCY) VALUES (6, 903, '4714-GH-1', 'DEM', 195.58, NULL, 39.12, 7.00, 8.00);
INSERT INTO INVOICELINES (INVOICELINEID, INVOICEID, REQUISITIONREFERENCE, CURRENCY, AMOUNTINVOICECURRENCY, SHIPPINGCHARGES, TAXAMOUNT, AMOUNTHOMECURRENCY, AMOUNTORIGINALTRANSACTIONCURRENCY) VALUES (7, 903, '4714-GH-1', 'USD', 50.00, 5.00, 10.00, 7.00, 8.00);
INSERT INTO MODIFY_PRODUCT (PRODUCTID, BUSINESSPARTNERID) VALUES (100, 7);
INSERT INTO MODIFY_PRODUCT (PRODUCTID, BUSINESSPARTNERID) VALUES (101, 9);
INSERT INTO MODIFY_PRODUCT (PRODUCTID, BUSINESSPARTNERID) VALUES (102, 8);
INSERT INTO MODIFY_PRODPRICE (MODIFY_PRODPRICEID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT) VALUES (1, 100, 'DEM', 39.12, NULL);
INSERT INTO MODIFY_PRODPRICE (MODIFY_PRODPRICEID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT) VALUES (2, 101, 'DEM', 39.12, 3.91);
INSERT INTO MODIFY_PRODPRICE (MODIFY_PRODPRICEID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT) VALUES (3, 102, 'DEM', 39.12, 0);
INSERT INTO MODIFY_PRODPRICE (MODIFY_PRODPRICEID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT) VALUES (4, 100, 'USD', 39.12, 0);
INSERT INTO MODIFY_PRODPRICE (MODIFY_PRODPRICEID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT) VALUES (5, 101, 'EUR', 39.12, 0);
)";

const char* const kHomeUsd =
    "UPDATE CURRENCY SET HOMECURRENCY = 0;\nUPDATE CURRENCY SET HOMECURRENCY = 1 WHERE CURRENCYCODE = 'USD';";

#define BL(id, column) "SELECT " column " FROM BUDGETLINES WHERE BUDGETLINEID = " #id
#define BUDGET(code) "SELECT CURRENCYCODE FROM BUDGET WHERE BUDGETCODE = '" code "'"
#define DR(id, column) "SELECT " column " FROM DOCUMENTRULES WHERE DOCUMENTRULEID = " #id
#define RH(id) "SELECT CURRENCYCODE FROM REQUISITIONHEADER WHERE REQUISITIONID = " #id
#define RL(id, n, column) \
  "SELECT " column " FROM REQUISITIONLINE WHERE REQUISITIONID = " #id " AND RequisitionLineNumber = " #n
#define IL(id, column) "SELECT " column " FROM INVOICELINES WHERE INVOICELINEID = " #id
#define MP(id, column) "SELECT " column " FROM MODIFY_PRODPRICE WHERE MODIFY_PRODPRICEID = " #id

const ConversionCase kCases[] = {
    {"InternalRestatesEmuBudgetsAndDocumentRules",
     "",
     "",
     "",
     {"run", "internal"},
     0,
     {},
     false,
     {
         {"QAcquire", BUDGET("B-DEM"), "EUR"},
         {"QAcquire", BL(1, "BUDGETAMNT"), "511.29"},
         {"QAcquire", BL(1, "USEDAPPROVEDAMNT"), "100"},
         {"QAcquire", BL(1, "USEDSENDAMNT"), "20"},
         {"QAcquire", BL(1, "USEDNOTAPPROVEDAMNT"), "0"},
         {"QAcquire", BL(1, "USEDCLOSEDAMNT"), "2"},
         {"QAcquire", BL(1, "AVAILABLEAMNT"), "411.29"},
         {"QAcquire", BL(1, "USEDPOAMNT"), "NULL"},
         {"QAcquire", BL(1, "USEDRECEIVEDAMNT"), "10"},
         // A budget code with a quote in it.
         {"QAcquire", "SELECT CURRENCYCODE FROM BUDGET WHERE BUDGETCODE = 'O''Neil'", "EUR"},
         {"QAcquire", BL(4, "BUDGETAMNT"), "100"},
         // Budgets in EUR and USD keep their lines.
         {"QAcquire", BUDGET("B-EUR"), "EUR"},
         {"QAcquire", BL(2, "BUDGETAMNT"), "1000"},
         {"QAcquire", BUDGET("B-USD"), "USD"},
         {"QAcquire", BL(3, "BUDGETAMNT"), "1000"},
         // FRF 655.96 .. 6559.57 (factor 6.55957): 100.00 .. 1000.00 in euro.
         {"QAcquire", DR(1, "CURRENCYCODE"), "EUR"},
         {"QAcquire", DR(1, "COSTFROM"), "100"},
         {"QAcquire", DR(1, "COSTTO"), "1000"},
         {"QAcquire", DR(2, "CURRENCYCODE"), "EUR"},
         {"QAcquire", DR(2, "COSTFROM"), "100"},
         {"QAcquire", DR(2, "COSTTO"), "NULL"},
         {"QAcquire", DR(3, "CURRENCYCODE"), "USD"},
         {"QAcquire", DR(3, "COSTTO"), "20"},
         // Requisitions, invoices and modified prices belong to the external run.
         {"QAcquire", RH(4711), "DEM"},
         {"QAcquire", IL(1, "CURRENCY"), "DEM"},
         {"QAcquire", MP(1, "CURRENCYCODE"), "DEM"},
     }},
    {"ExternalRestatesOpenRequisitionsTheirInvoicesAndModifiedPrices",
     "",
     "",
     "",
     {"run", "external", "--partners", "7,9"},
     0,
     {},
     false,
     {
         // Open DEM requisitions are in euro; an empty freight cost stays empty.
         {"QAcquire", RH(4711), "EUR"},
         {"QAcquire", RL(4711, 1, "UNITCOST"), "100"},
         {"QAcquire", RL(4711, 1, "FREIGHT_COST"), "NULL"},
         {"QAcquire", RL(4711, 1, "DISCOUNTAMOUNT"), "10"},
         {"QAcquire", RL(4711, 2, "UNITCOST"), "20"},
         {"QAcquire", RL(4711, 2, "FREIGHT_COST"), "2"},
         {"QAcquire", RH(4713), "EUR"},
         // A closed requisition, and the invoice line that refers to it, stay.
         {"QAcquire", RH(4712), "DEM"},
         {"QAcquire", RL(4712, 1, "UNITCOST"), "195.58"},
         {"QAcquire", IL(3, "CURRENCY"), "DEM"},
         {"QAcquire", IL(3, "AMOUNTINVOICECURRENCY"), "195.58"},
         {"QAcquire", IL(3, "AMOUNTHOMECURRENCY"), "195.58"},
         // DEM line of requisition 4711; home and requisition are in euro now.
         {"QAcquire", IL(1, "CURRENCY"), "EUR"},
         {"QAcquire", IL(1, "AMOUNTINVOICECURRENCY"), "100"},
         {"QAcquire", IL(1, "SHIPPINGCHARGES"), "NULL"},
         {"QAcquire", IL(1, "TAXAMOUNT"), "20"},
         {"QAcquire", IL(1, "AMOUNTHOMECURRENCY"), "100"},
         {"QAcquire", IL(1, "AMOUNTORIGINALTRANSACTIONCURRENCY"), "100"},
         // USD line: its amounts stay; home and original amounts become them.
         {"QAcquire", IL(2, "CURRENCY"), "USD"},
         {"QAcquire", IL(2, "AMOUNTINVOICECURRENCY"), "50"},
         {"QAcquire", IL(2, "TAXAMOUNT"), "10"},
         {"QAcquire", IL(2, "AMOUNTHOMECURRENCY"), "50"},
         {"QAcquire", IL(2, "AMOUNTORIGINALTRANSACTIONCURRENCY"), "50"},
         // A prefix with trailing blanks: references with and without them.
         {"QAcquire", IL(4, "CURRENCY"), "EUR"},
         {"QAcquire", IL(4, "AMOUNTINVOICECURRENCY"), "100"},
         {"QAcquire", IL(5, "CURRENCY"), "EUR"},
         {"QAcquire", IL(5, "AMOUNTINVOICECURRENCY"), "200"},
         // DEM line of a USD requisition: the original amount stays.
         {"QAcquire", IL(6, "CURRENCY"), "EUR"},
         {"QAcquire", IL(6, "AMOUNTINVOICECURRENCY"), "100"},
         {"QAcquire", IL(6, "AMOUNTHOMECURRENCY"), "100"},
         {"QAcquire", IL(6, "AMOUNTORIGINALTRANSACTIONCURRENCY"), "8"},
         // USD line of a USD requisition: only the home amount.
         {"QAcquire", IL(7, "CURRENCY"), "USD"},
         {"QAcquire", IL(7, "AMOUNTHOMECURRENCY"), "50"},
         {"QAcquire", IL(7, "AMOUNTORIGINALTRANSACTIONCURRENCY"), "8"},
         // Products modified by partners 7 and 9 in DEM; partner 8's stays.
         {"QAcquire", MP(1, "CURRENCYCODE"), "EUR"},
         {"QAcquire", MP(1, "PRICE"), "20"},
         {"QAcquire", MP(1, "DISCOUNTAMOUNT"), "NULL"},
         {"QAcquire", MP(2, "CURRENCYCODE"), "EUR"},
         {"QAcquire", MP(2, "PRICE"), "20"},
         {"QAcquire", MP(2, "DISCOUNTAMOUNT"), "2"},
         {"QAcquire", MP(3, "CURRENCYCODE"), "DEM"},
         {"QAcquire", MP(3, "PRICE"), "39.12"},
         {"QAcquire", MP(4, "CURRENCYCODE"), "USD"},
         {"QAcquire", MP(4, "PRICE"), "39.12"},
         {"QAcquire", MP(5, "PRICE"), "39.12"},
         // The internal conversion ran first.
         {"QAcquire", BUDGET("B-DEM"), "EUR"},
     }},
    {"ExternalOnlyRunUnderAForeignHomeCurrency",
     kHomeUsd,
     "",
     "",
     {"run", "external", "--partners", "7,9"},
     0,
     {"CONVERSION SUCCESSFUL"},
     false,
     {
         // No internal conversion: budgets stay.
         {"QAcquire", BUDGET("B-DEM"), "DEM"},
         {"QAcquire", RH(4711), "EUR"},
         // DEM line of a USD requisition: only its currency and three amounts.
         {"QAcquire", IL(6, "CURRENCY"), "EUR"},
         {"QAcquire", IL(6, "AMOUNTINVOICECURRENCY"), "100"},
         {"QAcquire", IL(6, "TAXAMOUNT"), "20"},
         {"QAcquire", IL(6, "AMOUNTHOMECURRENCY"), "7"},
         {"QAcquire", IL(6, "AMOUNTORIGINALTRANSACTIONCURRENCY"), "8"},
         // DEM line of a euro requisition: also the original amount.
         {"QAcquire", IL(1, "AMOUNTINVOICECURRENCY"), "100"},
         {"QAcquire", IL(1, "AMOUNTHOMECURRENCY"), "NULL"},
         {"QAcquire", IL(1, "AMOUNTORIGINALTRANSACTIONCURRENCY"), "100"},
         // USD line of a euro requisition: the original amount only.
         {"QAcquire", IL(2, "AMOUNTHOMECURRENCY"), "NULL"},
         {"QAcquire", IL(2, "AMOUNTORIGINALTRANSACTIONCURRENCY"), "50"},
         // USD line of a USD requisition gets no assignment and is left alone.
         {"QAcquire", IL(7, "CURRENCY"), "USD"},
         {"QAcquire", IL(7, "AMOUNTINVOICECURRENCY"), "50"},
         {"QAcquire", IL(7, "AMOUNTHOMECURRENCY"), "7"},
         {"QAcquire", IL(7, "AMOUNTORIGINALTRANSACTIONCURRENCY"), "8"},
         {"QAcquire", MP(1, "PRICE"), "20"},
     }},
    {"NoOpenRequisitionLineLeavesTheInvoicesAlone",
     "",
     "",
     "UPDATE REQUISITIONHEADER SET STATUS = 2;",
     {"run", "external", "--partners", "7,9"},
     0,
     {"CONVERSION SUCCESSFUL"},
     false,
     {
         {"QAcquire", RH(4711), "DEM"},
         {"QAcquire", IL(1, "CURRENCY"), "DEM"},
         {"QAcquire", IL(1, "AMOUNTHOMECURRENCY"), "NULL"},
         {"QAcquire", IL(2, "AMOUNTHOMECURRENCY"), "NULL"},
         {"QAcquire", MP(1, "CURRENCYCODE"), "EUR"},
         {"QAcquire", MP(1, "PRICE"), "20"},
     }},
    {"SelectedPartnersWithoutModifiedProductsConvertEveryEmuModifiedPrice",
     "",
     "",
     "",
     {"run", "external", "--partners", "12"},
     0,
     {},
     false,
     {
         {"QAcquire", MP(1, "CURRENCYCODE"), "EUR"},
         {"QAcquire", MP(2, "CURRENCYCODE"), "EUR"},
         {"QAcquire", MP(3, "CURRENCYCODE"), "EUR"},
         {"QAcquire", MP(3, "PRICE"), "20"},
         {"QAcquire", MP(4, "CURRENCYCODE"), "USD"},
     }},
    {"ReferenceToAnUnknownRequisitionFailsTheRunAndNamesIt",
     "",
     "",
     "INSERT INTO REQUISITIONHEADER (REQUISITIONID, REQUISITIONERPREFIX, CURRENCYCODE, STATUS) VALUES (-5, 'AB', "
     "'DEM', 0);\n"
     "INSERT INTO REQUISITIONLINE (REQUISITIONID, RequisitionLineNumber, UNITCOST) VALUES (-5, 1, 195.58);\n"
     "INSERT INTO INVOICELINES (INVOICELINEID, REQUISITIONREFERENCE, CURRENCY, AMOUNTINVOICECURRENCY) VALUES (8, "
     "'-5-AB-1', 'DEM', 195.58);",
     {"run", "external", "--partners", "7,9"},
     2,
     {"'-5-AB-1'", "- QAcq.ConvertTableInvoiceLines\n- QAcq.ConvertExternal\n- Converter.Main",
      "Changes were not committed"},
     true,
     {}},
    {"TestRunLeavesTheProcurementDatabaseAsItWas",
     "",
     "",
     "",
     {"test", "external", "--partners", "7,9"},
     0,
     {"TEST SUCCESSFUL"},
     true,
     {}},
};

class ProcurementTest : public ::testing::TestWithParam<std::tuple<Backend, ConversionCase>> {
 protected:
  void SetUp() override {
    site = OpenSite(std::get<0>(GetParam()), {{"QVCommon", kCommonDem}, {"QAcquire", kProcurement}});
    ASSERT_TRUE(site);
  }
  std::unique_ptr<TestSite> site;
};

TEST_P(ProcurementTest, Case) { RunCase(*site, std::get<1>(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Cases, ProcurementTest,
                         ::testing::Combine(::testing::ValuesIn(kBackends), ::testing::ValuesIn(kCases)),
                         CaseParamName());

// A suite database may leave values empty, or keep its ids as text, where the
// kit's own tables do not. The invoice step reads them as it reads any value: an
// empty currency code is no currency, so not the euro, and only an id that goes
// into a statement must be a whole number.
struct StoredValueCase {
  const char* name;
  void (*prepare)(TestSite&);
  std::vector<std::string> args;
  int status;
  std::vector<std::string> report;
  bool unchanged;
  std::vector<Expect> expect;
};

inline void PrintTo(const StoredValueCase& c, std::ostream* os) { *os << c.name; }

const StoredValueCase kStoredValueCases[] = {
    {"EmptyRequisitionCurrencyIsNotTheEuro",
     [](TestSite& site) {
       site.RedefineColumn("QAcquire", "REQUISITIONHEADER", "CURRENCYCODE", "CHAR(3)");
       site.Exec("QAcquire",
                 "INSERT INTO REQUISITIONHEADER (REQUISITIONID, REQUISITIONERPREFIX, CURRENCYCODE, STATUS) "
                 "VALUES (4715, 'IJ', NULL, 0);\n"
                 "INSERT INTO REQUISITIONLINE (REQUISITIONID, RequisitionLineNumber, UNITCOST) VALUES (4715, 1, 50);\n"
                 "INSERT INTO INVOICELINES (INVOICELINEID, REQUISITIONREFERENCE, CURRENCY, AMOUNTINVOICECURRENCY, "
                 "AMOUNTORIGINALTRANSACTIONCURRENCY) VALUES (9, '4715-IJ-1', 'DEM', 195.58, 8);");
     },
     {"run", "external", "--partners", "7,9"},
     0,
     {"CONVERSION SUCCESSFUL"},
     false,
     {
         {"QAcquire", RH(4715), "NULL"},
         {"QAcquire", IL(9, "CURRENCY"), "EUR"},
         {"QAcquire", IL(9, "AMOUNTINVOICECURRENCY"), "100"},
         {"QAcquire", IL(9, "AMOUNTHOMECURRENCY"), "100"},
         {"QAcquire", IL(9, "AMOUNTORIGINALTRANSACTIONCURRENCY"), "8"},
         {"QAcquire", IL(1, "AMOUNTORIGINALTRANSACTIONCURRENCY"), "100"},
     }},
    {"EmptyHomeCurrencyCodeIsNotTheEuro",
     [](TestSite& site) {
       // The home currency row carries the euro flag (so no internal conversion
       // runs) but no code; the euro's own row comes first.
       site.RedefineColumn("QVCommon", "CURRENCY", "CURRENCYCODE", "CHAR(3)");
       site.Exec("QVCommon",
                 "UPDATE CURRENCY SET HOMECURRENCY = 0;\n"
                 "INSERT INTO CURRENCY (CURRENCYCODE, EURO, EPC, HOMECURRENCY) VALUES (NULL, 1, 0, 1);");
     },
     {"run", "external", "--partners", "7,9"},
     0,
     {"CONVERSION SUCCESSFUL"},
     false,
     {
         {"QAcquire", RH(4711), "EUR"},
         {"QAcquire", IL(1, "CURRENCY"), "EUR"},
         {"QAcquire", IL(1, "AMOUNTINVOICECURRENCY"), "100"},
         {"QAcquire", IL(1, "AMOUNTHOMECURRENCY"), "NULL"},
         {"QAcquire", IL(1, "AMOUNTORIGINALTRANSACTIONCURRENCY"), "100"},
         {"QAcquire", IL(2, "AMOUNTHOMECURRENCY"), "NULL"},
         {"QAcquire", IL(2, "AMOUNTORIGINALTRANSACTIONCURRENCY"), "50"},
     }},
    {"LineLeftAloneNeedsNoWholeNumberId",
     [](TestSite& site) {
       site.Exec("QVCommon", kHomeUsd);
       site.RedefineColumn("QAcquire", "INVOICELINES", "INVOICELINEID", "NUMERIC(10,2)");
       site.Exec("QAcquire", "UPDATE INVOICELINES SET INVOICELINEID = 7.5 WHERE INVOICELINEID = 7;");
     },
     {"run", "external", "--partners", "7,9"},
     0,
     {"CONVERSION SUCCESSFUL"},
     false,
     {
         // USD line of a USD requisition under a USD home: no assignment.
         {"QAcquire", "SELECT CURRENCY FROM INVOICELINES WHERE INVOICELINEID = 7.5", "USD"},
         {"QAcquire", "SELECT AMOUNTHOMECURRENCY FROM INVOICELINES WHERE INVOICELINEID = 7.5", "7"},
         {"QAcquire", IL(6, "CURRENCY"), "EUR"},
         {"QAcquire", IL(6, "AMOUNTINVOICECURRENCY"), "100"},
     }},
    {"LineToBeUpdatedNeedsAWholeNumberId",
     [](TestSite& site) {
       site.Exec("QVCommon", kHomeUsd);
       site.RedefineColumn("QAcquire", "INVOICELINES", "INVOICELINEID", "NUMERIC(10,2)");
       site.Exec("QAcquire", "UPDATE INVOICELINES SET INVOICELINEID = 6.5 WHERE INVOICELINEID = 6;");
     },
     {"run", "external", "--partners", "7,9"},
     2,
     {"Type mismatch", "- QAcq.ConvertTableInvoiceLines\n- QAcq.ConvertExternal\n- Converter.Main",
      "Changes were not committed"},
     true,
     {}},
};

class ProcurementStoredValueTest
    : public ::testing::TestWithParam<std::tuple<Backend, StoredValueCase>> {
 protected:
  void SetUp() override {
    site = OpenSite(std::get<0>(GetParam()), {{"QVCommon", kCommonDem}, {"QAcquire", kProcurement}});
    ASSERT_TRUE(site);
  }
  std::unique_ptr<TestSite> site;
};

TEST_P(ProcurementStoredValueTest, Case) {
  const StoredValueCase& c = std::get<1>(GetParam());
  c.prepare(*site);
  RunCase(*site, ConversionCase{c.name, "", "", "", c.args, c.status, c.report, c.unchanged, c.expect});
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcurementStoredValueTest,
                         ::testing::Combine(::testing::ValuesIn(kBackends), ::testing::ValuesIn(kStoredValueCases)),
                         CaseParamName());

class ProcurementSelectionTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    site = OpenSite(GetParam(), {{"QVCommon", kCommonDem}, {"QAcquire", kProcurement}});
    ASSERT_TRUE(site);
  }
  std::unique_ptr<TestSite> site;
};

// A plain value instead of an array: the run fails with Error_InvalidBPArray and
// no requisition, invoice line or modified price is touched, whether the driver
// or the procurement converter itself finds out.
TEST_P(ProcurementSelectionTest, SelectionThatIsNoArrayFailsBeforeAnythingIsTouched) {
  const std::string before = site->DumpAll();

  auto converter =
      qv::com::QueryInterface<valtrane::IConverter>(qv::com::CreateObject(valtrane::kProgIdConverter));
  try {
    converter->Main(valtrane::External, qv::Variant(int32_t{7}), false);
    ADD_FAILURE() << "no error";
  } catch (const qv::ComError& e) {
    EXPECT_EQ(e.number(), valtrane::Error_InvalidBPArray);
  }
  EXPECT_EQ(site->DumpAll(), before);

  // The run above left this thread's run state pointing at the site's databases.
  auto acq = qv::com::QueryInterface<valtrane::IModuleConverter>(qv::com::CreateObject(valtrane::kProgIdQAcq));
  acq->put_HomeCode("DEM");
  const qv::Variant selections[] = {
      qv::Variant(int32_t{7}),
      qv::Variant("7,9"),
      qv::Variant(qv::SafeArray({qv::Variant(int32_t{7}), qv::Variant(int32_t{9})}, 1)),
  };
  for (const qv::Variant& selection : selections) {
    try {
      acq->ConvertExternal(selection);
      ADD_FAILURE() << "no error";
    } catch (const qv::ComError& e) {
      EXPECT_EQ(e.number(), valtrane::Error_InvalidBPArray);
      EXPECT_EQ(e.source(), "ConvertTableBusinessPartner");
    }
  }
  EXPECT_EQ(site->DumpAll(), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, ProcurementSelectionTest, ::testing::ValuesIn(kBackends), BackendParamName());

// The run's proofs of the invoice lines: each amount a line's statement writes
// is listed once, under the column it writes, also where it is derived from the
// invoice amount (home and original-transaction amounts).
class ProcurementProofTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    site = OpenSite(GetParam(), {{"QVCommon", kCommonDem}, {"QAcquire", kProcurement}});
    ASSERT_TRUE(site);
  }
  std::unique_ptr<TestSite> site;
};

TEST_P(ProcurementProofTest, EveryInvoiceAmountIsListedOnceUnderTheColumnItWrites) {
  const std::string audit = site->dir() + "/audit.csv", reconciliation = site->dir() + "/reconciliation.csv";
  const ToolResult r =
      site->Valtrane({"test", "external", "--partners", "7,9", "--audit", audit, "--reconcile", reconciliation});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The lines of one table, sorted (the invoice lines come in the order the database lists them).
  auto linesOf = [](const std::string& text, const std::string& table) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2)
      if (text.compare(from, table.size(), table) == 0) lines.push_back(text.substr(from, end - from));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // Lines 1, 4, 5 and 6 are in DEM (2 and 7 in USD keep their amounts); the home
  // currency is the euro, so each gets its home amount from the invoice amount,
  // and the original-transaction amount too where its requisition is in DEM.
  const std::vector<std::string> trail = {
      "QAcquire,INVOICELINES,INVOICELINEID=1,AMOUNTHOMECURRENCY,DEM,,100.00",
      "QAcquire,INVOICELINES,INVOICELINEID=1,AMOUNTINVOICECURRENCY,DEM,195.5800,100.00",
      "QAcquire,INVOICELINES,INVOICELINEID=1,AMOUNTORIGINALTRANSACTIONCURRENCY,DEM,,100.00",
      "QAcquire,INVOICELINES,INVOICELINEID=1,TAXAMOUNT,DEM,39.1200,20.00",
      "QAcquire,INVOICELINES,INVOICELINEID=4,AMOUNTHOMECURRENCY,DEM,,100.00",
      "QAcquire,INVOICELINES,INVOICELINEID=4,AMOUNTINVOICECURRENCY,DEM,195.5800,100.00",
      "QAcquire,INVOICELINES,INVOICELINEID=4,AMOUNTORIGINALTRANSACTIONCURRENCY,DEM,,100.00",
      "QAcquire,INVOICELINES,INVOICELINEID=4,SHIPPINGCHARGES,DEM,0.0000,0.00",
      "QAcquire,INVOICELINES,INVOICELINEID=4,TAXAMOUNT,DEM,0.0000,0.00",
      "QAcquire,INVOICELINES,INVOICELINEID=5,AMOUNTHOMECURRENCY,DEM,,200.00",
      "QAcquire,INVOICELINES,INVOICELINEID=5,AMOUNTINVOICECURRENCY,DEM,391.1700,200.00",
      "QAcquire,INVOICELINES,INVOICELINEID=5,AMOUNTORIGINALTRANSACTIONCURRENCY,DEM,,200.00",
      "QAcquire,INVOICELINES,INVOICELINEID=5,SHIPPINGCHARGES,DEM,0.0000,0.00",
      "QAcquire,INVOICELINES,INVOICELINEID=5,TAXAMOUNT,DEM,0.0000,0.00",
      "QAcquire,INVOICELINES,INVOICELINEID=6,AMOUNTHOMECURRENCY,DEM,7.0000,100.00",
      "QAcquire,INVOICELINES,INVOICELINEID=6,AMOUNTINVOICECURRENCY,DEM,195.5800,100.00",
      "QAcquire,INVOICELINES,INVOICELINEID=6,TAXAMOUNT,DEM,39.1200,20.00",
  };
  EXPECT_EQ(linesOf(ReadFile(audit), "QAcquire,INVOICELINES,"), trail);
  // Each line's invoice amount counts once; the derived amounts are proved
  // against the invoice amount they were divided from.
  const std::vector<std::string> lines = {
      "INVOICELINES,AMOUNTHOMECURRENCY,DEM,4,977.9100,500.00,499.99744353,0.00255647,0.020,0,OK",
      "INVOICELINES,AMOUNTINVOICECURRENCY,DEM,4,977.9100,500.00,499.99744353,0.00255647,0.020,0,OK",
      "INVOICELINES,AMOUNTORIGINALTRANSACTIONCURRENCY,DEM,3,782.3300,400.00,399.99897741,0.00102259,0.015,0,OK",
      "INVOICELINES,SHIPPINGCHARGES,DEM,2,0.0000,0.00,0.00000000,0.00000000,0.010,0,OK",
      "INVOICELINES,TAXAMOUNT,DEM,4,78.2400,40.00,40.00347678,-0.00347678,0.020,0,OK",
  };
  EXPECT_EQ(linesOf(ReadFile(reconciliation), "INVOICELINES,"), lines);
}

INSTANTIATE_TEST_SUITE_P(Backends, ProcurementProofTest, ::testing::ValuesIn(kBackends), BackendParamName());

}  // namespace
