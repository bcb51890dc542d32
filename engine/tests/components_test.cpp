// The engine's small public classes, created by ProgID in this process as the
// wizard creates them: module flags, error texts, and the partner query's errors.
#include <gtest/gtest.h>

#include "SiteFixture.h"
#include "qv/com.h"
#include "qv/registry.h"
#include "valtrane/valtrane.h"

using namespace qvtest;

namespace {

const char* const kModules = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig\\Modules";

TEST(Components, InstalledFlagReadsTheLeadingNumberOfTheValue) {
  TestSite site(Backend::SQLite);
  auto info = qv::com::QueryInterface<valtrane::IAppInfo>(qv::com::CreateObject(valtrane::kProgIdAppInfo));
  struct Case {
    const char* value;  // nullptr: the value is missing
    bool installed;
  } cases[] = {
      {"1", true},   {"  1", true},  {"1.0", true}, {"1abc", true}, {"0", false},
      {"2", false},  {"yes", false}, {"", false},   {"0.9", false}, {nullptr, false},
      // Where Val differs: a blank ends the number ("1 0" is 1, Val reads 10),
      // "&H1" is no number (Val reads 1), "1e999" is not 1 (Val overflows).
      {"1 0", true}, {"\t1", true}, {"&H1", false}, {"&O1", false}, {"1e999", false},
      {"1e0", true}, {"+1", true},   {"-1", false},  {"1 x", true},
  };
  const std::string key = std::string(kModules) + "\\Q-Test";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    qv::reg::DeleteValue(key, "Installed");
    if (c.value) qv::reg::SetString(key, "Installed", c.value);
    EXPECT_EQ(info->IsModuleInstalled("Q-Test"), c.installed);
  }
  // A value that is no text never reads as 1; a missing module key is no error.
  qv::reg::SetValue(key, qv::reg::Value::dword("Installed", 1));
  EXPECT_FALSE(info->IsModuleInstalled("Q-Test"));
  EXPECT_FALSE(info->IsModuleInstalled("Q-Nowhere"));
  // The modules of a new site.
  EXPECT_TRUE(info->IsModuleInstalled("Q-Vendo"));
  EXPECT_TRUE(info->IsModuleInstalled("Q-Acquire"));
}

TEST(Components, ErrorTextsForTheEngineNumbersOnly) {
  TestSite site(Backend::SQLite);
  auto enums = qv::com::QueryInterface<valtrane::IEnums>(qv::com::CreateObject(valtrane::kProgIdEnums));
  EXPECT_EQ(enums->GetErrorDescr(valtrane::Warning_NoHomeDefined), "No Home Currency Defined");
  EXPECT_EQ(enums->GetErrorDescr(valtrane::Error_InvalidBPArray), "Invalid array passed");
  EXPECT_EQ(enums->GetErrorDescr(valtrane::Error_NoValidEuroSalesRates), "No valid Eurosalesrates defined");
  for (int32_t n : std::initializer_list<int32_t>{valtrane::EuroConvWarning, valtrane::EuroConvError,
                                                  valtrane::EuroConvMaxValue, 0, static_cast<int32_t>(0x80040E14u)}) {
    try {
      enums->GetErrorDescr(n);
      ADD_FAILURE() << "text for " << n;
    } catch (const qv::ComError& e) {
      EXPECT_EQ(e.number(), 5);
    }
  }
}

TEST(Components, PartnerQueryFailsWithTheRegistryErrorAndItsChain) {
  TestSite site(Backend::SQLite);
  ASSERT_TRUE(qv::reg::DeleteValue("HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon", "SERVER"));
  auto utils = qv::com::QueryInterface<valtrane::IQUtils>(qv::com::CreateObject(valtrane::kProgIdQUtils));
  try {
    utils->GetValidBPs();
    ADD_FAILURE() << "no error";
  } catch (const qv::ComError& e) {
    EXPECT_EQ(e.number(), valtrane::Error_InvalidRegistry);
    EXPECT_EQ(e.source(), "- GetCNN\r\n- QUtils.GetValidBPs");
  }
}

TEST(Components, NoEligiblePartnerGivesAnEmptySet) {
  TestSite site(Backend::SQLite);
  auto utils = qv::com::QueryInterface<valtrane::IQUtils>(qv::com::CreateObject(valtrane::kProgIdQUtils));
  qv::db::RecordsetPtr rs = utils->GetValidBPs();
  EXPECT_TRUE(rs->IsEOF());
  EXPECT_EQ(rs->RecordCount(), 0);
  EXPECT_EQ(rs->State(), qv::db::adStateOpen);
}

}  // namespace
