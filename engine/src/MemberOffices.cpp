// The members of the converted offices, each with the office it belongs to.
#include "MemberOffices.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "qv/ds.h"
#include "qv/variant.h"

namespace valtrane {

namespace {

// What an office does to its members' limits: divides them by its factor, or
// (not converted) leaves them.
using Treatment = std::optional<double>;

// A key that two descriptions share whenever the directory could match them as
// equal: ASCII letters in lower case, blanks and control characters left out.
// Descriptions with other characters (whose case folding and normalisation the
// directory does its own way) are related to every other description.
struct Key {
  bool anything = false;
  std::string text;
};
Key KeyOf(const std::string& description) {
  Key k;
  for (unsigned char c : description) {
    if (c >= 0x80) {
      k.anything = true;
      return k;
    }
    if (c <= 0x20 || c == 0x7f) continue;
    k.text += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return k;
}
bool Related(const Key& a, const Key& b) { return a.anything || b.anything || a.text == b.text; }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string OfficeNames(const std::vector<std::string>& offices) {
  std::string s;
  for (size_t i = 0; i < offices.size(); ++i) {
    if (i > 0) s += i + 1 == offices.size() ? " and " : ", ";
    s += Quoted(offices[i]);
  }
  return s;
}

}  // namespace

void BindMemberByPath(affilio::IUser& user, const std::string& path) {
  user.BindToADsObject(qv::ds::OpenDSObject(path, "", "", 0));
}

MemberPlan PlanMembers(affilio::IMembers& members, affilio::IUser& user,
                       const std::vector<std::string>& offices, const std::vector<double>& factors,
                       const std::vector<std::string>& siteOffices) {
  // The treatments each description stands for: the factors of the converted
  // offices of that description, and "left" when the site has more offices of
  // it than were converted.
  std::map<std::string, std::vector<Treatment>> treatments;
  std::map<std::string, size_t> converted, onSite;
  for (size_t i = 0; i < offices.size(); ++i) {
    auto& t = treatments[offices[i]];
    if (std::find(t.begin(), t.end(), Treatment(factors[i])) == t.end()) t.push_back(factors[i]);
    ++converted[offices[i]];
  }
  for (const std::string& d : siteOffices) ++onSite[d];
  for (const auto& [d, n] : onSite) {
    if (n > converted[d]) {
      auto& t = treatments[d];
      if (std::find(t.begin(), t.end(), Treatment()) == t.end()) t.push_back(Treatment());
    }
  }

  // The searches: each converted description once, in list order, then every
  // other description of the site that the directory could take for one of them.
  std::vector<std::string> searches;
  std::set<std::string> searched;
  for (const std::string& d : offices)
    if (searched.insert(d).second) searches.push_back(d);
  const size_t convertedSearches = searches.size();
  std::vector<Key> convertedKeys;
  for (const std::string& d : searches) convertedKeys.push_back(KeyOf(d));
  for (const auto& [d, n] : onSite) {
    if (searched.count(d)) continue;
    const Key k = KeyOf(d);
    if (std::any_of(convertedKeys.begin(), convertedKeys.end(), [&](const Key& c) { return Related(c, k); })) {
      searched.insert(d);
      searches.push_back(d);
    }
  }

  // The searches go out together; their results are taken in the same order.
  // The description is data: escaped, so that "*", "(" or ")" in it match themselves.
  std::vector<qv::Variant> criteria;
  for (const std::string& d : searches)
    criteria.emplace_back(qv::SafeArray({qv::Variant("AdminOffice=" + qv::ds::EscapeFilterValue(d))}));
  const std::vector<qv::db::RecordsetPtr> results = members.GetQVUsersEach(criteria, "cn");
  std::vector<std::vector<std::string>> found(searches.size());  // paths, by "cn"
  std::map<std::string, std::vector<std::string>> foundBy;        // path -> descriptions
  for (size_t s = 0; s < searches.size(); ++s) {
    const qv::db::RecordsetPtr& rs = results[s];
    for (; !rs->IsEOF(); rs->MoveNext()) {
      const std::string path = rs->Value("ADsPath").toString();
      found[s].push_back(path);
      foundBy[path].push_back(searches[s]);
    }
    if (rs->State() == qv::db::adStateOpen) rs->Close();
  }

  auto treatmentsOf = [&](const std::vector<std::string>& descriptions) {
    std::vector<Treatment> all;
    for (const std::string& d : descriptions)
      for (const Treatment& t : treatments[d])
        if (std::find(all.begin(), all.end(), t) == all.end()) all.push_back(t);
    return all;
  };

  MemberPlan plan;
  std::set<std::string> seen;
  for (size_t s = 0; s < convertedSearches; ++s) {
    const std::string& office = searches[s];
    for (const std::string& path : found[s]) {
      if (!seen.insert(path).second) continue;
      const std::vector<std::string>& by = foundBy[path];
      std::vector<Treatment> t = treatmentsOf(by);
      std::string owner = office;
      std::vector<std::string> candidates = by;
      std::string value;
      if (t.size() != 1) {
        // Offices that treat it differently all match its value: the value
        // itself decides when it names offices exactly.
        BindMemberByPath(user, path);
        value = user.GetAdminOffice();
        std::vector<std::string> exact;
        for (const std::string& d : by)
          if (d == value) exact.push_back(d);
        if (!exact.empty()) {
          t = treatmentsOf(exact);
          owner = value;
          candidates = exact;
        }
      }
      if (t.size() != 1) {
        std::vector<std::string> names;
        for (const std::string& d : candidates)
          if (std::find(names.begin(), names.end(), d) == names.end()) names.push_back(d);
        plan.ambiguous.push_back({path, value, names});
        continue;
      }
      if (!t.front()) continue;  // its office is not converted
      plan.members.push_back({path, owner, *t.front()});
    }
  }
  return plan;
}

std::vector<std::string> AmbiguityLines(const std::vector<AmbiguousMember>& ambiguous) {
  std::vector<std::string> lines;
  for (const AmbiguousMember& m : ambiguous)
    lines.push_back("The spend limit of the member " + Quoted(m.path) + " (AdminOffice " + Quoted(m.value) +
                    ") is left as it is: the directory matches its office with the offices " +
                    OfficeNames(m.offices) +
                    ", which are converted differently. A real run stops at this member; give it the exact "
                    "description of its office, or make the offices' descriptions differ in more than letter "
                    "case and blanks.");
  return lines;
}

std::string AmbiguityFailure(const std::vector<AmbiguousMember>& ambiguous) {
  constexpr size_t kNamed = 20;
  std::string s = "The office of " + std::string(ambiguous.size() == 1 ? "1 member" : std::to_string(ambiguous.size()) + " members") +
                  " is ambiguous: the directory matches it with offices that are converted differently (their "
                  "descriptions are equal, or differ only in letter case or blanks). No member was written. ";
  for (size_t i = 0; i < ambiguous.size() && i < kNamed; ++i) {
    const AmbiguousMember& m = ambiguous[i];
    s += (i == 0 ? "" : "; ") + Quoted(m.path) + " (AdminOffice " + Quoted(m.value) + ": offices " +
         OfficeNames(m.offices) + ")";
  }
  if (ambiguous.size() > kNamed)
    s += "; and " + std::to_string(ambiguous.size() - kNamed) + " more (a test run lists them all)";
  s += ". Give each member the exact description of its office, or make the offices' descriptions differ in "
       "more than letter case and blanks, and run again.";
  return s;
}

}  // namespace valtrane
