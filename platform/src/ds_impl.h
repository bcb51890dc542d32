// Inside the directory service: the kept connections, the mapping of LDAP
// results to error numbers, and the texts of paths and DNs.
#pragma once

#include <ldap.h>
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qv/ds.h"
#include "qv/error.h"

namespace qv::ds::detail {

// Source text of every error the directory service raises.
inline constexpr const char* kSource = "QVelora.Directory";

constexpr int32_t kBadPathname = static_cast<int32_t>(0x80005000u);   // E_ADS_BAD_PATHNAME
constexpr int32_t kBadParameter = static_cast<int32_t>(0x80005008u);  // E_ADS_BAD_PARAMETER

[[noreturn]] void Raise(int32_t number, const std::string& description);

// The number of an LDAP result code as the original platform reports it.
int32_t ResultNumber(int resultCode);
// The server's own reason: the result text, then its diagnostic message.
std::string ResultText(LDAP* ld, int resultCode);
// Raises the failure `resultCode` of an operation on `ld` (which may be null).
[[noreturn]] void RaiseResult(LDAP* ld, int resultCode);

// What the site's settings say about directory servers reached over TCP.
struct TlsSettings {
  std::string caFile;    // empty: the system's certificate authorities
  std::string certFile;  // the kit's own certificate and key, for SASL EXTERNAL over TLS
  std::string keyFile;
  bool allowPlainBind = false;
};
// Reads them from the current site's registry (kDirectorySettingsKey); the
// defaults when the key, a value or the registry itself is missing.
TlsSettings ReadTlsSettings();

// Holds SIGPIPE back on this thread while it exists, and drops one raised in the
// meantime: writing to a connection that the server closed must fail the
// operation (and reconnect), not end the process.
class NoPipeSignal {
 public:
  NoPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoPipeSignal() {
    if (!sigismember(&old_, SIGPIPE)) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE)) {
        timespec none{0, 0};
        sigtimedwait(&pipe_, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoPipeSignal(const NoPipeSignal&) = delete;
  NoPipeSignal& operator=(const NoPipeSignal&) = delete;

 private:
  sigset_t pipe_, old_;
};

// One bound connection, kept for a server and a set of credentials. An operation
// holds `mu` while it uses `ld`.
struct Connection {
  std::mutex mu;
  LDAP* ld = nullptr;
  std::string uri;
  // Names (lower case) of the attribute types that the server's schema declares
  // single-valued; read at the first search.
  std::optional<std::set<std::string>> singleValued;
  ~Connection();
};

// Runs `operation` (returning an LDAP result code) on the kept connection for
// `path`'s server and the credentials, binding first when there is none. When a
// kept connection turns out to be dropped by the server, it is opened and bound
// again and the operation runs once more. A failing result is raised.
template <class F>
void WithConnection(const Path& path, const std::string& user, const std::string& password, F&& operation);

// The kept connection (bound) and whether it was just made.
std::shared_ptr<Connection> Acquire(const Path& path, const std::string& user,
                                    const std::string& password, bool& fresh);
// Forgets a kept connection that failed.
void Discard(const std::shared_ptr<Connection>& connection);

inline bool IsConnectionLost(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR; }

template <class F>
void WithConnection(const Path& path, const std::string& user, const std::string& password, F&& operation) {
  NoPipeSignal quiet;
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    std::shared_ptr<Connection> c = Acquire(path, user, password, fresh);
    std::unique_lock<std::mutex> lock(c->mu);
    const int rc = operation(*c);
    if (rc == LDAP_SUCCESS) return;
    if (IsConnectionLost(rc) && !fresh && attempt == 0) {
      lock.unlock();
      Discard(c);
      continue;
    }
    if (IsConnectionLost(rc)) {
      lock.unlock();
      Discard(c);
    }
    RaiseResult(c->ld, rc);
  }
}

// The DN split after its first RDN: {"cn=a\,b", "ou=Members,o=Q-Velora"}; the
// second part is empty for a one-RDN DN.
std::pair<std::string, std::string> SplitFirstRdn(std::string_view dn);

}  // namespace qv::ds::detail
