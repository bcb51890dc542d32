// Searches given as the search provider's command text, into detached result sets.
#include <ldap_schema.h>

#include <map>
#include <memory>

#include "ds_impl.h"
#include "ds_pipeline.h"
#include "qv/text.h"

namespace qv::ds {

using detail::Raise;

namespace {

// Every malformed command text is reported with this code, through `Raise` in `ParseCommand`.
constexpr int32_t kErrorsInCommand = err::SqlError;  // DB_E_ERRORSINCOMMAND

// The parts of one command text. `base` is still in path form and becomes a `Path` in `Request`.
// `scope` stays subtree when the text names none.
struct Command {
  std::string base;  // a path
  std::string filter;
  std::vector<std::string> attributes;
  int scope = LDAP_SCOPE_SUBTREE;
};

std::string Trimmed(std::string_view s) { return std::string(text::Trim(s)); }

// "<path>;filter;attributes[;scope]". The path ends at the first ">" that is not
// escaped; the scope and the attribute list are taken from the end, so that a
// filter value may hold ";".
Command ParseCommand(const std::string& commandText) {
  // Only the ends are trimmed, so a blank between ">" and ";" is not allowed. Each `return
  // bad(...)` ends the parse through `Raise`, with the reason appended to the message.
  const std::string t = Trimmed(commandText);
  auto bad = [&](const std::string& why) -> Command {
    Raise(kErrorsInCommand, "The search command text is not of the form <path>;filter;attributes[;scope]: " + why);
  };
  if (t.empty() || t[0] != '<') return bad("it does not start with \"<\"");
  size_t close = std::string::npos;
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '>') {
      close = i;
      break;
    }
  }
  if (close == std::string::npos) return bad("the path has no closing \">\"");
  Command cmd;
  cmd.base = t.substr(1, close - 1);
  if (close + 1 >= t.size() || t[close + 1] != ';') return bad("no \";\" after the path");
  std::string rest = t.substr(close + 2);
  // Worked trace: "<p>;(cn=a;b);cn,mail;onelevel" gives a rest of "(cn=a;b);cn,mail;onelevel". The
  // tail "onelevel" sets the scope and is cut off. The next ";" from the end then separates
  // "cn,mail" from the filter "(cn=a;b)".
  size_t last = rest.rfind(';');
  if (last == std::string::npos) return bad("no attribute list");
  const std::string tail = Trimmed(rest.substr(last + 1));
  bool haveScope = true;
  if (text::EqualsNoCase(tail, "base")) {
    cmd.scope = LDAP_SCOPE_BASE;
  } else if (text::EqualsNoCase(tail, "onelevel")) {
    cmd.scope = LDAP_SCOPE_ONELEVEL;
  } else if (text::EqualsNoCase(tail, "subtree")) {
    cmd.scope = LDAP_SCOPE_SUBTREE;
  } else {
    // A last part that is not a scope word is the attribute list itself, and the scope stays
    // subtree. For this reason, a lone attribute list reading "base" is taken as a scope and then
    // fails as "no attribute list".
    haveScope = false;
  }
  std::string attributeList;
  if (haveScope) {
    rest = rest.substr(0, last);
    last = rest.rfind(';');
    if (last == std::string::npos) return bad("no attribute list");
  }
  attributeList = rest.substr(last + 1);
  cmd.filter = Trimmed(rest.substr(0, last));
  size_t start = 0;
  // The `<=` also visits the part after a trailing comma. So "cn," and an empty list both fail,
  // while "cn, mail" gives "cn" and "mail".
  while (start <= attributeList.size()) {
    size_t comma = attributeList.find(',', start);
    if (comma == std::string::npos) comma = attributeList.size();
    std::string name = Trimmed(std::string_view(attributeList).substr(start, comma - start));
    if (name.empty()) return bad("an empty attribute name");
    cmd.attributes.push_back(name);
    start = comma + 1;
  }
  // An empty filter, such as in "<p>;;cn", asks for every entry.
  if (cmd.filter.empty()) cmd.filter = "(objectClass=*)";
  return cmd;
}

// The names of single-valued attribute types in the server's schema (lower case).
// A server whose schema cannot be read gives none: every attribute is then a list.
std::set<std::string> ReadSingleValued(LDAP* ld) {
  // The schema entry's name comes from the root DSE's subschemaSubentry. It stays "cn=Subschema"
  // when that search fails or the value is absent. Both searches ask for at most one entry.
  std::set<std::string> names;
  std::string subschema = "cn=Subschema";
  LDAPMessage* root = nullptr;
  // These are writable arrays because libldap takes the attribute list as `char**`.
  char subschemaAttr[] = "subschemaSubentry";
  char* rootAttrs[] = {subschemaAttr, nullptr};
  if (ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", rootAttrs, 0, nullptr, nullptr, nullptr, 1,
                        &root) == LDAP_SUCCESS) {
    if (LDAPMessage* e = ldap_first_entry(ld, root)) {
      if (berval** vals = ldap_get_values_len(ld, e, "subschemaSubentry")) {
        if (vals[0] != nullptr) subschema.assign(vals[0]->bv_val, vals[0]->bv_len);
        ldap_value_free_len(vals);
      }
    }
  }
  if (root != nullptr) ldap_msgfree(root);
  LDAPMessage* result = nullptr;
  char typesAttr[] = "attributeTypes";
  char* attrs[] = {typesAttr, nullptr};
  if (ldap_search_ext_s(ld, subschema.c_str(), LDAP_SCOPE_BASE, "(objectClass=subschema)", attrs, 0, nullptr,
                        nullptr, nullptr, 1, &result) == LDAP_SUCCESS) {
    if (LDAPMessage* e = ldap_first_entry(ld, result)) {
      if (berval** vals = ldap_get_values_len(ld, e, "attributeTypes")) {
        for (berval** v = vals; *v != nullptr; ++v) {
          const std::string definition((*v)->bv_val, (*v)->bv_len);
          int code = 0;
          const char* errp = nullptr;
          // `LDAP_SCHEMA_ALLOW_ALL` lets the parser accept loosely written definitions. A
          // definition it still rejects is skipped. Every name of a single-valued type is stored,
          // so its aliases count too.
          LDAPAttributeType* at =
              ldap_str2attributetype(definition.c_str(), &code, &errp, LDAP_SCHEMA_ALLOW_ALL);
          if (at == nullptr) continue;
          if (at->at_single_value && at->at_names != nullptr)
            for (char** n = at->at_names; *n != nullptr; ++n) names.insert(text::AsciiLower(*n));
          ldap_attributetype_free(at);
        }
        ldap_value_free_len(vals);
      }
    }
  }
  if (result != nullptr) ldap_msgfree(result);
  return names;
}

// What one search asks the server for.
struct Request {
  // `requested` leaves out "ADsPath", because that column is built from each entry's DN in `Rows`.
  // `attrs` points into the strings of `requested`, so `requested` must not change after the
  // constructor.
  Command cmd;
  Path base;
  std::vector<std::string> requested;  // the attributes asked for (not "ADsPath")
  std::vector<char*> attrs;            // the same for libldap, null-terminated

  explicit Request(const std::string& commandText) : cmd(ParseCommand(commandText)), base(ParsePath(cmd.base)) {
    for (const std::string& a : cmd.attributes)
      if (!text::EqualsNoCase(a, "ADsPath")) requested.push_back(a);
    for (std::string& a : requested) attrs.push_back(a.data());
    // When only ADsPath is asked for, the server is sent `LDAP_NO_ATTRS`, so entries come back
    // with their DN alone.
    if (attrs.empty()) attrs.push_back(noAttributes_.data());
    attrs.push_back(nullptr);
  }
  // A copy would keep `attrs` pointing into the source's strings.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The rows of the answer `result`: one per entry, one field per attribute asked.
  std::vector<std::vector<Variant>> Rows(LDAP* ld, LDAPMessage* result, const std::set<std::string>& singleValued) const {
    // Columns follow `cmd.attributes` in order, ADsPath included. A missing attribute gives null.
    // A single-valued type gives its first value as a string. Anything else gives an array, even
    // with one value. Values are copied by `bv_len`, so binary data is kept whole.
    std::vector<std::vector<Variant>> rows;
    for (LDAPMessage* e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e)) {
      std::vector<Variant> row;
      for (const std::string& name : cmd.attributes) {
        if (text::EqualsNoCase(name, "ADsPath")) {
          char* dn = ldap_get_dn(ld, e);
          row.emplace_back(Path{base.host, dn != nullptr ? dn : ""}.text());
          if (dn != nullptr) ldap_memfree(dn);
          continue;
        }
        berval** vals = ldap_get_values_len(ld, e, name.c_str());
        if (vals == nullptr || vals[0] == nullptr) {
          row.push_back(Variant::null());
        } else if (singleValued.count(text::AsciiLower(name)) != 0) {
          row.emplace_back(std::string(vals[0]->bv_val, vals[0]->bv_len));
        } else {
          std::vector<Variant> items;
          for (berval** v = vals; *v != nullptr; ++v) items.emplace_back(std::string((*v)->bv_val, (*v)->bv_len));
          row.emplace_back(SafeArray(std::move(items)));
        }
        if (vals != nullptr) ldap_value_free_len(vals);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  db::RecordsetPtr Result(std::vector<std::vector<Variant>> rows) const {
    std::vector<db::FieldInfo> fields;
    // Every field is a variant, since one column may hold null, a string or an array.
    for (const std::string& name : cmd.attributes) fields.push_back(db::FieldInfo{name, db::adVariant, 0, 0});
    auto rs = std::make_shared<db::Recordset>();
    rs->setResult(std::move(fields), std::move(rows));
    return rs;
  }

 private:
  // This is initialized before the constructor body runs, so `attrs` may point at it, for as long
  // as the `Request` lives.
  std::string noAttributes_ = LDAP_NO_ATTRS;
};

// The single-valued attribute types of the server, read once per connection.
const std::set<std::string>& SingleValued(detail::Connection& c) {
  // The schema is read on the first search of a connection, then served from the connection's
  // cached set.
  if (!c.singleValued) c.singleValued = ReadSingleValued(c.ld);
  return *c.singleValued;
}

}  // namespace

// Parsing errors are raised before any connection is taken.
db::RecordsetPtr Search(const std::string& commandText, const std::string& user, const std::string& password) {
  const Request request(commandText);
  std::vector<std::vector<Variant>> rows;
  detail::WithConnection(request.base, user, password, [&](detail::Connection& c) {
    const std::set<std::string>& singleValued = SingleValued(c);
    LDAPMessage* result = nullptr;
    int rc = ldap_search_ext_s(c.ld, request.base.dn.c_str(), request.cmd.scope, request.cmd.filter.c_str(),
                               const_cast<char**>(request.attrs.data()), 0, nullptr, nullptr, nullptr,
                               LDAP_NO_LIMIT, &result);
    // Rows from an earlier run of this callback are dropped, and a failed search leaves none.
    rows.clear();
    if (rc == LDAP_SUCCESS) rows = request.Rows(c.ld, result, singleValued);
    // The message is freed whether or not the search succeeded.
    if (result != nullptr) ldap_msgfree(result);
    return rc;
  });
  return request.Result(std::move(rows));
}

// The commands are parsed, grouped by server and pipelined per server with up to `window`
// outstanding. Each search that got no answer is then run on its own by `Search`. `out[i]` always
// matches `commandTexts[i]`.
std::vector<SearchOutcome> SearchAll(const std::vector<std::string>& commandTexts, const std::string& user,
                                     const std::string& password, size_t window,
                                     const std::function<void(const char* point)>& reached) {
  const size_t n = commandTexts.size();
  std::vector<SearchOutcome> out(n);
  std::vector<std::unique_ptr<Request>> requests(n);
  std::vector<std::vector<std::vector<Variant>>> rows(n);
  std::vector<std::exception_ptr> failure(n);
  std::vector<char> answered(n, 0);
  // The searches by server, in order; the servers in the order of their first search.
  std::vector<std::vector<size_t>> byServer;
  std::map<std::string, size_t> serverAt;
  for (size_t i = 0; i < n; ++i) {
    try {
      requests[i] = std::make_unique<Request>(commandTexts[i]);
      // When the server was seen before, `emplace` returns its existing group, so searches keep
      // their order within a server.
      const auto [at, added] = serverAt.emplace(requests[i]->base.uri(), byServer.size());
      if (added) byServer.emplace_back();
      byServer[at->second].push_back(i);
    } catch (...) {
      // A command that does not parse is failed here and is never sent.
      answered[i] = 1;
      failure[i] = std::current_exception();
    }
  }
  bool pointPassed = false;
  for (const std::vector<size_t>& items : byServer) {
    const Path& base = requests[items.front()]->base;
    try {
      std::set<std::string> singleValued;
      detail::WithConnection(base, user, password, [&](detail::Connection& c) {
        // The set is copied so that it still holds when `Pipelined` takes its own connection.
        singleValued = SingleValued(c);
        return LDAP_SUCCESS;
      });
      detail::Pipelined(
          base, user, password, items, window, LDAP_MSG_ALL, 0, pointPassed ? nullptr : "directory-searches-outstanding",
          reached,
          [&](LDAP* ld, size_t i, int& msgid) {
            const Request& r = *requests[i];
            return ldap_search_ext(ld, r.base.dn.c_str(), r.cmd.scope, r.cmd.filter.c_str(),
                                   const_cast<char**>(r.attrs.data()), 0, nullptr, nullptr, nullptr, LDAP_NO_LIMIT,
                                   &msgid);
          },
          [&](LDAP* ld, size_t i, LDAPMessage* answer) {
            int rc = LDAP_OTHER;
            // `rc` starts as `LDAP_OTHER`. A parse failure replaces it with its own code. The
            // answer is freed only after `Rows` has read its entries.
            const int parsed = ldap_parse_result(ld, answer, &rc, nullptr, nullptr, nullptr, nullptr, 0);
            if (parsed != LDAP_SUCCESS) rc = parsed;
            if (rc == LDAP_SUCCESS) rows[i] = requests[i]->Rows(ld, answer, singleValued);
            ldap_msgfree(answer);
            return rc;
          },
          failure, answered);
      // `reached` converts to true only when it holds a function.
      pointPassed = pointPassed || reached;
    } catch (...) {
      // No connection: each search is run on its own below, with its own error.
    }
  }
  // A search is answered without failure, answered with a failure, or left unanswered (no
  // connection, or a lost one); the last kind is retried alone.
  for (size_t i = 0; i < n; ++i) {
    if (answered[i] && failure[i] == nullptr) {
      out[i].result = requests[i]->Result(std::move(rows[i]));
    } else if (answered[i]) {
      out[i].failure = failure[i];
    } else {
      try {
        out[i].result = Search(commandTexts[i], user, password);
      } catch (...) {
        out[i].failure = std::current_exception();
      }
    }
  }
  return out;
}

}  // namespace qv::ds
