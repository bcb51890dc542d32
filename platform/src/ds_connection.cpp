// Kept, bound LDAP connections and the numbers of LDAP results.
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "ds_impl.h"
#include "qv/error.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace qv::ds::detail {

namespace {

constexpr int32_t Win32(uint32_t code) { return static_cast<int32_t>(0x80070000u | code); }

std::atomic<int64_t> g_binds{0};

// Kept connections by server URI and credentials.
struct Pool {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Connection>> byKey;
};
Pool& ThePool() {
  static Pool* pool = new Pool;  // lives as long as the process; never destroyed under a user
  return *pool;
}

// A connection is kept for its server, credentials and TLS settings: a site
// whose settings change gets a connection made with the new ones.
std::string Key(const std::string& uri, const std::string& user, const std::string& password,
                const TlsSettings& tls) {
  std::string key = uri;
  for (const std::string* part : {&user, &password, &tls.caFile, &tls.certFile, &tls.keyFile}) {
    key += '\0';
    key += *part;
  }
  key += '\0';
  key += tls.allowPlainBind ? "plain" : "tls";
  return key;
}

// A fresh handle for the server of `uri` with the options every connection has.
LDAP* Initialize(const std::string& uri) {
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, uri.c_str());
  if (rc != LDAP_SUCCESS) RaiseResult(nullptr, rc);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
  timeval network{10, 0};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
  return ld;
}

std::string CaText(const TlsSettings& tls) {
  return tls.caFile.empty() ? "the system's certificate authorities" : "the CA file " + tls.caFile;
}

// The TLS settings of one handle: the server's certificate must verify against
// the site's CA file (or the system's) and name the host; the kit's own
// certificate is offered when the site names one. libldap takes them per handle
// only with a new TLS context of the handle's own.
void ApplyTls(LDAP* ld, const std::string& uri, const TlsSettings& tls) {
  auto setText = [&](int option, const std::string& value, const char* what) {
    if (value.empty()) return;
    if (::access(value.c_str(), R_OK) != 0)
      Raise(kBadParameter, "The " + std::string(what) + " " + value + " named in the site's directory settings (" +
                               kDirectorySettingsKey + ") for the directory server " + uri +
                               " cannot be read: " + std::strerror(errno));
    ldap_set_option(ld, option, value.c_str());
  };
  setText(LDAP_OPT_X_TLS_CACERTFILE, tls.caFile, "CA file");
  setText(LDAP_OPT_X_TLS_CERTFILE, tls.certFile, "certificate file");
  setText(LDAP_OPT_X_TLS_KEYFILE, tls.keyFile, "key file");
  int demand = LDAP_OPT_X_TLS_DEMAND;
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  int client = 0;
  const int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
  if (rc != LDAP_OPT_SUCCESS)
    Raise(ResultNumber(LDAP_LOCAL_ERROR), "The TLS settings for the directory server " + uri +
                                              " cannot be used (" + CaText(tls) +
                                              (tls.certFile.empty() ? "" : ", the certificate " + tls.certFile) +
                                              "): " + ResultText(ld, rc == -1 ? LDAP_LOCAL_ERROR : rc));
}

// libldap tells why a certificate did not verify only in its debug output: a
// failed handshake is tried once more on a handle of its own with that output
// collected (on this thread only). Other threads' output meanwhile is dropped;
// outside a diagnosis it goes to standard error, as the library's own printer does.
thread_local std::string* t_tlsLog = nullptr;
std::atomic<bool> g_diagnosing{false};
void CollectLog(const char* text) {
  if (t_tlsLog != nullptr) {
    *t_tlsLog += text;
  } else if (!g_diagnosing.load()) {
    std::fputs(text, stderr);
  }
}

std::string HandshakeLog(const std::string& uri, const TlsSettings& tls, bool startTls) {
  static std::once_flag once;
  std::call_once(once, [] {
    ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<const void*>(&CollectLog));
  });
  static std::mutex diagnosing;  // the debug level is the library's, not the handle's
  std::lock_guard<std::mutex> lock(diagnosing);
  std::string log;
  LDAP* ld = nullptr;
  try {
    ld = Initialize(uri);
    ApplyTls(ld, uri, tls);
  } catch (const ComError&) {
    if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
    return log;
  }
  int old = 0, all = -1;
  ldap_get_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &old);
  t_tlsLog = &log;
  g_diagnosing = true;
  ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &all);
  if (startTls) {
    ldap_start_tls_s(ld, nullptr, nullptr);
  } else {
    ldap_connect(ld);
  }
  ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &old);
  g_diagnosing = false;
  t_tlsLog = nullptr;
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return log;
}

// The TLS lines of the log ("TLS: peer cert untrusted or revoked (0x42)"), with
// the verification status in words where it gives one.
std::string TlsReason(const std::string& log) {
  std::string reason;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line(text::Trim(std::string_view(log).substr(at, end - at)));
    at = end + 1;
    if (line.rfind("TLS: ", 0) != 0 || line.find("can't connect") != std::string::npos) continue;
    if (!reason.empty()) reason += "; ";
    reason += line.substr(5);
    const size_t open = line.rfind("(0x");
    if (line.find("untrusted") == std::string::npos || open == std::string::npos) continue;
    const unsigned long status = std::strtoul(line.c_str() + open + 1, nullptr, 16);
    // GnuTLS's verification status bits.
    static const std::pair<unsigned long, const char*> kBits[] = {
        {1ul << 5, "revoked"},
        {1ul << 6, "signed by no certificate authority that is trusted here"},
        {1ul << 7, "signed by a certificate that is no certificate authority"},
        {1ul << 8, "signed with an insecure algorithm"},
        {1ul << 9, "not yet valid"},
        {1ul << 10, "expired"},
        {1ul << 11, "signed with a signature that does not verify"},
        {1ul << 17, "not the certificate expected"},
        {1ul << 18, "not meant for a server"},
    };
    std::string words;
    for (const auto& [bit, word] : kBits)
      if (status & bit) words += (words.empty() ? "" : ", ") + std::string(word);
    if (!words.empty()) reason += ": the certificate is " + words;
  }
  return reason;
}

// Why a TLS session with the server did not come about, naming the server.
[[noreturn]] void RaiseTlsFailure(LDAP* ld, int rc, const std::string& uri, const TlsSettings& tls, bool startTls) {
  std::string why = ResultText(ld, rc);
  // A server that does not answer at all is no matter of certificates.
  if (rc != LDAP_CONNECT_ERROR) Raise(ResultNumber(rc), "The directory server " + uri + " cannot be reached: " + why);
  const std::string reason = TlsReason(HandshakeLog(uri, tls, startTls));
  if (!reason.empty()) why = reason;
  Raise(ResultNumber(rc), "The directory server " + uri + " could not be reached over TLS, or its certificate " +
                              "did not verify against " + CaText(tls) + " and name its host: " + why);
}

// Opens and binds a new connection; raises the server's failure. Over TCP the
// connection is encrypted first (StartTLS, or TLS from the start for ldaps), with
// the server's certificate verified: a password never crosses in clear unless the
// site's settings allow it for a server that offers no TLS.
std::shared_ptr<Connection> Open(const Path& path, const std::string& user, const std::string& password,
                                 const TlsSettings& tls) {
  auto c = std::make_shared<Connection>();
  c->uri = path.uri();
  c->ld = Initialize(c->uri);
  // On a failure below, the connection's end closes the handle.
  if (!path.socket()) {
    ApplyTls(c->ld, c->uri, tls);
    if (path.tlsFromStart()) {
      // ldaps: the handshake is the connection's first step.
      const int rc = ldap_connect(c->ld);
      if (rc != LDAP_SUCCESS) RaiseTlsFailure(c->ld, rc, c->uri, tls, false);
    } else {
      const int rc = ldap_start_tls_s(c->ld, nullptr, nullptr);
      if (rc > 0) {
        // The server answered that it offers no TLS (a result code of its own);
        // failures of the handshake itself come back as the library's codes (< 0).
        const std::string why = ResultText(c->ld, rc);
        if (!user.empty() && !tls.allowPlainBind)
          Raise(ResultNumber(LDAP_STRONG_AUTH_REQUIRED),
                "The directory server " + c->uri + " offers no TLS (StartTLS: " + why + "); the password of " + user +
                    " is not sent over an unencrypted connection. Give the server a certificate, or set " +
                    kAllowPlainBindValue + " to 1 under " + kDirectorySettingsKey +
                    " to allow simple binds in clear");
        // In clear: the process identity sends no secret, or the site allows it.
        ldap_unbind_ext_s(c->ld, nullptr, nullptr);
        c->ld = nullptr;
        c->ld = Initialize(c->uri);
      } else if (rc != LDAP_SUCCESS) {
        RaiseTlsFailure(c->ld, rc, c->uri, tls, true);
      }
    }
  }
  static char kNothing[] = "";
  berval credentials{0, kNothing};  // EXTERNAL: an empty initial response (no other authorization identity)
  int rc;
  if (user.empty()) {
    // The identity of the process: the server takes it from the socket's peer
    // (or from the transport's authentication where one is configured, such as
    // the kit's certificate over TLS).
    rc = ldap_sasl_bind_s(c->ld, nullptr, "EXTERNAL", &credentials, nullptr, nullptr, nullptr);
  } else {
    credentials.bv_val = const_cast<char*>(password.data());
    credentials.bv_len = password.size();
    rc = ldap_sasl_bind_s(c->ld, user.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
  }
  ++g_binds;
  if (rc != LDAP_SUCCESS) RaiseResult(c->ld, rc);
  return c;
}

}  // namespace

Connection::~Connection() {
  NoPipeSignal quiet;
  if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

void Raise(int32_t number, const std::string& description) { throw ComError(number, kSource, description); }

int32_t ResultNumber(int rc) {
  switch (rc) {
    case LDAP_OPERATIONS_ERROR: return Win32(0x2020);
    case LDAP_PROTOCOL_ERROR: return Win32(0x2021);
    case LDAP_TIMELIMIT_EXCEEDED: return Win32(0x2022);
    case LDAP_SIZELIMIT_EXCEEDED: return Win32(0x2023);
    case LDAP_AUTH_METHOD_NOT_SUPPORTED: return Win32(0x2027);
    case LDAP_STRONG_AUTH_REQUIRED: return Win32(0x2028);
    case LDAP_NO_SUCH_ATTRIBUTE: return Win32(0x200A);
    case LDAP_UNDEFINED_TYPE: return Win32(0x200C);
    case LDAP_INAPPROPRIATE_MATCHING: return Win32(0x202E);
    case LDAP_CONSTRAINT_VIOLATION: return Win32(0x202F);
    case LDAP_TYPE_OR_VALUE_EXISTS: return Win32(0x200D);
    case LDAP_INVALID_SYNTAX: return Win32(0x200B);
    case LDAP_NO_SUCH_OBJECT: return err::DsNoSuchObject;
    case LDAP_INVALID_DN_SYNTAX: return Win32(0x2032);
    case LDAP_INAPPROPRIATE_AUTH: return Win32(0x2029);
    case LDAP_INVALID_CREDENTIALS: return err::DsInvalidCredentials;
    case LDAP_INSUFFICIENT_ACCESS: return err::AccessDenied;
    case LDAP_BUSY: return Win32(0x200E);
    case LDAP_UNAVAILABLE: return Win32(0x200F);
    case LDAP_UNWILLING_TO_PERFORM: return Win32(0x2035);
    case LDAP_OBJECT_CLASS_VIOLATION: return Win32(0x2014);
    case LDAP_ALREADY_EXISTS: return Win32(0x1392);
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR: return err::DsServerDown;
    case LDAP_LOCAL_ERROR: return Win32(0x203B);
    case LDAP_ENCODING_ERROR: return Win32(0x203C);
    case LDAP_DECODING_ERROR: return Win32(0x203D);
    case LDAP_FILTER_ERROR: return Win32(0x203E);
    case LDAP_PARAM_ERROR: return Win32(0x203F);
    case LDAP_NOT_SUPPORTED: return Win32(0x2040);
    case LDAP_TIMEOUT: return Win32(0x05B4);
    case LDAP_NO_MEMORY: return static_cast<int32_t>(0x8007000Eu);
    default: return err::Fail;
  }
}

std::string ResultText(LDAP* ld, int rc) {
  std::string text = ldap_err2string(rc);
  if (ld != nullptr) {
    char* diagnostic = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS &&
        diagnostic != nullptr) {
      if (*diagnostic != '\0') text += std::string(": ") + diagnostic;
      ldap_memfree(diagnostic);
    }
  }
  return text;
}

void RaiseResult(LDAP* ld, int rc) { Raise(ResultNumber(rc), ResultText(ld, rc)); }

TlsSettings ReadTlsSettings() {
  TlsSettings tls;
  try {
    auto text = [](const char* name) {
      return std::string(text::Trim(reg::GetString(kDirectorySettingsKey, name).value_or("")));
    };
    tls.caFile = text(kCaFileValue);
    tls.certFile = text(kCertFileValue);
    tls.keyFile = text(kKeyFileValue);
    tls.allowPlainBind = text(kAllowPlainBindValue) == "1";
  } catch (const ComError&) {
    // No site registry to read (a tool outside a site): the strict defaults hold.
  }
  return tls;
}

std::shared_ptr<Connection> Acquire(const Path& path, const std::string& user,
                                    const std::string& password, bool& fresh) {
  // A local socket needs no TLS; what the site says about TCP is read at each
  // use, so that a changed setting holds for the next connection.
  const TlsSettings tls = path.socket() ? TlsSettings{} : ReadTlsSettings();
  const std::string key = Key(path.uri(), user, password, tls);
  Pool& pool = ThePool();
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    auto it = pool.byKey.find(key);
    if (it != pool.byKey.end()) {
      fresh = false;
      return it->second;
    }
  }
  // Bound outside the pool's lock, so that a slow server holds up only its own users.
  std::shared_ptr<Connection> c = Open(path, user, password, tls);
  std::lock_guard<std::mutex> lock(pool.mu);
  auto [it, inserted] = pool.byKey.emplace(key, c);
  fresh = inserted;
  return it->second;
}

void Discard(const std::shared_ptr<Connection>& connection) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  for (auto it = pool.byKey.begin(); it != pool.byKey.end(); ++it) {
    if (it->second == connection) {
      pool.byKey.erase(it);
      return;
    }
  }
}

}  // namespace qv::ds::detail

namespace qv::ds {

void CloseConnections() {
  auto& pool = detail::ThePool();
  std::map<std::string, std::shared_ptr<detail::Connection>> closing;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    closing.swap(pool.byKey);
  }
}

int64_t BindCount() { return detail::g_binds.load(); }

}  // namespace qv::ds
