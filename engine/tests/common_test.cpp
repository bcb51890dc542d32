// The common module's conversion (currencies, rates, catalog prices, contract
// lines, offices, business partners) on a DEM site, checked in the databases.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "SiteData.h"
#include "SiteFixture.h"
#include "valtrane/report.h"

using namespace qvtest;

namespace {

class CommonTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    site = OpenSite(GetParam(), {{"QVCommon", kCommonDem}, {"QListing", kCatalogDem}});
    ASSERT_TRUE(site);
  }
  std::string Common(const std::string& sql) { return site->Scalar("QVCommon", sql); }
  std::string Catalog(const std::string& sql) { return site->Scalar("QListing", sql); }
  std::unique_ptr<TestSite> site;
};

TEST_P(CommonTest, TestRunLeavesEveryDatabaseAsItWas) {
  const std::string before = site->DumpAll();
  for (const char* mode : {"internal", "external"}) {
    ToolResult r = site->Valtrane({"test", mode, "--partners", "7,9"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "TEST SUCCESSFUL\n\nChanges were not yet committed\n");
    EXPECT_EQ(site->DumpAll(), before);
  }
}

TEST_P(CommonTest, InternalRunRestatesTheCommonTables) {
  ToolResult r = site->Valtrane({"run", "internal"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  struct Expect {
    const char* dsn;
    const char* sql;
    const char* value;
  } expectations[] = {
      // Only the euro is the home currency.
      {"QVCommon", "SELECT COUNT(*) FROM CURRENCY WHERE HOMECURRENCY = 1", "1"},
      {"QVCommon", "SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY = 1", "EUR"},
      // The DEM rate valid today has no home rate; the expired one keeps it.
      {"QVCommon", "SELECT HOMESALESRATE FROM CURRENCYRATE WHERE CURRENCYRATEID = 1", "NULL"},
      {"QVCommon", "SELECT HOMESALESRATE FROM CURRENCYRATE WHERE CURRENCYRATEID = 2", "1"},
      // USD, neither EPC nor euro: ROUND(0.45 * 1.95583, 4).
      {"QVCommon", "SELECT HOMESALESRATE FROM CURRENCYRATE WHERE CURRENCYRATEID = 4", "0.8801"},
      // Other EPC rows and the euro's rows are left alone.
      {"QVCommon", "SELECT HOMESALESRATE FROM CURRENCYRATE WHERE CURRENCYRATEID = 3", "3.3539"},
      {"QVCommon", "SELECT HOMESALESRATE FROM CURRENCYRATE WHERE CURRENCYRATEID = 6", "1.95583"},
      // Catalog prices valid today in DEM are in euro now.
      {"QListing", "SELECT CURRENCYCODE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 1", "EUR"},
      {"QListing", "SELECT PRICE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 1", "51.13"},
      {"QListing", "SELECT DISCOUNTAMOUNT FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 1", "5.11"},
      {"QListing", "SELECT FREIGHTCOST FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 1", "2.56"},
      // An FRF price that expired yesterday keeps code and amount; so does a future one.
      {"QListing", "SELECT CURRENCYCODE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 2", "FRF"},
      {"QListing", "SELECT PRICE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 2", "100"},
      {"QListing", "SELECT CURRENCYCODE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 4", "DEM"},
      {"QListing", "SELECT PRICE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 3", "100"},
      // Contract lines: no validity test; an empty maximum stays empty.
      {"QListing", "SELECT CURRENCYCODE FROM CONTRACTLINES WHERE CONTRACTLINEID = 1", "EUR"},
      {"QListing", "SELECT MAXIMUMVALUE FROM CONTRACTLINES WHERE CONTRACTLINEID = 1", "NULL"},
      {"QListing", "SELECT CURRENTVALUE FROM CONTRACTLINES WHERE CONTRACTLINEID = 1", "100"},
      {"QListing", "SELECT CLOSEDVALUE FROM CONTRACTLINES WHERE CONTRACTLINEID = 1", "0"},
      {"QListing", "SELECT MAXIMUMVALUE FROM CONTRACTLINES WHERE CONTRACTLINEID = 2", "100"},
      {"QListing", "SELECT CURRENCYCODE FROM CONTRACTLINES WHERE CONTRACTLINEID = 3", "USD"},
      // Offices of type 1 in an EPC are in euro; others keep their currency.
      {"QVCommon", "SELECT CURRENCYCODE FROM OFFICE WHERE OFFICEID = 1", "EUR"},
      {"QVCommon", "SELECT CURRENCYCODE FROM OFFICE WHERE OFFICEID = 2", "EUR"},
      {"QVCommon", "SELECT CURRENCYCODE FROM OFFICE WHERE OFFICEID = 3", "DEM"},
      // Partners are untouched by an internal run.
      {"QVCommon", "SELECT CURRENCYCODE FROM BUSINESSPARTNER WHERE BUSINESSPARTNERID = 7", "DEM"},
  };
  for (const Expect& e : expectations) {
    EXPECT_EQ(site->Scalar(e.dsn, e.sql), e.value) << e.sql;
  }
}

// A suite database may leave an office's description empty. Such an office is
// switched to the euro like any other; no member can name it as the office that
// administers them, so it adds nothing to the spend-limit conversion.
TEST_P(CommonTest, OfficeWithoutDescriptionIsSwitchedAndTheRunGoesOn) {
  site->RedefineColumn("QVCommon", "OFFICE", "OFFICEDESCRIPTION", "VARCHAR(100)");
  site->Exec("QVCommon",
             "INSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) VALUES (5, NULL, 1, 'DEM');");
  ToolResult r = site->Valtrane({"run", "internal"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Common("SELECT CURRENCYCODE FROM OFFICE WHERE OFFICEID = 5"), "EUR");
  EXPECT_EQ(Common("SELECT CURRENCYCODE FROM OFFICE WHERE OFFICEID = 1"), "EUR");
  EXPECT_EQ(Common("SELECT CURRENCYCODE FROM OFFICE WHERE OFFICEID = 3"), "DEM");
}

TEST_P(CommonTest, ExternalRunSwitchesOnlyTheSelectedPartners) {
  // The home currency is the euro here, so only the external sequence runs.
  site->Exec("QVCommon",
             "UPDATE CURRENCY SET HOMECURRENCY = 0;\nUPDATE CURRENCY SET HOMECURRENCY = 1 WHERE CURRENCYCODE = 'EUR';");
  ToolResult r = site->Valtrane({"run", "external", "--partners", "7,9"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Common("SELECT CURRENCYCODE FROM BUSINESSPARTNER WHERE BUSINESSPARTNERID = 7"), "EUR");
  EXPECT_EQ(Common("SELECT CURRENCYCODE FROM BUSINESSPARTNER WHERE BUSINESSPARTNERID = 9"), "EUR");
  EXPECT_EQ(Common("SELECT CURRENCYCODE FROM BUSINESSPARTNER WHERE BUSINESSPARTNERID = 12"), "DEM");
  EXPECT_EQ(Catalog("SELECT CURRENCYCODE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 1"), "DEM");
}

TEST_P(CommonTest, ExternalRunWithAnEpcHomeRunsTheInternalConversionFirst) {
  ToolResult r = site->Valtrane({"run", "external", "--partners", "12"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Common("SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY = 1"), "EUR");
  EXPECT_EQ(Catalog("SELECT PRICE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 1"), "51.13");
  EXPECT_EQ(Common("SELECT CURRENCYCODE FROM BUSINESSPARTNER WHERE BUSINESSPARTNERID = 12"), "EUR");
  EXPECT_EQ(Common("SELECT CURRENCYCODE FROM BUSINESSPARTNER WHERE BUSINESSPARTNERID = 7"), "DEM");
}

TEST_P(CommonTest, EmptySelectionIsRejectedAndNothingRemains) {
  // "IN ()" is no valid SQL: the run fails and is rolled back as a whole, also
  // the internal conversion that ran before it.
  // (The valtrane command refuses an external run without partners before it
  // starts; the engine is called here as the wizard calls it.)
  const std::string before = site->DumpAll();
  const valtrane::RunReport r =
      valtrane::RunConversion(valtrane::External, qv::Variant(qv::SafeArray(std::vector<qv::Variant>{}, 0)), false);
  EXPECT_EQ(r.outcome, valtrane::Outcome::Error) << r.text;
  EXPECT_NE(r.text.find("- QBasis.ConvertTableBusinessPartner\r\n- QBasis.ConvertExternal\r\n- Converter.Main"),
            std::string::npos)
      << r.text;
  EXPECT_EQ(site->DumpAll(), before);
}

TEST_P(CommonTest, ZeroEuroRateFailsTheRunAndKeepsEveryAmount) {
  // A division by zero must fail the run on every backend; it must never turn
  // the amounts into empty values.
  struct Case {
    const char* name;
    const char* rate;  // makes one valid euro rate 0
    std::vector<std::string> args;
    const char* currency;
  } cases[] = {
      {"FRF rate factor 0, internal", "UPDATE CURRENCYRATE SET RATEFACTOR = 0 WHERE CURRENCYCODE = 'FRF';",
       {"run", "internal"}, "FRF"},
      {"home DEM euro rate 0, internal",
       "UPDATE CURRENCYRATE SET EUROSALESRATE = 0 WHERE CURRENCYRATEID = 1;", {"run", "internal"}, "DEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site->Exec("QVCommon", "UPDATE CURRENCYRATE SET EUROSALESRATE = 1.95583, RATEFACTOR = 1 WHERE CURRENCYRATEID = 1;\n"
                           "UPDATE CURRENCYRATE SET EUROSALESRATE = 6.55957, RATEFACTOR = 1 WHERE CURRENCYRATEID = 3;");
    site->Exec("QVCommon", c.rate);
    const std::string before = site->DumpAll();
    ToolResult r = site->Valtrane(c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("Division by zero: the valid euro rate of ") + c.currency), std::string::npos)
        << r.out;
    EXPECT_EQ(site->DumpAll(), before);
  }
}

TEST_P(CommonTest, FactorsAreWrittenWithAPeriodUnderADecimalCommaLocale) {
  ToolResult r = RunTool("valtrane", {"run", "internal"},
                         {"QVELORA_REGISTRY=" + site->registry(), std::string("QVELORA_NOW=") + kNow,
                          "LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Catalog("SELECT PRICE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 1"), "51.13");
}

TEST_P(CommonTest, TwoRunsAtOnceConvertOnce) {
  // Both start together; the second waits for the first and then finds the euro
  // as home currency, so nothing is divided twice.
  ToolResult first, second;
  std::thread a([&] { first = site->Valtrane({"run", "internal"}); });
  std::thread b([&] { second = site->Valtrane({"run", "internal"}); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(Catalog("SELECT PRICE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 1"), "51.13");
  EXPECT_EQ(Catalog("SELECT CURRENTVALUE FROM CONTRACTLINES WHERE CONTRACTLINEID = 1"), "100");
  EXPECT_EQ(Common("SELECT HOMESALESRATE FROM CURRENCYRATE WHERE CURRENCYRATEID = 4"), "0.8801");
}

// Two runs at once, the second naming the same registry file by another path:
// one run lock and one decision log for both, so every amount is divided once.
void ExpectTwoRunsThroughTwoPathsConvertOnce(const TestSite& site, const std::string& otherPath,
                                             const std::function<std::string(const char*)>& common,
                                             const std::function<std::string(const char*)>& catalog) {
  ToolResult first, second;
  std::thread a([&] { first = site.Valtrane({"run", "internal"}); });
  std::thread b([&] {
    second = RunTool("valtrane", {"run", "internal"},
                     {"QVELORA_REGISTRY=" + otherPath, std::string("QVELORA_NOW=") + kNow});
  });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(catalog("SELECT PRICE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 1"), "51.13");
  EXPECT_EQ(common("SELECT HOMESALESRATE FROM CURRENCYRATE WHERE CURRENCYRATEID = 4"), "0.8801");
}

TEST_P(CommonTest, TwoRunsThroughASymbolicLinkAndTheFileConvertOnce) {
  const std::string link = site->dir() + "-link.reg";
  ASSERT_EQ(symlink(site->registry().c_str(), link.c_str()), 0);
  ExpectTwoRunsThroughTwoPathsConvertOnce(
      *site, link, [&](const char* q) { return Common(q); }, [&](const char* q) { return Catalog(q); });
  unlink(link.c_str());
}

TEST_P(CommonTest, TwoRunsThroughARelativePathAndTheFileConvertOnce) {
  const std::string relative = std::filesystem::relative(site->registry()).string();
  ASSERT_NE(relative, site->registry());
  ExpectTwoRunsThroughTwoPathsConvertOnce(
      *site, relative, [&](const char* q) { return Common(q); }, [&](const char* q) { return Catalog(q); });
}

INSTANTIATE_TEST_SUITE_P(Backends, CommonTest, ::testing::ValuesIn(kBackends), BackendParamName());

}  // namespace
