// The sales module's conversion (product, freight and customer prices) on a DEM
// site, checked in the databases on both backends.
#include <gtest/gtest.h>

#include <memory>

#include "ConversionCases.h"
#include "qv/com.h"
#include "qv/error.h"
#include "valtrane/valtrane.h"

using namespace qvtest;

namespace {

// QVendo: product prices in DEM (valid, expired last month, starting tomorrow),
// FRF, USD and ITL; freight tables in the home currency; customer prices of
// partners 7 and 9 (DEM, one FRF), of a third DEM partner 12, an expired one and
// a USD one.
const char* const kSales = R"(
INSERT INTO PRODUCTPRICE (PRODUCTPRICEID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE, EXPIRYDATE) VALUES (1, 100, 'DEM', 100.00, 10.00, '2025-01-01 00:00:00.000', NULL);
INSERT INTO PRODUCTPRICE (PRODUCTPRICEID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE, EXPIRYDATE) VALUES (2, 101, 'FRF', 100.00, 10.00, '2025-01-01 00:00:00.000', NULL);
INSERT INTO PRODUCTPRICE (PRODUCTPRICEID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE, EXPIRYDATE) VALUES (3, 102, 'DEM', 100.00, 10.00, '2025-01-01 00:00:00.000', '2026-05-15 12:00:00.000');
INSERT INTO PRODUCTPRICE (PRODUCTPRICEID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE, EXPIRYDATE) VALUES (4, 103, 'USD', 100.00, NULL, '2025-01-01 00:00:00.000', NULL);
INSERT INTO PRODUCTPRICE (PRODUCTPRICEID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE, EXPIRYDATE) VALUES (5, 104, 'ITL', 1000.00, NULL, '2025-01-01 00:00:00.000', NULL);
INSERT INTO PRODUCTPRICE (PRODUCTPRICEID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE, EXPIRYDATE) VALUES (6, 105, 'DEM', 100.00, 10.00, '2026-06-16 12:00:00.000', NULL);
INSERT INTO FREIGHTPRICE (FREIGHTPRICEID, DESCRIPTION, DELIVERYFREIGHTCOST, ITEMFREIGHTCOST) VALUES (1, 'Standard', 195.58, 19.56);
INSERT INTO FREIGHTPRICE (FREIGHTPRICEID, DESCRIPTION, DELIVERYFREIGHTCOST, ITEMFREIGHTCOST) VALUES (2, 'Express', NULL, 3.91);
INSERT INTO FREIGHTPRODUCT (FREIGHTPRODUCTID, PRODUCTID, ADDITIONALCOST) VALUES (1, 100, 195.58);
INSERT INTO CUSTOMERPRICE (CUSTOMERPRICEID, BUSINESSPARTNERID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE, EXPIRYDATE) VALUES (1, 7, 100, 'DEM', 100.00, 10.00, '2025-01-01 00:00:00.000', NULL);
INSERT INTO CUSTOMERPRICE (CUSTOMERPRICEID, BUSINESSPARTNERID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE, EXPIRYDATE) VALUES (2, 9, 100, 'DEM', 195.58, NULL, '2025-01-01 00:00:00.000', NULL);
INSERT INTO CUSTOMERPRICE (CUSTOMERPRICEID, BUSINESSPARTNERID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE, EXPIRYDATE) VALUES (3, 12, 100, 'DEM', 100.00, 10.00, '2025-01-01 00:00:00.000', NULL);
INSERT INTO CUSTOMERPRICE (CUSTOMERPRICEID, BUSINESSPARTNERID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE, EXPIRYDATE) VALUES (4, 7, 101, 'DEM', 100.00, 10.00, '2025-01-01 00:00:00.000', '2026-06-14 12:00:00.000');
INSERT INTO CUSTOMERPRICE (CUSTOMERPRICEID, BUSINESSPARTNERID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE, EXPIRYDATE) VALUES (5, 9, 102, 'FRF', 655.96, 0, '2025-01-01 00:00:00.000', NULL);
INSERT INTO CUSTOMERPRICE (CUSTOMERPRICEID, BUSINESSPARTNERID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, EFFECTIVEDATE, EXPIRYDATE) VALUES (6, 7, 103, 'USD', 100.00, 0, '2025-01-01 00:00:00.000', NULL);
)";

// A second valid DEM rate row with the same factor written differently
// (195.583 x 0.01): the valid-rate set of the home currency holds two rows.
#define SECOND_DEM_RATE                                                                             \
  "INSERT INTO CURRENCYRATE (CURRENCYRATEID, CURRENCYCODE, EUROSALESRATE, RATEFACTOR, HOMESALESRATE, " \
  "EFFECTIVEDATE, EXPIRYDATE) VALUES (7, 'DEM', 195.583, 0.01, 1, '2025-01-01 00:00:00.000', NULL);"
const char* const kSecondDemRate = SECOND_DEM_RATE;

// Partner 10 (ITL, no valid rate before tomorrow) cannot be converted today; in
// euro, it leaves partners 7, 9 and 12 as the last ones in EMU currencies.
#define PARTNER_10_IN_EURO "UPDATE BUSINESSPARTNER SET CURRENCYCODE = 'EUR' WHERE BUSINESSPARTNERID = 10;"

#define PP(id, column) "SELECT " column " FROM PRODUCTPRICE WHERE PRODUCTPRICEID = " #id
#define CP(id, column) "SELECT " column " FROM CUSTOMERPRICE WHERE CUSTOMERPRICEID = " #id
#define EXPIRES_NOW(id) "SELECT COUNT(*) FROM PRODUCTPRICE WHERE PRODUCTPRICEID = " #id " AND EXPIRYDATE = GETDATE()"

const ConversionCase kCases[] = {
    {"InternalRestatesHomePricesAndFreightOnce",
     kSecondDemRate,
     "",
     "",
     {"run", "internal"},
     0,
     {},
     false,
     {
         // DEM 100.00 / 10.00 valid today: 51.13 / 5.11 in euro.
         {"QVendo", PP(1, "CURRENCYCODE"), "EUR"},
         {"QVendo", PP(1, "PRICE"), "51.13"},
         {"QVendo", PP(1, "DISCOUNTAMOUNT"), "5.11"},
         // Other EPC currencies, expired and future prices keep what they had.
         {"QVendo", PP(2, "CURRENCYCODE"), "FRF"},
         {"QVendo", PP(2, "PRICE"), "100"},
         {"QVendo", PP(3, "CURRENCYCODE"), "DEM"},
         {"QVendo", PP(3, "PRICE"), "100"},
         {"QVendo", PP(6, "CURRENCYCODE"), "DEM"},
         {"QVendo", PP(4, "CURRENCYCODE"), "USD"},
         // Freight amounts are divided once although two DEM rate rows are valid.
         {"QVendo", "SELECT DELIVERYFREIGHTCOST FROM FREIGHTPRICE WHERE FREIGHTPRICEID = 1", "100"},
         {"QVendo", "SELECT ITEMFREIGHTCOST FROM FREIGHTPRICE WHERE FREIGHTPRICEID = 1", "10"},
         {"QVendo", "SELECT DELIVERYFREIGHTCOST FROM FREIGHTPRICE WHERE FREIGHTPRICEID = 2", "NULL"},
         {"QVendo", "SELECT ITEMFREIGHTCOST FROM FREIGHTPRICE WHERE FREIGHTPRICEID = 2", "2"},
         {"QVendo", "SELECT ADDITIONALCOST FROM FREIGHTPRODUCT WHERE FREIGHTPRODUCTID = 1", "100"},
         // Customer prices belong to the external conversion.
         {"QVendo", CP(1, "CURRENCYCODE"), "DEM"},
     }},
    {"MissingFreightPriceTableEndsThatStepOnly",
     "",
     "DROP TABLE FREIGHTPRICE;",
     "",
     {"run", "internal"},
     0,
     {"CONVERSION SUCCESSFUL"},
     false,
     {
         {"QVendo", "SELECT ADDITIONALCOST FROM FREIGHTPRODUCT WHERE FREIGHTPRODUCTID = 1", "100"},
         {"QVendo", PP(1, "PRICE"), "51.13"},
         {"QListing", "SELECT PRICE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 1", "51.13"},
     }},
    {"MissingFreightProductTableEndsThatStepOnly",
     "",
     "DROP TABLE FREIGHTPRODUCT;",
     "",
     {"run", "internal"},
     0,
     {"CONVERSION SUCCESSFUL"},
     false,
     {
         {"QVendo", "SELECT DELIVERYFREIGHTCOST FROM FREIGHTPRICE WHERE FREIGHTPRICEID = 1", "100"},
         {"QVendo", PP(1, "PRICE"), "51.13"},
     }},
    {"ExternalConvertsTheSelectedPartnersPricesValidToday",
     "",
     "",
     "",
     {"run", "external", "--partners", "7,9"},
     0,
     {},
     false,
     {
         {"QVendo", CP(1, "CURRENCYCODE"), "EUR"},
         {"QVendo", CP(1, "PRICE"), "51.13"},
         {"QVendo", CP(1, "DISCOUNTAMOUNT"), "5.11"},
         {"QVendo", CP(2, "CURRENCYCODE"), "EUR"},
         {"QVendo", CP(2, "PRICE"), "100"},
         {"QVendo", CP(2, "DISCOUNTAMOUNT"), "NULL"},
         {"QVendo", CP(5, "CURRENCYCODE"), "EUR"},
         {"QVendo", CP(5, "PRICE"), "100"},
         // A third partner's price, an expired price and a USD price stay.
         {"QVendo", CP(3, "CURRENCYCODE"), "DEM"},
         {"QVendo", CP(3, "PRICE"), "100"},
         {"QVendo", CP(4, "CURRENCYCODE"), "DEM"},
         {"QVendo", CP(4, "PRICE"), "100"},
         {"QVendo", CP(6, "CURRENCYCODE"), "USD"},
         // Partners 10 (ITL) and 12 (DEM) are still in an EPC: nothing expires.
         {"QVendo", "SELECT COUNT(*) FROM PRODUCTPRICE WHERE EXPIRYDATE = GETDATE()", "0"},
         {"QVendo", PP(2, "EXPIRYDATE"), "NULL"},
         // The EPC home ran the internal conversion first.
         {"QVendo", PP(1, "CURRENCYCODE"), "EUR"},
     }},
    {"EmuProductPricesExpireOnceNoPartnerIsLeftInAnEmuCurrency",
     PARTNER_10_IN_EURO,
     "",
     "",
     {"run", "external", "--partners", "7,9,12"},
     0,
     {},
     false,
     {
         // FRF and ITL prices valid today expire now and keep amount and currency.
         {"QVendo", EXPIRES_NOW(2), "1"},
         {"QVendo", PP(2, "CURRENCYCODE"), "FRF"},
         {"QVendo", PP(2, "PRICE"), "100"},
         {"QVendo", EXPIRES_NOW(5), "1"},
         {"QVendo", PP(5, "PRICE"), "1000"},
         // Expired and future prices, USD and the converted euro price do not.
         {"QVendo", EXPIRES_NOW(3), "0"},
         {"QVendo", EXPIRES_NOW(6), "0"},
         {"QVendo", PP(6, "EXPIRYDATE"), "NULL"},
         {"QVendo", PP(4, "EXPIRYDATE"), "NULL"},
         {"QVendo", PP(1, "EXPIRYDATE"), "NULL"},
         {"QVendo", PP(1, "CURRENCYCODE"), "EUR"},
         {"QVendo", "SELECT COUNT(*) FROM PRODUCTPRICE WHERE EXPIRYDATE = GETDATE()", "2"},
     }},
    {"TestRunLeavesTheSalesDatabaseAsItWas",
     SECOND_DEM_RATE "\n" PARTNER_10_IN_EURO,
     "DROP TABLE FREIGHTPRICE;",
     "",
     {"test", "external", "--partners", "7,9,12"},
     0,
     {"TEST SUCCESSFUL"},
     true,
     {}},
};

class SalesTest : public ::testing::TestWithParam<std::tuple<Backend, ConversionCase>> {
 protected:
  void SetUp() override {
    site = OpenSite(std::get<0>(GetParam()), {{"QVCommon", kCommonDem}, {"QListing", kCatalogDem}, {"QVendo", kSales}});
    ASSERT_TRUE(site);
  }
  std::unique_ptr<TestSite> site;
};

TEST_P(SalesTest, Case) { RunCase(*site, std::get<1>(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Cases, SalesTest,
                         ::testing::Combine(::testing::ValuesIn(kBackends), ::testing::ValuesIn(kCases)),
                         CaseParamName());

class SalesSelectionTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    site = OpenSite(GetParam(), {{"QVCommon", kCommonDem}, {"QVendo", kSales}});
    ASSERT_TRUE(site);
  }
  std::unique_ptr<TestSite> site;
};

// The sales converter checks the selection itself before it touches a price.
TEST_P(SalesSelectionTest, SelectionThatIsNoArrayFailsBeforeAnyPriceIsTouched) {
  const std::string before = site->DumpAll();
  auto vendo = qv::com::QueryInterface<valtrane::IModuleConverter>(qv::com::CreateObject(valtrane::kProgIdQVendo));
  vendo->put_HomeCode("DEM");
  const qv::Variant selections[] = {
      qv::Variant(int32_t{7}),
      qv::Variant(qv::SafeArray({qv::Variant(int32_t{7}), qv::Variant(int32_t{9})}, 1)),
      qv::Variant(qv::SafeArray({qv::Variant(int32_t{7}), qv::Variant("9 OR 1=1")})),
  };
  for (const qv::Variant& selection : selections) {
    try {
      vendo->ConvertExternal(selection);
      ADD_FAILURE() << "no error";
    } catch (const qv::ComError& e) {
      EXPECT_EQ(e.number(), valtrane::Error_InvalidBPArray);
      EXPECT_EQ(e.source(), "- ConvertTableCustomerPrice\r\n- QVendo.ConvertExternal");
    }
  }
  EXPECT_EQ(site->DumpAll(), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, SalesSelectionTest, ::testing::ValuesIn(kBackends), BackendParamName());

}  // namespace
