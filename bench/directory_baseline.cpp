/*
 * Runs ldapsearch and ldapmodify as child processes and works out the spend limits the kit's
 * conversion should produce. ReadMembers parses ldapsearch's LDIF output into Member records.
 * ConvertedLimits matches those records to offices by a normalised AdminOffice and divides each
 * positive limit by the office's factor. ReplacementLdif turns the results into modify records,
 * and ApplyLdif writes them to a file and applies them. MemberLimits reads the members again to
 * give a sorted listing that two runs can be compared by.
 */
#include "directory_baseline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <set>
#include <unordered_map>
#include <sstream>
#include <stdexcept>

#include "qv/ds.h"
#include "qv/process.h"
#include "qv/regional.h"
#include "qv/text.h"
#include "qv/variant.h"

namespace qvbench {

namespace {

// Turns the library's std::invalid_argument into the std::runtime_error callers catch, naming the
// value that failed.
std::string Base64Decode(std::string_view text) {
  try {
    return qv::ds::Base64Decode(text);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("ldapsearch printed a value that is not base64: " + std::string(text));
  }
}

// An office description or AdminOffice value as the directory's caseIgnoreMatch
// compares it: blanks around dropped, inner runs of blanks as one, case ignored.
std::string MatchForm(const std::string& text) {
  // Example: "Office\t 7" keeps "Office", the tab and space set blank, and '7' adds one space
  // before it, giving "office 7" after lowering.
  std::string out;
  bool blank = false;
  for (char c : qv::text::Trim(text)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return qv::text::AsciiLower(out);
}

}  // namespace

std::vector<Member> ReadMembers(const std::string& uri) {
  const qv::process::Result r =
      qv::process::Run({"ldapsearch", "-Q", "-Y", "EXTERNAL", "-H", uri, "-LLL", "-o", "ldif-wrap=no", "-s", "one",
                        "-b", kMembersBase, "(objectClass=Member)", "cn", "AdminOffice", "SpendLimit"});
  if (!r.ok()) throw std::runtime_error("ldapsearch of the members failed:\n" + r.err);
  std::vector<Member> members;
  // Empty until a dn line arrives, so an attribute with no entry before it is caught rather than
  // dropped.
  std::optional<Member> entry;
  auto flush = [&] {
    if (entry) members.push_back(std::move(*entry));
    entry.reset();
  };
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("ldapsearch printed an unexpected line: " + line);
    const std::string name = qv::text::AsciiLower(line.substr(0, colon));
    std::string value;
    // A double colon marks a base64 value in LDIF; it is decoded after trimming.
    if (line.compare(colon, 2, "::") == 0) value = Base64Decode(qv::text::Trim(line.substr(colon + 2)));
    else value = std::string(qv::text::Trim(line.substr(colon + 1)));
    if (name == "dn") {
      flush();
      entry.emplace();
      entry->dn = value;
    } else if (!entry) {
      throw std::runtime_error("ldapsearch printed an attribute before its entry: " + line);
    } else if (name == "cn") {
      // Only the first cn of an entry is kept when it has several.
      if (entry->cn.empty()) entry->cn = value;
    } else if (name == "adminoffice") {
      entry->adminOffice = value;
    } else if (name == "spendlimit") {
      entry->spendLimit = value;
    }
  }
  // Flushes the last entry, which may not be followed by a blank line.
  flush();
  return members;
}

std::vector<LimitChange> ConvertedLimits(const std::vector<Member>& members,
                                         const std::vector<OfficeFactor>& offices) {
  std::vector<LimitChange> changes;
  std::set<std::string> searched, converted;
  // The members of each AdminOffice as the directory matches it, in the order
  // of the list (50,000 offices and 200,000 members at N = 10).
  std::unordered_map<std::string, std::vector<const Member*>> byOffice;
  // Members without a cn are never indexed. The index is built once, so each office costs one hash
  // lookup, not a scan of all members.
  for (const Member& m : members)
    if (!m.cn.empty()) byOffice[MatchForm(m.adminOffice)].push_back(&m);
  for (const OfficeFactor& office : offices) {
    // Keyed on the raw description, so two descriptions that differ only in case or blanks are
    // both searched; the second finds its members already in converted.
    if (!searched.insert(office.description).second) continue;
    const std::string wanted = MatchForm(office.description);
    // No entry holds an empty value: such an office finds nobody.
    if (wanted.empty()) continue;
    const auto found = byOffice.find(wanted);
    if (found == byOffice.end()) continue;
    for (const Member* member : found->second) {
      const Member& m = *member;
      // Keyed on the lowercased cn, so the first office to reach a member sets its factor.
      if (!converted.insert(qv::text::AsciiLower(m.cn)).second) continue;
      // No limit reads as -1: nothing to convert.
      if (!m.spendLimit) continue;
      qv::Currency limit;
      try {
        limit = qv::regional::ParseCurrency(*m.spendLimit);
      } catch (const std::exception&) {
        throw std::runtime_error("the spend limit of " + m.cn + " is no amount: " + *m.spendLimit);
      }
      // Zero and negative limits are left unchanged.
      if (limit.scaled <= 0) continue;
      if (office.factor == 0) throw std::runtime_error("the office " + office.description + " has a factor of 0");
      // Halves go to the even neighbour (the default rounding mode), as in the kit.
      const double x = std::nearbyint((static_cast<double>(limit.scaled) / 10000.0) / office.factor);
      // A NaN factor makes x NaN, which no comparison below would catch.
      if (std::isnan(x)) throw std::runtime_error("the new spend limit of " + m.cn + " is out of range");
      // A limit that would not fit is left as it is.
      if (x > 9999999999.0) continue;
      changes.push_back({m.dn, m.cn, *m.spendLimit,
                         qv::regional::CurrencyText(qv::Currency::fromScaled(static_cast<int64_t>(x) * 10000))});
    }
  }
  return changes;
}

std::string ReplacementLdif(const std::vector<LimitChange>& changes, bool newLimits) {
  std::string ldif;
  // Reserves about 100 bytes per record to cut reallocations.
  ldif.reserve(changes.size() * 100);
  for (const LimitChange& c : changes)
    ldif += qv::ds::LdifLine("dn", c.dn) + "changetype: modify\nreplace: SpendLimit\n" +
            qv::ds::LdifLine("SpendLimit", newLimits ? c.newLimit : c.oldLimit) + "-\n\n";
  return ldif;
}

std::vector<std::string> LdapmodifyCommand(const std::string& uri, const std::string& ldifFile) {
  return {"ldapmodify", "-Q", "-Y", "EXTERNAL", "-H", uri, "-f", ldifFile};
}

void ApplyLdif(const std::string& uri, const std::string& file, const std::string& ldif) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << ldif;
    if (!out.flush()) throw std::runtime_error("cannot write " + file);
  }
  const qv::process::Result r = qv::process::Run(LdapmodifyCommand(uri, file));
  if (!r.ok()) throw std::runtime_error("ldapmodify failed on " + file + ":\n" + r.err);
}

std::string MemberLimits(const std::string& uri) {
  std::vector<std::string> lines;
  for (const Member& m : ReadMembers(uri)) lines.push_back(m.cn + "\t" + m.spendLimit.value_or("(none)"));
  // Sorted so the result does not depend on the order the server returns entries in.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace qvbench
