// The membership library against a real directory server: the LDAP module's
// attribute access and search, User (binding by common name, spend limit in the
// regional format, office, identifiers) and Members (criteria, sorting, the
// listing's failures and log lines), page hosts, and a site made by qvsite.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "LDAP.h"
#include "MembershipTestSupport.h"
#include "affilio/affilio.h"
#include "ds_testing.h"
#include "locale_testing.h"
#include "qv/asp.h"
#include "qv/com.h"
#include "qv/ds.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/mts.h"
#include "qv/process.h"
#include "qv/registry.h"

namespace fs = std::filesystem;

namespace {

using namespace membershiptest;

// Password of the script account. It is hashed into that entry's userPassword when the suite
// loads, and each fixture writes it to the suite's MemScriptCode, so the library can bind as that
// account. The wrong-password test overwrites it in its own registry only.
const char* const kCode = "Scr1pt-Code-4711";
const char* const kScriptUser = "cn=QVMemScriptUser,ou=members,o=Q-Velora";
// The number every not-bound failure carries; the expected descriptions show it as "(80040320)".
// The cast turns the unsigned literal into the signed 32-bit value that ComError::number is
// compared with.
constexpr int32_t kNotBound = static_cast<int32_t>(0x80040320u);

// Flattens a Variant array into strings. An empty element becomes "", so an attribute the entry
// lacks reads as {""} rather than as no elements.
std::vector<std::string> Texts(const qv::Variant& v) {
  std::vector<std::string> out;
  for (const qv::Variant& item : v.array().items()) out.push_back(item.isEmpty() ? "" : item.toString());
  return out;
}

// One member entry in LDIF; values in base64 where they are not plain.
std::string Member(const std::string& cn, const std::vector<std::pair<std::string, std::string>>& values) {
  // Only shortens the calls below; LdifLine decides how each value is written.
  auto line = [](const std::string& name, const std::string& value) { return qv::ds::LdifLine(name, value); };
  // Only the DN's value is escaped, so "Müller, Hans" and "a=b" become one RDN each instead of
  // splitting at the comma or equals sign. The cn attribute itself keeps the raw name.
  std::string ldif = line("dn", "cn=" + qv::ds::EscapeDnValue(cn) + ",ou=Members,o=Q-Velora") +
                     "objectClass: Member\n" + line("cn", cn);
  for (const auto& [name, value] : values) ldif += line(name, value);
  // The blank line ends the entry, so entries can simply be concatenated into one LDIF text.
  return ldif + "\n";
}

// A private site (registry with the library, the suite's components and the
// membership service registered; web site 1 -> membership server 4 -> this
// directory) and one directory server for the whole suite of tests.
class DirectoryTest : public ::testing::Test {
 protected:
  // Builds the whole directory once for all tests. Tests that write use their own entries
  // (writer1, writer2, fritz) so the others' data stays as loaded.
  static void SetUpTestSuite() {
    // Starts from the member schema, so the Member class and its attributes exist before any entry
    // is loaded.
    directory_ = new qv::test::TestDirectory({QV_MEMBER_SCHEMA});
    // Base organisation, the Members container (its description is read by the page-host test) and
    // the script account, whose password is stored only as a hash of kCode.
    std::string ldif =
        "dn: o=Q-Velora\nobjectClass: organization\no: Q-Velora\n\n"
        "dn: ou=Members,o=Q-Velora\nobjectClass: organizationalUnit\nou: Members\ndescription: all members\n\n"
        "dn: cn=QVMemScriptUser,ou=Members,o=Q-Velora\nobjectClass: applicationProcess\n"
        "objectClass: simpleSecurityObject\ncn: QVMemScriptUser\nuserPassword: " +
        qv::ds::HashPassword(kCode) + "\n\n";
    using V = std::vector<std::pair<std::string, std::string>>;
    // Every listed member gets an office, a QVUserType and both names. Repeating a name in `more`
    // gives a multi-valued attribute, as with anna's two mails.
    auto person = [](const std::string& office, const std::string& type, V more) {
      V v{{"AdminOffice", office}, {"QVUserType", type}, {"givenName", "G"}, {"sn", "S"}};
      v.insert(v.end(), more.begin(), more.end());
      return v;
    };
    // Directory order: carl, anna, bert (Berlin); sorted by cn: anna, bert, carl.
    ldif += Member("carl", person("Berlin", "2", {{"BusinessPartnerID", "n/a"}, {"mail", "carl@example.com"}}));
    // anna has every optional attribute. Her SpendLimit of 1500 reads back scaled by 10000, as
    // 15000000, and her two mails read back in this order.
    ldif += Member("anna", person("Berlin", "2",
                                  {{"BusinessPartnerID", "7"}, {"mail", "anna.old@example.com"},
                                   {"mail", "anna@example.com"}, {"SpendLimit", "1500"}, {"QVApps", "Q-Vendo"},
                                   {"QVApps", "Q-Acquire"}, {"GUID", "{A-1}"}, {"ProfileCN", "Buyer"}}));
    // bert is the only Berlin member of type 3 and has no BusinessPartnerID, so his listing field
    // is null.
    ldif += Member("bert", person("Berlin", "3", {{"mail", "bert@example.com"}}));
    // emil has no QVUserType, so a search without criteria, which requires that attribute, never
    // lists him.
    ldif += Member("emil", {{"AdminOffice", "Berlin"}, {"mail", "e@example.com"}, {"sn", "S"}, {"givenName", "G"}});
    ldif += Member("dora", person("Paris", "2", {{"mail", "dora@example.com"}}));
    // Two entries kept only for the write tests, so their changes never reach another test's
    // expectations.
    ldif += Member("writer1", person("Hamburg", "2", {{"mail", "w1@example.com"}}));
    ldif += Member("writer2", person("Hamburg", "2", {{"mail", "w2@example.com"}}));
    // Names and offices that only escaping keeps apart.
    ldif += Member("M\xc3\xbcller, Hans", person("Sales (EU) * \\ 1", "2", {{"mail", "m@x"}, {"SpendLimit", "10"}}));
    // Differs from the entry above only by "x" for "*" in the office and by the missing ", Hans".
    // Every entry in this group has its own spend limit, so the binding test can tell which entry
    // was bound (10 reads as 100000).
    ldif += Member("M\xc3\xbcller", person("Sales (EU) x \\ 1", "2", {{"mail", "m2@x"}, {"SpendLimit", "11"}}));
    // "a=b" and "a", like "Sales" and "Sales (EU) *", differ only by characters that DN or filter
    // escaping must keep.
    ldif += Member("a=b", person("Sales", "2", {{"mail", "ab@x"}, {"SpendLimit", "20"}}));
    ldif += Member("a", person("Sales (EU) *", "2", {{"mail", "a@x"}, {"SpendLimit", "30"}}));
    // 1000 members with SpendLimit 0 to 999 for the bind-count test, whose sum is 0+1+…+999 =
    // 499500.
    for (int i = 0; i < 1000; ++i) {
      char cn[16];
      // Zero-padding makes sorting by cn match numeric order (bulk0000 … bulk0999). Eight
      // characters plus the terminator fit in the 16-byte buffer.
      std::snprintf(cn, sizeof cn, "bulk%04d", i);
      ldif += Member(cn, person("Bulk", "2", {{"mail", std::string(cn) + "@x"}, {"SpendLimit", std::to_string(i)}}));
    }
    // Entries are loaded before the server starts, so every test sees the full directory.
    directory_->Load(ldif);
    directory_->Start();
  }
  // The directory lives for the whole suite and is released only after its last test.
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }

  // Each test gets a fresh temporary folder and registry, so registry changes such as
  // MemScriptCode or IISVirtId last only for that test.
  DirectoryTest() {
    // mkdtemp replaces the X's in tmpl in place and returns that path.
    char tmpl[] = "/tmp/affiliods.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    registry_ = (dir_ / "registry.reg").string();
    // Writes only the registry file's header line, with CRLF line ends; the settings below fill
    // it.
    std::ofstream(registry_) << "Windows Registry Editor Version 5.00\r\n\r\n";
    // The site keeps its log next to its registry, which is where Log() reads qvelora.log.
    site_ = qv::Env::Open(registry_);
    scope_.emplace(site_);  // the components this test activates work on the site
    // The three libraries must be registered on this site before any object is created by its
    // class id.
    for (const char* lib : {"Affilio", "QVelora", "MemAdmin"}) qv::com::RegisterLibrary(Lib(lib));
    // Changing IISVirtId to a web site with no membership server under kBrok breaks the chain to
    // the directory, as the test without ServerInfo does with site 2.
    qv::reg::SetString(*site_, kSuite, "IISVirtId", "1");
    qv::reg::SetString(*site_, kSuite, "MemScriptCode", kCode);
    qv::reg::SetString(*site_, kSuite, "LogFile", "qvelora.log");
    qv::reg::SetString(*site_, kBrok, "1", "4");
    // Membership server 4's ADsPath is the directory's organisation, so the library's paths start
    // with Prefix().
    qv::reg::SetString(*site_, kAuo + "\\4", "ADsPath", Prefix() + "/o=Q-Velora");
  }
  // The scope ends before the folder is removed, so nothing still works on a site whose files are
  // gone.
  ~DirectoryTest() override {
    scope_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The server part of every ADsPath, followed by "/" and a DN.
  static std::string Prefix() { return directory_->prefix(); }
  // Returns "" when nothing was logged, which is how tests assert that no line was written.
  std::string Log() { return ReadFile(dir_ / "qvelora.log"); }

  // Names web site 1 and this directory's prefix directly, so objects given it do not look up the
  // server in the registry.
  std::shared_ptr<affilio::IServerInfo> NewServerInfo() {
    auto info = qv::com::QueryInterface<affilio::IServerInfo>(qv::com::CreateObjectByClsid(affilio::kClsidServerInfo));
    info->Init(1, Prefix());
    return info;
  }
  // With withServerInfo false the User has to find its server through the site's registry.
  std::shared_ptr<affilio::IUser> NewUser(bool withServerInfo = true) {
    auto user = qv::com::QueryInterface<affilio::IUser>(qv::com::CreateObjectByClsid(affilio::kClsidUser));
    if (withServerInfo) user->SetServerInfo(NewServerInfo());
    return user;
  }
  // Init binds the new User to the member with that common name.
  std::shared_ptr<affilio::IUser> Bound(const std::string& cn) {
    auto user = NewUser();
    user->Init(cn);
    return user;
  }
  std::shared_ptr<affilio::IMembers> NewMembers(bool withServerInfo = true) {
    auto members = qv::com::QueryInterface<affilio::IMembers>(qv::com::CreateObjectByClsid(affilio::kClsidMembers));
    if (withServerInfo) members->SetServerInfo(NewServerInfo());
    return members;
  }
  // The directory's own value of a member's attribute, read as the process.
  static std::vector<std::string> Stored(const std::string& cn, const std::string& attribute) {
    auto entry = qv::ds::OpenDSObject(Prefix() + "/cn=" + qv::ds::EscapeDnValue(cn) + ",ou=Members,o=Q-Velora", "", "");
    try {
      return Texts(entry->GetEx(attribute));
    } catch (const qv::ComError&) {
      return {};
    }
  }
  // GetQVUsers expects an array of terms; a single text is refused with a type mismatch.
  static qv::Variant Criteria(const std::vector<std::string>& terms) {
    std::vector<qv::Variant> items;
    for (const auto& t : terms) items.emplace_back(t);
    return qv::Variant(qv::SafeArray(std::move(items)));
  }
  // Returns nothing for an empty recordset without moving to its first row. A null field is shown
  // as "<null>" so it stays apart from an empty text.
  static std::vector<std::string> Column(const qv::db::RecordsetPtr& rs, const std::string& field) {
    std::vector<std::string> values;
    if (rs->RecordCount() == 0) return values;
    for (rs->MoveFirst(); !rs->IsEOF(); rs->MoveNext()) {
      const qv::Variant v = rs->Value(field);
      values.push_back(v.isNull() ? "<null>" : v.toString());
    }
    return values;
  }

  // The one server shared by all tests of the suite; only the fixture's own fields are per test.
  static qv::test::TestDirectory* directory_;
  fs::path dir_;
  std::string registry_;
  std::shared_ptr<qv::Env> site_;
  // Optional so the destructor can end the scope before it removes the folder.
  std::optional<qv::EnvScope> scope_;
};
qv::test::TestDirectory* DirectoryTest::directory_ = nullptr;

// --------------------------------------------------------------- User, LDAP

TEST_F(DirectoryTest, AttributesAreListsAndAMissingOneIsOneEmptyElementWithoutALogLine) {
  auto anna = Bound("anna");
  EXPECT_EQ(Texts(anna->GetAttribValue("mail")),
            (std::vector<std::string>{"anna.old@example.com", "anna@example.com"}));
  // An absent attribute is one empty element, not an error and not an empty list.
  EXPECT_EQ(Texts(anna->GetAttribValue("title")), std::vector<std::string>{""});
  EXPECT_EQ(Texts(anna->GetAttribValue("cn")), std::vector<std::string>{"anna"});
  EXPECT_EQ(anna->GetGUID(), "{A-1}");
  EXPECT_EQ(anna->GetProfileCN(), "Buyer");
  EXPECT_EQ(anna->GetAdminOffice(), "Berlin");
  // Amounts are scaled by 10000: 1500 → 15000000, and carl's -1 → -10000.
  EXPECT_EQ(anna->GetSpendLimit().scaled, 15000000);
  auto carl = Bound("carl");
  EXPECT_EQ(carl->GetSpendLimit().scaled, -10000);  // no spend limit: -1
  EXPECT_EQ(carl->GetGUID(), "");
  EXPECT_EQ(carl->GetProfileCN(), "");
  // Reading absent attributes writes no log line.
  EXPECT_EQ(Log(), "");
}

TEST_F(DirectoryTest, SpendLimitIsWrittenAsTextInTheRegionalFormatOnSetInfo) {
  // Uses a decimal-point locale, so amounts are written with "." until the German scope below.
  qv::test::ThreadNumericLocale point("C");
  auto w = Bound("writer1");
  EXPECT_EQ(w->GetSpendLimit().scaled, -10000);
  // Written and released without SetInfo: the directory stays as it was.
  w->PutSpendLimit(qv::Currency::fromScaled(12345000));
  EXPECT_EQ(w->GetSpendLimit().scaled, 12345000);  // pending on the entry
  // Releasing the User without SetInfo drops the pending value.
  w.reset();
  EXPECT_TRUE(Stored("writer1", "SpendLimit").empty());

  w = Bound("writer1");
  w->PutSpendLimit(qv::Currency::fromScaled(12345000));
  w->SetInfo();
  // 12345000 / 10000 = 1234.5, written without trailing zeros.
  EXPECT_EQ(Stored("writer1", "SpendLimit"), std::vector<std::string>{"1234.5"});
  w->PutSpendLimit(qv::Currency::fromScaled(-50000));
  w->SetInfo();
  // -50000 / 10000 = -5, written with no decimal part.
  EXPECT_EQ(Stored("writer1", "SpendLimit"), std::vector<std::string>{"-5"});
  {
    // Under a comma locale the same conversion writes 992500 as "99,25" and reads it back to the
    // same scaled value.
    qv::test::ThreadNumericLocale german("de_DE.UTF-8");
    // The test cannot continue without this locale, so it stops here rather than checking the
    // wrong format.
    ASSERT_TRUE(german.ok()) << "the locale de_DE.UTF-8 is missing (scripts/setup makes it)";
    auto g = Bound("writer1");
    EXPECT_EQ(g->GetSpendLimit().scaled, -50000);
    g->PutSpendLimit(qv::Currency::fromScaled(992500));
    g->SetInfo();
    EXPECT_EQ(Stored("writer1", "SpendLimit"), std::vector<std::string>{"99,25"});
    EXPECT_EQ(Bound("writer1")->GetSpendLimit().scaled, 992500);
  }
  // Under a decimal-point locale that text is no amount: an error, never 9925.
  EXPECT_EQ(Failure([&] { Bound("writer1")->GetSpendLimit(); }).number(), qv::err::TypeMismatch);
  EXPECT_EQ(Log(), "");
}

TEST_F(DirectoryTest, AnEmptyOfficeRemovesTheAttributeAndDoesNothingWhenItIsAbsent) {
  auto w = Bound("writer2");
  w->PutAdminOffice("Bonn");
  w->SetInfo();
  EXPECT_EQ(Stored("writer2", "AdminOffice"), std::vector<std::string>{"Bonn"});
  // An empty office removes the attribute rather than storing an empty text.
  w->PutAdminOffice("");
  w->SetInfo();
  EXPECT_TRUE(Stored("writer2", "AdminOffice").empty());
  auto again = Bound("writer2");
  EXPECT_EQ(again->GetAdminOffice(), "");
  // Clearing an office the entry no longer has neither fails nor writes a log line.
  again->PutAdminOffice("");
  again->SetInfo();
  EXPECT_TRUE(Stored("writer2", "AdminOffice").empty());
  // Puts back writer2's loaded office.
  w->PutAdminOffice("Hamburg");
  w->SetInfo();
  EXPECT_EQ(Log(), "");
}

TEST_F(DirectoryTest, AnUnboundUserFailsWithNotBoundAndLogsOnce) {
  // Has a ServerInfo but was never given Init, so it is bound to no member.
  auto user = NewUser();
  struct Case {
    std::function<void()> call;
    std::string source, description;
  };
  // For each call, the error's source and its full description, including the property involved.
  // PutSpendLimit's 10000 scaled shows as "to 1".
  const std::vector<Case> cases = {
      {[&] { user->GetADsPath(); }, "Affilio.User.ADsPath",
       "\r\nMETHOD: Affilio.User.ADsPath caught: Object not bound to a user. Please call BindAs first(80040320)."},
      {[&] { user->GetDN(); }, "Affilio.User.DN",
       "\r\nMETHOD: Affilio.User.DN caught: Object not bound to a user. Please call BindAs first(80040320)."},
      {[&] { user->GetSpendLimit(); }, "Affilio.LDAP.GetAttribValue",
       "\r\nMETHOD: Affilio.LDAP.GetAttribValue caught: Not bound to an Active Directory Object(80040320). "
       "Additional information: Getting value of property: SpendLimit"},
      {[&] { user->PutSpendLimit(qv::Currency::fromScaled(10000)); }, "Affilio.LDAP.SetAttribValue",
       "\r\nMETHOD: Affilio.User.SetAttribValue caught: Object not bound to an Active Directory Object(80040320). "
       "Additional information: Setting value of property: SpendLimit to 1"},
      {[&] { user->PutAdminOffice(""); }, "Affilio.LDAP.ClearAttribValue",
       "\r\nMETHOD: Affilio.User.ClearAttribValue caught: Object not bound to an Active Directory Object(80040320). "
       "Additional information: Clearing property: AdminOffice"},
  };
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const qv::ComError e = Failure(c.call);
    EXPECT_EQ(e.number(), kNotBound);
    EXPECT_EQ(e.source(), c.source);
    EXPECT_EQ(e.description(), c.description);
    // Each failing call appends exactly one log line, so after the n-th case the log holds n
    // lines.
    EXPECT_EQ(Lines(Log()).size(), ++lines);
  }
  // SetInfo fails with the same number; its description is not checked.
  EXPECT_EQ(Failure([&] { user->SetInfo(); }).number(), kNotBound);
}

TEST_F(DirectoryTest, DistinguishedNameIsTheEntryNameAndTheContainersName) {
  // The DN is the ADsPath without the server prefix.
  EXPECT_EQ(Bound("anna")->GetDN(), "cn=anna,ou=Members,o=Q-Velora");
  EXPECT_EQ(Bound("anna")->GetADsPath(), Prefix() + "/cn=anna,ou=Members,o=Q-Velora");
  // Through a server path whose socket folder holds the letters "ou" in any case,
  // and a container name in another letter case: still cut at the container.
  char tmpl[] = "/tmp/qvHoUse-XXXXXX";
  // The folder name "qvHoUse-…" holds "ou" in mixed case, and the symlink puts it into the server
  // path. The DN must still be cut at the container and not at that text.
  const fs::path link = fs::path(::mkdtemp(tmpl)) / "d";
  fs::create_directory_symlink(directory_->folder(), link);
  // Opens the entry through the link, with the container written "OU=members", then binds a User
  // to it.
  auto entry = qv::ds::OpenDSObject(qv::ds::ServerPathPrefix(link.string()) + "/cn=anna,OU=members,o=Q-Velora", "", "");
  auto user = NewUser();
  user->BindToADsObject(entry);
  // The DN keeps the letter case of the path it was bound through.
  EXPECT_EQ(user->GetDN(), "cn=anna,OU=members,o=Q-Velora");
  std::error_code ec;
  // The symlink and its temporary folder are removed; the directory it pointed to stays.
  fs::remove_all(link.parent_path(), ec);
}

TEST_F(DirectoryTest, CommonNamesWithCommaOrEqualsBindTheirOwnEntry) {
  // Expected limits are each entry's SpendLimit times 10000: 10, 11, 20 and 30.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"M\xc3\xbcller, Hans", 100000}, {"M\xc3\xbcller", 110000}, {"a=b", 200000}, {"a", 300000}};
  for (const auto& [cn, limit] : cases) {
    SCOPED_TRACE(cn);
    auto user = Bound(cn);
    EXPECT_EQ(user->GetSpendLimit().scaled, limit);
    EXPECT_EQ(Texts(user->GetAttribValue("cn")), std::vector<std::string>{cn});
  }
}

// Without a ServerInfo of its own, User finds the server through the suite's
// registry component (web site 1) and the membership service.
TEST_F(DirectoryTest, AUserWithoutServerInfoFindsTheSitesServer) {
  // Without a ServerInfo, Init finds the server through IISVirtId 1, then kBrok, then server 4's
  // ADsPath.
  auto user = NewUser(false);
  user->Init("anna");
  EXPECT_EQ(user->GetADsPath(), Prefix() + "/cn=anna,ou=Members,o=Q-Velora");
  // kBrok has no entry for site 2, so the next Init finds no server and fails under BindAs.
  qv::reg::SetString(kSuite, "IISVirtId", "2");  // a web site that no membership server serves
  const qv::ComError e = Failure([&] { NewUser(false)->Init("anna"); });
  EXPECT_NE(e.description().find("METHOD: Affilio.User.BindAs caught: "), std::string::npos) << e.description();
}

TEST_F(DirectoryTest, InitOfAnUnknownMemberFailsUnderBindAsWithTheDirectorysNumber) {
  // The directory's no-such-object number passes through unchanged; only the description is
  // prefixed.
  const qv::ComError e = Failure([&] { NewUser()->Init("nobody"); });
  EXPECT_EQ(e.number(), qv::err::DsNoSuchObject);
  EXPECT_EQ(e.description().rfind("\r\nMETHOD: Affilio.User.BindAs caught: ", 0), 0u) << e.description();
  // The failed Init writes one log line.
  EXPECT_EQ(Lines(Log()).size(), 1u);
}

// --------------------------------------------------------------- Members

TEST_F(DirectoryTest, OfficesMembersComeSortedByCnWithTheirFields) {
  auto members = NewMembers();
  // Lists Berlin's members sorted by cn.
  auto rs = members->GetQVUsers(Criteria({"AdminOffice=Berlin"}), "cn");
  ASSERT_EQ(rs->RecordCount(), 3);
  // Six fields in this order, whether or not rows are found.
  const std::vector<std::string> names{"ADsPath", "BusinessPartnerID", "mail", "cn", "givenName", "sn"};
  ASSERT_EQ(rs->Fields().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(rs->Fields()[i].name, names[i]);
  // BusinessPartnerID is a nullable integer, so an absent value is null and an unreadable one
  // becomes 0. ADsPath is sized 255.
  EXPECT_EQ(rs->Fields()[1].type, qv::db::adInteger);
  EXPECT_EQ(rs->Fields()[1].attributes, qv::db::adFldIsNullable);
  EXPECT_EQ(rs->Fields()[0].definedSize, 255);
  EXPECT_EQ(Column(rs, "cn"), (std::vector<std::string>{"anna", "bert", "carl"}));
  EXPECT_EQ(Column(rs, "mail"), (std::vector<std::string>{"anna@example.com", "bert@example.com", "carl@example.com"}));
  // anna has 7, bert has none (null) and carl's "n/a" is shown as 0.
  EXPECT_EQ(Column(rs, "BusinessPartnerID"), (std::vector<std::string>{"7", "<null>", "0"}));
  EXPECT_EQ(Column(rs, "ADsPath")[0], Prefix() + "/cn=anna,ou=Members,o=Q-Velora");
  // carl's partner number is no number: one log line names him, nothing is raised.
  const auto lines = Lines(Log());
  ASSERT_EQ(lines.size(), 1u) << Log();
  EXPECT_NE(lines[0].find("Affilio.Members.AddUserToResultSet caught: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Additional information: Invalid BusinessPartnerID for user carl -- value set to 0 in "
                          "resultset"),
            std::string::npos)
      << lines[0];
  // Without a sort, the directory's order.
  EXPECT_EQ(Column(members->GetQVUsers(Criteria({"AdminOffice=Berlin"}), ""), "cn"),
            (std::vector<std::string>{"carl", "anna", "bert"}));
}

TEST_F(DirectoryTest, CriteriaAreTermsInListOrderAfterTheMemberTest) {
  // The query text is the base in angle brackets, then "(&(objectClass=<class>)" followed by the
  // filter and ")", then the attributes and the scope, all joined by ";".
  EXPECT_EQ(affilio::LDAP::QueryText("LDAP://h:389/ou=Members,o=Q-Velora", "Member", "(QVUserType=*)",
                                     "ADsPath,cn,BusinessPartnerID,mail,givenName,sn", "onelevel"),
            "<LDAP://h:389/ou=Members,o=Q-Velora>;(&(objectClass=Member)(QVUserType=*));ADsPath,cn,"
            "BusinessPartnerID,mail,givenName,sn;onelevel");
  auto members = NewMembers();
  // Without criteria: every member that has QVUserType (emil has none).
  auto all = Column(members->GetQVUsers(qv::Variant(qv::ObjectPtr()), ""), "cn");
  EXPECT_EQ(std::count(all.begin(), all.end(), "emil"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "dora"), 1);
  // Several terms are ANDed, so only Berlin members of type 3 remain.
  EXPECT_EQ(Column(members->GetQVUsers(Criteria({"AdminOffice=Berlin", "QVUserType=3"}), "cn"), "cn"),
            std::vector<std::string>{"bert"});
  // Nothing found: the six fields and no rows.
  auto none = members->GetQVUsers(Criteria({"AdminOffice=Atlantis"}), "cn");
  EXPECT_EQ(none->RecordCount(), 0);
  EXPECT_EQ(none->Fields().size(), 6u);
  // A single text is no list of criteria.
  const qv::ComError e = Failure([&] { members->GetQVUsers(qv::Variant("AdminOffice=Berlin"), "cn"); });
  EXPECT_EQ(e.number(), qv::err::TypeMismatch);
  EXPECT_NE(e.description().find("METHOD: Affilio.Members.GetQVUsers caught: "), std::string::npos);
}

TEST_F(DirectoryTest, AnOfficeWithFilterCharactersFindsExactlyItsMembersWhenTheCallerEscapesIt) {
  auto members = NewMembers();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Sales (EU) * \\ 1", "M\xc3\xbcller, Hans"}, {"Sales (EU) x \\ 1", "M\xc3\xbcller"},
      {"Sales (EU) *", "a"}, {"Sales", "a=b"}};
  for (const auto& [office, cn] : cases) {
    SCOPED_TRACE(office);
    EXPECT_EQ(Column(members->GetQVUsers(Criteria({"AdminOffice=" + qv::ds::EscapeFilterValue(office)}), "cn"), "cn"),
              std::vector<std::string>{cn});
    // Unescaped, the description is no filter term of its own: refused, not
    // read as a pattern or as more terms.
    if (office.find_first_of("()\\") != std::string::npos) {
      const qv::ComError e = Failure([&] { members->GetQVUsers(Criteria({"AdminOffice=" + office}), "cn"); });
      EXPECT_EQ(e.number(), qv::ds::kErrFilterUnknown);
    }
  }
}

// A criterion is a filter term the calling page writes: wildcards, presence and
// compound terms keep their meaning; a text that is not one well-formed term
// (and so could close the surrounding "(&" group) is refused before any search.
TEST_F(DirectoryTest, CriteriaAreFilterTermsWithWildcardsPresenceAndCompoundsButNeverMoreThanOneTerm) {
  // Each case gives the criteria and the names expected, sorted by cn.
  auto members = NewMembers();
  const struct {
    std::vector<std::string> criteria;
    std::vector<std::string> names;
  } found[] = {
      {{"cn=an*"}, {"anna"}},
      {{"cn=*ra"}, {"dora"}},
      {{"AdminOffice=Berlin", "mail=*"}, {"anna", "bert", "carl"}},
      {{"GUID=*"}, {"anna"}},
      {{"|(AdminOffice=Berlin)(AdminOffice=Paris)", "cn=*r*"}, {"bert", "carl", "dora"}},
      {{"|(AdminOffice=Berlin)(AdminOffice=Paris)"}, {"anna", "bert", "carl", "dora"}},
      {{"&(AdminOffice=Berlin)(!(QVUserType=2))"}, {"bert"}},
      {{"!(AdminOffice=Bulk)", "cn=writer*"}, {"writer1", "writer2"}},
      {{"cn:caseExactMatch:=anna"}, {"anna"}},
      {{"AdminOffice=Sales \\28EU\\29 \\2a"}, {"a"}},
  };
  // The first criterion names the case in failure messages.
  for (const auto& c : found) {
    SCOPED_TRACE(c.criteria.front());
    EXPECT_EQ(Column(members->GetQVUsers(Criteria(c.criteria), "cn"), "cn"), c.names);
  }
  // Texts that are not exactly one well-formed term: extra closing or opening parentheses, a stray
  // "(", a double "*", an invalid escape, "~=" with a wildcard, an empty text, an attribute
  // without operator, a term already in parentheses, and an unclosed group.
  const std::vector<std::string> refused = {
      "cn=x)(objectClass=*",                   // closes the term and adds one
      "AdminOffice=Nowhere)(|(objectClass=*",  // closes the group's term, opens another
      "cn=anna))(|(cn=*",
      "|(cn=anna)(cn=bert)) (cn=*",
      "cn=a(b",
      "cn=a**b",
      "cn=x\\zz",
      "cn~=a*",
      "",
      "cn",
      "(cn=anna)",
      "&(cn=anna",
  };
  // Each refusal should add exactly one log line, counted from here.
  const size_t before = Lines(Log()).size();
  for (const std::string& criterion : refused) {
    SCOPED_TRACE(criterion);
    // A valid term comes first, so the refusal is for the bad term alone and not for an empty or
    // single list.
    const qv::ComError e = Failure([&] { members->GetQVUsers(Criteria({"AdminOffice=Berlin", criterion}), "cn"); });
    EXPECT_EQ(e.number(), qv::ds::kErrFilterUnknown);
    // The description quotes the refused criterion exactly as given.
    EXPECT_NE(e.description().find("METHOD: Affilio.Members.GetQVUsers caught: The criterion \"" + criterion +
                                   "\" is not one search filter term: "),
              std::string::npos)
        << e.description();
  }
  // One line per refused criterion, none for the lists that were searched.
  EXPECT_EQ(Lines(Log()).size(), before + refused.size());
}

// Several lists of criteria searched together: each listing is what its own
// GetQVUsers gives, in the lists' order; a list whose criteria are refused (or
// a member that ends a listing) raises, once, what its own GetQVUsers raises.
TEST_F(DirectoryTest, ListingsOfSeveralCriteriaTogetherAreThoseOfEachAlone) {
  auto members = NewMembers();
  // The Berlin list appears first and last, so a repeated list also gets its own listing.
  const std::vector<std::vector<std::string>> lists = {
      {"AdminOffice=Berlin"},
      {"AdminOffice=Paris"},
      {"AdminOffice=Atlantis"},
      {"AdminOffice=Berlin", "QVUserType=3"},
      {"|(AdminOffice=Berlin)(AdminOffice=Paris)"},
      {"AdminOffice=" + qv::ds::EscapeFilterValue("Sales (EU) *")},
      {"AdminOffice=Berlin"},
  };
  std::vector<qv::Variant> criteria;
  for (const auto& list : lists) criteria.push_back(Criteria(list));
  // Compared both sorted by cn and in the directory's order.
  for (const std::string sort : {"cn", ""}) {
    SCOPED_TRACE("sorted by \"" + sort + "\"");
    // One recordset per list, in the lists' order.
    const std::vector<qv::db::RecordsetPtr> together = members->GetQVUsersEach(criteria, sort);
    ASSERT_EQ(together.size(), lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      SCOPED_TRACE(lists[i].front());
      auto alone = members->GetQVUsers(criteria[i], sort);
      EXPECT_EQ(together[i]->Fields().size(), alone->Fields().size());
      for (const char* field : {"ADsPath", "cn", "mail", "BusinessPartnerID"})
        EXPECT_EQ(Column(together[i], field), Column(alone, field)) << field;
    }
  }
  // No lists give no recordsets rather than an error.
  EXPECT_TRUE(members->GetQVUsersEach({}, "cn").empty());

  // The lists before the refused one are listed (Berlin's carl logs his
  // partner number), the refused one is logged once.
  const std::vector<std::vector<qv::Variant>> refusals = {
      {Criteria({"AdminOffice=Berlin"}), Criteria({"cn=x)(objectClass=*"}), Criteria({"AdminOffice=Paris"})},
      {Criteria({"AdminOffice=Paris"}), qv::Variant("AdminOffice=Paris"), Criteria({"AdminOffice=Berlin"})},
  };
  // The first case has an ill-formed term in its middle list; the second has a single text where a
  // list belongs.
  for (const std::vector<qv::Variant>& refused : refusals) {
    size_t before = Lines(Log()).size();
    // The number of log lines written by the joint call.
    const qv::ComError together = Failure([&] { members->GetQVUsersEach(refused, "cn"); });
    const size_t loggedTogether = Lines(Log()).size() - before;
    before = Lines(Log()).size();
    // Calling GetQVUsers list by list stops at the same failure, so its log lines and error must
    // equal the joint call's.
    const qv::ComError alone = Failure([&] {
      for (const qv::Variant& list : refused) members->GetQVUsers(list, "cn");
    });
    EXPECT_EQ(loggedTogether, Lines(Log()).size() - before);
    EXPECT_EQ(together.number(), alone.number());
    EXPECT_EQ(together.description(), alone.description());
    // Guards against both calls "agreeing" on no error at all.
    EXPECT_NE(together.number(), 0);
  }
}

TEST_F(DirectoryTest, AMemberWithoutMailEndsTheListing) {
  // Runs an OpenLDAP client over SASL EXTERNAL against the test server, feeding the LDIF on
  // standard input.
  auto ldap = [](const std::string& tool, const std::string& ldif) {
    qv::process::Options options;
    options.input = ldif;
    return qv::process::Run({tool, "-Q", "-Y", "EXTERNAL", "-H", directory_->uri()}, options);
  };
  // fritz, who has no mail, is added only here and under his own office, so he cannot end another
  // test's listing.
  const auto added = ldap("ldapadd", Member("fritz", {{"AdminOffice", "Nomail"}, {"QVUserType", "2"},
                                                      {"givenName", "G"}, {"sn", "S"}}));
  ASSERT_EQ(added.status, 0) << added.err;
  // A missing mail is a type mismatch that ends the whole listing instead of being logged and
  // skipped.
  const qv::ComError e = Failure([&] { NewMembers()->GetQVUsers(Criteria({"AdminOffice=Nomail"}), "cn"); });
  EXPECT_EQ(e.number(), qv::err::TypeMismatch);
  EXPECT_NE(e.description().find("METHOD: Affilio.Members.GetQVUsers caught: "), std::string::npos);
  // Which member, and which of its values.
  EXPECT_NE(e.description().find("(member \"" + Prefix() + "/cn=fritz,ou=Members,o=Q-Velora\", attribute \"mail\": "
                                 "no value)"),
            std::string::npos)
      << e.description();
  // Deleted again so the suite's other listings never meet him.
  EXPECT_EQ(ldap("ldapdelete", "cn=fritz,ou=Members,o=Q-Velora\n").status, 0);
}

TEST_F(DirectoryTest, AWrongScriptPasswordFailsWithInvalidCredentialsAndShowsItNowhere) {
  const std::string wrong = "Not-The-Code-9917";
  // Changes only this test's registry; the directory still holds the hash of kCode.
  qv::reg::SetString(kSuite, "MemScriptCode", wrong);
  const qv::ComError e = Failure([&] { NewMembers()->GetQVUsers(Criteria({"AdminOffice=Berlin"}), "cn"); });
  EXPECT_EQ(e.number(), qv::err::DsInvalidCredentials);
  EXPECT_NE(e.description().find("Invalid credentials"), std::string::npos) << e.description();
  // The wrong password appears in neither the error's description nor the log.
  EXPECT_EQ(e.description().find(wrong), std::string::npos);
  EXPECT_EQ(Log().find(wrong), std::string::npos);
  // The failed bind writes one log line.
  EXPECT_EQ(Lines(Log()).size(), 1u);
}

TEST_F(DirectoryTest, ThousandsOfMembersAreReadOverOneBindPerAccount) {
  // Closing pooled connections first, so binds made by earlier tests cannot hide new ones.
  qv::ds::CloseConnections();
  const int64_t before = qv::ds::BindCount();
  auto info = NewServerInfo();
  // Created like the other objects but given the one ServerInfo that every User below also shares.
  auto members = qv::com::QueryInterface<affilio::IMembers>(qv::com::CreateObjectByClsid(affilio::kClsidMembers));
  members->SetServerInfo(info);
  auto rs = members->GetQVUsers(Criteria({"AdminOffice=Bulk"}), "cn");
  ASSERT_EQ(rs->RecordCount(), 1000);
  int64_t sum = 0;
  for (rs->MoveFirst(); !rs->IsEOF(); rs->MoveNext()) {
    // A thousand Users are each bound through the same ServerInfo.
    auto user = qv::com::QueryInterface<affilio::IUser>(qv::com::CreateObjectByClsid(affilio::kClsidUser));
    user->SetServerInfo(info);
    user->Init(rs->Value("cn").toString());
    sum += user->GetSpendLimit().scaled / 10000;
  }
  // 0 + 1 + … + 999 = 999 × 1000 / 2 = 499500, so each member's own limit was read.
  EXPECT_EQ(sum, 999 * 1000 / 2);
  // A thousand Inits add no binds beyond these two.
  EXPECT_EQ(qv::ds::BindCount() - before, 2);  // the script account and the process
}

// --------------------------------------------------------------- page hosts

TEST_F(DirectoryTest, MembersInitTakesTheSiteFromThePage) {
  // Installs the library under "Q-Velora" so the page context can create Members by its ProgID.
  qv::mts::catalog::InstallLibrary("Q-Velora", Lib("Affilio"));
  auto request = std::make_shared<qv::asp::Request>();
  // The page's web site number, taken from the request.
  request->SetServerVariable("INSTANCE_ID", "1");
  auto application = std::make_shared<qv::asp::Application>();
  {
    // The application names the server.
    application->SetValue("LDAPServerName", Prefix());
    // Inside this scope the created object sees the page's Request and Application.
    qv::mts::PageScope page({{"Request", request}, {"Application", application}});
    auto members = qv::com::QueryInterface<affilio::IMembers>(page.context()->CreateInstance(affilio::kProgIdMembers));
    // Init takes the server from the application's LDAPServerName and binds the Members container.
    members->Init();
    // "all members" is the container description loaded with the suite.
    EXPECT_EQ(Texts(members->GetAttribValue("description")), std::vector<std::string>{"all members"});
    EXPECT_EQ(Column(members->GetQVUsers(Criteria({"AdminOffice=Paris"}), ""), "cn"),
              std::vector<std::string>{"dora"});
  }
  {
    // No server name: the membership service of the page's web site (3) names it.
    qv::reg::SetString(kBrok, "3", "4");
    request->SetServerVariable("INSTANCE_ID", "3");
    // An empty server name makes Init use the page's web site instead.
    application->SetValue("LDAPServerName", "");
    qv::mts::PageScope page({{"Request", request}, {"Application", application}});
    auto members = qv::com::QueryInterface<affilio::IMembers>(page.context()->CreateInstance(affilio::kProgIdMembers));
    members->Init();
    EXPECT_EQ(Texts(members->GetAttribValue("ou")), std::vector<std::string>{"Members"});
  }
  // Outside a page: Init fails, and the container is not bound.
  auto lone = qv::com::QueryInterface<affilio::IMembers>(qv::com::CreateObject(affilio::kProgIdMembers));
  const qv::ComError e = Failure([&] { lone->Init(); });
  EXPECT_NE(e.description().find("METHOD: Affilio.Members.Init caught: "), std::string::npos) << e.description();
  // The failed Init leaves the container unbound, so later calls fail with the not-bound number.
  EXPECT_EQ(Failure([&] { lone->GetAttribValue("ou"); }).number(), kNotBound);
}

// --------------------------------------------------------------- a site

TEST(DirectorySite, BerlinsMembersAndASpendLimitOnASiteMadeByQvsite) {
  // A plain test: it uses no fixture and no shared directory, only a site that qvsite creates.
  char tmpl[] = "/tmp/qvdsite-XXXXXX";
  const fs::path dir = fs::path(::mkdtemp(tmpl)) / "s";
  auto run = [](const std::vector<std::string>& args) { return qv::process::Run(args); };
  // "--sample" fills the new site's directory; the names and amounts expected below come from it.
  const auto created = run({QVSITE_PROGRAM, "create", dir.string(), "--sample"});
  ASSERT_EQ(created.status, 0) << created.err;
  const auto started = run({QVSITE_PROGRAM, "start", dir.string()});
  ASSERT_EQ(started.status, 0) << started.err;
  {
    // While this scope lasts, new objects work on the created site.
    qv::EnvScope site(qv::Env::Open((dir / "registry.reg").string()));  // the components work on the new site
    // A decimal-point locale, so the stored text below is "99.5".
    qv::test::ThreadNumericLocale point("C");
    auto info = qv::com::QueryInterface<affilio::IServerInfo>(qv::com::CreateObjectByClsid(affilio::kClsidServerInfo));
    info->Init(1, "");  // the site's own server, through its membership settings
    auto members = qv::com::QueryInterface<affilio::IMembers>(qv::com::CreateObjectByClsid(affilio::kClsidMembers));
    members->SetServerInfo(info);
    // Builds the one-term list directly instead of through the fixture's Criteria.
    auto rs = members->GetQVUsers(qv::Variant(qv::SafeArray({qv::Variant("AdminOffice=Berlin")})), "cn");
    std::vector<std::string> names;
    for (rs->MoveFirst(); !rs->IsEOF(); rs->MoveNext()) names.push_back(rs->Value("cn").toString());
    EXPECT_EQ(names, (std::vector<std::string>{"hwagner", "kbauer", "pvogel"}));

    auto user = qv::com::QueryInterface<affilio::IUser>(qv::com::CreateObjectByClsid(affilio::kClsidUser));
    user->SetServerInfo(info);
    user->Init("kbauer");
    // 12000000 scaled is 1200.
    EXPECT_EQ(user->GetSpendLimit().scaled, 12000000);
    // 995000 / 10000 = 99.5.
    user->PutSpendLimit(qv::Currency::fromScaled(995000));
    user->SetInfo();
  }
  // Reads the value back with ldapsearch through the site's socket, outside the library.
  const auto shown = run({"ldapsearch", "-Q", "-Y", "EXTERNAL", "-H", qv::ds::ServerSocketUri((dir / "ldap").string()),
                          "-b", "ou=Members,o=Q-Velora", "-LLL", "(cn=kbauer)", "SpendLimit"});
  EXPECT_NE(shown.out.find("SpendLimit: 99.5\n"), std::string::npos) << shown.out << shown.err;
  // qvsite drops the site, and the temporary folder is removed after it.
  EXPECT_EQ(run({QVSITE_PROGRAM, "drop", dir.string()}).status, 0);
  std::error_code ec;
  fs::remove_all(dir.parent_path(), ec);
}

}  // namespace
