// Paths, DN and filter texts, and entries bound by path with their attribute cache.
#include <algorithm>
#include <cstdio>
#include <map>

#include "ds_impl.h"
#include "qv/text.h"

namespace qv::ds {

using detail::Raise;

namespace {

constexpr std::string_view kScheme = "LDAP://";

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string Path::text() const { return std::string(kScheme) + host + "/" + dn; }

bool Path::socket() const { return StartsWithNoCase(host, "%2F"); }

bool Path::tlsFromStart() const {
  constexpr std::string_view kTlsPort = ":636";
  return !socket() && host.size() > kTlsPort.size() &&
         std::string_view(host).substr(host.size() - kTlsPort.size()) == kTlsPort;
}

std::string Path::uri() const {
  if (socket()) return "ldapi://" + host;
  return (tlsFromStart() ? "ldaps://" : "ldap://") + host;
}

Path ParsePath(const std::string& path) {
  if (!StartsWithNoCase(path, kScheme))
    Raise(detail::kBadPathname, "An invalid directory pathname was passed: the path does not start with LDAP://");
  Path parts;
  const std::string rest = path.substr(kScheme.size());
  const size_t slash = rest.find('/');
  parts.host = rest.substr(0, slash);
  if (slash != std::string::npos) parts.dn = rest.substr(slash + 1);
  for (char c : parts.host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '?' || c == '#' || c == '@')
      Raise(detail::kBadPathname, "An invalid directory pathname was passed: the server part holds a blank "
                                  "or a character that names no server");
  }
  return parts;
}

std::string EscapeDnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool first = i == 0, last = i + 1 == value.size();
    if (c == '\0') {
      out += "\\00";
    } else if (std::string_view(",+\"\\<>;=").find(c) != std::string_view::npos ||
               (first && (c == '#' || c == ' ')) || (last && c == ' ')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    switch (c) {
      case '*': out += "\\2a"; break;
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '\\': out += "\\5c"; break;
      case '\0': out += "\\00"; break;
      default: out += c;
    }
  }
  return out;
}

namespace detail {

std::pair<std::string, std::string> SplitFirstRdn(std::string_view dn) {
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;  // the escaped character (or the first of two hex digits)
    } else if (dn[i] == ',') {
      return {std::string(dn.substr(0, i)), std::string(dn.substr(i + 1))};
    }
  }
  return {std::string(dn), {}};
}

}  // namespace detail

namespace {

// Values of a Variant as texts: a list gives its elements (nulls skipped), any
// other value one text.
std::vector<std::string> Texts(const Variant& values) {
  std::vector<std::string> out;
  if (values.isArray()) {
    for (const Variant& v : values.array().items())
      if (!v.isNull() && !v.isEmpty()) out.push_back(v.toString());
  } else if (!values.isNull() && !values.isEmpty()) {
    out.push_back(values.toString());
  }
  return out;
}

class DirectoryEntry final : public Container {
 public:
  DirectoryEntry(Path path, std::string user, std::string password)
      : path_(std::move(path)), user_(std::move(user)), password_(std::move(password)) {}

  void GetInfo() override {
    std::vector<Attribute> loaded;
    detail::WithConnection(path_, user_, password_, [&](detail::Connection& c) {
      LDAPMessage* result = nullptr;
      int rc = ldap_search_ext_s(c.ld, path_.dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                                 nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &result);
      if (rc == LDAP_SUCCESS) rc = ReadEntry(c.ld, result, loaded);
      if (result != nullptr) ldap_msgfree(result);
      return rc;
    });
    Loaded(std::move(loaded));
  }

  void SetInfo() override {
    if (pending_.empty()) return;
    // One modification per pending change, in the order they were made; the
    // server applies them together or not at all.
    Modification mods(pending_);
    detail::WithConnection(path_, user_, password_, [&](detail::Connection& c) {
      return ldap_modify_ext_s(c.ld, path_.dn.c_str(), mods.list(), nullptr, nullptr);
    });
    pending_.clear();
  }

  Variant GetEx(const std::string& name) override {
    if (!loaded_) GetInfo();
    const Attribute* attr = Find(name);
    if (attr == nullptr || attr->values.empty())
      Raise(err::DsPropertyNotFound, "The directory property cannot be found in the cache.");
    std::vector<Variant> items;
    for (const std::string& v : attr->values) items.emplace_back(v);
    return Variant(SafeArray(std::move(items)));
  }

  void PutEx(int32_t control, const std::string& name, const Variant& values) override {
    if (name.empty()) Raise(detail::kBadParameter, "One or more input parameters are invalid: no attribute named");
    if (!loaded_) GetInfo();
    Change ch{control, name, {}};
    switch (control) {
      case kPropertyClear:
        break;
      case kPropertyUpdate:
      case kPropertyAppend:
      case kPropertyDelete:
        ch.values = Texts(values);
        if (ch.values.empty() && control != kPropertyUpdate)
          Raise(detail::kBadParameter, "One or more input parameters are invalid: no value given for " + name);
        break;
      default:
        Raise(detail::kBadParameter, "One or more input parameters are invalid: unknown control " +
                                         std::to_string(control));
    }
    // The cache shows the change at once.
    Attribute* attr = Find(name);
    if (attr == nullptr) {
      cache_.push_back(Attribute{name, {}});
      attr = &cache_.back();
    }
    if (control == kPropertyClear || control == kPropertyUpdate) {
      attr->values = ch.values;
    } else if (control == kPropertyAppend) {
      attr->values.insert(attr->values.end(), ch.values.begin(), ch.values.end());
    } else {
      for (const std::string& v : ch.values)
        attr->values.erase(std::remove(attr->values.begin(), attr->values.end(), v), attr->values.end());
    }
    pending_.push_back(std::move(ch));
  }

  std::string Name() const override { return detail::SplitFirstRdn(path_.dn).first; }

  std::string Parent() const override {
    const std::string rest = detail::SplitFirstRdn(path_.dn).second;
    return std::string(kScheme) + path_.host + (rest.empty() ? "" : "/" + rest);
  }

  std::string ADsPath() const override { return path_.text(); }
  std::string DistinguishedName() const override { return path_.dn; }

  // Binding: the object must exist and be visible with the credentials. Its
  // attributes come with the answer, so an entry is bound with its attributes
  // loaded (one round trip for a bind and a read).
  void Check() { GetInfo(); }

  struct Attribute {
    std::string name;
    std::vector<std::string> values;
  };
  struct Change {
    int32_t control;
    std::string name;
    std::vector<std::string> values;
  };

  // The attributes of the one entry of a base search's answer `result`; no
  // entry is LDAP_NO_SUCH_OBJECT (a search the credentials may not see).
  static int ReadEntry(LDAP* ld, LDAPMessage* result, std::vector<Attribute>& loaded) {
    LDAPMessage* e = ldap_first_entry(ld, result);
    if (e == nullptr) return LDAP_NO_SUCH_OBJECT;
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
      Attribute attr{a, {}};
      if (berval** vals = ldap_get_values_len(ld, e, a)) {
        for (berval** v = vals; *v != nullptr; ++v) attr.values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
      loaded.push_back(std::move(attr));
      ldap_memfree(a);
    }
    if (ber != nullptr) ber_free(ber, 0);
    return LDAP_SUCCESS;
  }

  // The entry's attributes as just read: the cache, nothing pending.
  void Loaded(std::vector<Attribute> loaded) {
    cache_ = std::move(loaded);
    pending_.clear();
    loaded_ = true;
  }

  // The pending changes as libldap's modification list; valid while the
  // changes are not touched.
  class Modification {
   public:
    explicit Modification(std::vector<Change>& pending)
        : bvals_(pending.size()), bptrs_(pending.size()), mods_(pending.size()) {
      for (size_t i = 0; i < pending.size(); ++i) {
        Change& ch = pending[i];
        for (std::string& v : ch.values) bvals_[i].push_back(berval{v.size(), v.data()});
        for (berval& b : bvals_[i]) bptrs_[i].push_back(&b);
        bptrs_[i].push_back(nullptr);
        int op = LDAP_MOD_REPLACE;  // update; clear is a replace by no values
        if (ch.control == kPropertyAppend) op = LDAP_MOD_ADD;
        if (ch.control == kPropertyDelete) op = LDAP_MOD_DELETE;
        mods_[i].mod_op = op | LDAP_MOD_BVALUES;
        mods_[i].mod_type = ch.name.data();
        mods_[i].mod_bvalues = bptrs_[i].data();
        modPtrs_.push_back(&mods_[i]);
      }
      modPtrs_.push_back(nullptr);
    }
    LDAPMod** list() { return modPtrs_.data(); }

   private:
    std::vector<std::vector<berval>> bvals_;
    std::vector<std::vector<berval*>> bptrs_;
    std::vector<LDAPMod> mods_;
    std::vector<LDAPMod*> modPtrs_;
  };

  const Path& path() const { return path_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::vector<Change>& pending() { return pending_; }

 private:

  Attribute* Find(const std::string& name) {
    for (Attribute& a : cache_)
      if (text::EqualsNoCase(a.name, name)) return &a;
    return nullptr;
  }

  Path path_;
  std::string user_;
  std::string password_;
  bool loaded_ = false;
  std::vector<Attribute> cache_;
  std::vector<Change> pending_;
};

std::exception_ptr ResultError(LDAP* ld, int rc) {
  return std::make_exception_ptr(ComError(detail::ResultNumber(rc), detail::kSource, detail::ResultText(ld, rc)));
}

// Requests sent on the connection `c` (held by the caller) without waiting for
// each answer: the requests `items` (indices into the caller's lists), in
// order, up to `window` outstanding at once; answers taken as they come.
// `send(ld, i, msgid)` sends request i and returns an LDAP result code;
// `take(ld, i, answer)` takes its answer (a whole chain when `all` is
// LDAP_MSG_ALL), frees it and returns the request's result code. A request
// that failed gets its error in `failure[i]` at once, while the handle still
// holds that answer's diagnostic; with `stopAtFailure` nothing more is sent
// after it, but the answers of those outstanding are still taken. `reached`
// is told `point` (when given) once, with requests outstanding and no answer
// yet read. Returns LDAP_SUCCESS, or the code of a lost connection (the
// requests not answered are left so).
template <class Send, class Take>
int PipelinedOn(detail::Connection& c, const std::vector<size_t>& items, size_t window, int all,
                bool stopAtFailure, const char* point, const WritePoint& reached, Send&& send, Take&& take,
                std::vector<std::exception_ptr>& failure, std::vector<char>& answered, bool& anyAnswer) {
  window = std::max<size_t>(window, 1);
  std::map<int, size_t> outstanding;  // message id -> request
  size_t next = 0;
  bool stopped = false;
  bool pointPassed = point == nullptr || !reached;
  for (;;) {
    while (!stopped && next < items.size() && outstanding.size() < window) {
      const size_t i = items[next++];
      if (answered[i]) continue;
      int msgid = 0;
      const int rc = send(c.ld, i, msgid);
      if (rc == LDAP_SUCCESS) {
        outstanding[msgid] = i;
      } else if (detail::IsConnectionLost(rc)) {
        return rc;
      } else {
        answered[i] = 1;
        failure[i] = ResultError(c.ld, rc);
        stopped = stopAtFailure;
      }
    }
    if (!pointPassed && !outstanding.empty()) {
      pointPassed = true;
      reached(point);
    }
    if (outstanding.empty()) return LDAP_SUCCESS;
    LDAPMessage* answer = nullptr;
    const int type = ldap_result(c.ld, LDAP_RES_ANY, all, nullptr, &answer);
    if (type <= 0) {
      if (answer != nullptr) ldap_msgfree(answer);
      int rc = LDAP_SERVER_DOWN;
      ldap_get_option(c.ld, LDAP_OPT_RESULT_CODE, &rc);
      return detail::IsConnectionLost(rc) ? rc : LDAP_SERVER_DOWN;
    }
    const auto it = outstanding.find(ldap_msgid(answer));
    if (it == outstanding.end()) {  // no answer to these requests (a notice of the server's)
      ldap_msgfree(answer);
      continue;
    }
    const size_t i = it->second;
    outstanding.erase(it);
    const int rc = take(c.ld, i, answer);
    answered[i] = 1;
    anyAnswer = true;
    if (rc != LDAP_SUCCESS) {
      failure[i] = ResultError(c.ld, rc);
      if (stopAtFailure) stopped = true;
    }
  }
}

// The same on the kept connection for the server and credentials. A kept
// connection that the server had dropped is opened again when no answer came
// on it yet; otherwise a lost connection fails the first request not answered,
// and leaves the rest unanswered.
template <class Send, class Take>
void Pipelined(const Path& path, const std::string& user, const std::string& password,
               const std::vector<size_t>& items, size_t window, int all, bool stopAtFailure, const char* point,
               const WritePoint& reached, Send&& send, Take&& take, std::vector<std::exception_ptr>& failure, std::vector<char>& answered) {
  detail::NoPipeSignal quiet;
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    std::shared_ptr<detail::Connection> c = detail::Acquire(path, user, password, fresh);
    std::unique_lock<std::mutex> lock(c->mu);
    bool anyAnswer = false;
    const int lost =
        PipelinedOn(*c, items, window, all, stopAtFailure, point, reached, send, take, failure, answered, anyAnswer);
    if (lost == LDAP_SUCCESS) return;
    const std::exception_ptr why = ResultError(c->ld, lost);
    lock.unlock();
    detail::Discard(c);
    if (!fresh && attempt == 0 && !anyAnswer) continue;
    for (size_t i : items) {
      if (!answered[i]) {
        answered[i] = 1;
        failure[i] = why;
        return;
      }
    }
    return;
  }
}

bool SameServer(const DirectoryEntry& a, const DirectoryEntry& b) {
  return a.path().uri() == b.path().uri() && a.user() == b.user() && a.password() == b.password();
}

}  // namespace

std::vector<OpenedEntry> OpenDSObjects(const std::vector<std::string>& paths, const std::string& user,
                                       const std::string& password, size_t window) {
  std::vector<OpenedEntry> out(paths.size());
  std::vector<std::shared_ptr<DirectoryEntry>> made(paths.size());
  std::vector<std::vector<DirectoryEntry::Attribute>> loaded(paths.size());
  std::vector<std::exception_ptr> failure(paths.size());
  std::vector<char> answered(paths.size(), 0);
  // The paths by server, each server's in order (reading changes nothing, so
  // the order between servers does not matter).
  std::map<std::string, std::vector<size_t>> byServer;
  for (size_t i = 0; i < paths.size(); ++i) {
    try {
      made[i] = std::make_shared<DirectoryEntry>(ParsePath(paths[i]), user, password);
      byServer[made[i]->path().uri()].push_back(i);
    } catch (...) {
      answered[i] = 1;
      failure[i] = std::current_exception();
    }
  }
  for (const auto& [uri, items] : byServer) {
    try {
      Pipelined(
          made[items.front()]->path(), user, password, items, window, LDAP_MSG_ALL, false, nullptr, {},
          [&](LDAP* ld, size_t i, int& msgid) {
            return ldap_search_ext(ld, made[i]->path().dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                                   nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &msgid);
          },
          [&](LDAP* ld, size_t i, LDAPMessage* answer) {
            int rc = LDAP_OTHER;
            const int parsed = ldap_parse_result(ld, answer, &rc, nullptr, nullptr, nullptr, nullptr, 0);
            if (parsed != LDAP_SUCCESS) rc = parsed;
            if (rc == LDAP_SUCCESS) rc = DirectoryEntry::ReadEntry(ld, answer, loaded[i]);
            ldap_msgfree(answer);
            return rc;
          },
          failure, answered);
    } catch (...) {
      // No connection: each path is bound on its own below, with its own error.
    }
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    if (answered[i] && failure[i] == nullptr) {
      made[i]->Loaded(std::move(loaded[i]));
      out[i].entry = made[i];
    } else if (answered[i]) {
      out[i].failure = failure[i];
    } else {
      try {
        out[i].entry = OpenDSObject(paths[i], user, password, 0);
      } catch (...) {
        out[i].failure = std::current_exception();
      }
    }
  }
  return out;
}

WriteOutcome SetInfoAll(const std::vector<EntryPtr>& entries, size_t window, const WritePoint& reached) {
  WriteOutcome out;
  out.failedAt = entries.size();
  std::vector<std::exception_ptr> failure(entries.size());
  std::vector<char> answered(entries.size(), 0);
  for (size_t from = 0; from < entries.size();) {
    auto* first = dynamic_cast<DirectoryEntry*>(entries[from].get());
    if (first == nullptr) {
      try {
        entries[from]->SetInfo();
      } catch (...) {
        out.failedAt = from;
        out.failure = std::current_exception();
        return out;
      }
      ++from;
      continue;
    }
    // The entries that follow on the same server with the same credentials;
    // those without changes need no request.
    std::vector<size_t> items;
    std::map<size_t, DirectoryEntry*> directoryEntry;
    size_t to = from;
    for (; to < entries.size(); ++to) {
      auto* e = dynamic_cast<DirectoryEntry*>(entries[to].get());
      if (e == nullptr || !SameServer(*e, *first)) break;
      if (e->pending().empty()) continue;
      items.push_back(to);
      directoryEntry[to] = e;
    }
    auto entry = [&](size_t i) { return directoryEntry.at(i); };
    try {
      Pipelined(
          first->path(), first->user(), first->password(), items, window, LDAP_MSG_ONE, true,
          "directory-writes-outstanding", reached,
          [&](LDAP* ld, size_t i, int& msgid) {
            DirectoryEntry::Modification mods(entry(i)->pending());
            return ldap_modify_ext(ld, entry(i)->path().dn.c_str(), mods.list(), nullptr, nullptr, &msgid);
          },
          [&](LDAP* ld, size_t, LDAPMessage* answer) {
            int rc = LDAP_OTHER;
            const int parsed = ldap_parse_result(ld, answer, &rc, nullptr, nullptr, nullptr, nullptr, 1);
            return parsed != LDAP_SUCCESS ? parsed : rc;
          },
          failure, answered);
    } catch (...) {
      // No connection: the first entry with changes fails as its SetInfo would.
      if (!items.empty()) {
        answered[items.front()] = 1;
        failure[items.front()] = std::current_exception();
      }
    }
    size_t failed = entries.size();
    for (size_t i : items) {
      if (failure[i] != nullptr) {
        failed = i;
        break;
      }
    }
    for (size_t i : items) {
      if (!answered[i] || failure[i] != nullptr) continue;
      entry(i)->pending().clear();
      if (i > failed) out.writtenAfter.push_back(i);
    }
    if (failed != entries.size()) {
      out.failedAt = failed;
      out.failure = failure[failed];
      return out;
    }
    from = to;
  }
  return out;
}

ContainerPtr OpenDSObject(const std::string& path, const std::string& user, const std::string& password,
                          int32_t flags) {
  (void)flags;  // simple or process-identity binding only
  auto entry = std::make_shared<DirectoryEntry>(ParsePath(path), user, password);
  entry->Check();
  return entry;
}

}  // namespace qv::ds
