// A site whose databases and members live on servers of their own, reached over
// loopback TCP: a PostgreSQL cluster with ssl = on that refuses connections
// without TLS, and a slapd with a certificate, both signed by a throw-away CA
// made for the test; beside them a slapd that offers no TLS and a second CA that
// signed nothing of theirs. The site is made by "qvsite create --pg-host ...
// --ldap-uri ..." and converted by valtrane.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SampleCompany.h"
#include "Site.h"
#include "SiteDirectory.h"
#include "qv/ds.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/process.h"
#include "qv/registry.h"

namespace fs = std::filesystem;

namespace {

// Superuser password that initdb takes from the pwfile; the tests check that it never shows up in
// the output of any refused run.
constexpr const char* kPgPassword = "Pg-secret-7f3e";        // the site's database login
// The script account's password, stored hashed by BaseLdif on both directory servers and passed to
// qvsite create through a file; neither an error description nor any run's output may contain it.
constexpr const char* kScriptCode = "Script-secret-91c2";    // the script account's password
// Must match the subject that SetUp gives the kit certificate (/CN=qvkit), because the write grant
// in AccessRules is an exact DN match against this string.
constexpr const char* kKitSubject = "cn=qvkit";              // the kit's certificate, as slapd names it

// Used for each server's port, and in the bind cases for an address where no server listens.
int FreePort() { return qv::ds::FreeLoopbackPort(); }

// The result carries status, out and err, which the tests inspect; `env` and `input` go unchanged
// into the process options.
qv::process::Result RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        const std::string& input = "") {
  qv::process::Options o;
  o.environment = env;
  o.input = input;
  return qv::process::Run(args, o);
}

// Turns a failed run into an exception whose message holds the command line (each argument
// followed by a space) and both output streams, so a SetUp failure names the tool that broke.
void MustRun(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  const auto r = RunProgram(args, env);
  if (!r.ok()) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error(line + "failed: " + r.out + r.err);
  }
}

// Truncates any existing file; the stream is checked after the write, so a missing parent folder
// or a failed write throws.
void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

bool IsRoot() { return ::geteuid() == 0; }

// PostgreSQL refuses to run as root: under its own user then.
std::vector<std::string> AsPostgres(std::vector<std::string> args) {
  // Without root the command runs as it is; with root it is prefixed by runuser so it runs as the
  // postgres user.
  if (!IsRoot()) return args;
  args.insert(args.begin(), {"runuser", "-u", "postgres", "--"});
  return args;
}

// Looks under /usr/lib/postgresql for version folders whose bin holds initdb and keeps the
// numerically highest one, e.g. 14 and 16 give .../16/bin. The running best is compared by its
// parent folder's name. It returns empty when none is found, which StartPostgres asserts against.
std::string PgBin() {
  std::string best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = (e.path() / "bin").string();
    if (fs::exists(bin + "/initdb") && (best.empty() || std::stoi(e.path().filename().string()) >
                                                            std::stoi(fs::path(best).parent_path().filename().string())))
      best = bin;
  }
  return best;
}

// A throw-away certificate authority and what it signs (EC keys: quick to make).
struct Pki {
  fs::path dir;
  explicit Pki(fs::path d) : dir(std::move(d)) {}
  // Makes a self-signed CA, valid for two days and marked CA with keyCertSign, as name.key and
  // name.pem in `dir`; Issue later finds it by that name, so Ca must run before Issue signs with
  // it.
  fs::path Ca(const std::string& name) {
    const fs::path key = dir / (name + ".key"), cert = dir / (name + ".pem");
    MustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=" + name,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    return cert;
  }
  // A certificate for `subject` signed by the CA `ca`, with the extensions `ext`.
  void Issue(const std::string& ca, const std::string& name, const std::string& subject, const std::string& ext) {
    // Key, request and extension file are all named after `name`; the signing CA is read from
    // ca.pem and ca.key in the same folder, and -CAcreateserial creates the serial file on first
    // use.
    const fs::path key = dir / (name + ".key"), csr = dir / (name + ".csr"), extFile = dir / (name + ".ext");
    // Written first because the x509 step reads the extensions from this file.
    WriteFile(extFile, ext);
    MustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             key.string(), "-out", csr.string(), "-subj", subject});
    MustRun({"openssl", "x509", "-req", "-in", csr.string(), "-CA", (dir / (ca + ".pem")).string(), "-CAkey",
             (dir / (ca + ".key")).string(), "-CAcreateserial", "-out", (dir / (name + ".pem")).string(), "-days",
             "2", "-extfile", extFile.string()});
  }
};

// The directory's access rules: the script account reads the members, the kit
// (its certificate over TLS) and this process (on the socket) write them.
std::string AccessRules() {
  // slapd applies the first directive whose target matches, so the userPassword rule must precede
  // the subtree rule; otherwise the script account's read grant would expose password hashes.
  // Anonymous auth lets clients bind with a password without reading it, and the final directive
  // denies everything else.
  const std::string me = qv::ds::ProcessIdentityDn();
  return "access to attrs=userPassword\n  by dn.exact=\"" + me + "\" write\n  by anonymous auth\n  by * none\n" +
         "access to dn.base=\"\" by users read by * none\n" +
         "access to dn.base=\"cn=Subschema\" by users read by * none\n" + "access to dn.subtree=\"" +
         qvsite::kDirectorySuffix + "\"\n  by dn.exact=\"" + me + "\" write\n  by dn.exact=\"" + kKitSubject +
         "\" write\n  by dn.exact=\"" + qvsite::kScriptUserDn + "\" read\n  by * none\n" + "access to * by * none\n";
}

// Entries are separated by blank lines. The same base goes into both servers, so the script
// account can bind on the plain server too, although only the TLS server gets the sample members.
std::string BaseLdif() {
  return std::string("dn: o=Q-Velora\nobjectClass: organization\no: Q-Velora\n\n") +
         "dn: ou=Members,o=Q-Velora\nobjectClass: organizationalUnit\nou: Members\n\n" + "dn: " +
         qvsite::kScriptUserDn +
         "\nobjectClass: applicationProcess\nobjectClass: simpleSecurityObject\ncn: QVMemScriptUser\n"
         "userPassword: " +
         qv::ds::HashPassword(kScriptCode) + "\n\n";
}

// Each test gets its own temporary folder, a pair of CAs, a PostgreSQL cluster and two slapd
// servers, all built in SetUp; TearDown stops them and removes the folder.
class RemoteServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs inside this array, so it has to be a writable buffer and not a
    // string literal.
    char templ[] = "/tmp/qvremote-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    work_ = templ;
    // Others may pass through but not list the folder, which lets the postgres user reach its
    // subfolder when the test runs as root.
    fs::permissions(work_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    pki_ = std::make_unique<Pki>(work_ / "pki");
    fs::create_directories(pki_->dir);
    // The certificate folder is readable as well as passable, so the servers can read the files
    // below whatever user they run as.
    fs::permissions(pki_->dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                   fs::perms::group_read | fs::perms::others_read);
    pki_->Ca("ca");
    // Signs nothing the servers use; it serves the cases where verification has to fail.
    pki_->Ca("wrongca");
    pki_->Issue("ca", "server", "/CN=localhost",
                "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\n");
    // Client-only certificate; its subject becomes the DN that AccessRules grants write.
    pki_->Issue("ca", "kit", "/CN=qvkit",
                "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\n"
                "extendedKeyUsage=clientAuth\n");
    // The certificates are made world-readable; the keys keep the mode openssl gave them.
    for (const char* f : {"ca.pem", "wrongca.pem", "server.pem"}) fs::permissions(pki_->dir / f, fs::perms(0644));
    StartPostgres();
    StartDirectories();
  }

  void TearDown() override {
    // Directory connections are closed before the servers are stopped below.
    qv::ds::CloseConnections();
    // site_ is non-empty only while a created site has not yet been dropped by the test. Dropping
    // needs PostgreSQL running, so it comes before pg_ctl stop.
    if (!site_.empty()) RunProgram({QVSITE_PROGRAM, "drop", site_.string()}, {"PGPASSWORD=" + std::string(kPgPassword)});
    // Failures are swallowed so that a server that never started does not stop the rest of the
    // cleanup.
    for (const fs::path& folder : {work_ / "tlsldap", work_ / "plainldap"}) {
      try {
        qv::ds::StopServer(folder.string());
      } catch (...) {
      }
    }
    // pgBin_ stays empty when SetUp found no PostgreSQL, and then there is nothing to stop.
    if (!pgBin_.empty()) RunProgram(AsPostgres({pgBin_ + "/pg_ctl", "-D", (work_ / "pg" / "data").string(), "-m", "fast", "-w", "stop"}));
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing in TearDown.
    if (!work_.empty()) fs::remove_all(work_, ec);
  }

  void StartPostgres() {
    pgBin_ = PgBin();
    ASSERT_FALSE(pgBin_.empty()) << "PostgreSQL is not installed (scripts/setup)";
    const fs::path pg = work_ / "pg";
    fs::create_directories(pg / "data");
    fs::create_directories(pg / "sock");
    // Copies let the chown and the 0600 key mode apply to PostgreSQL's files only; the server
    // refuses a key file that group or others can read.
    fs::copy_file(pki_->dir / "server.pem", pg / "server.pem");
    fs::copy_file(pki_->dir / "server.key", pg / "server.key");
    WriteFile(pg / "pwfile", std::string(kPgPassword) + "\n");
    fs::permissions(pg / "server.key", fs::perms::owner_read | fs::perms::owner_write);
    // The postgres user must own the folder before initdb can write the data folder.
    if (IsRoot()) MustRun({"chown", "-R", "postgres", pg.string()});
    // On the socket no password is asked, which Sql relies on; over TCP, scram-sha-256 is
    // required.
    MustRun(AsPostgres({pgBin_ + "/initdb", "-D", (pg / "data").string(), "-U", "postgres", "--pwfile",
                        (pg / "pwfile").string(), "-E", "UTF8", "--locale=C.UTF-8", "--auth-local=trust",
                        "--auth-host=scram-sha-256"}));
    // Lines appended to postgresql.conf override earlier ones, because the last setting wins.
    pgPort_ = FreePort();
    // Prepared transactions are enabled, and the test later checks that none are left; fsync off
    // only trades durability for speed.
    std::ofstream(pg / "data" / "postgresql.conf", std::ios::app)
        << "listen_addresses = '127.0.0.1'\nport = " << pgPort_ << "\nunix_socket_directories = '"
        << (pg / "sock").string() << "'\nssl = on\nssl_cert_file = '" << (pg / "server.pem").string()
        << "'\nssl_key_file = '" << (pg / "server.key").string()
        << "'\nmax_prepared_transactions = 20\nmax_connections = 60\nfsync = off\n";
    // Over TCP only with TLS and a password; on the socket (for the test's own
    // look at the databases) as the server's user.
    WriteFile(pg / "data" / "pg_hba.conf",
              "local all all trust\nhostssl all all 127.0.0.1/32 scram-sha-256\n"
              "hostnossl all all 127.0.0.1/32 reject\n");
    // Repeated because the configuration files were written by this process after the first chown.
    if (IsRoot()) MustRun({"chown", "-R", "postgres", pg.string()});
    // -w waits until the server accepts connections, for up to 60 seconds.
    MustRun(AsPostgres({pgBin_ + "/pg_ctl", "-D", (pg / "data").string(), "-l", (pg / "server.log").string(), "-w",
                        "-t", "60", "start"}));
  }

  void StartDirectories() {
    const fs::path schema = work_ / "member.schema";
    // Both servers load the member schema from this one file.
    WriteFile(schema, qvsite::MemberSchemaText());
    // The members' server, with TLS.
    qv::ds::ServerConfig tls;
    tls.folder = (work_ / "tlsldap").string();
    tls.suffix = qvsite::kDirectorySuffix;
    tls.schemaFiles = {schema.string()};
    tls.accessRules = AccessRules();
    // Index on objectClass, and on cn and AdminOffice, for equality lookups.
    tls.indexes = {"objectClass eq", "cn,AdminOffice eq"};
    tls.tlsCertificateFile = (pki_->dir / "server.pem").string();
    tls.tlsKeyFile = (pki_->dir / "server.key").string();
    tls.tlsCaFile = (pki_->dir / "ca.pem").string();
    qv::ds::WriteServerConfig(tls);
    // Loaded before the server starts; only this server gets the sample members.
    qv::ds::LoadLdif(tls.folder, BaseLdif() + qvsite::SampleMembersLdif(qvsite::SampleSize::Small()));
    ldapPort_ = FreePort();
    qv::ds::StartServer(tls.folder, ldapPort_);
    // One that offers no TLS, with the same script account.
    qv::ds::ServerConfig plain = tls;
    plain.folder = (work_ / "plainldap").string();
    // Empty TLS file settings make this server offer no TLS.
    plain.tlsCertificateFile = plain.tlsKeyFile = plain.tlsCaFile = "";
    qv::ds::WriteServerConfig(plain);
    // Only the base, so the script account can bind but finds no members.
    qv::ds::LoadLdif(plain.folder, BaseLdif());
    plainPort_ = FreePort();
    qv::ds::StartServer(plain.folder, plainPort_);
  }

  // This form is used as an object path prefix in the bind cases and is also expected verbatim in
  // the created registry.
  std::string TlsServer() const { return "LDAP://127.0.0.1:" + std::to_string(ldapPort_); }
  std::string PlainServer() const { return "LDAP://127.0.0.1:" + std::to_string(plainPort_); }
  // Gives any file in the certificate folder, keys and leaf certificates included, not only CAs.
  std::string Ca(const char* name) const { return (pki_->dir / name).string(); }

  // "qvsite create" of a site in `folder` on both servers, with `extra` arguments.
  qv::process::Result Create(const fs::path& folder, const std::vector<std::string>& extra = {}) {
    // qvsite receives the script password through this file, named by --script-code-file.
    WriteFile(work_ / "code", std::string(kScriptCode) + "\n");
    // The database is reached over TCP with verify-full against the test CA; the directory is
    // reached with the kit certificate and key.
    std::vector<std::string> args{QVSITE_PROGRAM,
                                  "create",
                                  folder.string(),
                                  "--backend",
                                  "postgresql",
                                  "--sample",
                                  "--pg-host",
                                  "127.0.0.1:" + std::to_string(pgPort_),
                                  "--pg-sslmode",
                                  "verify-full",
                                  "--pg-sslrootcert",
                                  Ca("ca.pem"),
                                  "--ldap-uri",
                                  "ldap://127.0.0.1:" + std::to_string(ldapPort_),
                                  "--ldap-cert",
                                  Ca("kit.pem"),
                                  "--ldap-key",
                                  Ca("kit.key"),
                                  "--script-code-file",
                                  (work_ / "code").string()};
    // The default --ldap-ca is added only when `extra` has none, so the refused case gives
    // wrongca.pem as its only CA.
    bool caGiven = false;
    for (const auto& a : extra) caGiven = caGiven || a == "--ldap-ca";
    if (!caGiven) args.insert(args.end(), {"--ldap-ca", Ca("ca.pem")});
    args.insert(args.end(), extra.begin(), extra.end());
    // The login comes from the libpq variables; the host and TLS from the options.
    return RunProgram(args, {"PGUSER=postgres", "PGPASSWORD=" + std::string(kPgPassword), "PGHOST=/nonexistent"});
  }

  // A value of the site's databases, read on the server's socket.
  std::string Sql(const std::string& dataSource, const std::string& sql) const {
    // Uses the server's socket as postgres under trust, bypassing TLS. The database name derives
    // from site_, so site_ must be set. -At prints bare values with no alignment or headers.
    const auto r = RunProgram({"psql", "-X", "-At", "-h", (work_ / "pg" / "sock").string(), "-p", std::to_string(pgPort_),
                        "-U", "postgres", "-d", qvsite::PostgresDatabaseName(site_, dataSource), "-c", sql});
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, 0) << r.err;
    // Trailing newlines are stripped so a single value compares directly, e.g. "DEM".
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Every member's spend limit, read on the members' server's socket.
  std::map<std::string, std::string> Limits() const {
    // SASL EXTERNAL on the server's socket binds as this process's identity, which the access
    // rules allow to write and so to read; -LLL prints plain LDIF.
    const auto r = RunProgram({"ldapsearch", "-Q", "-Y", "EXTERNAL", "-H", qv::ds::ServerSocketUri((work_ / "tlsldap").string()),
                        "-LLL", "-b", qvsite::kMembersDn, "(objectClass=Member)", "cn", "SpendLimit"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> limits;
    std::istringstream in(r.out);
    std::string line, cn;
    while (std::getline(in, line)) {
      // Each cn line must come before its entry's SpendLimit line; e.g. "cn: hwagner" then
      // "SpendLimit: 5000" gives limits["hwagner"] = "5000". A member without SpendLimit is left
      // out of the map.
      if (line.rfind("cn: ", 0) == 0) cn = line.substr(4);
      if (line.rfind("SpendLimit: ", 0) == 0) limits[cn] = line.substr(12);
    }
    return limits;
  }

  qv::process::Result Valtrane(const std::vector<std::string>& args) const {
    // Program path first, then the given arguments.
    std::vector<std::string> argv{VALTRANE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // The database password and TLS settings come from the site's registry only.
    return RunProgram(argv, {"QVELORA_REGISTRY=" + (site_ / "registry.reg").string(), "PGPASSWORD=", "PGSSLMODE=",
                      "PGSSLROOTCERT=", "PGHOST=/nonexistent"});
  }

  // The registry is opened only for this call, and the scope closes when the function returns.
  void SetValue(const std::string& key, const std::string& name, const std::string& value) {
    qv::EnvScope scope(qv::Env::Open((site_ / "registry.reg").string()));
    qv::reg::SetString(key, name, value);
  }

  // An empty site_ tells TearDown that there is no site to drop.
  fs::path work_, site_;
  std::unique_ptr<Pki> pki_;
  std::string pgBin_;
  int pgPort_ = 0, ldapPort_ = 0, plainPort_ = 0;
};

TEST_F(RemoteServersTest, DirectoryBindsOverTcpOnlyWithVerifiedTlsUnlessPlainBindsAreAllowed) {
  // A registry of its own for the directory settings; no site needed for a bind.
  const fs::path registry = work_ / "settings.reg";
  // A registry file holding only its header line, used for the bind settings.
  WriteFile(registry, "Windows Registry Editor Version 5.00\r\n\r\n");
  // The scope lasts for the whole test, so every reg call and bind below uses this file.
  qv::EnvScope scope(qv::Env::Open(registry.string()));
  const std::string key = qv::ds::kDirectorySettingsKey;
  constexpr int32_t kStrongAuthRequired = static_cast<int32_t>(0x80072028u);
  struct Case {
    const char* what;
    std::string server;
    std::string caFile;
    bool allowPlain;
    bool kitCertificate;  // bind as the process identity (the kit's certificate)
    // Expected error number; 0 means the bind has to succeed.
    int32_t number;       // 0: bound
    // Substrings the error description must contain; success cases leave this empty, because their
    // description stays empty.
    std::vector<std::string> said;
  };
  // The first case expects the strong-auth error naming the address and the allow-plain value. An
  // empty caFile leaves no CA value set, so the system's CAs are used. The last two cases must
  // bind.
  const std::vector<Case> cases{
      {"no TLS offered: no password in clear", PlainServer(), "", false, false, kStrongAuthRequired,
       {"127.0.0.1:" + std::to_string(plainPort_), "offers no TLS", qv::ds::kAllowPlainBindValue}},
      {"no TLS offered, plain binds allowed", PlainServer(), "", true, false, 0, {}},
      {"a CA that signed another certificate", TlsServer(), Ca("wrongca.pem"), false, false, qv::err::DsServerDown,
       {"ldap://127.0.0.1:" + std::to_string(ldapPort_), "did not verify", Ca("wrongca.pem")}},
      {"the wrong CA also when plain binds are allowed", TlsServer(), Ca("wrongca.pem"), true, false,
       qv::err::DsServerDown, {"did not verify"}},
      {"the system's CAs know no test CA", TlsServer(), "", false, false, qv::err::DsServerDown,
       {"the system's certificate authorities"}},
      {"a CA file that is not there", TlsServer(), (work_ / "missing.pem").string(), false, false,
       static_cast<int32_t>(0x80005008u), {"missing.pem", "cannot be read"}},
      {"no server on the port", "LDAP://127.0.0.1:" + std::to_string(FreePort()), Ca("ca.pem"), false, false,
       qv::err::DsServerDown, {"cannot be reached"}},
      {"the server's CA", TlsServer(), Ca("ca.pem"), false, false, 0, {}},
      {"the kit's certificate as the process identity", TlsServer(), Ca("ca.pem"), false, true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Recreating the key drops the previous case's settings; without this, allow-plain from the
    // second case would carry into the third.
    qv::reg::DeleteKeyTree(key);
    qv::reg::CreateKey(key);
    if (!c.caFile.empty()) qv::reg::SetString(key, qv::ds::kCaFileValue, c.caFile);
    if (c.allowPlain) qv::reg::SetString(key, qv::ds::kAllowPlainBindValue, "1");
    if (c.kitCertificate) {
      qv::reg::SetString(key, qv::ds::kCertFileValue, Ca("kit.pem"));
      qv::reg::SetString(key, qv::ds::kKeyFileValue, Ca("kit.key"));
    }
    int32_t number = 0;
    std::string description;
    try {
      // Kit-certificate cases pass an empty user and password, so the bind uses the certificate
      // set above.
      auto members = qv::ds::OpenDSObject(c.server + "/" + qvsite::kMembersDn, c.kitCertificate ? "" : qvsite::kScriptUserDn,
                                          c.kitCertificate ? "" : kScriptCode);
      EXPECT_EQ(members->DistinguishedName(), qvsite::kMembersDn);
    } catch (const qv::ComError& e) {
      // Any other exception type escapes and fails the test.
      number = e.number();
      description = e.description();
    }
    // On success number stays 0 and the description stays empty.
    EXPECT_EQ(number, c.number) << description;
    for (const std::string& s : c.said) EXPECT_NE(description.find(s), std::string::npos) << description;
    // Whatever the failure, the password must not appear in the description.
    EXPECT_EQ(description.find(kScriptCode), std::string::npos) << description;
  }
  // The kit's certificate writes: a member's attribute changes and changes back.
  qv::reg::SetString(key, qv::ds::kCertFileValue, Ca("kit.pem"));
  qv::reg::SetString(key, qv::ds::kKeyFileValue, Ca("kit.key"));
  // Assumes the sample data holds a member hwagner under the members DN.
  const std::string member = TlsServer() + "/cn=hwagner," + qvsite::kMembersDn;
  auto entry = qv::ds::OpenDSObject(member, "", "");
  // The change reaches the server only at SetInfo; Limits then reads it independently over the
  // socket.
  entry->PutEx(qv::ds::kPropertyUpdate, "SpendLimit", qv::Variant(std::string("4999")));
  entry->SetInfo();
  EXPECT_EQ(Limits()["hwagner"], "4999");
  entry->PutEx(qv::ds::kPropertyUpdate, "SpendLimit", qv::Variant(std::string("5000")));
  entry->SetInfo();
  EXPECT_EQ(Limits()["hwagner"], "5000");
}

TEST_F(RemoteServersTest, SiteOnServersOfItsOwnConvertsOnceOverTlsAndRefusesWhatIsNotVerified) {
  // A site whose directory server does not verify is not made, and nothing of it stays.
  const auto refused = Create(work_ / "refused", {"--ldap-ca", Ca("wrongca.pem")});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("127.0.0.1:" + std::to_string(ldapPort_)), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("did not verify"), std::string::npos) << refused.err;
  // A refused create leaves no registry file behind.
  EXPECT_FALSE(fs::exists(work_ / "refused" / "registry.reg"));
  // Counts databases whose names begin with the refused folder's name, expecting none.
  const auto leftover = RunProgram({"psql", "-X", "-At", "-h", (work_ / "pg" / "sock").string(), "-p", std::to_string(pgPort_),
                             "-U", "postgres", "-d", "postgres", "-c",
                             "SELECT count(*) FROM pg_database WHERE datname LIKE 'refused_%'"});
  // Compared with the raw psql output, trailing newline included.
  EXPECT_EQ(leftover.out, "0\n") << leftover.err;

  // site_ is set before Create so TearDown drops the site even if a later ASSERT stops the test.
  site_ = work_ / "site";
  const auto made = Create(site_);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_FALSE(fs::exists(site_ / "ldap")) << "a site on a directory server of the suite's has none of its own";
  // Both start and stop must say that the site has no directory server of its own; the status of
  // stop is not checked.
  const auto start = RunProgram({QVSITE_PROGRAM, "start", site_.string()});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_NE(start.err.find("no directory server of its own"), std::string::npos) << start.err;
  const auto stop = RunProgram({QVSITE_PROGRAM, "stop", site_.string()});
  EXPECT_NE(stop.err.find("no directory server of its own"), std::string::npos) << stop.err;
  const std::string registryText = [&] {
    std::ifstream in(site_ / "registry.reg");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  // Searches for the exact .reg line text, quotes included.
  EXPECT_NE(registryText.find("\"SSLMode\"=\"verify-full\""), std::string::npos);
  EXPECT_NE(registryText.find(TlsServer() + "/o=Q-Velora"), std::string::npos);

  // Snapshot compared after every refusal and against the final limits.
  const std::map<std::string, std::string> before = Limits();
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(Sql("QVCommon", "SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY = 1"), "DEM");

  // What is refused: each leaves every database and member as it was.
  const std::string odbc = qvsite::kOdbcKey;
  // The numbered subkey under the membership configuration key.
  const std::string membership = std::string(qvsite::kAUOConfigKey) + "\\1";
  struct Refusal {
    const char* what;
    // The old value is read from the registry before the run.
    std::string key, name, value;  // set for the run, then put back
    std::vector<std::string> said;
  };
  // Each refusal alters one setting: the directory path, the directory CA, or the database CA or
  // SSL mode.
  const std::vector<Refusal> refusals{
      {"directory without TLS", membership, "ADsPath", PlainServer() + "/o=Q-Velora", {"offers no TLS"}},
      {"directory with the wrong CA", qv::ds::kDirectorySettingsKey, qv::ds::kCaFileValue, Ca("wrongca.pem"),
       {"127.0.0.1:" + std::to_string(ldapPort_), "did not verify"}},
      {"database with the wrong CA", odbc + "\\QVCommon", "SSLRootCert", Ca("wrongca.pem"), {"certificate verify failed"}},
      {"database without TLS", odbc + "\\QVCommon", "SSLMode", "disable", {"no encryption"}},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    std::string old;
    {
      qv::EnvScope scope(qv::Env::Open((site_ / "registry.reg").string()));
      // A missing value is put back as an empty string, not deleted.
      old = qv::reg::GetString(r.key, r.name).value_or("");
    }
    SetValue(r.key, r.name, r.value);
    const auto run = Valtrane({"run", "internal"});
    // Restored right after the run, so each later refusal and the real conversion see the original
    // setting.
    SetValue(r.key, r.name, old);
    const std::string said = run.out + run.err;
    EXPECT_NE(run.status, 0) << said;
    EXPECT_EQ(said.find("CONVERSION SUCCESSFUL"), std::string::npos) << said;
    for (const std::string& s : r.said) EXPECT_NE(said.find(s), std::string::npos) << said;
    EXPECT_EQ(said.find(kPgPassword), std::string::npos) << said;
    EXPECT_EQ(said.find(kScriptCode), std::string::npos) << said;
    // Neither the home currency nor any member's limit may change on a refused run.
    EXPECT_EQ(Sql("QVCommon", "SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY = 1"), "DEM");
    EXPECT_EQ(Limits(), before);
  }

  // With the right CA: the internal conversion, then every eligible partner.
  const auto internal = Valtrane({"run", "internal", "--reconcile", (work_ / "internal.csv").string()});
  ASSERT_EQ(internal.status, 0) << internal.out << internal.err;
  EXPECT_NE(internal.out.find("CONVERSION SUCCESSFUL"), std::string::npos) << internal.out;
  const auto partners = Valtrane({"partners"});
  ASSERT_EQ(partners.status, 0) << partners.err;
  std::string ids;
  std::istringstream lines(partners.out);
  // Keeps the text before the first tab on each line, e.g. "P1\tname" gives "P1", and joins the
  // results with commas; a line without a tab is taken whole.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids += (ids.empty() ? "" : ",") + line.substr(0, line.find('\t'));
  ASSERT_FALSE(ids.empty()) << "the sample company has partners in EMU currencies";
  const auto external =
      Valtrane({"run", "external", "--partners", ids, "--reconcile", (work_ / "external.csv").string()});
  ASSERT_EQ(external.status, 0) << external.out << external.err;
  EXPECT_NE(external.out.find("CONVERSION SUCCESSFUL"), std::string::npos) << external.out;

  // The conversion moved the home currency from DEM to EUR.
  EXPECT_EQ(Sql("QVCommon", "SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY = 1"), "EUR");
  // No prepared transaction may be left in any of the four data sources.
  for (const char* ds : {"QVCommon", "QListing", "QVendo", "QAcquire"})
    EXPECT_EQ(Sql(ds, "SELECT count(*) FROM pg_prepared_xacts"), "0") << ds;
  // Every member's limit restated once, each by its office's rate: the
  // reconciliation proves every restated amount, and counts as many restated
  // limits as the directory shows changed.
  const std::map<std::string, std::string> after = Limits();
  ASSERT_EQ(after.size(), before.size());
  long changed = 0;
  // A bool adds 0 or 1, so this counts the members whose limit differs.
  for (const auto& [cn, limit] : before) changed += after.at(cn) != limit;
  EXPECT_GT(changed, 0);
  long restated = 0;
  // Skips each file's header and strips a trailing CR. Every row's last field must be OK, and for
  // SPENDLIMIT rows the fourth field (index 3) is summed, e.g. "SPENDLIMIT,a,b,12,...,OK" adds 12.
  for (const char* file : {"internal.csv", "external.csv"}) {
    std::ifstream csv(work_ / file);
    std::string line;
    std::getline(csv, line);  // the header
    while (std::getline(csv, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      EXPECT_EQ(line.substr(line.rfind(',') + 1), "OK") << file << ": " << line;
      if (line.rfind("SPENDLIMIT,", 0) != 0) continue;
      std::vector<std::string> fields;
      std::istringstream in(line);
      for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
      restated += std::stol(fields.at(3));
    }
  }
  // The summed restated count must equal the number of limits that changed in the directory.
  EXPECT_EQ(restated, changed);

  // Nothing is left to convert, and a test run and a recovery find nothing to do.
  const auto again = Valtrane({"test", "internal", "--reconcile", (work_ / "again.csv").string()});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Limits(), after);
  const auto recover =
      RunProgram({QVSITE_PROGRAM, "recover", site_.string()}, {"PGPASSWORD=", "PGHOST=/nonexistent"});
  EXPECT_EQ(recover.status, 0) << recover.err;
  EXPECT_NE(recover.err.find("nothing was left unfinished"), std::string::npos) << recover.err;

  // Dropping the site removes its databases there, and leaves the members alone.
  const auto dropped = RunProgram({QVSITE_PROGRAM, "drop", site_.string()}, {"PGPASSWORD=", "PGHOST=/nonexistent"});
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  const auto databases = RunProgram({"psql", "-X", "-At", "-h", (work_ / "pg" / "sock").string(), "-p",
                              std::to_string(pgPort_), "-U", "postgres", "-d", "postgres", "-c",
                              "SELECT count(*) FROM pg_database WHERE datname LIKE 'site_%'"});
  // Expects no database whose name begins with the site folder's name.
  EXPECT_EQ(databases.out, "0\n") << databases.err;
  EXPECT_EQ(Limits(), after);
  // Cleared so TearDown does not drop the site a second time.
  site_.clear();
}

}  // namespace
