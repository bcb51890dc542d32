// Paths, DN and filter texts, and entries bound by path with their attribute cache.
#include <algorithm>
#include <cstdio>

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
      if (rc == LDAP_SUCCESS) {
        LDAPMessage* e = ldap_first_entry(c.ld, result);
        if (e == nullptr) {
          rc = LDAP_NO_SUCH_OBJECT;
        } else {
          BerElement* ber = nullptr;
          for (char* a = ldap_first_attribute(c.ld, e, &ber); a != nullptr;
               a = ldap_next_attribute(c.ld, e, ber)) {
            Attribute attr{a, {}};
            if (berval** vals = ldap_get_values_len(c.ld, e, a)) {
              for (berval** v = vals; *v != nullptr; ++v) attr.values.emplace_back((*v)->bv_val, (*v)->bv_len);
              ldap_value_free_len(vals);
            }
            loaded.push_back(std::move(attr));
            ldap_memfree(a);
          }
          if (ber != nullptr) ber_free(ber, 0);
        }
      }
      if (result != nullptr) ldap_msgfree(result);
      return rc;
    });
    cache_ = std::move(loaded);
    pending_.clear();
    loaded_ = true;
  }

  void SetInfo() override {
    if (pending_.empty()) return;
    // One modification per pending change, in the order they were made; the
    // server applies them together or not at all.
    std::vector<std::vector<berval>> bvals(pending_.size());
    std::vector<std::vector<berval*>> bptrs(pending_.size());
    std::vector<LDAPMod> mods(pending_.size());
    std::vector<LDAPMod*> modPtrs;
    for (size_t i = 0; i < pending_.size(); ++i) {
      Change& ch = pending_[i];
      for (std::string& v : ch.values) bvals[i].push_back(berval{v.size(), v.data()});
      for (berval& b : bvals[i]) bptrs[i].push_back(&b);
      bptrs[i].push_back(nullptr);
      int op = LDAP_MOD_REPLACE;  // update; clear is a replace by no values
      if (ch.control == kPropertyAppend) op = LDAP_MOD_ADD;
      if (ch.control == kPropertyDelete) op = LDAP_MOD_DELETE;
      mods[i].mod_op = op | LDAP_MOD_BVALUES;
      mods[i].mod_type = ch.name.data();
      mods[i].mod_bvalues = bptrs[i].data();
      modPtrs.push_back(&mods[i]);
    }
    modPtrs.push_back(nullptr);
    detail::WithConnection(path_, user_, password_, [&](detail::Connection& c) {
      return ldap_modify_ext_s(c.ld, path_.dn.c_str(), modPtrs.data(), nullptr, nullptr);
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

 private:
  struct Attribute {
    std::string name;
    std::vector<std::string> values;
  };
  struct Change {
    int32_t control;
    std::string name;
    std::vector<std::string> values;
  };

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

}  // namespace

ContainerPtr OpenDSObject(const std::string& path, const std::string& user, const std::string& password,
                          int32_t flags) {
  (void)flags;  // simple or process-identity binding only
  auto entry = std::make_shared<DirectoryEntry>(ParsePath(path), user, password);
  entry->Check();
  return entry;
}

}  // namespace qv::ds
