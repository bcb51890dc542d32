// Kept, bound LDAP connections and the numbers of LDAP results.
#include <sys/time.h>

#include <atomic>
#include <map>

#include "ds_impl.h"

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

std::string Key(const std::string& uri, const std::string& user, const std::string& password) {
  std::string key = uri;
  key += '\0';
  key += user;
  key += '\0';
  key += password;
  return key;
}

// Opens and binds a new connection; raises the server's failure.
std::shared_ptr<Connection> Open(const Path& path, const std::string& user, const std::string& password) {
  auto c = std::make_shared<Connection>();
  c->uri = path.uri();
  int rc = ldap_initialize(&c->ld, c->uri.c_str());
  if (rc != LDAP_SUCCESS) RaiseResult(nullptr, rc);
  int version = LDAP_VERSION3;
  ldap_set_option(c->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(c->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(c->ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
  timeval network{10, 0};
  ldap_set_option(c->ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
  static char kNothing[] = "";
  berval credentials{0, kNothing};  // EXTERNAL: an empty initial response (no other authorization identity)
  if (user.empty()) {
    // The identity of the process: the server takes it from the socket's peer
    // (or from the transport's authentication where one is configured).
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

std::shared_ptr<Connection> Acquire(const Path& path, const std::string& user,
                                    const std::string& password, bool& fresh) {
  const std::string key = Key(path.uri(), user, password);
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
  std::shared_ptr<Connection> c = Open(path, user, password);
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
