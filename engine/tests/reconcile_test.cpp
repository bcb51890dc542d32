// The reconciliation report of valtrane: every restated amount proved against
// its exact quotient, read inside the run's transaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
               "CREATE FUNCTION SKEW() RETURNS trigger LANGUAGE plpgsql AS "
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

TEST_P(ReconcileTest, AFileThatCannotBeWrittenIsNamed) {
  const ToolResult r = site->Valtrane({"test", "internal", "--reconcile", file("missing/folder/r.csv")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("missing/folder/r.csv"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Backends, ReconcileTest, ::testing::ValuesIn(kBackends), BackendParamName());

}  // namespace
}  // namespace qvtest
