// The directory service against a real slapd that each test group starts itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ds_testing.h"
#include "qv/ds.h"
#include "qv/ds_server.h"
#include "qv/error.h"

namespace {

using qv::ComError;
using qv::Variant;
namespace ds = qv::ds;

// One LDIF line "name: value", in base64 when the value is not a safe string.
std::string Line(const std::string& name, const std::string& value) { return ds::LdifLine(name, value); }

// Plain password of cn=reader; the LDIF stores only its hash from HashPassword, and the tests bind
// with this text to check that simple binds succeed.
const char* kReaderPassword = "Open Sesame 42";

// Collects the text of each item of an array Variant in array order, so multi-valued attributes
// and recordset fields compare directly against an expected list of strings.
std::vector<std::string> Texts(const Variant& v) {
  std::vector<std::string> out;
  for (const Variant& item : v.array().items()) out.push_back(item.toString());
  return out;
}

// Returns 0 when f returns normally and the ComError number when it throws one, copying the
// error's description only then; on success *description is left as it was, which the batch tests
// rely on to keep a rendered result there. Other exception types are not caught and reach the
// test.
int32_t NumberOf(const std::function<void()>& f, std::string* description = nullptr) {
  try {
    f();
  } catch (const ComError& e) {
    if (description != nullptr) *description = e.description();
    return e.number();
  }
  return 0;
}

// Loopback port used by the TCP test so the server's listener does not clash with one already in
// use.
int FreePort() { return qv::ds::FreeLoopbackPort(); }

// One directory serves every TEST_F of this suite and is started once, so a test that writes
// entries has to put them back, or later tests see its values.
class DirectoryTest : public ::testing::Test {
 protected:
  // The data has the root, the Members unit, a reader person directly under the root, jdoe with
  // two mail values and nomail with none; jdoe and nomail share the description Berlin, so a
  // search for Berlin gives two rows.
  static void SetUpTestSuite() {
    dir_ = new qv::test::TestDirectory();
    std::string ldif =
        "dn: o=Q-Velora\nobjectClass: organization\no: Q-Velora\n\n"
        "dn: ou=Members,o=Q-Velora\nobjectClass: organizationalUnit\nou: Members\n\n"
        "dn: cn=reader,o=Q-Velora\nobjectClass: person\ncn: reader\nsn: Reader\n"
        "userPassword: " + ds::HashPassword(kReaderPassword) + "\n\n"
        "dn: cn=jdoe,ou=Members,o=Q-Velora\nobjectClass: inetOrgPerson\ncn: jdoe\nsn: Doe\n"
        "mail: first@example.com\nmail: second@example.com\ndisplayName: John Doe\ndescription: Berlin\n\n"
        "dn: cn=nomail,ou=Members,o=Q-Velora\nobjectClass: inetOrgPerson\ncn: nomail\nsn: Nomail\n"
        "description: Berlin\n\n";
    // Names that only escaping keeps apart: "Müller, Hans" from "Müller", "a=b" from "a".
    const std::vector<std::pair<std::string, std::string>> people = {
        {"M\xc3\xbcller, Hans", "Sales (EU) * \\ 1"}, {"M\xc3\xbcller", "Sales (EU) x \\ 1"},
        {"a=b", "Sales"}, {"a", "Sales (EU) *"}};
    // Four more inetOrgPerson entries whose names need DN escaping; together with jdoe and nomail
    // that makes six, the subtree count expected later. The DN uses EscapeDnValue, while the
    // attribute lines go through Line so unsafe values become base64.
    for (const auto& [cn, office] : people) {
      ldif += Line("dn", "cn=" + ds::EscapeDnValue(cn) + ",ou=Members,o=Q-Velora") +
              "objectClass: inetOrgPerson\n" + Line("cn", cn) + "sn: X\n" + Line("description", office) + "\n";
    }
    // The LDIF is loaded into the directory's folder before the server is started on it.
    dir_->Load(ldif);
    dir_->Start();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Joins the server prefix and a DN with "/", giving the path form that ParsePath splits back
  // into host and DN.
  static std::string Path(const std::string& dn) { return dir_->prefix() + "/" + dn; }
  static std::string Members() { return Path("ou=Members,o=Q-Velora"); }

  static qv::test::TestDirectory* dir_;
};
// Out-of-class definition of the shared directory pointer, set by SetUpTestSuite and cleared by
// TearDownTestSuite.
qv::test::TestDirectory* DirectoryTest::dir_ = nullptr;

// Each case gives a path and the host, DN and connection URI it must split into.
TEST(DirectoryText, PathsSplitIntoServerAndDn) {
  struct Case {
    std::string path, host, dn, uri;
  };
  // The scheme is matched in any case and the URI comes out as lowercase ldap; a percent-encoded
  // host is a socket path and yields ldapi; an escaped slash stays inside the DN; a path with
  // nothing after the host has an empty DN.
  const std::vector<Case> cases = {
      {"LDAP://host:389/ou=Members,o=Q-Velora", "host:389", "ou=Members,o=Q-Velora", "ldap://host:389"},
      {"ldap://host/o=Q-Velora", "host", "o=Q-Velora", "ldap://host"},
      {"LDAP://%2Fsrv%2Fshop%2Fldapi/cn=a\\/b,o=X", "%2Fsrv%2Fshop%2Fldapi", "cn=a\\/b,o=X",
       "ldapi://%2Fsrv%2Fshop%2Fldapi"},
      {"LDAP://%2ftmp%2fs", "%2ftmp%2fs", "", "ldapi://%2ftmp%2fs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ds::Path p = ds::ParsePath(c.path);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.dn, c.dn);
    EXPECT_EQ(p.uri(), c.uri);
  }
  // Another scheme, no scheme, a space in the host and a user part before the host are all refused
  // with the same error number.
  for (const char* bad : {"GC://host/o=X", "host/o=X", "LDAP://ho st/o=X", "LDAP://user@host/o=X"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(NumberOf([&] { ds::ParsePath(bad); }), static_cast<int32_t>(0x80005000u));
  }
}

// DN values escape comma, equals, a leading '#', plus, semicolon, angle brackets, quote and
// backslash with a backslash, also a leading and a trailing space, and write NUL as \00. The
// string constructor with a length keeps the embedded NUL.
TEST(DirectoryText, ValuesEscapedForDnsAndFilters) {
  const std::vector<std::pair<std::string, std::string>> dn = {
      {"M\xc3\xbcller, Hans", "M\xc3\xbcller\\, Hans"},
      {"a=b", "a\\=b"},
      {"#1 +x; <y> \"z\" \\", "\\#1 \\+x\\; \\<y\\> \\\"z\\\" \\\\"},
      {" lead and trail ", "\\ lead and trail\\ "},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : dn) EXPECT_EQ(ds::EscapeDnValue(in), out) << in;
  // Filter values use the hex form: "(" becomes \28, ")" \29, "*" \2a, backslash \5c and NUL \00,
  // while "=" and non-ASCII bytes pass unchanged.
  const std::vector<std::pair<std::string, std::string>> filter = {
      {"Sales (EU) * \\ 1", "Sales \\28EU\\29 \\2a \\5c 1"},
      {std::string("a\0b", 3), "a\\00b"},
      {"M\xc3\xbcller=x", "M\xc3\xbcller=x"},
  };
  for (const auto& [in, out] : filter) EXPECT_EQ(ds::EscapeFilterValue(in), out) << in;
}

// LdifLine writes "name: value" for safe values, the empty one included, and switches to "name:: "
// with base64 for a leading or trailing space, a leading ':' or '<', a newline, non-ASCII bytes or
// a NUL.
TEST(DirectoryText, LdifLinesEncodeEveryValueThatIsNoSafeString) {
  struct Case {
    std::string value, line;
  };
  const Case cases[] = {
      {"Berlin", "AdminOffice: Berlin\n"},
      {"", "AdminOffice: \n"},
      {" Berlin", "AdminOffice:: IEJlcmxpbg==\n"},
      {"Berlin ", "AdminOffice:: QmVybGluIA==\n"},
      {":x", "AdminOffice:: Ong=\n"},
      {"<x", "AdminOffice:: PHg=\n"},
      {"a\nb", "AdminOffice:: YQpi\n"},
      {"M\xC3\xBCnchen", "AdminOffice:: TcO8bmNoZW4=\n"},
      {std::string("a\0b", 3), "AdminOffice:: YQBi\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ds::LdifLine("AdminOffice", c.value), c.line) << c.value;
    // For base64 lines the encoded text lies between ":: " and the final newline; for
    // "AdminOffice:: Ong=\n" at is 11 and size 19, so substr(14, 4) takes just "Ong=".
    const size_t at = c.line.find(":: ");
    if (at != std::string::npos) {
      EXPECT_EQ(ds::Base64Decode(c.line.substr(at + 3, c.line.size() - at - 4)), c.value) << c.value;
    }
  }
  // Invalid base64 input raises std::invalid_argument rather than a ComError.
  EXPECT_THROW(ds::Base64Decode("ab*d"), std::invalid_argument);
}

// FilterProblem returns an empty string for a filter that is one complete term, and otherwise a
// description of what is wrong.
TEST(DirectoryText, AFilterIsOneWholeTermOrItsProblemIsNamed) {
  // Accepted: presence, substrings, an empty value, nested and/or/not, empty and/or, attribute
  // options, OID attribute names, extensible matches, hex escapes and non-ASCII values.
  for (const char* good : {"(cn=h*)", "(mail=*)", "(cn=*a*b*)", "(cn=a*)", "(cn=*a)", "(cn=)", "(|(a=b)(c=d))",
                           "(&(a=b)(!(c=*)))", "(&)", "(|)", "(cn;lang-de>=x)", "(2.5.4.3~=smith)",
                           "(cn:dn:caseExactMatch:=x)", "(:dn:2.5.13.5:=x)", "(cn=Sales \\28EU\\29 \\2a)",
                           "(cn=M\xc3\xbcller, Hans)"})
    EXPECT_EQ(ds::FilterProblem(good), "") << good;
  // Refused: empty or unparenthesized text, two terms in a row, an unescaped parenthesis, "**",
  // bad or short hex escapes, wildcards in ~=, >= or extensible matches, a missing attribute or
  // operator, an unclosed and, a not with two terms or none, double parentheses, a trailing space
  // and a malformed OID.
  for (const char* bad : {"", "cn=x", "(cn=x)(objectClass=*)", "(cn=x))(|(cn=*)", "(cn=a(b)", "(cn=a**b)",
                          "(cn=x\\zz)", "(cn=x\\2)", "(cn~=a*)", "(cn>=*)", "(cn)", "(=x)", "(&(cn=x)",
                          "(!(a=b)(c=d))", "(!)", "(cn:=a*)", "((cn=x))", "(cn=x) ", "(1.=x)"})
    EXPECT_NE(ds::FilterProblem(bad), "") << bad;
  // Positions count from 1: the NUL is the sixth character of "(cn=a\0b)", and in the next check
  // the second term starts at the seventh.
  EXPECT_EQ(ds::FilterProblem(std::string("(cn=a\0b)", 8)), "a NUL inside a value (written \\00) at position 6");
  EXPECT_EQ(ds::FilterProblem("(cn=x)(objectClass=*)"), "text follows the end of the filter at position 7");
}

// Empty user and password bind as the process itself. GetEx keeps the directory's value order and
// matches names in any case, arrays start at 0, and the root entry's parent is the bare server
// prefix.
TEST_F(DirectoryTest, ProcessIdentityBindsAndReadsEveryValueInDirectoryOrder) {
  auto e = ds::OpenDSObject(Path("cn=jdoe,ou=Members,o=Q-Velora"), "", "");
  e->GetInfo();
  EXPECT_EQ(Texts(e->GetEx("mail")), (std::vector<std::string>{"first@example.com", "second@example.com"}));
  EXPECT_EQ(Texts(e->GetEx("SN")), std::vector<std::string>{"Doe"});  // names in any case
  EXPECT_EQ(e->GetEx("cn").array().lowerBound(), 0);
  EXPECT_EQ(e->Name(), "cn=jdoe");
  EXPECT_EQ(e->Parent(), Members());
  EXPECT_EQ(e->ADsPath(), Path("cn=jdoe,ou=Members,o=Q-Velora"));
  EXPECT_EQ(e->DistinguishedName(), "cn=jdoe,ou=Members,o=Q-Velora");
  EXPECT_EQ(ds::OpenDSObject(Path("o=Q-Velora"), "", "")->Parent(), dir_->prefix());
}

// An entry without the attribute and a name the schema does not know both give DsPropertyNotFound,
// with a description.
TEST_F(DirectoryTest, AttributeWithoutValueIsPropertyNotFound) {
  auto e = ds::OpenDSObject(Path("cn=nomail,ou=Members,o=Q-Velora"), "", "");
  std::string why;
  EXPECT_EQ(NumberOf([&] { e->GetEx("mail"); }, &why), qv::err::DsPropertyNotFound);
  EXPECT_FALSE(why.empty());
  // Also for a name the schema does not know.
  EXPECT_EQ(NumberOf([&] { e->GetEx("NoSuchAttribute"); }), qv::err::DsPropertyNotFound);
}

// Bind failures map to the directory's own numbers and carry its message text.
TEST_F(DirectoryTest, BindingFailuresCarryTheDirectoryNumbers) {
  std::string why;
  EXPECT_EQ(NumberOf([&] { ds::OpenDSObject(Path("cn=nobody,ou=Members,o=Q-Velora"), "", ""); }, &why),
            qv::err::DsNoSuchObject);
  EXPECT_NE(why.find("No such object"), std::string::npos) << why;

  const std::string wrong = "Wrong-Pass-7731";
  EXPECT_EQ(NumberOf([&] { ds::OpenDSObject(Members(), "cn=reader,o=Q-Velora", wrong); }, &why),
            qv::err::DsInvalidCredentials);
  EXPECT_NE(why.find("Invalid credentials"), std::string::npos) << why;
  // The description of a failed bind must not contain the password that was tried.
  EXPECT_EQ(why.find(wrong), std::string::npos) << why;

  // A user name without password is an unauthenticated bind, which the server refuses.
  EXPECT_NE(NumberOf([&] { ds::OpenDSObject(Members(), "cn=reader,o=Q-Velora", ""); }), 0);

  // A socket path nothing listens on gives DsServerDown rather than a lookup error.
  EXPECT_EQ(NumberOf([&] { ds::OpenDSObject("LDAP://%2Ftmp%2Fno-such-qv-socket/o=Q-Velora", "", ""); }),
            qv::err::DsServerDown);
}

// The reader may read jdoe, but its pending displayName change is refused at SetInfo with
// AccessDenied, and a fresh object bound as the process still reads the old value.
TEST_F(DirectoryTest, SimpleBindReadsButMayNotWrite) {
  auto e = ds::OpenDSObject(Path("cn=jdoe,ou=Members,o=Q-Velora"), "cn=reader,o=Q-Velora", kReaderPassword);
  EXPECT_EQ(Texts(e->GetEx("displayName")), std::vector<std::string>{"John Doe"});
  e->PutEx(ds::kPropertyUpdate, "displayName", Variant("Mallory"));
  EXPECT_EQ(NumberOf([&] { e->SetInfo(); }), qv::err::AccessDenied);
  EXPECT_EQ(Texts(ds::OpenDSObject(Path("cn=jdoe,ou=Members,o=Q-Velora"), "", "")->GetEx("displayName")),
            std::vector<std::string>{"John Doe"});
}

// PutEx changes only this object's cache; other objects read the directory until SetInfo sends the
// changes.
TEST_F(DirectoryTest, ChangesArePendingUntilSetInfo) {
  const std::string path = Path("cn=nomail,ou=Members,o=Q-Velora");
  auto e = ds::OpenDSObject(path, "", "");
  e->PutEx(ds::kPropertyUpdate, "mail", Variant(qv::SafeArray({Variant("one@example.com")})));
  EXPECT_EQ(Texts(e->GetEx("mail")), std::vector<std::string>{"one@example.com"});  // the cache shows it
  // Another object sees the directory, where nothing changed yet.
  EXPECT_EQ(NumberOf([&] { ds::OpenDSObject(path, "", "")->GetEx("mail"); }), qv::err::DsPropertyNotFound);
  e->SetInfo();
  EXPECT_EQ(Texts(ds::OpenDSObject(path, "", "")->GetEx("mail")), std::vector<std::string>{"one@example.com"});

  // Update replaces every value; clear removes the attribute; a clear of an absent one is no failure.
  e->PutEx(ds::kPropertyUpdate, "description", Variant(qv::SafeArray({Variant("Paris")})));
  // Clearing takes effect in the cache at once, so the GetEx below fails before SetInfo. nomail
  // has no displayName, so that clear is the case of an absent attribute.
  e->PutEx(ds::kPropertyClear, "mail", Variant::null());
  e->PutEx(ds::kPropertyClear, "displayName", Variant::null());
  EXPECT_EQ(NumberOf([&] { e->GetEx("mail"); }), qv::err::DsPropertyNotFound);
  e->SetInfo();
  auto again = ds::OpenDSObject(path, "", "");
  EXPECT_EQ(Texts(again->GetEx("description")), std::vector<std::string>{"Paris"});
  EXPECT_EQ(NumberOf([&] { again->GetEx("mail"); }), qv::err::DsPropertyNotFound);

  // A change dropped with its object never reaches the directory.
  ds::OpenDSObject(path, "", "")->PutEx(ds::kPropertyUpdate, "description", Variant("Rome"));
  EXPECT_EQ(Texts(ds::OpenDSObject(path, "", "")->GetEx("description")), std::vector<std::string>{"Paris"});

  // GetInfo drops pending changes.
  e->PutEx(ds::kPropertyUpdate, "description", Variant("Oslo"));
  // GetInfo reloads from the directory and drops the pending Oslo change.
  e->GetInfo();
  EXPECT_EQ(Texts(e->GetEx("description")), std::vector<std::string>{"Paris"});

  // Restores Berlin, which the later searches for Berlin expect on nomail; mail is already absent
  // again.
  e->PutEx(ds::kPropertyUpdate, "description", Variant("Berlin"));
  e->SetInfo();
}

// Two values for the single-valued displayName make the server refuse the whole modification, so
// the sn change sent with it is not applied either; since nothing is written, no restore is
// needed.
TEST_F(DirectoryTest, FailedSetInfoKeepsItsChangesAndTheEntry) {
  auto e = ds::OpenDSObject(Path("cn=nomail,ou=Members,o=Q-Velora"), "", "");
  e->PutEx(ds::kPropertyUpdate, "sn", Variant("Other"));
  e->PutEx(ds::kPropertyUpdate, "displayName", Variant(qv::SafeArray({Variant("a"), Variant("b")})));
  std::string why;
  EXPECT_NE(NumberOf([&] { e->SetInfo(); }, &why), 0);  // displayName is single-valued
  EXPECT_FALSE(why.empty());
  // Nothing of the modification was applied.
  EXPECT_EQ(Texts(ds::OpenDSObject(Path("cn=nomail,ou=Members,o=Q-Velora"), "", "")->GetEx("sn")),
            std::vector<std::string>{"Nomail"});
}

// Each escaped DN binds exactly its own entry, not one whose name differs only in escaped
// characters, and GetEx returns the unescaped cn and description.
TEST_F(DirectoryTest, CommonNamesWithSpecialCharactersBindTheirOwnEntry) {
  struct Case {
    std::string cn, office;
  };
  for (const Case& c : std::vector<Case>{{"M\xc3\xbcller, Hans", "Sales (EU) * \\ 1"},
                                         {"M\xc3\xbcller", "Sales (EU) x \\ 1"},
                                         {"a=b", "Sales"},
                                         {"a", "Sales (EU) *"}}) {
    SCOPED_TRACE(c.cn);
    auto e = ds::OpenDSObject(Path("cn=" + ds::EscapeDnValue(c.cn) + ",ou=Members,o=Q-Velora"), "", "");
    EXPECT_EQ(Texts(e->GetEx("cn")), std::vector<std::string>{c.cn});
    EXPECT_EQ(Texts(e->GetEx("description")), std::vector<std::string>{c.office});
    EXPECT_EQ(e->Parent(), Members());
  }
}

// The command has the form "<base>;filter;attributes;scope". Fields keep the requested order; a
// multi-valued attribute gives a list even with one value, a single-valued one its text, and an
// attribute the entry lacks gives null.
TEST_F(DirectoryTest, SearchGivesListsTextsAndNulls) {
  auto rs = ds::Search("<" + Members() + ">;(&(objectClass=inetOrgPerson)(cn=jdoe));ADsPath,cn,mail,displayName,"
                       "title;onelevel",
                       "cn=reader,o=Q-Velora", kReaderPassword);
  ASSERT_EQ(rs->RecordCount(), 1);
  ASSERT_EQ(rs->Fields().size(), 5u);
  EXPECT_EQ(rs->Fields()[0].name, "ADsPath");
  EXPECT_EQ(rs->Value("ADsPath").toString(), Path("cn=jdoe,ou=Members,o=Q-Velora"));
  EXPECT_EQ(Texts(rs->Value("mail")), (std::vector<std::string>{"first@example.com", "second@example.com"}));
  EXPECT_EQ(Texts(rs->Value("cn")), std::vector<std::string>{"jdoe"});  // multi-valued type: a list
  EXPECT_TRUE(rs->Value("displayName").isString());                     // single-valued: its text
  EXPECT_EQ(rs->Value("displayName").toString(), "John Doe");
  EXPECT_TRUE(rs->Value("title").isNull());
}

// Runs a command with process credentials and returns only its row count.
TEST_F(DirectoryTest, SearchScopesAndEscapedFilterValues) {
  auto count = [&](const std::string& command) {
    return ds::Search(command, "", "")->RecordCount();
  };
  const std::string base = "<" + Path("o=Q-Velora") + ">;";
  // Onelevel under the root finds none because all six inetOrgPerson entries sit under the Members
  // unit; subtree, also the default, finds all six, and base returns only the base entry.
  EXPECT_EQ(count(base + "(objectClass=inetOrgPerson);cn;onelevel"), 0);
  EXPECT_EQ(count(base + "(objectClass=inetOrgPerson);cn;subtree"), 6);
  EXPECT_EQ(count(base + "(objectClass=inetOrgPerson);cn"), 6);  // subtree by default
  EXPECT_EQ(count(base + "(objectClass=*);cn;base"), 1);

  // An office description with filter characters finds exactly its own members.
  for (const std::string office : {"Sales (EU) * \\ 1", "Sales (EU) *", "Sales"}) {
    SCOPED_TRACE(office);
    auto rs = ds::Search("<" + Members() + ">;(&(objectClass=inetOrgPerson)(description=" +
                             ds::EscapeFilterValue(office) + "));cn,description;onelevel",
                         "", "");
    ASSERT_EQ(rs->RecordCount(), 1);
    EXPECT_EQ(Texts(rs->Value("description")), std::vector<std::string>{office});
  }
  // Unescaped, "*" is a wildcard and the group of offices answers.
  EXPECT_GT(count("<" + Members() + ">;(description=Sales*);cn;onelevel"), 1);
}

// A filter the client cannot parse fails with 0x8007203E before any search, and a base that does
// not exist gives DsNoSuchObject.
TEST_F(DirectoryTest, SearchFailures) {
  std::string why;
  EXPECT_EQ(NumberOf([&] { ds::Search("<" + Members() + ">;(cn=jdoe;cn;onelevel", "", ""); }, &why),
            static_cast<int32_t>(0x8007203Eu));  // a filter the client cannot parse
  EXPECT_EQ(NumberOf([&] { ds::Search("<" + Path("ou=Nowhere,o=Q-Velora") + ">;(cn=*);cn;onelevel", "", ""); }),
            qv::err::DsNoSuchObject);
  // Command texts of the wrong shape give SqlError: empty, no angle brackets, no ';' after '>', no
  // attribute list, or an empty attribute name between commas.
  for (const std::string& bad : std::vector<std::string>{"", "LDAP://x/o=Y;(cn=*);cn", "<" + Members() + ">(cn=*);cn",
                                "<" + Members() + ">;(cn=*)", "<" + Members() + ">;(cn=*);cn,,sn;onelevel"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(NumberOf([&] { ds::Search(bad, "", ""); }), qv::err::SqlError);
  }
  EXPECT_EQ(NumberOf([&] { ds::Search("<" + Members() + ">;(cn=*);cn;onelevel", "cn=reader,o=Q-Velora", "nope"); },
                     &why),
            qv::err::DsInvalidCredentials);
  // As with binds, the tried password does not appear in the description.
  EXPECT_EQ(why.find("nope"), std::string::npos);
}

// Searches sent together give, each in its place, what the same search gives
// alone: its rows in the directory's order, or its error (a filter the client
// cannot parse, a base that does not exist, a command text of another form);
// a search that fails stops none of the others.
TEST_F(DirectoryTest, SearchesSentTogetherAnswerAsEachAlone) {
  // A result as text: its rows, each field's value or list of values.
  auto render = [](const qv::db::RecordsetPtr& rs) {
    // One line per row, each field as name=value; followed by ";", with "(null)" for null and each
    // list item in brackets, so two result sets compare as plain text.
    std::string out;
    for (rs->MoveFirst(); !rs->IsEOF(); rs->MoveNext()) {
      for (const auto& field : rs->Fields()) {
        const Variant v = rs->Value(field.name);
        out += field.name + "=";
        if (v.isNull()) {
          out += "(null)";
        } else if (v.isArray()) {
          for (const std::string& t : Texts(v)) out += "[" + t + "]";
        } else {
          out += v.toString();
        }
        out += ";";
      }
      out += "\n";
    }
    return out;
  };
  // Eight commands: two Berlin rows, a bad filter, one escaped office, a missing base, a command
  // of another form, a wildcard, no match, and a subtree search with the default scope.
  const std::vector<std::string> commands{
      "<" + Members() + ">;(description=Berlin);ADsPath,cn,mail,displayName;onelevel",
      "<" + Members() + ">;(cn=jdoe;cn;onelevel",
      "<" + Members() + ">;(description=" + ds::EscapeFilterValue("Sales (EU) * \\ 1") + ");cn,description;onelevel",
      "<" + Path("ou=Nowhere,o=Q-Velora") + ">;(cn=*);cn;onelevel",
      "LDAP://x/o=Y;(cn=*);cn",
      "<" + Members() + ">;(description=Sales*);ADsPath;onelevel",
      "<" + Members() + ">;(cn=nobody);cn;onelevel",
      "<" + Path("o=Q-Velora") + ">;(objectClass=inetOrgPerson);cn,sn"};
  // alone[i] ends up with the rendered rows on success or, through NumberOf, with the error
  // description on failure.
  std::vector<std::string> alone(commands.size());
  std::vector<int32_t> aloneNumber(commands.size());
  for (size_t i = 0; i < commands.size(); ++i)
    aloneNumber[i] = NumberOf([&] { alone[i] = render(ds::Search(commands[i], "", "")); }, &alone[i]);
  EXPECT_EQ(aloneNumber[1], static_cast<int32_t>(0x8007203Eu));
  EXPECT_EQ(aloneNumber[3], qv::err::DsNoSuchObject);
  EXPECT_EQ(aloneNumber[4], qv::err::SqlError);
  // The Berlin search alone gives two rows, jdoe and nomail.
  EXPECT_EQ(std::count(alone[0].begin(), alone[0].end(), '\n'), 2);

  // Windows larger than, smaller than and equal to one relative to the eight commands.
  for (const size_t window : {64, 3, 1}) {
    SCOPED_TRACE("window " + std::to_string(window));
    std::vector<std::string> told;
    const std::vector<ds::SearchOutcome> together =
        ds::SearchAll(commands, "", "", window, [&](const char* point) { told.push_back(point); });
    EXPECT_EQ(told, std::vector<std::string>{"directory-searches-outstanding"});
    ASSERT_EQ(together.size(), commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
      SCOPED_TRACE(commands[i]);
      // A search that succeeded alone must succeed here with the same rendered rows; one that
      // failed must carry no result and rethrow the same number and description.
      if (aloneNumber[i] == 0) {
        ASSERT_TRUE(together[i].result);
        EXPECT_FALSE(together[i].failure);
        EXPECT_EQ(render(together[i].result), alone[i]);
        continue;
      }
      EXPECT_FALSE(together[i].result);
      std::string why;
      EXPECT_EQ(NumberOf([&] { std::rethrow_exception(together[i].failure); }, &why), aloneNumber[i]);
      EXPECT_EQ(why, alone[i]);
    }
  }
  // An empty command list returns an empty result list.
  EXPECT_TRUE(ds::SearchAll({}, "", "", 64).empty());
}

TEST_F(DirectoryTest, ConnectionsAreKeptPerServerAndCredentials) {
  // Dropping kept connections first makes the bind counter difference count only binds made in
  // this test.
  ds::CloseConnections();
  const int64_t before = ds::BindCount();
  // 600 operations with two sets of credentials must reuse one connection each, giving exactly 2
  // new binds.
  for (int i = 0; i < 300; ++i) {
    auto e = ds::OpenDSObject(Path("cn=jdoe,ou=Members,o=Q-Velora"), "", "");
    e->GetInfo();
    ds::Search("<" + Members() + ">;(cn=jdoe);cn;onelevel", "cn=reader,o=Q-Velora", kReaderPassword);
  }
  EXPECT_EQ(ds::BindCount() - before, 2);  // one per set of credentials
}

// This directory is loaded but not started, so the first ServerRunning is false.
TEST(DirectoryServer, RestartedServerIsReachedAgainAndStartStopSayWhatTheyDid) {
  qv::test::TestDirectory dir;
  dir.Load("dn: o=Q-Velora\nobjectClass: organization\no: Q-Velora\n\n");
  EXPECT_FALSE(ds::ServerRunning(dir.folder()));
  // StartServer and StopServer return true only when they changed the state, false when it was
  // already so.
  EXPECT_TRUE(ds::StartServer(dir.folder()));
  EXPECT_TRUE(ds::ServerRunning(dir.folder()));
  EXPECT_FALSE(ds::StartServer(dir.folder()));  // already running
  auto e = ds::OpenDSObject(dir.prefix() + "/o=Q-Velora", "", "");
  EXPECT_TRUE(ds::StopServer(dir.folder()));
  EXPECT_FALSE(ds::StopServer(dir.folder()));  // already stopped
  EXPECT_FALSE(ds::ServerRunning(dir.folder()));
  // The object opened before the stop keeps its connection, and using it while the server is down
  // gives DsServerDown.
  EXPECT_EQ(NumberOf([&] { e->GetInfo(); }), qv::err::DsServerDown);
  EXPECT_TRUE(ds::StartServer(dir.folder()));
  // The kept connection was dropped by the old server; the next use opens a new one.
  e->GetInfo();
  EXPECT_EQ(Texts(e->GetEx("o")), std::vector<std::string>{"Q-Velora"});
}

// Start with a port also listens on TCP at that loopback port.
TEST(DirectoryServer, ProcessIdentityIsNeverAnAnonymousBind) {
  qv::test::TestDirectory dir;
  dir.Load("dn: o=Q-Velora\nobjectClass: organization\no: Q-Velora\n\n");
  const int port = FreePort();
  dir.Start(port);
  // On the socket the process is known by its Unix user; over TCP there is no
  // such identity, and the bind fails instead of going on anonymously.
  EXPECT_NO_THROW(ds::OpenDSObject(dir.prefix() + "/o=Q-Velora", "", ""));
  const std::string tcp = "LDAP://127.0.0.1:" + std::to_string(port) + "/o=Q-Velora";
  // Empty credentials over TCP must fail with a bind error, not silently go on anonymously and
  // then miss the entry.
  const int32_t number = NumberOf([&] { ds::OpenDSObject(tcp, "", ""); });
  EXPECT_NE(number, 0);
  EXPECT_NE(number, qv::err::DsNoSuchObject);
}

TEST(DirectoryServer, ConfigurationRefusesWhatSlapdCannotHold) {
  ds::ServerConfig config;
  config.suffix = "o=Q-Velora";
  // A folder of 125 characters ("/tmp/" plus 120) is refused with Fail, as is one containing a
  // quote.
  config.folder = "/tmp/" + std::string(120, 'x');
  EXPECT_EQ(NumberOf([&] { ds::WriteServerConfig(config); }), qv::err::Fail);
  config.folder = "/tmp/qv\"ds";
  EXPECT_EQ(NumberOf([&] { ds::WriteServerConfig(config); }), qv::err::Fail);
  EXPECT_EQ(NumberOf([&] { ds::StartServer("/tmp/qv-no-such-directory-folder"); }), qv::err::Fail);
  // HashPassword output begins with the {SSHA} scheme tag.
  EXPECT_EQ(ds::HashPassword("x").rfind("{SSHA}", 0), 0u);

  // A server that does not start says why, in slapd's words.
  qv::test::TestDirectory broken;
  // The temporary stream appends an unknown directive and is closed at the end of the statement,
  // before Start reads the file.
  std::ofstream(broken.folder() + "/slapd.conf", std::ios::app) << "frobnicate yes\n";
  std::string why;
  EXPECT_EQ(NumberOf([&] { broken.Start(); }, &why), qv::err::Fail);
  EXPECT_NE(why.find("frobnicate"), std::string::npos) << why;
  // After the failed start, no server runs on that folder.
  EXPECT_FALSE(ds::ServerRunning(broken.folder()));
}

}  // namespace

// Many entries read and written at once: each comes out as OpenDSObject and
// SetInfo would have left it, one at a time, in order; a modification the
// server refuses (two values of the single-valued displayName) stops the
// writing there, with the error its own SetInfo raises, whether several
// modifications are outstanding or one at a time.
TEST(DirectoryBatch, EntriesReadAndWrittenTogetherEndAsOneAtATimeWould) {
  // Twelve entries e0 to e11 are written, and six more, r0 to r5, are only read.
  qv::test::TestDirectory dir;
  std::string ldif = "dn: o=Q-Velora\nobjectClass: organization\no: Q-Velora\n\n";
  constexpr int kEntries = 12;
  auto dn = [](int i) { return "cn=e" + std::to_string(i) + ",o=Q-Velora"; };
  for (int i = 0; i < kEntries; ++i)
    ldif += "dn: " + dn(i) + "\nobjectClass: inetOrgPerson\ncn: e" + std::to_string(i) + "\nsn: S\ndescription: old\n\n";
  // Entries read while the others are written.
  for (int i = 0; i < 6; ++i)
    ldif += "dn: cn=r" + std::to_string(i) + ",o=Q-Velora\nobjectClass: inetOrgPerson\ncn: r" + std::to_string(i) +
            "\nsn: R\ndescription: read " + std::to_string(i) + "\n\n";
  dir.Load(ldif);
  dir.Start();
  auto path = [&](int i) { return dir.prefix() + "/" + dn(i); };
  // Reads the first description of entry i through a fresh object, so it shows the directory and
  // not any cache.
  auto description = [&](int i) { return Texts(ds::OpenDSObject(path(i), "", "")->GetEx("description")).at(0); };

  // Reading: entries with their attributes, in order; a missing entry and a
  // path of another form fail as their own binds do.
  std::vector<std::string> paths{path(0), path(1), dir.prefix() + "/cn=missing,o=Q-Velora", "ldap:/broken", path(2)};
  // One OpenedEntry per path in the same order, with at most two opened at a time per the window
  // argument; each holds either an entry or a failure.
  const std::vector<ds::OpenedEntry> opened = ds::OpenDSObjects(paths, "", "", 2);
  ASSERT_EQ(opened.size(), paths.size());
  // Every batch result must match opening the same path alone: the same entry data, or the same
  // error number and description.
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    std::string alone;
    const int32_t number = NumberOf([&] { ds::OpenDSObject(paths[i], "", ""); }, &alone);
    if (number == 0) {
      ASSERT_TRUE(opened[i].entry);
      EXPECT_EQ(opened[i].entry->ADsPath(), paths[i]);
      EXPECT_EQ(Texts(opened[i].entry->GetEx("description")), std::vector<std::string>{"old"});
      continue;
    }
    ASSERT_FALSE(opened[i].entry);
    std::string together;
    EXPECT_EQ(NumberOf([&] { std::rethrow_exception(opened[i].failure); }, &together), number);
    EXPECT_EQ(together, alone);
  }

  // What reading the other entries gives, alone.
  const std::vector<std::string> others{dir.prefix() + "/cn=r0,o=Q-Velora", dir.prefix() + "/cn=missing,o=Q-Velora",
                                        dir.prefix() + "/cn=r1,o=Q-Velora", "ldap:/broken",
                                        dir.prefix() + "/cn=r2,o=Q-Velora", dir.prefix() + "/cn=r3,o=Q-Velora",
                                        dir.prefix() + "/cn=r4,o=Q-Velora", dir.prefix() + "/cn=r5,o=Q-Velora"};
  // Produces "number text" for a path read alone, such as "0 read 0" for cn=r0 or the error number
  // and description for a path that fails.
  auto readAlone = [&](const std::string& p) {
    std::string why;
    const int32_t number = NumberOf([&] { why = Texts(ds::OpenDSObject(p, "", "")->GetEx("description")).at(0); }, &why);
    return std::to_string(number) + " " + why;
  };

  // One combination of window size, refused entry and whether the other entries are read during
  // the writes.
  struct Case {
    size_t window;
    int refused;  // the entry whose modification the server refuses; -1 for none
    bool ahead;   // the other entries read meanwhile
  } cases[] = {{64, -1, false}, {64, 0, false}, {64, 5, false},  {64, kEntries - 1, false}, {4, -1, false},
               {4, 0, false},   {4, 5, false},  {4, kEntries - 1, false}, {2, 7, false},   {1, -1, false},
               {1, 5, false},   {64, -1, true}, {64, 0, true},   {64, 5, true},           {4, 5, true},
               {4, kEntries - 1, true},         {2, -1, true},   {1, 5, true}};
  // Each case opens the twelve entries together, queues writes, runs SetInfoAll, checks the
  // results and then restores every description to old.
  for (const Case& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.window) + ", refused " + std::to_string(c.refused) +
                 (c.ahead ? ", others read meanwhile" : ""));
    std::vector<std::string> all;
    for (int i = 0; i < kEntries; ++i) all.push_back(path(i));
    std::vector<ds::EntryPtr> entries;
    for (const ds::OpenedEntry& o : ds::OpenDSObjects(all, "", "", c.window)) entries.push_back(o.entry);
    // Every entry gets a new description; only the refused one also gets two displayName values,
    // so its modification fails on the server.
    for (int i = 0; i < kEntries; ++i) {
      entries[i]->PutEx(ds::kPropertyUpdate, "description", Variant("new " + std::to_string(i)));
      if (i == c.refused)
        entries[i]->PutEx(ds::kPropertyUpdate, "displayName", Variant(qv::SafeArray({Variant("a"), Variant("b")})));
    }
    // Holds the paths to read and the credentials, with opened empty; SetInfoAll fills it when
    // passed in.
    ds::ReadAhead ahead{others, "", "", {}};
    const ds::WriteOutcome out = ds::SetInfoAll(entries, c.window, {}, c.ahead ? &ahead : nullptr);
    // Each entry read during the writes must match reading it alone, error entries included.
    if (c.ahead) {
      ASSERT_EQ(ahead.opened.size(), others.size());
      for (size_t j = 0; j < others.size(); ++j) {
        SCOPED_TRACE(others[j]);
        std::string why;
        const int32_t number = NumberOf(
            [&] {
              if (ahead.opened[j].failure) std::rethrow_exception(ahead.opened[j].failure);
              EXPECT_EQ(ahead.opened[j].entry->ADsPath(), others[j]);
              why = Texts(ahead.opened[j].entry->GetEx("description")).at(0);
            },
            &why);
        EXPECT_EQ(std::to_string(number) + " " + why, readAlone(others[j]));
      }
    }
    // With no refusal, failedAt is one past the last entry, there is no failure and no entry is
    // listed as written after one.
    if (c.refused < 0) {
      EXPECT_EQ(out.failedAt, entries.size());
      EXPECT_FALSE(out.failure);
      EXPECT_TRUE(out.writtenAfter.empty());
    } else {
      // failedAt names the refused entry; its error equals that of a direct SetInfo on the same
      // object, which still has its changes pending and so fails again.
      EXPECT_EQ(out.failedAt, static_cast<size_t>(c.refused));
      std::string together, alone;
      const int32_t number = NumberOf([&] { std::rethrow_exception(out.failure); }, &together);
      EXPECT_EQ(NumberOf([&] { entries[c.refused]->SetInfo(); }, &alone), number);  // still pending: fails again
      EXPECT_NE(number, 0);
      EXPECT_EQ(together, alone);
      // Written one at a time, nothing after the refused entry is written, so writtenAfter stays
      // empty.
      if (c.window == 1) {
        EXPECT_TRUE(out.writtenAfter.empty());
      }
    }
    // An entry has its new description if nothing was refused, it comes before the refused one, or
    // it is in writtenAfter; with window 1 and refused 5, entries 0 to 4 read "new i" and 5 to 11
    // "old".
    for (int i = 0; i < kEntries; ++i) {
      const bool after = std::find(out.writtenAfter.begin(), out.writtenAfter.end(), static_cast<size_t>(i)) !=
                         out.writtenAfter.end();
      const bool written = c.refused < 0 || i < c.refused || after;
      EXPECT_EQ(description(i), written ? "new " + std::to_string(i) : "old") << i;
    }
    // Back to the start; the written ones have nothing pending any more.
    for (int i = 0; i < kEntries; ++i) {
      auto e = ds::OpenDSObject(path(i), "", "");
      e->PutEx(ds::kPropertyUpdate, "description", Variant("old"));
      e->SetInfo();
    }
    // A second SetInfo on each written batch object must send nothing; if it still held "new i"
    // pending, the description would no longer read old. Entries not written still have pending
    // changes and are skipped.
    for (int i = 0; i < kEntries; ++i) {
      const bool written = c.refused < 0 || i < c.refused ||
                           std::find(out.writtenAfter.begin(), out.writtenAfter.end(), static_cast<size_t>(i)) !=
                               out.writtenAfter.end();
      if (written) entries[i]->SetInfo();  // nothing pending: nothing written
      EXPECT_EQ(description(i), "old") << i;
    }
  }
}
