// The membership library on a private site: the error routines (layered
// descriptions, one log line per layer), Registry's buffer limits, errors and log
// entries, ServerInfo's derivation of the directory server through the
// membership service and its caches, and both classes on sites made by qvsite.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Lib_ErrorHandling.h"
#include "Lib_General.h"
#include "MembershipTestSupport.h"
#include "affilio/affilio.h"
#include "qv/com.h"
#include "qv/ds.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/mts.h"
#include "qv/registry.h"
#include "qvelora/qvelora.h"
#include "testcomponent.h"

namespace fs = std::filesystem;

namespace {

using namespace membershiptest;

// The web server settings key under the suite key, where Registry reads HostName and SiteName.
const std::string kWeb = kSuite + "\\ConfigTypes\\WebServerConfig";
// The fixture's script password; the password tests search every error description and log line
// for it and expect no match.
const char* const kCode = "s3cretScriptC0de";

// The fields of a log line: time, level, source, message.
std::vector<std::string> Fields(const std::string& line) {
  // Splits on every tab, so a message that held a tab would give more than four fields. The tests
  // assert exactly four. Example: "t\t0\tS\tmsg" gives {"t", "0", "S", "msg"}; a line without a
  // tab gives one field.
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

// A site folder with a registry in which the library, the suite's components and
// the membership service are registered; web site 1 maps to membership server 4,
// whose members live at "ldap://dirhost:389/o=Q-Velora".
class AffilioTest : public ::testing::Test {
 protected:
  // Builds each test its own site in a fresh temporary folder. The registry file starts with only
  // its header, and the settings are then written through the opened site.
  AffilioTest() {
    char tmpl[] = "/tmp/affiliotest.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    registry_ = (dir_ / "registry.reg").string();
    std::ofstream(registry_) << "Windows Registry Editor Version 5.00\r\n\r\n";
    site_ = qv::Env::Open(registry_);
    scope_.emplace(site_);  // the components this test activates work on the site
    // The three component libraries must be registered before any test creates a Registry,
    // ServerInfo or log object by ProgID or class id.
    for (const char* lib : {"Affilio", "QVelora", "MemAdmin"}) qv::com::RegisterLibrary(Lib(lib));
    qv::reg::SetString(*site_, kSuite, "InstallDir", dir_.string());
    qv::reg::SetString(*site_, kSuite, "IISVirtId", "1");
    qv::reg::SetString(*site_, kSuite, "MemScriptCode", kCode);
    qv::reg::SetString(*site_, kSuite, "LogFile", "qvelora.log");
    qv::reg::SetString(*site_, kWeb, "HostName", "shop");
    qv::reg::SetString(*site_, kWeb, "SiteName", "QVelora");
    qv::reg::SetString(*site_, kBrok, "1", "4");
    qv::reg::SetString(*site_, kAuo + "\\4", "ADsPath", "ldap://dirhost:389/o=Q-Velora");
  }
  // Some tests make the registry file read-only. Write access is restored and the scope released
  // before the folder is removed, so the removal can succeed.
  ~AffilioTest() override {
    ::chmod(registry_.c_str(), 0600);
    scope_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The fixture points InstallDir at the folder and LogFile at this name. A log that was never
  // written reads as empty text, so LogLines() gives no lines.
  std::vector<std::string> LogLines() { return Lines(ReadFile(dir_ / "qvelora.log")); }
  std::string Log() { return ReadFile(dir_ / "qvelora.log"); }

  template <class T>
  std::shared_ptr<T> Create(const char* progId) {
    return qv::com::QueryInterface<T>(qv::com::CreateObject(progId));
  }
  std::shared_ptr<affilio::IRegistry> NewRegistry() { return Create<affilio::IRegistry>(affilio::kProgIdRegistry); }
  // Created by class id, as the engine does, and not by ProgID.
  std::shared_ptr<affilio::IServerInfo> NewServerInfo() {
    // The engine creates it by class id.
    return qv::com::QueryInterface<affilio::IServerInfo>(qv::com::CreateObjectByClsid(affilio::kClsidServerInfo));
  }

  fs::path dir_;
  std::string registry_;
  std::shared_ptr<qv::Env> site_;
  std::optional<qv::EnvScope> scope_;
};

// For SiteTest, which has no fixture members; it works on whatever site scope is current.
std::shared_ptr<affilio::IServerInfo> NewServerInfoOf() {
  return qv::com::QueryInterface<affilio::IServerInfo>(qv::com::CreateObjectByClsid(affilio::kClsidServerInfo));
}

// ------------------------------------------------------------ error routines

TEST_F(AffilioTest, ReraiseAddsOneLayerAndWritesOneLogLineWithThePendingSource) {
  // The help file and help context must survive the re-raise unchanged, as the checks below
  // expect.
  const qv::ComError pending(affilio::afErrNotBoundToUser, "Affilio.LDAP", "Not bound to an Active Directory Object",
                             "affilio.hlp", 42);
  const qv::ComError e = Failure([&] {
    affilio::Err_Reraise(pending, "Affilio.LDAP.GetAttribValue",
                         qv::Variant(std::string("Getting value of property: ") + "SpendLimit"));
  });
  // Number and source come from the pending error, not from the method that re-raises it.
  EXPECT_EQ(e.number(), static_cast<int32_t>(0x80040320u));
  EXPECT_EQ(e.source(), "Affilio.LDAP");
  // A layer is CRLF, "METHOD: ", the method, " caught: ", the pending description, the number in
  // hex in parentheses, a period, then " Additional information: " and the information when some
  // was given.
  EXPECT_EQ(e.description(),
            "\r\nMETHOD: Affilio.LDAP.GetAttribValue caught: Not bound to an Active Directory Object(80040320). "
            "Additional information: Getting value of property: SpendLimit");
  EXPECT_EQ(e.helpFile(), "affilio.hlp");
  EXPECT_EQ(e.helpContext(), 42);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  const auto f = Fields(lines[0]);
  ASSERT_EQ(f.size(), 4u) << lines[0];
  // The second field is the level, the third the pending source, the fourth the layer without its
  // leading CRLF and "METHOD: ".
  EXPECT_EQ(f[1], "0");
  EXPECT_EQ(f[2], "Affilio.LDAP");
  EXPECT_EQ(f[3],
            "Affilio.LDAP.GetAttribValue caught: Not bound to an Active Directory Object(80040320). "
            "Additional information: Getting value of property: SpendLimit");

  // A second handler adds a second layer and a second line, with the same number
  // and source; without information there is no "Additional information" part.
  const qv::ComError outer = Failure([&] { affilio::Err_Reraise(e, "Affilio.User.Init"); });
  EXPECT_EQ(outer.number(), e.number());
  EXPECT_EQ(outer.source(), "Affilio.LDAP");
  // The inner description, CRLF included, sits whole inside the outer layer; with no information
  // the layer ends at "(80040320).".
  EXPECT_EQ(outer.description(), "\r\nMETHOD: Affilio.User.Init caught: " + e.description() + "(80040320).");
  const auto two = LogLines();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(Fields(two[1])[2], "Affilio.LDAP");
  // The line breaks of the inner layer are escaped: one entry stays one line.
  EXPECT_EQ(Fields(two[1])[3], "Affilio.User.Init caught: \\r\\nMETHOD: Affilio.LDAP.GetAttribValue caught: Not "
                               "bound to an Active Directory Object(80040320). Additional information: Getting "
                               "value of property: SpendLimit(80040320).");
}

TEST_F(AffilioTest, ReraiseWritesNumbersInHexAndDoesNothingWithoutAPendingError) {
  struct Case {
    int32_t number;
    const char* hex;
  } cases[] = {{13, "D"}, {429, "1AD"}, {static_cast<int32_t>(0x80040006u), "80040006"}, {-1, "FFFFFFFF"}};
  for (const auto& c : cases) {
    const auto e = Failure([&] { affilio::Err_Reraise(qv::ComError(c.number, "S", "Text"), "M"); });
    EXPECT_EQ(e.description(), std::string("\r\nMETHOD: M caught: Text(") + c.hex + ").");
  }
  // One log line for each of the four re-raises.
  EXPECT_EQ(LogLines().size(), 4u);
  // A pending number of 0 means no error: nothing is raised and nothing is logged.
  EXPECT_NO_THROW(affilio::Err_Reraise(qv::ComError(0, "S", "Text"), "M", qv::Variant("info")));
  EXPECT_EQ(LogLines().size(), 4u);
}

TEST_F(AffilioTest, AFailingLogReplacesTheErrorBeingReported) {
  // Without LogFile the log cannot be written. Its own error, naming LogFile, is what reaches the
  // caller.
  qv::reg::DeleteValue(kSuite, "LogFile");
  const auto e = Failure([&] { affilio::Err_Reraise(qv::ComError(5, "S", "Text"), "M"); });
  EXPECT_EQ(e.source(), "QVelora.Log");
  EXPECT_NE(e.description().find("LogFile"), std::string::npos);

  qv::reg::SetString(kSuite, "LogFile", "qvelora.log");
  // With the log's library unregistered, the log cannot even be created, and the creation error
  // takes the place of the reported one.
  qv::com::UnregisterLibrary(Lib("QVelora"));
  EXPECT_EQ(Failure([&] { affilio::Err_Reraise(qv::ComError(5, "S", "Text"), "M"); }).number(),
            qv::err::UnknownProgId);
}

TEST_F(AffilioTest, GetComponentLayersACreationFailureUnderItsOwnName) {
  // An unknown ProgID fails in both creation paths. The error gets exactly one layer under
  // Lib_General.Gen_GetComponent and one log line.
  const auto e = Failure([&] { affilio::Gen_GetComponent("No.Such.Component"); });
  EXPECT_EQ(e.number(), qv::err::UnknownProgId);
  EXPECT_EQ(e.description(),
            "\r\nMETHOD: Lib_General.Gen_GetComponent caught: Invalid class string(800401F3). "
            "Additional information: Failed to create a component with PROGID 'No.Such.Component'");
  ASSERT_EQ(LogLines().size(), 1u);
}

// Inside a transaction-server context the component joins the caller's
// transaction; outside one it is created plainly.
TEST_F(AffilioTest, GetComponentCreatesThroughTheObjectContextWhenThereIsOne) {
  // The test component library is installed in a package, so objects made from it get an object
  // context.
  const std::string lib = Lib("qvtestcomponent");
  qv::com::RegisterLibrary(lib);
  qv::mts::catalog::EnsurePackage("Q-Velora");
  qv::mts::catalog::InstallLibrary("Q-Velora", lib);
  // Outside any root, Gen_GetComponent creates plainly: the child still has a context, but no
  // transaction.
  auto plain = qv::com::QueryInterface<qvtest::IWorker>(affilio::Gen_GetComponent(qvtest::kProgIdChild));
  ASSERT_TRUE(plain->Context());
  EXPECT_FALSE(plain->Context()->IsInTransaction());

  auto root = qv::com::QueryInterface<qvtest::IWorker>(qv::com::CreateObject(qvtest::kProgIdRoot));
  std::shared_ptr<qvtest::IWorker> child;
  // Inside the root's call, Gen_GetComponent finds the root's context, creates through it, and so
  // puts the child in the root's transaction.
  root->Run([&] { child = qv::com::QueryInterface<qvtest::IWorker>(affilio::Gen_GetComponent(qvtest::kProgIdChild)); });
  ASSERT_TRUE(child->Context());
  EXPECT_TRUE(child->Context()->IsInTransaction());
  EXPECT_EQ(child->Context()->transaction(), root->Context()->transaction());
}

// ------------------------------------------------------------------ Registry

TEST_F(AffilioTest, RegistryReadsIntoTheSuitesBuffersAndLogsWhatIsMissing) {
  auto reg = NewRegistry();
  // Each pair sits on a buffer limit: the IISVirtId buffer is 10 bytes with its NUL, so 9 digits
  // fit and 10 do not. The code buffer (40) and text buffer (255) work the same way.
  const std::string nine = "123456789", ten = "1234567890";
  const std::string code39(39, 'c'), code40(40, 'c');
  const std::string dir254(254, 'd'), dir255(255, 'd');
  const std::string missingInstallDir = "Key SOFTWARE\\Morvik\\Morvik Q-Velora\\InstallDir not in registry";
  const std::string missingIis = "Key SOFTWARE\\Morvik\\Morvik Q-Velora\\IISVirtId not in registry";
  const std::string missingCode = "Key SOFTWARE\\Morvik\\Morvik Q-Velora\\MemScriptCode not in registry";
  const std::string missingHost = "Key SOFTWARE\\Morvik\\Morvik Q-Velora\\HostName not in registry";
  const std::string missingSite = "Key SOFTWARE\\Morvik\\Morvik Q-Velora\\SiteName or HostName not in registry";
  // The two error numbers Registry raises: one for a missing setting, one for a missing script
  // code.
  const int32_t notIn = static_cast<int32_t>(0x80040001u), noCode = static_cast<int32_t>(0x80040006u);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> call;
    std::string result;  // when it succeeds
    int32_t number;      // 0: succeeds
    std::string description;
  } cases[] = {
      {"install dir", [] {}, [&] { return reg->GetInstallDir(); }, dir_.string(), 0, ""},
      {"install dir of 254", [&] { qv::reg::SetString(kSuite, "InstallDir", dir254); },
       [&] { return reg->GetInstallDir(); }, dir254, 0, ""},
      {"install dir of 255", [&] { qv::reg::SetString(kSuite, "InstallDir", dir255); },
       [&] { return reg->GetInstallDir(); }, "", notIn, missingInstallDir},
      {"install dir missing", [&] { qv::reg::DeleteValue(kSuite, "InstallDir"); }, [&] { return reg->GetInstallDir(); },
       "", notIn, missingInstallDir},
      {"nine digits", [&] { qv::reg::SetString(kSuite, "IISVirtId", nine); }, [&] { return reg->GetIISVirtID(); },
       nine, 0, ""},
      {"ten digits", [&] { qv::reg::SetString(kSuite, "IISVirtId", ten); }, [&] { return reg->GetIISVirtID(); }, "",
       notIn, missingIis},
      {"empty number", [&] { qv::reg::SetString(kSuite, "IISVirtId", ""); }, [&] { return reg->GetIISVirtID(); }, "",
       0, ""},
      {"code of 39", [&] { qv::reg::SetString(kSuite, "MemScriptCode", code39); },
       [&] { return reg->GetMemScriptCode(); }, code39, 0, ""},
      {"code of 40", [&] { qv::reg::SetString(kSuite, "MemScriptCode", code40); },
       [&] { return reg->GetMemScriptCode(); }, "", noCode, missingCode},
      {"code missing", [&] { qv::reg::DeleteValue(kSuite, "MemScriptCode"); }, [&] { return reg->GetMemScriptCode(); },
       "", noCode, missingCode},
      {"site url", [] {}, [&] { return reg->GetSiteURL(); }, "HTTP://shop/QVelora", 0, ""},
      {"host name", [] {}, [&] { return reg->getHostName(); }, "shop", 0, ""},
      {"host name missing", [&] { qv::reg::DeleteValue(kWeb, "HostName"); }, [&] { return reg->GetSiteURL(); }, "",
       notIn, missingHost},
      {"site name missing", [&] { qv::reg::DeleteValue(kWeb, "SiteName"); }, [&] { return reg->GetSiteURL(); }, "",
       notIn, missingSite},
      {"web server key missing", [&] { qv::reg::DeleteKeyTree(kWeb); }, [&] { return reg->GetSiteURL(); }, "", notIn,
       missingSite},
  };
  // Each case saves the registry file first and writes it back after, so one case's deletion or
  // long value never reaches the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh copy of the fixture's settings.
    const std::string saved = ReadFile(registry_);
    const size_t before = LogLines().size();
    c.arrange();
    // A read that succeeds writes no log line; a failure writes exactly one, carrying the error's
    // source and description.
    if (c.number == 0) {
      EXPECT_EQ(c.call(), c.result);
      EXPECT_EQ(LogLines().size(), before);
    } else {
      const auto e = Failure(c.call);
      EXPECT_EQ(e.number(), c.number);
      EXPECT_EQ(e.source(), "QVelora.Registry");
      EXPECT_EQ(e.description(), c.description);
      const auto lines = LogLines();
      ASSERT_EQ(lines.size(), before + 1);
      const auto f = Fields(lines.back());
      EXPECT_EQ(f[2], "QVelora.Registry");
      EXPECT_EQ(f[3], c.description);
    }
    // Restores the settings saved before the case ran.
    std::ofstream(registry_, std::ios::binary | std::ios::trunc) << saved;
  }
}

// Without the suite key the site has no log either: the log's failure takes the
// place of the registry error.
TEST_F(AffilioTest, RegistryErrorGivesWayToAFailingLog) {
  // Deleting the suite key also deletes InstallDir and LogFile. The log then fails with
  // FileNotFound before creating any file, and its error replaces the registry error.
  qv::reg::DeleteKeyTree(kSuite);
  const auto e = Failure([&] { NewRegistry()->GetIISVirtID(); });
  EXPECT_EQ(e.number(), qv::err::FileNotFound);
  EXPECT_EQ(e.source(), "QVelora.Log");
  EXPECT_FALSE(fs::exists(dir_ / "qvelora.log"));
}

TEST_F(AffilioTest, LoggingSwitchIsReadAsANumberAndWrittenAsOneByte) {
  auto reg = NewRegistry();
  // A missing value and an empty value both read as 0. The text "x" fails the number conversion
  // with TypeMismatch.
  EXPECT_EQ(reg->GetLogging(), 0);  // absent
  qv::reg::SetString(kSuite, "Logging", "");
  EXPECT_EQ(reg->GetLogging(), 0);
  qv::reg::SetString(kSuite, "Logging", "1");
  EXPECT_EQ(reg->GetLogging(), 1);
  qv::reg::SetString(kSuite, "Logging", "x");
  EXPECT_EQ(Failure([&] { reg->GetLogging(); }).number(), qv::err::TypeMismatch);

  // UpdateLogging stores one byte without a NUL. It must still read back, and appear in the
  // registry file, as the plain string "0" or "1".
  EXPECT_TRUE(reg->UpdateLogging(false));
  EXPECT_EQ(qv::reg::GetString(kSuite, "Logging").value_or("?"), "0");
  EXPECT_TRUE(reg->UpdateLogging(true));
  EXPECT_EQ(qv::reg::GetString(kSuite, "Logging").value_or("?"), "1");
  EXPECT_NE(ReadFile(registry_).find("\"Logging\"=\"1\"\r\n"), std::string::npos);

  // Without write access nothing is written and nothing is raised or logged.
  ASSERT_EQ(::chmod(registry_.c_str(), 0400), 0);
  // On a read-only registry the write fails: UpdateLogging returns false, the old value stays, and
  // nothing is raised.
  EXPECT_FALSE(reg->UpdateLogging(false));
  EXPECT_EQ(qv::reg::GetString(kSuite, "Logging").value_or("?"), "1");
  ::chmod(registry_.c_str(), 0600);

  // With the suite key gone, reading gives 0 and writing gives false, and neither writes to the
  // log.
  qv::reg::DeleteKeyTree(kSuite);
  EXPECT_EQ(reg->GetLogging(), 0);
  EXPECT_FALSE(reg->UpdateLogging(true));
  EXPECT_TRUE(LogLines().empty());
}

// Only a value whose leading decimal number is exactly 1 counts. Leading blanks are skipped and
// reading stops at the first character that cannot continue the number, so "1 0" and "1e0" count.
// "&H1", "yes", "2" and "1e999" do not.
TEST_F(AffilioTest, ModuleFlagIsTheLeadingDecimalNumber) {
  auto reg = NewRegistry();
  const std::string key = kWeb + "\\Modules\\Q-Vendo";
  struct Case {
    const char* value;  // nullptr: missing
    bool installed;
  } cases[] = {
      {"1", true},    {"   1", true},  {"1.0", true},  {"2", false},   {"0", false},    {"yes", false},
      {nullptr, false}, {"1 0", true}, {"&H1", false}, {"1e999", false}, {"1e0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    // The value is deleted before each case, so a missing value falls back to the default 0 and
    // reads as not installed.
    qv::reg::DeleteValue(key, "Installed");
    if (c.value) qv::reg::SetString(key, "Installed", c.value);
    EXPECT_EQ(reg->IsModuleInstalled("Q-Vendo"), c.installed);
    EXPECT_EQ(reg->IsAppQVendoInstalled(), c.installed);
  }
  // A module without a key at all is not installed, and the failed read is not logged.
  EXPECT_FALSE(reg->IsModuleInstalled("Q-Nowhere"));
  EXPECT_TRUE(LogLines().empty());
}

// ---------------------------------------------------------------- ServerInfo

TEST_F(AffilioTest, GivenServerNameIsUsedWithoutTheMembershipService) {
  // With the membership library unregistered, any attempt to derive the server name would fail.
  // Only the name given to Init can succeed here.
  qv::com::UnregisterLibrary(Lib("MemAdmin"));
  auto info = NewServerInfo();
  // The IIS number is ignored when a non-blank server name is given.
  info->Init(7, "LDAP://given:1389");
  EXPECT_EQ(info->GetLDAPServerName(), "LDAP://given:1389");
  EXPECT_EQ(info->GetQVMembersADsPath(), "LDAP://given:1389/ou=Members,o=Q-Velora");
  struct Name {
    const char* commonName;
    const char* path;
  } names[] = {
      {"Anna Berg", "LDAP://given:1389/cn=Anna Berg,ou=Members,o=Q-Velora"},
      // A name is one value: its special characters cannot reach another entry.
      {"Smith, John", "LDAP://given:1389/cn=Smith\\, John,ou=Members,o=Q-Velora"},
      {"x,ou=Admins", "LDAP://given:1389/cn=x\\,ou\\=Admins,ou=Members,o=Q-Velora"},
      {" lead", "LDAP://given:1389/cn=\\ lead,ou=Members,o=Q-Velora"},
  };
  // The common name is escaped as one DN value: a comma, an equals sign and a leading blank are
  // each escaped with a backslash.
  for (const auto& n : names) EXPECT_EQ(info->GetQVUserADsPath(n.commonName), n.path) << n.commonName;
  EXPECT_EQ(info->GetQVMembersDN(), "ou=Members,o=Q-Velora");
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(AffilioTest, ServerPrefixIsDerivedThroughTheMembershipService) {
  struct Case {
    const char* name;
    int32_t iis;
    const char* given;
    const char* auoPath;
    const char* prefix;
  } cases[] = {
      {"site 1", 1, "", "ldap://dirhost:389/o=Q-Velora", "LDAP://dirhost:389"},
      {"blank name", 1, "   ", "ldap://dirhost:389/o=Q-Velora", "LDAP://dirhost:389"},
      {"scheme not kept", 1, "", "ldaps://dirhost:636/o=Q-Velora", "LDAP://dirhost:636"},
      {"socket", 1, "", "LDAP://%2Fsrv%2Fsite%2Fldap%2Fldapi/o=Q-Velora", "LDAP://%2Fsrv%2Fsite%2Fldap%2Fldapi"},
      {"number from the suite", 0, "", "ldap://dirhost:389/o=Q-Velora", "LDAP://dirhost:389"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::reg::SetString(kAuo + "\\4", "ADsPath", c.auoPath);
    auto info = NewServerInfo();
    // IIS number 0 makes ServerInfo read the number from the suite's IISVirtId, which the fixture
    // sets to 1.
    info->Init(c.iis, c.given);
    EXPECT_EQ(info->GetLDAPServerName(), c.prefix);
    EXPECT_EQ(info->GetMappedMembershipServer(), "4");
    EXPECT_EQ(info->GetQVMembersADsPath(), std::string(c.prefix) + "/ou=Members,o=Q-Velora");
    // Derived once: the object keeps it when the service changes.
    qv::reg::SetString(kAuo + "\\4", "ADsPath", "ldap://elsewhere:1/o=Q-Velora");
    EXPECT_EQ(info->GetLDAPServerName(), c.prefix);
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(AffilioTest, FailedDerivationsAreLayeredPerHandlerAndLoggedPerLayer) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int32_t number;
    std::vector<std::string> methods;  // innermost first
  } cases[] = {
      // IIS number 0: no mapping, and the empty text is no number.
      {"iis number 0", [] { qv::reg::SetString(kSuite, "IISVirtId", "0"); }, qv::err::TypeMismatch,
       {"Affilio.ServerInfo.GetLDAPServerName", "Affilio.ServerInfo.Init"}},
      {"iis number negative", [] { qv::reg::SetString(kSuite, "IISVirtId", "-3"); }, qv::err::TypeMismatch,
       {"Affilio.ServerInfo.GetLDAPServerName", "Affilio.ServerInfo.Init"}},
      {"iis number not a number", [] { qv::reg::SetString(kSuite, "IISVirtId", "web"); }, qv::err::TypeMismatch,
       {"Affilio.ServerInfo.GetMappedMembershipServer", "Affilio.ServerInfo.GetLDAPServerName",
        "Affilio.ServerInfo.Init"}},
      {"no slash after the host", [] { qv::reg::SetString(kAuo + "\\4", "ADsPath", "ldap://dirhost:389"); },
       qv::err::InvalidArgument, {"Affilio.ServerInfo.GetLDAPServerName", "Affilio.ServerInfo.Init"}},
      {"membership server not a number", [] { qv::reg::SetString(kBrok, "1", "four"); }, qv::err::TypeMismatch,
       {"Affilio.ServerInfo.GetMappedMembershipServer", "Affilio.ServerInfo.GetLDAPServerName",
        "Affilio.ServerInfo.Init"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved = ReadFile(registry_);
    // The log is removed for each case, so its lines are exactly the layers of that case.
    fs::remove(dir_ / "qvelora.log");
    c.arrange();
    auto info = NewServerInfo();
    const auto e = Failure([&] { info->Init(0, ""); });
    EXPECT_EQ(e.number(), c.number);
    // The description: one layer per handler around the run time's own text.
    std::string expected = qv::RuntimeDescription(c.number);
    for (const auto& m : c.methods)
      expected = "\r\nMETHOD: " + m + " caught: " + expected + "(" + qv::HexNumber(c.number) + ").";
    EXPECT_EQ(e.description(), expected);
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), c.methods.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto f = Fields(lines[i]);
      EXPECT_EQ(f[2], e.source());
      // Log lines are written in handler order, innermost first, and every line carries the
      // original source.
      EXPECT_EQ(f[3].rfind(c.methods[i] + " caught: ", 0), 0u) << f[3];
    }
    std::ofstream(registry_, std::ios::binary | std::ios::trunc) << saved;
  }
}

TEST_F(AffilioTest, PathsOfAnUninitialisedObjectFailButItsDistinguishedNameDoesNot) {
  auto info = NewServerInfo();
  EXPECT_EQ(info->GetQVMembersDN(), "ou=Members,o=Q-Velora");
  // The mapping needs no prefix: with IIS number 0, ServerInfo reads 1 from the suite and maps it
  // to 4.
  EXPECT_EQ(info->GetMappedMembershipServer(), "4");  // needs no prefix
  const auto members = Failure([&] { info->GetQVMembersADsPath(); });
  EXPECT_EQ(members.number(), affilio::kErrServerNameNotSet);
  // The method name is checked as RaiseServerNameNotSet receives it, spelling included.
  EXPECT_NE(members.description().find("METHOD: Affilio.ServerInfo.GetQVMemberslADsPath caught: "), std::string::npos);
  EXPECT_NE(members.description().find(
                "Additional information: LDAP Server Name has not been set. Call Init() before calling "
                "GetQVMembersADsPath"),
            std::string::npos);
  const auto user = Failure([&] { info->GetQVUserADsPath("x"); });
  EXPECT_EQ(user.number(), affilio::kErrServerNameNotSet);
  EXPECT_NE(user.description().find("METHOD: Affilio.ServerInfo.GetQVUserADsPath caught: "), std::string::npos);
  EXPECT_NE(user.description().find("Call Init() before calling GetQVUserADsPath"), std::string::npos);
  // One line per failed path: each failure is re-raised and logged once.
  EXPECT_EQ(LogLines().size(), 2u);
}

TEST_F(AffilioTest, ScriptAccountIsReadOncePerObject) {
  auto info = NewServerInfo();
  std::string user, pwd;
  // The method returns an empty Variant; the account comes back only through the two reference
  // arguments.
  EXPECT_TRUE(info->GetQVScriptUserPwd(user, pwd).isEmpty());
  EXPECT_EQ(user, "cn=QVMemScriptUser,ou=members,o=Q-Velora");
  EXPECT_EQ(pwd, kCode);
  // The second call does not read the registry: the value is gone meanwhile.
  qv::reg::DeleteValue(kSuite, "MemScriptCode");
  user.clear();
  pwd.clear();
  info->GetQVScriptUserPwd(user, pwd);
  EXPECT_EQ(user, "cn=QVMemScriptUser,ou=members,o=Q-Velora");
  EXPECT_EQ(pwd, kCode);
  // A new object reads it again, and fails each time while it is missing.
  auto fresh = NewServerInfo();
  for (int i = 0; i < 2; ++i) {
    const auto e = Failure([&] { fresh->GetQVScriptUserPwd(user, pwd); });
    EXPECT_EQ(e.number(), affilio::kErrMemScriptCodeNotInRegistry);
    EXPECT_EQ(e.source(), "QVelora.Registry");
  }
  EXPECT_EQ(LogLines().size(), 2u);
}

// Members and User exist with their class ids and interfaces; the engine hands
// them one ServerInfo.
TEST_F(AffilioTest, EveryClassIsCreatableByClassIdAndProgId) {
  auto info = NewServerInfo();
  auto user = qv::com::QueryInterface<affilio::IUser>(qv::com::CreateObjectByClsid(affilio::kClsidUser));
  auto members = qv::com::QueryInterface<affilio::IMembers>(qv::com::CreateObjectByClsid(affilio::kClsidMembers));
  user->SetServerInfo(info);
  members->SetServerInfo(info);
  EXPECT_TRUE(Create<affilio::IUser>(affilio::kProgIdUser));
  EXPECT_TRUE(Create<affilio::IMembers>(affilio::kProgIdMembers));
  EXPECT_TRUE(Create<affilio::IServerInfo>(affilio::kProgIdServerInfo));
  // Registration writes the library's path as the default value of the class's InprocServer32 key.
  EXPECT_EQ(qv::reg::GetString("HKCR\\CLSID\\" + std::string(affilio::kClsidRegistry) + "\\InprocServer32", ""),
            Lib("Affilio"));
}

// Whatever fails, the script account's password appears in no log line and no
// error description.
TEST_F(AffilioTest, ScriptPasswordAppearsInNoLogAndNoError) {
  std::string seen;
  // Gathers the source and description of every error raised, so one search can cover them all.
  auto collect = [&](auto&& f) {
    try {
      f();
    } catch (const qv::ComError& e) {
      seen += e.source() + e.description();
    }
  };
  auto reg = NewRegistry();
  collect([&] { NewServerInfo()->GetQVUserADsPath("x"); });
  collect([&] {
    auto info = NewServerInfo();
    std::string u, p;
    info->GetQVScriptUserPwd(u, p);
    info->GetQVMembersADsPath();
  });
  qv::reg::SetString(kSuite, "IISVirtId", "0");
  collect([&] { NewServerInfo()->Init(0, ""); });
  // The code with thirty more characters no longer fits the 40-byte buffer, so it reads as
  // missing.
  qv::reg::SetString(kSuite, "MemScriptCode", std::string(kCode) + std::string(30, 'x'));  // too long to read
  collect([&] { reg->GetMemScriptCode(); });
  qv::reg::DeleteKeyTree(kWeb);
  collect([&] { reg->GetSiteURL(); });
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(seen.find(kCode), std::string::npos) << seen;
  EXPECT_FALSE(Log().empty());
  EXPECT_EQ(Log().find(kCode), std::string::npos);
}

// ------------------------------------------------------------ the suite's log

// Writers in several processes append whole lines: none is cut into by another.
TEST_F(AffilioTest, LogLinesOfConcurrentProcessesNeverInterleave) {
  // Four processes each append 200 entries of 3000 characters. Any interleaving would break a
  // line's four fields or mix letters within its message.
  constexpr int kWriters = 4, kEntries = 200;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        auto log = qv::com::QueryInterface<qvelora::IQVLog>(qv::com::CreateObject(qvelora::kProgIdLog));
        // Each writer fills its message with its own letter: Writer0 with 'a', Writer2 with 'c'.
        const std::string body(3000, static_cast<char>('a' + w));
        for (int i = 0; i < kEntries; ++i) log->WriteLogEntry("Writer" + std::to_string(w), body, 0);
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kEntries));
  for (const auto& line : lines) {
    const auto f = Fields(line);
    ASSERT_EQ(f.size(), 4u);
    ASSERT_EQ(f[2].rfind("Writer", 0), 0u);
    // Recovers the writer's letter from the digit ending its source: "Writer3" gives 'a' + 3,
    // which is 'd'.
    const char mark = static_cast<char>('a' + (f[2].back() - '0'));
    ASSERT_EQ(f[3], std::string(3000, mark));
  }
}

// ------------------------------------------------------- sites made by qvsite

struct ToolRun {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs a program by path (execv does not search PATH) with its standard output and error joined in
// one pipe. Status is 127 when exec fails and -1 when the pipe fails or the child does not exit
// normally.
ToolRun RunTool(const std::vector<std::string>& args) {
  ToolRun r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class SiteTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The PostgreSQL case fails rather than skips without its server, so a run that lacks one
    // cannot pass silently.
    if (GetParam() == "postgresql" && !std::getenv("QV_TEST_POSTGRES"))
      GTEST_FAIL() << "QV_TEST_POSTGRES is not set: start the test servers (scripts/services) and source services.env";
    char tmpl[] = "/tmp/affiliosite.XXXXXX";
    parent_ = ::mkdtemp(tmpl);
    // A PostgreSQL site's databases are named by its folder: a name of this run
    // alone, so that runs side by side on one server never meet.
    std::string unique = parent_.extension().string().substr(1);
    for (char& c : unique) c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    dir_ = parent_ / ("affilio_" + std::to_string(::getpid()) + "_" + unique + "_" + GetParam());
  }
  void TearDown() override {
    scope_.reset();
    // Only a site that was created, shown by its registry file, is dropped with the tool, and only
    // after the scope is released.
    if (fs::exists(dir_ / "registry.reg")) RunTool({QVSITE_PROGRAM, "drop", dir_.string()});
    std::error_code ec;
    fs::remove_all(parent_, ec);
  }
  // The site made by the test, for the components it activates.
  void UseSite(const std::string& registry) { scope_.emplace(qv::Env::Open(registry)); }
  fs::path parent_, dir_;
  std::optional<qv::EnvScope> scope_;
};

// A new site's ServerInfo finds the site's own directory server through the
// two membership stand-ins, and Registry reads the site's script password,
// which no output, log line or error description shows.
TEST_P(SiteTest, NewSiteNamesItsDirectoryServerAndScriptPassword) {
  const ToolRun created = RunTool({QVSITE_PROGRAM, "create", dir_.string(), "--backend", GetParam()});
  ASSERT_EQ(created.status, 0) << created.output;
  const std::string registry = (dir_ / "registry.reg").string();
  UseSite(registry);
  // Read through the new site's scope: the site tool wrote this password, and the test needs it to
  // search for in output.
  const std::string code = qv::reg::GetString(kSuite, "MemScriptCode").value_or("");
  ASSERT_FALSE(code.empty());

  auto info = qv::com::QueryInterface<affilio::IServerInfo>(qv::com::CreateObjectByClsid(affilio::kClsidServerInfo));
  // Web site 1 with no server name, so the prefix must be derived from the site's own membership
  // settings.
  info->Init(1, "");
  // The site's own directory server, on its socket DIR/ldap/ldapi.
  const std::string prefix = qv::ds::ServerPathPrefix((dir_ / "ldap").string());
  ASSERT_EQ(prefix.rfind("LDAP://%2F", 0), 0u) << prefix;
  EXPECT_EQ(info->GetLDAPServerName(), prefix);
  EXPECT_EQ(info->GetQVUserADsPath("Anna"), prefix + "/cn=Anna,ou=Members,o=Q-Velora");
  // On a new site, web site 1 maps to membership server 1.
  EXPECT_EQ(info->GetMappedMembershipServer(), "1");

  auto reg = qv::com::QueryInterface<affilio::IRegistry>(qv::com::CreateObject(affilio::kProgIdRegistry));
  EXPECT_EQ(reg->GetMemScriptCode(), code);
  std::string user, pwd;
  info->GetQVScriptUserPwd(user, pwd);
  EXPECT_EQ(pwd, code);
  // The script account binds to the members container on the site's server.
  const ToolRun started = RunTool({QVSITE_PROGRAM, "start", dir_.string()});
  ASSERT_EQ(started.status, 0) << started.output;
  EXPECT_EQ(started.output.find(code), std::string::npos);
  auto members = qv::ds::OpenDSObject(info->GetQVMembersADsPath(), user, pwd);
  EXPECT_EQ(members->DistinguishedName(), "ou=Members,o=Q-Velora");
  // A wrong password is refused with DsInvalidCredentials, and the error does not repeat the
  // password.
  const auto refused = Failure([&] { qv::ds::OpenDSObject(info->GetQVMembersADsPath(), user, pwd + "x"); });
  EXPECT_EQ(refused.number(), qv::err::DsInvalidCredentials);
  EXPECT_EQ(refused.description().find(code), std::string::npos);

  // Failures on the site: logged into the site's log, without the password.
  std::string errors;
  for (const auto& fail : std::vector<std::function<void()>>{
           [&] { NewServerInfoOf()->GetQVMembersADsPath(); },
           [&] {
             qv::reg::SetString(kSuite, "IISVirtId", "0");
             NewServerInfoOf()->Init(0, "");
           },
           [&] {
             qv::reg::DeleteValue(kSuite, "MemScriptCode");
             reg->GetMemScriptCode();
           }}) {
    try {
      fail();
      ADD_FAILURE() << "no failure";
    } catch (const qv::ComError& e) {
      errors += e.source() + e.description();
    }
  }
  const std::string log = ReadFile(dir_ / "qvelora.log");
  // Four lines: one for the path without a prefix, two layers for the failed derivation with IIS
  // number 0, one for the missing script code.
  EXPECT_EQ(Lines(log).size(), 4u) << log;
  EXPECT_EQ(log.find(code), std::string::npos);
  EXPECT_EQ(errors.find(code), std::string::npos);
  EXPECT_EQ(created.output.find(code), std::string::npos);
  const ToolRun registered = RunTool({QVSITE_PROGRAM, "register", dir_.string()});
  EXPECT_EQ(registered.status, 0) << registered.output;
  EXPECT_EQ(registered.output.find(code), std::string::npos);
}

// The backend name becomes the test name's suffix, such as "sqlite".
INSTANTIATE_TEST_SUITE_P(Backends, SiteTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

}  // namespace
