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
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "SiteData.h"
#include "SiteFixture.h"
#include "qv/ds_server.h"

extern char** environ;

using namespace qvtest;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A member of the office `office`; no limit at all for an empty `limit`.
std::string Member(const std::string& cn, const std::string& office, const std::string& limit) {
  std::string ldif = "dn: cn=" + cn + ",ou=Members,o=Q-Velora\nobjectClass: Member\ncn: " + cn +
                     "\nsn: S\ngivenName: G\nQVUserType: 2\nmail: " + cn + "@example.com\nAdminOffice: " + office + "\n";
  if (!limit.empty()) ldif += "SpendLimit: " + limit + "\n";
  return ldif + "\n";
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
  EXPECT_EQ(r.out, "CONVERSION SUCCESSFUL\n\nChanges have been committed.\n");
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
  // Two offices of one description (in two EPC currencies): searched once, with
  // the factor of the first in the list (DEM before FRF).
  site->Exec("QVCommon",
             "INSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) VALUES (5, 'Berlin', 1, 'FRF');"
             "\nINSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) VALUES (6, 'BERLIN', 1, 'DEM');");
  Add(Member("b1", "Berlin", "1000"));
  const ToolResult r = site->Valtrane({"run", "internal"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Limit("b1"), "511");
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
  EXPECT_EQ(r.out, "CONVERSION SUCCESSFUL\n\nChanges have been committed.\n");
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
  EXPECT_NE(log.find("\trestored\ta1\t1000\t511\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\trestored\ta2\t2000\t1023\n"), std::string::npos) << log;

  // Mended, the next run converts each member once.
  RestartWithRuleFirst("");
  const ToolResult again = site->Valtrane({"run", "internal"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  for (const auto& [cn, limit] : std::map<std::string, std::string>{
           {"a1", "511"}, {"a2", "1023"}, {"a3", "1534"}, {"a4", "2045"}})
    EXPECT_EQ(Limit(cn), limit) << cn;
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
    std::ofstream(Journal()) << "Q-Velora spend-limit journal 1\nTX {T-1}\nM 1000 511 c1\nM 1200 614 c2\n"
                                "M 1000 511 c3\n";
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
  std::ofstream(Journal()) << "Q-Velora spend-limit journal 1\nTX {T-2}\nM 1000 5x11 a1\n";
  const std::string databases = site->DumpAll();
  const ToolResult r = site->Valtrane({"run", "internal"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("cannot be read: a limit is not a number"), std::string::npos) << r.out;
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
  // before.
  const std::string program = BinaryDir() + "/valtrane";
  std::vector<std::string> args{program, "run", "internal"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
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
  // recorded (a folder stands where the decision log goes).
  Add(Member("a1", "Berlin", "1000") + Member("a2", "Hamburg", "2000") + Member("p1", "Paris", "1000") +
      Member("n1", "Bonn", "1000"));
  const std::string txlog = fs::canonical(site->registry()).string() + ".txlog";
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

    const ToolResult r = site->Valtrane({"run", "internal"});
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
    for (const char* line : {"\trestored\ta1\t1000\t511\n", "\trestored\ta2\t2000\t1023\n",
                             "\trestored\tp1\t1000\t152\n"})
      EXPECT_NE(restored.find(line), std::string::npos) << restored;
  }

  // With the commit possible again, the next run converts each member once.
  const ToolResult again = site->Valtrane({"run", "internal"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "CONVERSION SUCCESSFUL\n\nChanges have been committed.\n");
  for (const auto& [cn, limit] : std::map<std::string, std::string>{
           {"a1", "511"}, {"a2", "1023"}, {"p1", "152"}, {"n1", "1000"}})
    EXPECT_EQ(Limit(cn), limit) << cn;
  EXPECT_FALSE(fs::exists(Journal()));
}

INSTANTIATE_TEST_SUITE_P(Backends, SpendLimitTest, ::testing::ValuesIn(kBackends), BackendParamName());

}  // namespace
