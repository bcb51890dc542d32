// Members' spend limits in the site's own directory server: converted per office
// in a real run, untouched in a test run, and restored whenever the run's
// databases do not commit (a failure in the conversion, a later converter's
// failure, a run killed on the way).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "SiteData.h"
#include "SiteFixture.h"
#include "qv/ds.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/fault_env.h"
#include "valtrane/report.h"

using namespace qvtest;
namespace fs = std::filesystem;

namespace {


// An LDIF line; base64 where the value is not a safe string.
std::string LdifLine(const std::string& name, const std::string& value) { return qv::ds::LdifLine(name, value); }

// A member of the office `office`; no limit at all for an empty `limit`.
std::string Member(const std::string& cn, const std::string& office, const std::string& limit) {
  std::string ldif = "dn: cn=" + cn + ",ou=Members,o=Q-Velora\nobjectClass: Member\ncn: " + cn +
                     "\nsn: S\ngivenName: G\nQVUserType: 2\nmail: " + cn + "@example.com\n" +
                     LdifLine("AdminOffice", office);
  if (!limit.empty()) ldif += "SpendLimit: " + limit + "\n";
  return ldif + "\n";
}

// The spend-limit journal's format 2, written here from its description so that
// the tests hold the engine to it.
struct JournalRecord {
  std::string oldLimit, newLimit, dn;
};
uint32_t Crc32(const std::string& data, uint32_t crc = 0) {
  crc = ~crc;
  for (unsigned char b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}
// A number as the journal writes it: `width` digits in `base` (upper-case hex),
// zeros in front.
std::string Padded(uint64_t v, int width, int base) {
  std::ostringstream out;
  out << std::setw(width) << std::setfill('0') << std::uppercase << (base == 16 ? std::hex : std::dec) << v;
  return out.str();
}
std::string Hex8(uint32_t v) { return Padded(v, 8, 16); }
// A journal of `batches` whose SEALED line counts the first `counted`.
std::string JournalText(const std::string& tx, const std::vector<std::vector<JournalRecord>>& batches,
                        size_t counted) {
  const std::string head = "Q-Velora spend-limit journal 2\nTX " + tx + "\n";
  size_t records = 0;
  for (size_t k = 0; k < counted; ++k) records += batches[k].size();
  const std::string fields = "SEALED " + Padded(counted, 10, 10) + " " + Padded(records, 10, 10);
  std::string text = head + fields + " " + Hex8(Crc32(head + fields)) + "\n";
  uint32_t crc = Crc32(head);
  size_t total = 0;
  for (size_t k = 0; k < batches.size(); ++k) {
    const size_t through = total + batches[k].size();
    std::string body = "B " + std::to_string(k + 1) + " " + std::to_string(batches[k].size()) + " " +
                       std::to_string(through) + "\n";
    for (const JournalRecord& r : batches[k]) body += "M " + r.oldLimit + " " + r.newLimit + " " + r.dn + "\n";
    crc = Crc32(body, Crc32(Hex8(crc)));
    text += body + "E " + std::to_string(k + 1) + " " + std::to_string(through) + " " + Hex8(crc) + "\n";
    total = through;
  }
  return text;
}

class SpendLimitTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    site = OpenSite(GetParam(), {{"QVCommon", kCommonDem}, {"QListing", kCatalogDem}});
    ASSERT_TRUE(site);
  }

  std::string Folder() const { return site->dir() + "/ldap"; }
  std::string Uri() const { return qv::ds::ServerSocketUri(Folder()); }

  void Add(const std::string& ldif) {
    qv::process::Options o;
    o.input = ldif;
    const auto r = qv::process::Run({"ldapadd", "-Q", "-Y", "EXTERNAL", "-H", Uri()}, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Every member entry with its operational attributes (modification time and
  // change sequence included), as ldapsearch shows them.
  std::string Dump() const {
    const auto r = qv::process::Run({"ldapsearch", "-Q", "-Y", "EXTERNAL", "-H", Uri(), "-LLL", "-b",
                                     "ou=Members,o=Q-Velora", "-S", "cn", "(objectClass=*)", "*", "+"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The member's SpendLimit text ("" when it has none).
  std::string Limit(const std::string& cn) const {
    const auto r = qv::process::Run({"ldapsearch", "-Q", "-Y", "EXTERNAL", "-H", Uri(), "-LLL", "-b",
                                     "ou=Members,o=Q-Velora", "(cn=" + cn + ")", "SpendLimit"});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("SpendLimit: ");
    if (at == std::string::npos) return "";
    return r.out.substr(at + 12, r.out.find('\n', at) - at - 12);
  }
  // Every member's SpendLimit text by its cn, read at once ("" for none).
  std::map<std::string, std::string> Limits() const {
    const auto r = qv::process::Run({"ldapsearch", "-Q", "-Y", "EXTERNAL", "-H", Uri(), "-LLL", "-o", "ldif-wrap=no",
                                     "-b", "ou=Members,o=Q-Velora", "(cn=*)", "cn", "SpendLimit"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> limits;
    std::istringstream in(r.out + "\n");
    std::string line, cn, limit;
    while (std::getline(in, line)) {
      if (line.rfind("cn: ", 0) == 0) cn = line.substr(4);
      if (line.rfind("SpendLimit: ", 0) == 0) limit = line.substr(12);
      if (!line.empty()) continue;
      if (!cn.empty()) limits[cn] = limit;
      cn.clear();
      limit.clear();
    }
    return limits;
  }
  // The SpendLimit text of the entry `rdn` below the members container.
  std::string LimitAt(const std::string& rdn) const {
    const auto r = qv::process::Run({"ldapsearch", "-Q", "-Y", "EXTERNAL", "-H", Uri(), "-LLL", "-s", "base", "-b",
                                     rdn + ",ou=Members,o=Q-Velora", "(objectClass=*)", "SpendLimit"});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("SpendLimit: ");
    if (at == std::string::npos) return "";
    return r.out.substr(at + 12, r.out.find('\n', at) - at - 12);
  }
  // Restarts the directory server with `rule` in front of the site's own access
  // rules (with the site's rules alone for an empty one).
  void RestartWithRuleFirst(const std::string& rule) {
    ASSERT_EQ(RunTool("qvsite", {"stop", site->dir()}).status, 0);
    if (siteConf_.empty()) siteConf_ = ReadFile(Folder() + "/slapd.conf");
    std::string conf = siteConf_;
    const size_t at = conf.find("access to ");
    ASSERT_NE(at, std::string::npos);
    conf.insert(at, rule);
    std::ofstream(Folder() + "/slapd.conf", std::ios::trunc) << conf;
    const auto r = RunTool("qvsite", {"start", site->dir()});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
  }
  std::string Journal() const { return site->registry() + ".spendlimits"; }

  std::unique_ptr<TestSite> site;
  std::string siteConf_;
};

TEST_P(SpendLimitTest, RealRunDividesByTheOfficesOldFactorAndTestRunWritesNothing) {
  // Berlin and Hamburg held DEM (1.95583), Paris FRF (6.55957); Bonn is no office
  // of type 1 and keeps its members' limits.
  Add(Member("b1", "Berlin", "1000") + Member("b2", "Berlin", "") + Member("b3", "Berlin", "0") +
      Member("b4", "Berlin", "-5") + Member("b5", "Berlin", "99999999999999") + Member("h1", "Hamburg", "3") +
      Member("p1", "Paris", "1000") + Member("p2", "Paris", "12.5") + Member("n1", "Bonn", "1000") +
      Member("x1", "Elsewhere", "1000"));
  const std::string before = Dump();

  ToolResult r = site->Valtrane({"test", "internal"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "TEST SUCCESSFUL\n\nChanges were not yet committed\n");
  EXPECT_EQ(Dump(), before);
  EXPECT_FALSE(fs::exists(Journal()));

  r = site->Valtrane({"run", "internal"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReportOf(r.out), "CONVERSION SUCCESSFUL\n\nChanges have been committed.\n");
  const std::map<std::string, std::string> expected = {
      {"b1", "511"},   // 511.29…
      {"b2", ""},      // no limit: not written
      {"b3", "0"},     // 0: not written
      {"b4", "-5"},    // below 0: not written
      {"b5", "99999999999999"},  // 51128781030…: above 9999999999, stays
      {"h1", "2"},     // 1.53…
      {"p1", "152"},   // 152.449…
      {"p2", "2"},     // 1.905…
      {"n1", "1000"},  // office of another type
      {"x1", "1000"},  // no converted office
  };
  for (const auto& [cn, limit] : expected) EXPECT_EQ(Limit(cn), limit) << cn;
  // Members not written keep their entries as they were, modification time included.
  const std::string after = Dump();
  for (const char* cn : {"b2", "b3", "b4"}) {
    auto entry = [&](const std::string& dump) {
      const size_t at = dump.find("dn: cn=" + std::string(cn) + ",");
      return dump.substr(at, dump.find("\n\n", at) - at);
    };
    EXPECT_EQ(entry(after), entry(before)) << cn;
  }
  EXPECT_FALSE(fs::exists(Journal()));
}

TEST_P(SpendLimitTest, HalvesGoToTheEvenNeighbour) {
  site->Exec("QVCommon", "UPDATE CURRENCYRATE SET EUROSALESRATE = 2 WHERE CURRENCYRATEID = 1;");
  struct Case {
    const char* cn;
    const char* before;
    const char* after;
  } cases[] = {{"m5", "5", "2"}, {"m7", "7", "4"}, {"m3", "3", "2"}, {"m1", "1", "0"}, {"m9", "9.5", "5"}};
  std::string ldif;
  for (const Case& c : cases) ldif += Member(c.cn, "Berlin", c.before);
  Add(ldif);
  const ToolResult r = site->Valtrane({"run", "internal"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const Case& c : cases) EXPECT_EQ(Limit(c.cn), c.after) << c.cn << " " << c.before;
}

TEST_P(SpendLimitTest, NoConvertedOfficeMakesNoSearch) {
  site->Exec("QVCommon", "UPDATE OFFICE SET OFFICETYPE = 2;");
  // With the directory server stopped, any search would fail the run.
  ASSERT_EQ(RunTool("qvsite", {"stop", site->dir()}).status, 0);
  const ToolResult r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(site->Scalar("QVCommon", "SELECT COUNT(*) FROM OFFICE WHERE CURRENCYCODE = 'EUR'"), "0");
}

TEST_P(SpendLimitTest, AnUnreadableLimitOrAMissingNameStopsTheRunNamingTheMemberAndTheAttribute) {
  Add(Member("a1", "Berlin", "1000"));
  struct Case {
    const char* name;
    std::string entry;      // the member's attributes after its cn
    const char* attribute;  // named in the error
  } cases[] = {
      {"a limit with a thousands separator", "sn: S\ngivenName: G\nmail: u@x\nSpendLimit: 1,000\n", "SpendLimit"},
      {"a limit with an exponent", "sn: S\ngivenName: G\nmail: u@x\nSpendLimit: 1e5\n", "SpendLimit"},
      {"no mail", "sn: S\ngivenName: G\nSpendLimit: 1000\n", "mail"},
      {"no sn", "givenName: G\nmail: u@x\nSpendLimit: 1000\n", "sn"},
      {"no givenName", "sn: S\nmail: u@x\nSpendLimit: 1000\n", "givenName"},
  };
  const std::string databases = site->DumpAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Add("dn: cn=u1,ou=Members,o=Q-Velora\nobjectClass: Member\ncn: u1\nQVUserType: 2\nAdminOffice: Berlin\n" +
        c.entry + "\n");
    const ToolResult r = site->Valtrane({"run", "internal"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("/cn=u1,ou=Members,o=Q-Velora\", attribute \"" + std::string(c.attribute) + "\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("- QBasis.ModifySpendLimit\n"), std::string::npos) << r.out;
    EXPECT_EQ(Limit("a1"), "1000");
    EXPECT_EQ(site->DumpAll(), databases);
    Add("dn: cn=u1,ou=Members,o=Q-Velora\nchangetype: delete\n\n");
  }
}

TEST_P(SpendLimitTest, AnOfficeListedTwiceDividesItsMembersOnce) {
  // Two more DEM offices of Berlin's description, in any letter case: its
  // members are found three times and divided once.
  site->Exec("QVCommon",
             "INSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) VALUES (5, 'Berlin', 1, 'DEM');"
             "\nINSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) VALUES (6, 'BERLIN', 1, 'DEM');");
  Add(Member("b1", "Berlin", "1000") + Member("b2", "berlin", "2000"));
  ToolResult r = site->Valtrane({"run", "internal"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Limit("b1"), "511");
  EXPECT_EQ(Limit("b2"), "1023");
}

TEST_P(SpendLimitTest, AnOfficeListedTwiceInTwoCurrenciesStopsTheRunBeforeAnyMember) {
  // Berlin also in FRF: which factor is Berlin's members' is not known.
  site->Exec("QVCommon",
             "INSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) VALUES (5, 'Berlin', 1, 'FRF');");
  Add(Member("b1", "Berlin", "1000") + Member("h1", "Hamburg", "1000"));
  const std::string databases = site->DumpAll();
  const ToolResult r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("/cn=b1,ou=Members,o=Q-Velora\" (AdminOffice \"Berlin\": offices \"Berlin\")"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Limit("b1"), "1000");
  EXPECT_EQ(Limit("h1"), "1000");
  EXPECT_EQ(site->DumpAll(), databases);
}

TEST_P(SpendLimitTest, AMemberWithTwoCommonNamesIsConvertedThroughItsOwnEntryAndNoOther) {
  // multi1 of Berlin also carries the common name of zz-victim, a member of no
  // converted office: the run reaches each member by its own entry.
  Add("dn: cn=multi1,ou=Members,o=Q-Velora\nobjectClass: Member\ncn: multi1\ncn: zz-victim\nsn: S\ngivenName: G\n"
      "QVUserType: 2\nmail: m@x\nAdminOffice: Berlin\nSpendLimit: 1000\n\n" +
      Member("zz-victim", "Elsewhere", "1000"));
  struct Case {
    const char* name;
    std::function<void()> arrange, mend;
    int status;
    const char* multi1;
  } cases[] = {
      // A later converter fails: the member the run wrote is restored through its own entry.
      {"rolled back", [&] { site->Exec("QVendo", "ALTER TABLE PRODUCTPRICE RENAME TO PRODUCTPRICE_AWAY;"); },
       [&] { site->Exec("QVendo", "ALTER TABLE PRODUCTPRICE_AWAY RENAME TO PRODUCTPRICE;"); }, 2, "1000"},
      {"committed", [] {}, [] {}, 0, "511"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const ToolResult r = site->Valtrane({"run", "internal"});
    c.mend();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(LimitAt("cn=multi1"), c.multi1);
    EXPECT_EQ(LimitAt("cn=zz-victim"), "1000");
    EXPECT_FALSE(fs::exists(Journal()));
  }
}

TEST_P(SpendLimitTest, OfficesThatDifferOnlyInCaseOrBlanksKeepTheirMembersApartOrStopTheRun) {
  // BERLIN and "Spaced Office" hold USD (no EPC): their members keep their limits,
  // although the directory finds them by "Berlin" and " Spaced  Office " (DEM).
  site->Exec("QVCommon",
             "INSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) VALUES (5, 'BERLIN', 1, 'USD');\n"
             "INSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) VALUES (6, ' Spaced  Office ', 1, 'DEM');\n"
             "INSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) VALUES (7, 'Spaced Office', 1, 'USD');\n"
             "INSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) VALUES (8, 'HAMBURG', 1, 'DEM');");
  Add(Member("be1", "Berlin", "1000") + Member("be2", "BERLIN", "1000") + Member("sp1", " Spaced  Office ", "1000") +
      Member("sp2", "Spaced Office", "1000") + Member("ha1", "hamburg", "1000") + Member("pa1", "PARIS", "1000"));
  const std::map<std::string, std::string> converted = {{"be1", "511"}, {"be2", "1000"}, {"sp1", "511"},
                                                        {"sp2", "1000"}, {"ha1", "511"}, {"pa1", "152"}};
  // Two members whose value names no office exactly, where the directory matches
  // it with offices converted differently.
  Add(Member("am1", "berlin", "1000") + Member("am2", "spaced office", "1000"));
  const std::string databases = site->DumpAll();
  const std::string before = Dump();
  const std::string am1 = "/cn=am1,ou=Members,o=Q-Velora\" (AdminOffice \"berlin\"";
  const std::string am2 = "/cn=am2,ou=Members,o=Q-Velora\" (AdminOffice \"spaced office\"";

  // A test run names them and their offices.
  ToolResult r = site->Valtrane({"test", "internal"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("TEST SUCCESSFUL\n\nChanges were not yet committed\n\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(am1 + ") is left as it is: the directory matches its office with the offices \"Berlin\" and "
                             "\"BERLIN\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(am2 + ") is left as it is: the directory matches its office with the offices \" Spaced  "
                             "Office \" and \"Spaced Office\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Dump(), before);

  // A real run fails before it writes any member, naming them.
  r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("The office of 2 members is ambiguous"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(am1 + ": offices \"Berlin\" and \"BERLIN\")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(am2 + ": offices \" Spaced  Office \" and \"Spaced Office\")"), std::string::npos) << r.out;
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(site->DumpAll(), databases);
  EXPECT_FALSE(fs::exists(Journal()));

  // Given their exact offices, every member is converted by its own office's factor.
  Add("dn: cn=am1,ou=Members,o=Q-Velora\nchangetype: modify\nreplace: AdminOffice\nAdminOffice: BERLIN\n\n"
      "dn: cn=am2,ou=Members,o=Q-Velora\nchangetype: modify\nreplace: AdminOffice\nAdminOffice: Spaced Office\n\n");
  r = site->Valtrane({"run", "internal"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& [cn, limit] : converted) EXPECT_EQ(Limit(cn), limit) << cn;
  EXPECT_EQ(Limit("am1"), "1000");
  EXPECT_EQ(Limit("am2"), "1000");
}

TEST_P(SpendLimitTest, MoreOfficesThanASigned16BitCountAreConverted) {
  // 32,768 more DEM offices of type 1 under one description (searched once, so
  // the run stays cheap), then one more with a member of its own: the office
  // list grows past 32,767 entries and every office and member is converted.
  site->Exec("QVCommon",
             "INSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) "
             "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 32867) "
             "SELECT i, 'Branch', 1, 'DEM' FROM n;"
             "\nINSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) VALUES (40000, 'Last', 1, 'DEM');");
  ASSERT_EQ(site->Scalar("QVCommon", "SELECT COUNT(*) FROM OFFICE WHERE OFFICETYPE = 1 AND CURRENCYCODE = 'DEM'"),
            "32771");
  Add(Member("b1", "Berlin", "1000") + Member("r1", "Branch", "2000") + Member("l1", "Last", "3000"));
  const ToolResult r = site->Valtrane({"run", "internal"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReportOf(r.out), "CONVERSION SUCCESSFUL\n\nChanges have been committed.\n");
  EXPECT_EQ(site->Scalar("QVCommon", "SELECT COUNT(*) FROM OFFICE WHERE OFFICETYPE = 1 AND CURRENCYCODE = 'EUR'"),
            "32772");
  EXPECT_EQ(Limit("b1"), "511");   // 511.29…
  EXPECT_EQ(Limit("r1"), "1023");  // 1022.59…, divided once
  EXPECT_EQ(Limit("l1"), "1534");  // 1533.88…
}

TEST_P(SpendLimitTest, FailureWhileTheThirdMemberIsWrittenLeavesEveryMemberAndDatabaseAsItWas) {
  Add(Member("a1", "Berlin", "1000") + Member("a2", "Berlin", "2000") + Member("a3", "Berlin", "3000") +
      Member("a4", "Berlin", "4000"));
  // The third member (in cn order) cannot be written.
  RestartWithRuleFirst("access to dn.exact=\"cn=a3,ou=Members,o=Q-Velora\" attrs=SpendLimit\n  by * read\n");
  const std::string databases = site->DumpAll();
  const std::string before = Dump();

  const ToolResult r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("- QBasis.ModifySpendLimit\n- QBasis.ConvertTableOffice\n- QBasis.ConvertInternal"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Changes were not committed\n\nThe spend limits of 2 members written by this run were "
                       "restored to their values before it; the list is in \"" +
                       fs::canonical(site->registry()).string() + ".spendlimits.log\"."),
            std::string::npos)
      << r.out;
  for (const auto& [cn, limit] : std::map<std::string, std::string>{
           {"a1", "1000"}, {"a2", "2000"}, {"a3", "3000"}, {"a4", "4000"}})
    EXPECT_EQ(Limit(cn), limit) << cn;
  EXPECT_EQ(site->DumpAll(), databases);
  EXPECT_FALSE(fs::exists(Journal()));
  const std::string log = ReadFile(site->registry() + ".spendlimits.log");
  EXPECT_NE(log.find("\trestored\tcn=a1,ou=Members,o=Q-Velora\t1000\t511\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\trestored\tcn=a2,ou=Members,o=Q-Velora\t2000\t1023\n"), std::string::npos) << log;

  // Mended, the next run converts each member once.
  RestartWithRuleFirst("");
  const ToolResult again = site->Valtrane({"run", "internal"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  for (const auto& [cn, limit] : std::map<std::string, std::string>{
           {"a1", "511"}, {"a2", "1023"}, {"a3", "1534"}, {"a4", "2045"}})
    EXPECT_EQ(Limit(cn), limit) << cn;
}

// However the members are written (many modifications outstanding, or one
// at a time), a member the server refuses stops the run there: every member
// written before it gets its old limit back, those after it keep theirs, and
// the report and the restore log are those of the one-at-a-time run.
TEST_P(SpendLimitTest, AMemberRefusedInTheMiddleOfTheWritesStopsTheRunAsOneAtATimeWould) {
  std::string ldif;
  std::map<std::string, std::string> limits;
  // More members than the run takes at once (a thousand): those of the next
  // thousand are read while the first are written.
  for (int i = 0; i < 1010; ++i) {
    char cn[16];
    std::snprintf(cn, sizeof cn, "w%04d", i);
    limits[cn] = std::to_string(1000 + i);
    ldif += Member(cn, "Berlin", limits[cn]);
  }
  Add(ldif);
  const std::string databases = site->DumpAll();
  const std::string logPath = site->registry() + ".spendlimits.log";
  // The restore log's lines without their time and run.
  auto restoreLog = [&] {
    std::istringstream in(ReadFile(logPath));
    std::string line, out;
    while (std::getline(in, line)) {
      const size_t tx = line.find('\t'), outcome = tx == std::string::npos ? tx : line.find('\t', tx + 1);
      out += (outcome == std::string::npos ? line : line.substr(outcome + 1)) + "\n";
    }
    return out;
  };
  struct Case {
    const char* refused;  // the member the server refuses (cn order)
    int before;           // the members written before it
  } cases[] = {{"w0003", 3}, {"w0070", 70}, {"w0149", 149}, {"w1000", 1000}};
  for (const Case& c : cases) {
    RestartWithRuleFirst("access to dn.exact=\"cn=" + std::string(c.refused) +
                         ",ou=Members,o=Q-Velora\" attrs=SpendLimit\n  by * read\n");
    std::string reference, referenceLog;
    for (const char* writes : {"single", "window"}) {
      SCOPED_TRACE(std::string(c.refused) + " refused, members written " + writes);
      fs::remove(logPath);
      const ToolResult r = RunTool("valtrane", {"run", "internal"},
                                   {"QVELORA_REGISTRY=" + site->registry(), std::string("QVELORA_NOW=") + kNow,
                                    std::string("QVELORA_DIRECTORY_WRITES=") + writes});
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      const std::string restored = "The spend limits of " + std::to_string(c.before) +
                                   " members written by this run were restored to their values before it";
      EXPECT_NE(r.out.find(restored), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("- QBasis.ModifySpendLimit\n"), std::string::npos) << r.out;
      const std::map<std::string, std::string> now = Limits();
      for (const auto& [cn, limit] : limits) EXPECT_EQ(now.count(cn) ? now.at(cn) : "", limit) << cn;
      EXPECT_EQ(site->DumpAll(), databases);
      EXPECT_FALSE(fs::exists(Journal()));
      const std::string log = restoreLog();
      EXPECT_EQ(static_cast<int>(std::count(log.begin(), log.end(), '\n')), c.before) << log;
      if (reference.empty()) {
        reference = ReportOf(r.out);
        referenceLog = log;
      } else {
        EXPECT_EQ(ReportOf(r.out), reference);
        EXPECT_EQ(log, referenceLog);
      }
    }
  }
  // Mended, the next run converts each member once.
  RestartWithRuleFirst("");
  const ToolResult again = site->Valtrane({"run", "internal"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const std::map<std::string, std::string> converted = Limits();
  for (const auto& [cn, limit] : limits)
    EXPECT_EQ(converted.count(cn) ? converted.at(cn) : "",
              std::to_string(static_cast<long>(std::nearbyint(std::stol(limit) / 1.95583))))
        << cn;
}

// A run killed where a refused member has stopped its writes, before the
// members written after it got their values back: the next run restores every
// member the journal lists and converts each once.
TEST_P(SpendLimitTest, ARunKilledWhereARefusedMemberStoppedItsWritesConvertsEveryMemberOnce) {
  std::string ldif;
  std::map<std::string, std::string> limits;
  for (int i = 0; i < 100; ++i) {
    char cn[16];
    std::snprintf(cn, sizeof cn, "r%03d", i);
    limits[cn] = std::to_string(2000 + i);
    ldif += Member(cn, "Berlin", limits[cn]);
  }
  for (const char* writes : {"window", "single"}) {
    SCOPED_TRACE(std::string("members written ") + writes);
    if (std::string(writes) != "window") {  // a site of its own for each case
      site.reset();
      siteConf_.clear();
      site = OpenSite(GetParam(), {{"QVCommon", kCommonDem}, {"QListing", kCatalogDem}});
      ASSERT_TRUE(site);
    }
    Add(ldif);
    const std::string databases = site->DumpAll();
    RestartWithRuleFirst("access to dn.exact=\"cn=r040,ou=Members,o=Q-Velora\" attrs=SpendLimit\n  by * read\n");
    const ToolResult killed = RunTool("valtrane", {"run", "internal"},
                                      {"QVELORA_REGISTRY=" + site->registry(), std::string("QVELORA_NOW=") + kNow,
                                       std::string("QVELORA_DIRECTORY_WRITES=") + writes,
                                       "QV_TEST_CRASH_AT=directory-write-refused"});
    ASSERT_EQ(killed.status, 128 + 9) << killed.out << killed.err;
    EXPECT_TRUE(fs::exists(Journal()));
    EXPECT_EQ(site->DumpAll(), databases);
    RestartWithRuleFirst("");
    const ToolResult r = site->Valtrane({"run", "internal"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("written by an earlier run that did not commit were restored"), std::string::npos) << r.out;
    for (const auto& [cn, limit] : limits)
      EXPECT_EQ(Limit(cn), std::to_string(static_cast<long>(std::nearbyint(std::stol(limit) / 1.95583)))) << cn;
    EXPECT_FALSE(fs::exists(Journal()));
  }
}

// A run killed while its requests are outstanding: the offices' searches sent
// together (nothing written yet), or the first thousand members' modifications
// sent while the next members' entries are read. The next run restores what
// the journal lists and converts every member once.
TEST_P(SpendLimitTest, ARunKilledWithRequestsOutstandingConvertsEveryMemberOnce) {
  std::string ldif;
  std::map<std::string, long> limits;
  for (int i = 0; i < 1010; ++i) {
    char cn[16];
    std::snprintf(cn, sizeof cn, "q%04d", i);
    limits[cn] = 3000 + i;
    ldif += Member(cn, i % 2 == 0 ? "Berlin" : "Hamburg", std::to_string(limits[cn]));
  }
  struct Case {
    const char* point;
    bool journalLeft;  // whether the killed run had written members
  } cases[] = {{"directory-searches-outstanding", false}, {"directory-writes-outstanding", true}};
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("killed at ") + c.point);
    if (!first) {  // a site of its own for each case
      site.reset();
      siteConf_.clear();
      site = OpenSite(GetParam(), {{"QVCommon", kCommonDem}, {"QListing", kCatalogDem}});
      ASSERT_TRUE(site);
    }
    first = false;
    Add(ldif);
    const std::string databases = site->DumpAll();
    const ToolResult killed =
        RunTool("valtrane", {"run", "internal"},
                {"QVELORA_REGISTRY=" + site->registry(), std::string("QVELORA_NOW=") + kNow,
                 std::string("QV_TEST_CRASH_AT=") + c.point});
    ASSERT_EQ(killed.status, 128 + 9) << killed.out << killed.err;
    EXPECT_EQ(fs::exists(Journal()), c.journalLeft);
    EXPECT_EQ(site->DumpAll(), databases);
    const ToolResult r = site->Valtrane({"run", "internal"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::map<std::string, std::string> converted = Limits();
    for (const auto& [cn, limit] : limits)
      EXPECT_EQ(converted.count(cn) ? converted.at(cn) : "",
                std::to_string(static_cast<long>(std::nearbyint(limit / 1.95583))))
          << cn;
    EXPECT_FALSE(fs::exists(Journal()));
  }
}

TEST_P(SpendLimitTest, ALaterConvertersFailureRestoresTheMembers) {
  Add(Member("a1", "Berlin", "1000") + Member("p1", "Paris", "1000"));
  site->Exec("QVendo", "DROP TABLE PRODUCTPRICE;");
  const std::string databases = site->DumpAll();
  const std::string before = Dump();
  const ToolResult r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("QVendo."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The spend limits of 2 members written by this run were restored"), std::string::npos)
      << r.out;
  EXPECT_EQ(Limit("a1"), "1000");
  EXPECT_EQ(Limit("p1"), "1000");
  EXPECT_EQ(site->DumpAll(), databases);
}

TEST_P(SpendLimitTest, AMemberChangedSinceTheRunWroteItIsLeftAndReported) {
  // A journal as a run leaves it when it is killed after its writes; the
  // decision log says whether its databases committed.
  Add(Member("c1", "Elsewhere", "511") + Member("c2", "Elsewhere", "600") + Member("c3", "Elsewhere", "1000"));
  struct Case {
    const char* name;
    bool committed;
    const char* c1;  // written by the run, still its value
    const char* c2;  // changed by someone since
    const char* c3;  // the run's write never happened
    const char* note;
  } cases[] = {
      {"not committed", false, "1000", "600", "1000",
       "The spend limits of 1 member written by an earlier run that did not commit were restored"},
      {"committed", true, "511", "600", "1000", nullptr},
  };
  const std::string txlog = fs::canonical(site->registry()).string() + ".txlog";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Add("dn: cn=c1,ou=Members,o=Q-Velora\nchangetype: modify\nreplace: SpendLimit\nSpendLimit: 511\n\n");
    std::ofstream(Journal()) << JournalText("{T-1}", {{{"1000", "511", "cn=c1,ou=Members,o=Q-Velora"},
                                                       {"1200", "614", "cn=c2,ou=Members,o=Q-Velora"},
                                                       {"1000", "511", "cn=c3,ou=Members,o=Q-Velora"}}},
                                           1);
    std::ofstream(txlog, std::ios::trunc) << (c.committed ? "COMMIT {T-1}\n" : "");
    const ToolResult r = site->Valtrane({"test", "internal"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Limit("c1"), c.c1);
    EXPECT_EQ(Limit("c2"), c.c2);
    EXPECT_EQ(Limit("c3"), c.c3);
    if (c.note) {
      EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("The spend limits of 1 member written by an earlier run that did not commit were "
                           "changed or removed since and were left as they are"),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(r.out, "TEST SUCCESSFUL\n\nChanges were not yet committed\n");
    }
    EXPECT_FALSE(fs::exists(Journal()));
  }
}

TEST_P(SpendLimitTest, AJournalThatCannotBeReadStopsTheRunAndConvertsNobody) {
  Add(Member("a1", "Berlin", "1000"));
  // Whole and checksummed, but a record is no record: neither a limit nor a
  // member outside the members container is taken from it.
  for (const JournalRecord& bad : {JournalRecord{"1000", "5x11", "cn=a1,ou=Members,o=Q-Velora"},
                                   JournalRecord{"1000", "511", ""}}) {
    std::ofstream(Journal(), std::ios::trunc) << JournalText("{T-2}", {{bad}}, 1);
    const std::string databases = site->DumpAll();
    const ToolResult r = site->Valtrane({"run", "internal"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("does not prove itself complete: batch 1 of the 1 that its header counts holds a record "
                         "that cannot be read"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Limit("a1"), "1000");
    EXPECT_EQ(site->DumpAll(), databases);
    EXPECT_TRUE(fs::exists(Journal()));
  }
  std::ofstream(Journal(), std::ios::trunc)
      << JournalText("{T-2}", {{{"1000", "511", "cn=admin,o=Q-Velora"}}}, 1);
  const std::string databases = site->DumpAll();
  const ToolResult r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("\"cn=admin,o=Q-Velora\" is no entry of the members container"), std::string::npos) << r.out;
  EXPECT_EQ(Limit("a1"), "1000");
  EXPECT_EQ(site->DumpAll(), databases);
  EXPECT_TRUE(fs::exists(Journal()));
}

TEST_P(SpendLimitTest, ARunKilledWhileWritingIsFinishedByTheNextOneAndEveryMemberIsConvertedOnce) {
  std::string ldif;
  std::map<std::string, long> limits;
  auto converted = [](long limit) { return std::to_string(static_cast<long>(std::nearbyint(limit / 1.95583))); };
  for (int i = 0; i < 300; ++i) {
    char cn[16];
    std::snprintf(cn, sizeof cn, "k%03d", i);
    limits[cn] = 100000 + 7 * i;
    ldif += Member(cn, "Berlin", std::to_string(limits[cn]));
  }
  Add(ldif);
  const std::string databases = site->DumpAll();

  // The run is killed once the sixth member (in cn order) holds its new limit;
  // the directory server is held still meanwhile, so that the run cannot end
  // before. The members are written one by one, each answer awaited, so that
  // the run is caught between two of its writes.
  const std::string program = BinaryDir() + "/valtrane";
  std::vector<std::string> args{program, "run", "internal"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  qv::process::Options oneByOne;
  oneByOne.environment = {"QVELORA_DIRECTORY_WRITES=single"};
  std::vector<std::string> block = qv::process::EnvironmentWith(site->env()->ChildOptions(oneByOne).environment);
  std::vector<char*> envp;
  for (std::string& s : block) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  const pid_t slapd = std::stoi(ReadFile(Folder() + "/slapd.pid"));
  bool sixth = false;
  for (int i = 0; i < 20000 && !sixth; ++i) {
    sixth = Limit("k005") == converted(limits["k005"]);
    if (!sixth) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(slapd, SIGSTOP);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::kill(slapd, SIGCONT);
  ASSERT_TRUE(sixth);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it could be killed";
  int written = 0;
  for (const auto& [cn, limit] : limits) written += Limit(cn) == converted(limit) ? 1 : 0;
  ASSERT_GE(written, 6);
  ASSERT_LT(written, 300);
  EXPECT_TRUE(fs::exists(Journal()));
  EXPECT_EQ(site->DumpAll(), databases);

  const ToolResult r = site->Valtrane({"run", "internal"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("written by an earlier run that did not commit were restored"), std::string::npos) << r.out;
  for (const auto& [cn, limit] : limits) EXPECT_EQ(Limit(cn), converted(limit)) << cn;
  EXPECT_FALSE(fs::exists(Journal()));
}

TEST_P(SpendLimitTest, ACommitThatFailsAfterTheWritesRestoresTheMembers) {
  // Every converter succeeds and the members hold their new limits; then the
  // commit itself fails. The site's server refuses it at its deferred check of
  // the converted offices (PostgreSQL), or the decision to commit cannot be
  // recorded (a folder stands where it goes: the decision database that the
  // SQLite commit writes the run's id into, the decision log on PostgreSQL).
  Add(Member("a1", "Berlin", "1000") + Member("a2", "Hamburg", "2000") + Member("p1", "Paris", "1000") +
      Member("n1", "Bonn", "1000"));
  const std::string txlog = fs::canonical(site->registry()).string() +
                            (GetParam() == Backend::SQLite ? ".txdecisions.db" : ".txlog");
  struct Case {
    const char* name;
    bool postgresOnly;
    std::function<void()> arrange, mend;
    std::string cause;  // in the report's error
  } cases[] = {
      {"the server refuses the commit", true,
       [&] {
         site->Exec("QVCommon",
                    "CREATE FUNCTION REFUSE_OFFICE() RETURNS trigger LANGUAGE plpgsql AS "
                    "$$ BEGIN RAISE EXCEPTION 'office % refused at commit', NEW.OFFICEDESCRIPTION; END $$;\n"
                    "CREATE CONSTRAINT TRIGGER OFFICE_AT_COMMIT AFTER UPDATE ON OFFICE DEFERRABLE INITIALLY "
                    "DEFERRED FOR EACH ROW EXECUTE FUNCTION REFUSE_OFFICE();");
       },
       [&] { site->Exec("QVCommon", "DROP TRIGGER OFFICE_AT_COMMIT ON OFFICE;\nDROP FUNCTION REFUSE_OFFICE();"); },
       "refused at commit"},
      {"the decision cannot be recorded", false,
       [&] {
         fs::remove(txlog);
         fs::create_directory(txlog);
       },
       [&] { fs::remove(txlog); }, "\"" + txlog + "\""},
  };
  const std::string log = site->registry() + ".spendlimits.log";
  const std::string restoredNote = "Changes were not committed\n\nThe spend limits of 3 members written by this run were "
                                   "restored to their values before it; the list is in \"" +
                                   fs::canonical(site->registry()).string() + ".spendlimits.log\".";
  for (const Case& c : cases) {
    if (c.postgresOnly && GetParam() != Backend::PostgreSQL) continue;
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::string databases = site->DumpAll();
    fs::remove(log);

    // Without the backup before the run, which would refuse the decision log
    // that is a folder before the run began.
    const ToolResult r = site->Valtrane({"run", "internal", "--no-backup"});
    c.mend();
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // The error with its cause and the step that committed, then the note on
    // the members.
    EXPECT_EQ(r.out.rfind("Error\n\nDescription:\n", 0), 0u) << r.out;
    const size_t cause = r.out.find(c.cause);
    EXPECT_NE(cause, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n", cause), r.out.find("\n\nSource:\n- Valtrane\n- Converter.Main\n\n" + restoredNote))
        << r.out;
    for (const auto& [cn, limit] : std::map<std::string, std::string>{
             {"a1", "1000"}, {"a2", "2000"}, {"p1", "1000"}, {"n1", "1000"}})
      EXPECT_EQ(Limit(cn), limit) << cn;
    EXPECT_EQ(site->DumpAll(), databases);
    EXPECT_FALSE(fs::exists(Journal()));
    const std::string restored = ReadFile(log);
    for (const char* line : {"\trestored\tcn=a1,ou=Members,o=Q-Velora\t1000\t511\n",
                             "\trestored\tcn=a2,ou=Members,o=Q-Velora\t2000\t1023\n",
                             "\trestored\tcn=p1,ou=Members,o=Q-Velora\t1000\t152\n"})
      EXPECT_NE(restored.find(line), std::string::npos) << restored;
  }

  // With the commit possible again, the next run converts each member once.
  const ToolResult again = site->Valtrane({"run", "internal"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(ReportOf(again.out), "CONVERSION SUCCESSFUL\n\nChanges have been committed.\n");
  for (const auto& [cn, limit] : std::map<std::string, std::string>{
           {"a1", "511"}, {"a2", "1023"}, {"p1", "152"}, {"n1", "1000"}})
    EXPECT_EQ(Limit(cn), limit) << cn;
  EXPECT_FALSE(fs::exists(Journal()));
}

TEST_P(SpendLimitTest, AJournalThatDoesNotProveItselfCompleteStopsTheRunAndConvertsNobody) {
  // c1's write happened (it holds its new limit), c2's never did. Whatever the
  // journal lists is restored first (its run did not commit), then the run
  // converts every member once; a journal that cannot show that it lists every
  // member its run wrote stops the run instead.
  Add(Member("c1", "Berlin", "511") + Member("c2", "Berlin", "1000"));
  const std::vector<JournalRecord> first = {{"1000", "511", "cn=c1,ou=Members,o=Q-Velora"}};
  const std::vector<JournalRecord> second = {{"1000", "511", "cn=c2,ou=Members,o=Q-Velora"}};
  const std::string whole = JournalText("{T-5}", {first, second}, 2);
  const std::string tornSecond = JournalText("{T-5}", {first, second}, 1);
  auto cutAt = [&](const std::string& marker, size_t extra) { return whole.substr(0, whole.find(marker) + extra); };
  struct Case {
    const char* name;
    std::string text;
    const char* why;  // empty: the journal is accepted
  } cases[] = {
      {"emptied", "", "it is empty"},
      {"cut before the last batch", cutAt("B 2 ", 0), "batch 2 of the 2 that its header counts is missing or cut short"},
      {"cut at a line inside the last batch", cutAt("E 2 ", 0),
       "batch 2 of the 2 that its header counts is cut short before its end line"},
      {"cut mid-line", cutAt("M 1000 511 cn=c2", 9),
       "batch 2 of the 2 that its header counts is cut short after 0 of its 1 members"},
      {"cut inside the header", whole.substr(0, 40), "its SEALED line is cut short"},
      {"a limit changed", [&] {
         std::string t = whole;
         t.replace(t.find("M 1000 511 cn=c2"), 6, "M 1001");
         return t;
       }(), "batch 2 of the 2 that its header counts has been changed"},
      {"a count changed", [&] {
         std::string t = whole;
         t.replace(t.find("SEALED 0000000002"), 17, "SEALED 0000000001");
         return t;
       }(), "its SEALED line is damaged"},
      {"the format before", "Q-Velora spend-limit journal 1\nTX {T-5}\nM 1000 511 c1\n",
       "it was written by an earlier version of the kit"},
      // What a crash while a batch is appended leaves: the batch the header does
      // not count yet, whole or cut short; its members were not written.
      {"an uncounted batch cut mid-line", tornSecond.substr(0, tornSecond.find("M 1000 511 cn=c2") + 9), ""},
      {"an uncounted whole batch", tornSecond, ""},
      {"a journal that counts no batch", JournalText("{T-5}", {}, 0), ""},
  };
  const std::string txlog = fs::canonical(site->registry()).string() + ".txlog";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Add("dn: cn=c1,ou=Members,o=Q-Velora\nchangetype: modify\nreplace: SpendLimit\nSpendLimit: 511\n\n"
        "dn: cn=c2,ou=Members,o=Q-Velora\nchangetype: modify\nreplace: SpendLimit\nSpendLimit: 1000\n\n");
    std::ofstream(txlog, std::ios::trunc) << "";
    std::ofstream(Journal(), std::ios::trunc | std::ios::binary) << c.text;
    const std::string databases = site->DumpAll();
    // A stopped run is a real one (nothing may be converted); an accepted journal
    // is finished by a test run, which converts nothing itself.
    const ToolResult r = site->Valtrane({*c.why ? "run" : "test", "internal"});
    if (*c.why) {
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.out.find("The spend-limit journal \"" + Journal()), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\" does not prove itself complete: " + std::string(c.why)), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("so no member was converted. Compare the members' spend limits with the directory's "
                           "backup"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(Limit("c1"), "511");
      EXPECT_EQ(Limit("c2"), "1000");
      EXPECT_EQ(site->DumpAll(), databases);
      EXPECT_TRUE(fs::exists(Journal()));
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(Limit("c1"), c.text.find("cn=c1") != std::string::npos ? "1000" : "511");
      EXPECT_EQ(Limit("c2"), "1000");
      EXPECT_FALSE(fs::exists(Journal()));
    }
  }
  // Finished by a real run, every member is converted once.
  Add("dn: cn=c1,ou=Members,o=Q-Velora\nchangetype: modify\nreplace: SpendLimit\nSpendLimit: 511\n\n");
  std::ofstream(Journal(), std::ios::trunc | std::ios::binary)
      << tornSecond.substr(0, tornSecond.find("M 1000 511 cn=c2") + 9);
  const ToolResult r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Limit("c1"), "511");
  EXPECT_EQ(Limit("c2"), "511");
  EXPECT_FALSE(fs::exists(Journal()));
}

TEST_P(SpendLimitTest, ASymbolicLinkAtTheJournalsPathIsNeverFollowed) {
  Add(Member("a1", "Berlin", "1000"));
  char tmpl[] = "/tmp/qvoutside-XXXXXX";
  const fs::path outside = ::mkdtemp(tmpl);
  struct Case {
    const char* name;
    fs::path target;
    std::string content;  // of the target; none for a dangling link
  } cases[] = {
      {"dangling", outside / "written-here", ""},
      {"to a journal elsewhere", outside / "journal",
       JournalText("{T-6}", {{{"1000", "511", "cn=a1,ou=Members,o=Q-Velora"}}}, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) std::ofstream(c.target) << c.content;
    fs::create_symlink(c.target, Journal());
    const std::string databases = site->DumpAll();
    const ToolResult r = site->Valtrane({"run", "internal"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("does not prove itself complete: it is no regular file"), std::string::npos) << r.out;
    EXPECT_EQ(Limit("a1"), "1000");
    EXPECT_EQ(site->DumpAll(), databases);
    EXPECT_EQ(fs::exists(c.target), !c.content.empty());
    if (!c.content.empty()) {
      EXPECT_EQ(ReadFile(c.target.string()), c.content);
    }
    fs::remove(Journal());
  }
  // With the link gone the run converts.
  const ToolResult r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Limit("a1"), "511");
  EXPECT_FALSE(fs::exists(outside / "written-here"));
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// A run in this process on a disk that fails where the run's outcome is made
// durable: the spend-limit journal before any member is written, and (where
// the databases' decision is the log file's line, not SQLite's own commit) the
// decision itself. The run fails naming the file, and nothing was committed:
// every table and every member's limit is as before, and the next run on a
// sound disk converts each member once.
TEST_P(SpendLimitTest, ADiskThatFailsWhereTheRunIsMadeDurableCommitsNothing) {
  using qv::testing::Fault;
  using qv::testing::Op;
  struct Case {
    const char* name;
    Fault fault;
    bool decisionInLogFile;  // only where the log file holds the decision
    const char* named;       // what the report names
  } cases[] = {
      {"the journal's first batch not synced", {Op::Sync, ".spendlimits"}, false, ".spendlimits\""},
      {"the journal's header not written", {Op::Write, ".spendlimits.new"}, false, ".spendlimits.new\""},
      {"the journal not put in place", {Op::Link, ".spendlimits"}, false, ".spendlimits\""},
      {"the decision not synced", {Op::Sync, ".txlog"}, true, ".txlog\""},
  };
  Add(Member("a1", "Berlin", "1000") + Member("p1", "Paris", "1000") + Member("n1", "Bonn", "1000"));
  for (const Case& c : cases) {
    if (c.decisionInLogFile && GetParam() == Backend::SQLite) continue;
    SCOPED_TRACE(c.name);
    const std::string databases = site->DumpAll();
    qv::Env::Options options;
    options.registryPath = site->registry();
    options.now = site->env()->Now();  // the site's fixed clock
    const auto env = qv::testing::FaultEnv::Open(options);
    env->Fail(c.fault);
    valtrane::RunReport report;
    {
      qv::EnvScope scope(env);  // the engine is activated for this site
      report = valtrane::RunConversion(valtrane::Internal, qv::Variant(qv::SafeArray(std::vector<qv::Variant>{}, 0)),
                                       false);
    }
    EXPECT_EQ(env->struck(), 1);
    EXPECT_EQ(report.outcome, valtrane::Outcome::Error) << report.text;
    EXPECT_NE(report.text.find(c.named), std::string::npos) << report.text;
    EXPECT_NE(report.text.find("Changes were not committed"), std::string::npos) << report.text;
    EXPECT_EQ(site->DumpAll(), databases);
    for (const char* cn : {"a1", "p1", "n1"}) EXPECT_EQ(Limit(cn), "1000") << cn;
    EXPECT_FALSE(fs::exists(Journal()));
  }
  const ToolResult r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Limit("a1"), "511");
  EXPECT_EQ(Limit("p1"), "152");
  EXPECT_EQ(Limit("n1"), "1000");
}

INSTANTIATE_TEST_SUITE_P(Backends, SpendLimitTest, ::testing::ValuesIn(kBackends), BackendParamName());

}  // namespace
