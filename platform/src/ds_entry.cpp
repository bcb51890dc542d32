// Paths, DN and filter texts, and entries bound by path with their attribute cache.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "ds_impl.h"
#include "ds_pipeline.h"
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

bool SameServer(const DirectoryEntry& a, const DirectoryEntry& b) {
  return a.path().uri() == b.path().uri() && a.user() == b.user() && a.password() == b.password();
}

// Entries read as OpenDSObjects reads them: read j is a base search of the
// entry at path j, its answer the entry's attributes.
class Reads {
 public:
  Reads(const std::vector<std::string>& paths, const std::string& user, const std::string& password)
      : user_(user), password_(password), made_(paths.size()), loaded_(paths.size()), entrySeen_(paths.size(), 0),
        entryRc_(paths.size(), LDAP_SUCCESS), failure(paths.size()), answered(paths.size(), 0) {
    for (size_t j = 0; j < paths.size(); ++j) {
      try {
        made_[j] = std::make_shared<DirectoryEntry>(ParsePath(paths[j]), user, password);
        byServer[made_[j]->path().uri()].push_back(j);
      } catch (...) {
        answered[j] = 1;
        failure[j] = std::current_exception();
      }
    }
    paths_ = paths;
  }

  int Send(LDAP* ld, size_t j, int& msgid) {
    return ldap_search_ext(ld, made_[j]->path().dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                           nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &msgid);
  }
  // Takes the answer to read j: the whole chain (the entry and the result), or
  // (`whole` false) one message of it at a time.
  int Take(LDAP* ld, size_t j, LDAPMessage* answer, bool whole) {
    if (!whole && ldap_msgtype(answer) != LDAP_RES_SEARCH_RESULT) {
      if (ldap_msgtype(answer) == LDAP_RES_SEARCH_ENTRY && !entrySeen_[j]) {
        entrySeen_[j] = 1;
        entryRc_[j] = DirectoryEntry::ReadEntry(ld, answer, loaded_[j]);
      }
      ldap_msgfree(answer);
      return detail::kAnswerGoesOn;
    }
    int rc = LDAP_OTHER;
    const int parsed = ldap_parse_result(ld, answer, &rc, nullptr, nullptr, nullptr, nullptr, 0);
    if (parsed != LDAP_SUCCESS) rc = parsed;
    if (rc == LDAP_SUCCESS && whole) {
      loaded_[j].clear();
      rc = DirectoryEntry::ReadEntry(ld, answer, loaded_[j]);
    } else if (rc == LDAP_SUCCESS) {
      rc = entrySeen_[j] ? entryRc_[j] : LDAP_NO_SUCH_OBJECT;
    }
    ldap_msgfree(answer);
    return rc;
  }

  // Whether the reads of the server `uri` share the writes' credentials.
  bool Credentials(const DirectoryEntry& e) const { return e.user() == user_ && e.password() == password_; }

  // Reads what is not answered yet, each server's paths in order with up to
  // `window` outstanding (reading changes nothing, so the order between
  // servers does not matter).
  void ReadUnanswered(size_t window) {
    for (const auto& [uri, all] : byServer) {
      std::vector<size_t> items;
      for (size_t j : all)
        if (!answered[j]) items.push_back(j);
      if (items.empty()) continue;
      try {
        detail::Pipelined(
            made_[items.front()]->path(), user_, password_, items, window, LDAP_MSG_ALL, 0, nullptr, {},
            [&](LDAP* ld, size_t j, int& msgid) { return Send(ld, j, msgid); },
            [&](LDAP* ld, size_t j, LDAPMessage* answer) { return Take(ld, j, answer, true); }, failure, answered);
      } catch (...) {
        // No connection: each path is bound on its own below, with its own error.
      }
    }
  }

  // The entries in the order of the paths; one whose read got no answer is
  // bound on its own.
  std::vector<OpenedEntry> Finish() {
    std::vector<OpenedEntry> out(paths_.size());
    for (size_t j = 0; j < paths_.size(); ++j) {
      if (answered[j] && failure[j] == nullptr) {
        made_[j]->Loaded(std::move(loaded_[j]));
        out[j].entry = made_[j];
      } else if (answered[j]) {
        out[j].failure = failure[j];
      } else {
        try {
          out[j].entry = OpenDSObject(paths_[j], user_, password_, 0);
        } catch (...) {
          out[j].failure = std::current_exception();
        }
      }
    }
    return out;
  }

  std::vector<std::string> paths_;
  std::string user_, password_;
  std::vector<std::shared_ptr<DirectoryEntry>> made_;
  std::vector<std::vector<DirectoryEntry::Attribute>> loaded_;
  std::vector<char> entrySeen_;  // read one message at a time: its entry came
  std::vector<int> entryRc_;     // and what reading it gave
  std::vector<std::exception_ptr> failure;
  std::vector<char> answered;
  std::map<std::string, std::vector<size_t>> byServer;  // the paths by server, each server's in order
};

}  // namespace

std::vector<OpenedEntry> OpenDSObjects(const std::vector<std::string>& paths, const std::string& user,
                                       const std::string& password, size_t window) {
  Reads reads(paths, user, password);
  reads.ReadUnanswered(window);
  return reads.Finish();
}

WriteOutcome SetInfoAll(const std::vector<EntryPtr>& entries, size_t window, const WritePoint& reached,
                        ReadAhead* ahead) {
  WriteOutcome out;
  out.failedAt = entries.size();
  std::optional<Reads> reads;
  if (ahead != nullptr) reads.emplace(ahead->paths, ahead->user, ahead->password);
  // Whatever happened to the writes, the entries to read are read (those not
  // read beside the writes, after them).
  auto finishReads = [&] {
    if (!reads) return;
    reads->ReadUnanswered(window);
    ahead->opened = reads->Finish();
  };
  // Request i < entries.size() writes entry i; request entries.size() + j reads path j.
  const size_t n = entries.size();
  const size_t m = ahead != nullptr ? ahead->paths.size() : 0;
  std::vector<std::exception_ptr> failure(n + m);
  std::vector<char> answered(n + m, 0);
  for (size_t from = 0; from < entries.size();) {
    auto* first = dynamic_cast<DirectoryEntry*>(entries[from].get());
    if (first == nullptr) {
      try {
        entries[from]->SetInfo();
      } catch (...) {
        out.failedAt = from;
        out.failure = std::current_exception();
        finishReads();
        return out;
      }
      ++from;
      continue;
    }
    // The entries that follow on the same server with the same credentials;
    // those without changes need no request.
    std::vector<size_t> writes;
    std::map<size_t, DirectoryEntry*> directoryEntry;
    size_t to = from;
    for (; to < entries.size(); ++to) {
      auto* e = dynamic_cast<DirectoryEntry*>(entries[to].get());
      if (e == nullptr || !SameServer(*e, *first)) break;
      if (e->pending().empty()) continue;
      writes.push_back(to);
      directoryEntry[to] = e;
    }
    // The reads of the same server and credentials not made yet go beside these
    // writes, one after each: the server answers them while the writes wait
    // for its disk.
    std::vector<size_t> readsHere;
    if (reads && !writes.empty() && reads->Credentials(*first)) {
      const auto found = reads->byServer.find(first->path().uri());
      if (found != reads->byServer.end())
        for (size_t j : found->second)
          if (!reads->answered[j]) readsHere.push_back(j);
    }
    std::vector<size_t> items;
    for (size_t k = 0; k < std::max(writes.size(), readsHere.size()); ++k) {
      if (k < writes.size()) items.push_back(writes[k]);
      if (k < readsHere.size()) items.push_back(n + readsHere[k]);
    }
    auto entry = [&](size_t i) { return directoryEntry.at(i); };
    try {
      detail::Pipelined(
          first->path(), first->user(), first->password(), items, window, LDAP_MSG_ONE, n,
          "directory-writes-outstanding", reached,
          [&](LDAP* ld, size_t i, int& msgid) {
            if (i >= n) return reads->Send(ld, i - n, msgid);
            DirectoryEntry::Modification mods(entry(i)->pending());
            return ldap_modify_ext(ld, entry(i)->path().dn.c_str(), mods.list(), nullptr, nullptr, &msgid);
          },
          [&](LDAP* ld, size_t i, LDAPMessage* answer) {
            if (i >= n) return reads->Take(ld, i - n, answer, false);
            int rc = LDAP_OTHER;
            const int parsed = ldap_parse_result(ld, answer, &rc, nullptr, nullptr, nullptr, nullptr, 1);
            return parsed != LDAP_SUCCESS ? parsed : rc;
          },
          failure, answered);
    } catch (...) {
      // No connection: the first entry with changes fails as its SetInfo would.
      if (!writes.empty()) {
        answered[writes.front()] = 1;
        failure[writes.front()] = std::current_exception();
      }
    }
    for (size_t j : readsHere) {
      reads->answered[j] = answered[n + j];
      reads->failure[j] = failure[n + j];
    }
    size_t failed = entries.size();
    for (size_t i : writes) {
      if (failure[i] != nullptr) {
        failed = i;
        break;
      }
    }
    for (size_t i : writes) {
      if (!answered[i] || failure[i] != nullptr) continue;
      entry(i)->pending().clear();
      if (i > failed) out.writtenAfter.push_back(i);
    }
    if (failed != entries.size()) {
      out.failedAt = failed;
      out.failure = failure[failed];
      finishReads();
      return out;
    }
    from = to;
  }
  finishReads();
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
