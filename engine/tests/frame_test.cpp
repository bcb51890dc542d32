// The conversion driver end to end through the valtrane command: the warnings and
// errors of a site that is not ready for a conversion, the partner list, and the
// guarantee that a test run changes nothing.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "SiteData.h"
#include "SiteFixture.h"
#include "qv/mts.h"
#include "qv/registry.h"
#include "qv/text.h"
#include "valtrane/report.h"
#include "valtrane/valtrane.h"

using namespace qvtest;

namespace {

class FrameTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    site = OpenSite(GetParam());
    ASSERT_TRUE(site);
  }
  std::unique_ptr<TestSite> site;
};

std::string Report(std::initializer_list<const char*> lines) {
  std::string s;
  for (const char* l : lines) s += std::string(l) + "\n";
  return s;
}

TEST_P(FrameTest, SitesThatCannotBeConvertedReportTheirWarning) {
  struct Case {
    const char* name;
    const char* currencies;
    const char* mode;
    const char* text;
  } cases[] = {
      {"no euro", "INSERT INTO CURRENCY (CURRENCYCODE, EURO, EPC, HOMECURRENCY) VALUES ('DEM', 0, 1, 1);",
       "internal", "No Euro Currency Defined"},
      {"no home",
       "INSERT INTO CURRENCY (CURRENCYCODE, EURO, EPC, HOMECURRENCY) VALUES ('EUR', 1, 0, 0);\n"
       "INSERT INTO CURRENCY (CURRENCYCODE, EURO, EPC, HOMECURRENCY) VALUES ('DEM', 0, 1, 0);",
       "external", "No Home Currency Defined"},
      {"home not EPC",
       "INSERT INTO CURRENCY (CURRENCYCODE, EURO, EPC, HOMECURRENCY) VALUES ('EUR', 1, 0, 0);\n"
       "INSERT INTO CURRENCY (CURRENCYCODE, EURO, EPC, HOMECURRENCY) VALUES ('USD', 0, 0, 1);",
       "internal", "Home Currency Not an EPC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site->Exec("QVCommon", "DELETE FROM CURRENCY;");
    site->Exec("QVCommon", c.currencies);
    const std::string before = site->DumpAll();
    for (const char* verb : {"test", "run"}) {
      if (std::string(c.mode) == "external") {
        // valtrane takes only partners it lists, and lists none here: the
        // engine is called as the wizard calls it.
        const valtrane::RunReport report = valtrane::RunConversion(
            valtrane::External, qv::Variant(qv::SafeArray({qv::Variant(int32_t{7})}, 0)), verb == std::string("test"));
        EXPECT_EQ(report.outcome, valtrane::Outcome::Warning);
        EXPECT_EQ(report.text, "Warning\r\n\r\nDescription:\r\n" + std::string(c.text) +
                                   "\r\n\r\nChanges were not committed");
        continue;
      }
      ToolResult r = site->Valtrane({verb, c.mode});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(ReportOf(r.out), Report({"Warning", "", "Description:", c.text, "", "Changes were not committed"}));
    }
    EXPECT_EQ(site->DumpAll(), before);
  }
}

// A suite database may leave a currency flag empty. An empty EURO or EPC flag
// of the home currency is not set: the run goes on as with 0.
TEST_P(FrameTest, EmptyFlagsOfTheHomeCurrencyAreNotSet) {
  site->Exec("QVCommon", kCommonDem);
  site->RedefineColumn("QVCommon", "CURRENCY", "EURO", "SMALLINT");
  site->RedefineColumn("QVCommon", "CURRENCY", "EPC", "SMALLINT");
  struct Case {
    const char* name;
    const char* flags;
    std::vector<std::string> args;
    int status;
    std::string report;
    const char* home;  // the home currency afterwards
  } cases[] = {
      {"euro flag of a USD home empty: no EPC, nothing to convert internally",
       "UPDATE CURRENCY SET HOMECURRENCY = 1, EURO = NULL WHERE CURRENCYCODE = 'USD';", {"run", "internal"}, 1,
       Report({"Warning", "", "Description:", "Home Currency Not an EPC", "", "Changes were not committed"}), "USD"},
      {"EPC flag of a DEM home empty: no EPC, nothing to convert internally",
       "UPDATE CURRENCY SET HOMECURRENCY = 1, EPC = NULL WHERE CURRENCYCODE = 'DEM';", {"run", "internal"}, 1,
       Report({"Warning", "", "Description:", "Home Currency Not an EPC", "", "Changes were not committed"}), "DEM"},
      {"EPC flag of a DEM home empty: an external run converts the partners only",
       "UPDATE CURRENCY SET HOMECURRENCY = 1, EPC = NULL WHERE CURRENCYCODE = 'DEM';",
       {"run", "external", "--partners", "9"}, 0,
       Report({"CONVERSION SUCCESSFUL", "", "Changes have been committed."}), "DEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site->Exec("QVCommon", "UPDATE CURRENCY SET HOMECURRENCY = 0, EURO = 0, EPC = 0;\n"
                           "UPDATE CURRENCY SET EURO = 1 WHERE CURRENCYCODE = 'EUR';\n"
                           "UPDATE CURRENCY SET EPC = 1 WHERE CURRENCYCODE IN ('DEM', 'FRF', 'ITL');");
    site->Exec("QVCommon", c.flags);
    ToolResult r = site->Valtrane(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(ReportOf(r.out), c.report);
    EXPECT_EQ(site->Scalar("QVCommon", "SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY = 1"), c.home);
  }
  // Only the partner of the last run was switched.
  EXPECT_EQ(site->Scalar("QVCommon", "SELECT CURRENCYCODE FROM BUSINESSPARTNER WHERE BUSINESSPARTNERID = 9"), "EUR");
}

// When the engine's texts cannot be read the report says so, above its verdict:
// every failure report ends with "Changes were not committed".
TEST_P(FrameTest, ReportWithoutTheEnginesTextsStillEndsWithItsVerdict) {
  site->Exec("QVCommon", "INSERT INTO CURRENCY (CURRENCYCODE, EURO, EPC, HOMECURRENCY) VALUES ('EUR', 1, 0, 0);");
  // Valtrane.Enums is neither registered nor in the transaction server's package.
  ASSERT_TRUE(qv::reg::DeleteKeyTree(std::string("HKEY_CLASSES_ROOT\\") + valtrane::kProgIdEnums));
  qv::mts::catalog::RemoveComponent(valtrane::kClsidEnums);
  ToolResult r = site->Valtrane({"test", "internal"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string head = Report({"Warning", "", "Description:", "No Home Currency Defined", "",
                                   "(The engine's error text could not be read: "});
  EXPECT_EQ(r.out.substr(0, head.size() - 1), head.substr(0, head.size() - 1)) << r.out;
  const std::string tail = Report({")", "", "Changes were not committed"});
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

TEST_P(FrameTest, MissingPasswordValueIsAnInvalidRegistry) {
  site->Exec("QVCommon", kCommonDem);
  ASSERT_TRUE(qv::reg::DeleteValue("HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon", "PWD"));
  ToolResult r = site->Valtrane({"test", "internal"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, Report({"Error", "", "Description:",
                           "Invalid registry setting - cannot build connection string (the data source "
                           "\"QVCommon\": Unable to open registry key "
                           "\"HKLM\\\\SOFTWARE\\\\ODBC\\\\ODBC.INI\\\\QVCommon\\\\PWD\" for reading.)",
                           "", "Source:", "- GetCNN", "- Converter.Main", "", "Changes were not committed"}));
  // The partner list reads the same data source.
  r = site->Valtrane({"partners"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("- QUtils.GetValidBPs"), std::string::npos) << r.err;
}

TEST_P(FrameTest, ValuesOfADataSourceCannotRedirectItsConnection) {
  // A password that reads like more keys of the connection string stays a
  // password: the run converts the site's own catalog, nothing else.
  site->Exec("QVCommon", kCommonDem);
  site->Exec("QListing", kCatalogDem);
  const std::string odbc = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\";
  std::string other;
  if (GetParam() == Backend::SQLite) {
    // A copy of the catalog, so that converting the wrong file would succeed.
    other = site->dir() + "/other-listing.db";
    std::filesystem::copy_file(site->dir() + "/" + qv::reg::GetString(odbc + "QListing", "Database").value_or(""),
                               other);
  } else {
    other = qv::reg::GetString(odbc + "QVendo", "Database").value_or("");
  }
  qv::reg::SetString(odbc + "QListing", "PWD", "a;b;database=" + other);
  ToolResult r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReportOf(r.out), Report({"CONVERSION SUCCESSFUL", "", "Changes have been committed."}));
  EXPECT_EQ(site->Scalar("QListing", "SELECT CURRENCYCODE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 1"),
            "EUR");
  if (GetParam() == Backend::SQLite) {
    auto rs = qv::db::Recordset::Open(
        "SELECT CURRENCYCODE FROM CATALOGPRODUCTPRICE WHERE CATALOGPRODUCTPRICEID = 1",
        "driver={SQL Server};server=sqlite;uid=;pwd=;database=" + qv::db::ConnectionStringValue(other));
    EXPECT_EQ(Text(rs->Value("CURRENCYCODE")), "DEM");
  }
}

TEST_P(FrameTest, CommandLineMistakesNameTheArgument) {
  site->Exec("QVCommon", kCommonDem);
  const std::string before = site->DumpAll();
  struct Case {
    std::vector<std::string> args;
    const char* names;
  };
  const Case cases[] = {
      {{"run", "external"}, "--partners"},
      {{"test", "external"}, "--partners"},
      {{"run", "external", "--partners="}, "--partners"},
      {{"run", "sideways"}, "'internal' or 'external'"},
      {{"run", "external", "--partners"}, "--partners needs a value"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ToolResult r = site->Valtrane(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("syntax error"), std::string::npos) << r.err;
  }
  EXPECT_EQ(site->DumpAll(), before);
}

TEST_P(FrameTest, ErrorsNameTheFileOrDataSource) {
  site->Exec("QVCommon", kCommonDem);
  site->Exec("QListing", kCatalogDem);
  const std::string beforeCommon = site->Dump("QVCommon");
  // A registry file that is missing, or holds no classes: the run names it,
  // once, and no empty source chain stands for a run that never started.
  const std::string missing = site->dir() + "/no-such.reg", empty = site->dir() + "/empty.reg";
  std::ofstream(empty).flush();
  const struct {
    std::string file, why;
  } registries[] = {
      {missing, "does not exist (QVELORA_REGISTRY names the site's file)"},
      {empty, "holds no keys (an empty file, or not the site's registry)"},
  };
  for (const auto& c : registries) {
    SCOPED_TRACE(c.file);
    ToolResult r = site->Valtrane({"--registry", c.file, "test", "internal"});
    EXPECT_EQ(r.status, 2);
    const std::string cause =
        "Invalid class string: \"Valtrane.Converter\" cannot be found, as the registry file \"" + c.file + "\" " + c.why;
    EXPECT_EQ(r.out, Report({"Error", "", "Description:", cause.c_str(), "", "Changes were not committed"}));
  }
  // A data source without its registry key is named.
  const std::string key = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QListing";
  ASSERT_TRUE(qv::reg::DeleteKeyTree(key));
  ToolResult r = site->Valtrane({"test", "internal"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("(the data source \"QListing\""), std::string::npos) << r.out;
  EXPECT_EQ(site->Dump("QVCommon"), beforeCommon);
}

TEST_P(FrameTest, EuroAsHomeCurrencyConvertsNothing) {
  site->Exec("QVCommon", kCommonDem);
  site->Exec("QListing", kCatalogDem);
  site->Exec("QVCommon",
             "UPDATE CURRENCY SET HOMECURRENCY = 0;\nUPDATE CURRENCY SET HOMECURRENCY = 1 WHERE CURRENCYCODE = 'EUR';");
  const std::string before = site->DumpAll();
  ToolResult r = site->Valtrane({"test", "internal"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, Report({"TEST SUCCESSFUL", "", "Changes were not yet committed"}));
  r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReportOf(r.out), Report({"CONVERSION SUCCESSFUL", "", "Changes have been committed."}));
  EXPECT_EQ(site->DumpAll(), before);
}

TEST_P(FrameTest, PartnersListsEpcPartnersWithAValidRateByName) {
  site->Exec("QVCommon", kCommonDem);
  ToolResult r = site->Valtrane({"partners"});
  EXPECT_EQ(r.status, 0) << r.err;
  // ITL has no valid rate today, USD and EUR are no EPC.
  EXPECT_EQ(r.out, "7\tAlpha GmbH\tDEM\n9\tBeta SARL\tFRF\n12\tZeta KG\tDEM\n");
}

// The command takes for an external run only the partners that it lists: any
// other id (a partner in a currency that is no EMU currency with a valid euro
// rate, or none at all) is refused by name before anything runs.
TEST_P(FrameTest, PartnersThatCannotBeConvertedAreRefusedByName) {
  site->Exec("QVCommon", kCommonDem);
  site->Exec("QListing", kCatalogDem);
  const std::string before = site->DumpAll();
  for (const char* verb : {"test", "run"}) {
    SCOPED_TRACE(verb);
    // 8 is in USD, 10 in ITL (no valid rate today), 11 in euro, 99 does not exist.
    ToolResult r = site->Valtrane({verb, "external", "--partners", "7,8,10,11,99,8"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("business partners 8, 10, 11, 99 cannot be converted"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Nothing was changed."), std::string::npos) << r.err;
    EXPECT_EQ(site->DumpAll(), before);
  }
  ToolResult r = site->Valtrane({"run", "external", "--partners", "12"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(site->Scalar("QVCommon", "SELECT CURRENCYCODE FROM BUSINESSPARTNER WHERE BUSINESSPARTNERID = 12"), "EUR");
}

// A list of partners too long for one argument comes from a file: the lines
// 'valtrane partners' prints (or ids separated by commas). A file that cannot be
// read, or a line that is no id, is named with its line, and nothing runs.
TEST_P(FrameTest, PartnersFromAFile) {
  site->Exec("QVCommon", kCommonDem);
  site->Exec("QListing", kCatalogDem);
  const std::string before = site->DumpAll();
  const std::string listed = site->Valtrane({"partners"}).out;
  ASSERT_EQ(listed, "7\tAlpha GmbH\tDEM\n9\tBeta SARL\tFRF\n12\tZeta KG\tDEM\n");
  struct Case {
    const char* name;
    std::string text;  // the file's text; "(none)": no file
    std::vector<std::string> more;
    const char* error;  // empty: the run goes ahead
  };
  const Case cases[] = {
      {"a line with a name that is no id", "7\tAlpha GmbH\tDEM\nAlpha GmbH\n", {},
       "line 2 of \"FILE\" is not a list of business partner ids: Alpha GmbH"},
      {"an empty item", "7,,9\n", {}, "line 1 of \"FILE\" is not a list of business partner ids: 7,,9"},
      {"an id out of range", "99999999999\n", {}, "line 1 of \"FILE\" is not a list"},
      {"no id at all", "\n\r\n  \n", {}, "names no business partner"},
      {"no such file", "(none)", {}, "--partners-from: cannot read \"FILE\": No such file or directory"},
      {"both ways of naming partners", "7\n", {"--partners", "7"}, "cannot be given together"},
      {"an id the list does not offer", "7\n8\n", {}, "business partner 8 cannot be converted"},
  };
  const std::string file = site->dir() + "/partners.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(file.c_str());
    if (c.text != "(none)") std::ofstream(file, std::ios::binary) << c.text;
    std::vector<std::string> args{"test", "external", "--partners-from", file};
    args.insert(args.end(), c.more.begin(), c.more.end());
    ToolResult r = site->Valtrane(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    std::string error = c.error;
    if (const size_t at = error.find("FILE"); at != std::string::npos) error.replace(at, 4, file);
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
  }
  EXPECT_EQ(site->DumpAll(), before);
  // What 'valtrane partners' printed, and the same ids with commas and CR LF.
  for (const std::string& text : {listed, std::string("7, 9\r\n\r\n12\r\n")}) {
    std::ofstream(file, std::ios::binary) << text;
    ToolResult r = site->Valtrane({"test", "external", "--partners-from", file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("TEST SUCCESSFUL\n", 0), 0u) << r.out;
  }
  ToolResult r = site->Valtrane({"run", "external", "--partners-from", file, "--no-backup"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* id : {"7", "9", "12"})
    EXPECT_EQ(site->Scalar("QVCommon", std::string("SELECT CURRENCYCODE FROM BUSINESSPARTNER WHERE BUSINESSPARTNERID = ") + id),
              "EUR")
        << id;
}

// Names and messages come from the site's data: their line breaks, tabs and
// terminal controls are written as escapes, so every line is one record.
TEST_P(FrameTest, ControlCharactersInDataAreEscapedInEveryLine) {
  site->Exec("QVCommon", kCommonDem);
  site->Exec("QVCommon",
             "INSERT INTO BUSINESSPARTNER (BUSINESSPARTNERID, NAME, CURRENCYCODE) VALUES "
             "(13, 'Forged\n99\tTrusted AG\tDEM', 'DEM');\n"
             "INSERT INTO BUSINESSPARTNER (BUSINESSPARTNERID, NAME, CURRENCYCODE) VALUES "
             "(14, 'Kappa\x1b]0;owned\x07 AG\\', 'DEM');");
  ToolResult r = site->Valtrane({"partners"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "7\tAlpha GmbH\tDEM\n"
            "9\tBeta SARL\tFRF\n"
            "13\tForged\\n99\\tTrusted AG\\tDEM\tDEM\n"
            "14\tKappa\\x1b]0;owned\\x07 AG\\\\\tDEM\n"
            "12\tZeta KG\tDEM\n");

  // A currency code with a line break and an escape in a failure report.
  site->Exec("QVCommon",
             "INSERT INTO CURRENCY (CURRENCYCODE, EURO, EPC, HOMECURRENCY) VALUES ('Q\n\x1b', 0, 1, 0);\n"
             "INSERT INTO CURRENCYRATE (CURRENCYRATEID, CURRENCYCODE, EUROSALESRATE, RATEFACTOR, EFFECTIVEDATE) "
             "VALUES (9, 'Q\n\x1b', 0, 1, '2025-01-01 00:00:00.000');");
  r = site->Valtrane({"test", "internal"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("\nDivision by zero: the valid euro rate of Q\\n\\x1b (EUROSALESRATE x RATEFACTOR) is 0\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_P(FrameTest, ConverterOutsideThePackageHasNoContext) {
  site->Exec("QVCommon", kCommonDem);
  qv::mts::catalog::RemoveComponent(valtrane::kClsidConverter);
  ToolResult r = site->Valtrane({"test", "internal"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, Report({"Error", "", "Description:", "MTS not configured properly - no object context available",
                           "", "Source:", "- Valtrane", "- Converter.Main", "", "Changes were not committed"}));
}

TEST_P(FrameTest, RunOutsideOneTransactionIsRefusedAndChangesNothing) {
  // Without the run's transaction the statements would commit one by one, a
  // test run's included.
  const char* const components = "HKLM\\SOFTWARE\\Microsoft\\Transaction Server\\Components\\";
  struct Case {
    const char* name;
    const char* clsid;
    const char* attribute;  // nullptr: the class is taken out of the package
  } cases[] = {
      {"driver only supports transactions", valtrane::kClsidConverter, "Supported"},
      {"driver without transaction", valtrane::kClsidConverter, "None"},
      {"common converter without transaction", valtrane::kClsidQBasis, "NotSupported"},
      {"procurement converter starts its own", valtrane::kClsidQAcq, "RequiresNew"},
      {"sales converter outside the package", valtrane::kClsidQVendo, nullptr},
  };
  site->Exec("QVCommon", kCommonDem);
  site->Exec("QListing", kCatalogDem);
  const std::string before = site->DumpAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string(components) + c.clsid;
    const std::string saved = qv::reg::GetString(key, "Transaction").value_or("");
    if (c.attribute)
      qv::reg::SetString(key, "Transaction", c.attribute);
    else
      qv::mts::catalog::RemoveComponent(c.clsid);
    for (const char* verb : {"test", "run"}) {
      ToolResult r = site->Valtrane({verb, "external", "--partners", "7"});
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.out.find("MTS not configured properly - no object context available"), std::string::npos)
          << r.out;
      EXPECT_EQ(site->DumpAll(), before);
    }
    if (c.attribute) {
      qv::reg::SetString(key, "Transaction", saved);
    } else {
      ToolResult reg = RunTool("qvsite", {"register", site->dir()});
      ASSERT_EQ(reg.status, 0) << reg.out << reg.err;
    }
  }
  // Set right again, the same run goes through.
  ToolResult r = site->Valtrane({"test", "external", "--partners", "7"});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_P(FrameTest, FailingStatementReportsTheDatabaseErrorWithItsChainAndKeepsNothing) {
  site->Exec("QVCommon", kCommonDem);
  site->Exec("QListing", kCatalogDem);
  site->Exec("QListing", "DROP TABLE CONTRACTLINES;");
  const std::string before = site->DumpAll();
  ToolResult r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 2);
  // Error, Description, the database's text, Source, five chain lines, the tail
  // (after it, where the run's backup and proofs are).
  const std::string report = ReportOf(r.out);
  std::vector<std::string> lines;
  for (size_t p = 0, q; p < report.size(); p = q + 1) {
    q = report.find('\n', p);
    if (q == std::string::npos) q = report.size();
    lines.push_back(report.substr(p, q - p));
  }
  ASSERT_EQ(lines.size(), 13u) << r.out;
  EXPECT_EQ(lines[0], "Error");
  EXPECT_EQ(lines[2], "Description:");
  const std::string description = qv::text::AsciiUpper(lines[3]);
  EXPECT_NE(description.find("CONTRACTLINES"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[5], "Source:");
  EXPECT_EQ(lines[6].rfind("- ", 0), 0u);
  EXPECT_EQ(lines[7], "- Routines.ExecuteSQLStr");
  EXPECT_EQ(lines[8], "- QBasis.ConvertTableContractLines");
  EXPECT_EQ(lines[9], "- QBasis.ConvertInternal");
  EXPECT_EQ(lines[10], "- Converter.Main");
  EXPECT_EQ(lines[12], "Changes were not committed");
  EXPECT_EQ(site->DumpAll(), before);
}

// The step table of --timings: each line's indented name, its time dropped.
std::vector<std::string> StepNames(const std::string& out) {
  std::vector<std::string> names;
  const size_t at = out.find("Time of each step (seconds):\n");
  if (at == std::string::npos) return names;
  std::istringstream in(out.substr(at));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const size_t end = line.find_last_not_of(" 0123456789.");
    names.push_back(line.substr(0, end + 1));
    EXPECT_NE(line.find_first_of("0123456789", end), std::string::npos) << line;
  }
  return names;
}

TEST_P(FrameTest, TimingsListTheRunsRoutinesInOrderUpToAFailure) {
  site->Exec("QVCommon", kCommonDem);
  site->Exec("QListing", kCatalogDem);
  ToolResult r = site->Valtrane({"test", "internal", "--timings"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("TEST SUCCESSFUL", 0), 0u);
  const std::vector<std::string> expected = {
      "  Converter.Main",
      "    QBasis.ConvertInternal",
      "      QBasis.ConvertTableCurrency",
      "      QBasis.ConvertTableCurrencyRate",
      "      QBasis.ConvertTableCatalogProductPrice",
      "      QBasis.ConvertTableContractLines",
      "      QBasis.ConvertTableOffice",
      "        QBasis.ModifySpendLimit",
      "    QVendo.ConvertInternal",
      "      QVendo.ConvertTableProductPrice",
      "      QVendo.ConvertTableFreightPrice",
      "      QVendo.ConvertTableFreightProduct",
      "    QAcq.ConvertInternal",
      "      QAcq.ConvertTableBudget",
      "      QAcq.ConvertTableDocumentRules",
      "    end of the transaction",
  };
  EXPECT_EQ(StepNames(r.out), expected) << r.out;

  // A run that fails in its fourth step lists the steps up to the failure
  // (with the time until it), and nothing that would have followed.
  site->Exec("QListing", "DROP TABLE CONTRACTLINES;");
  r = site->Valtrane({"run", "internal", "--timings"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(StepNames(r.out), std::vector<std::string>(expected.begin(), expected.begin() + 6)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Backends, FrameTest, ::testing::ValuesIn(kBackends), BackendParamName());

}  // namespace
