// The directory side of the benchmarks' baselines: the members of a site's
// directory server, their spend limits converted the way the kit's internal run
// converts them, and those limits written by the stock ldapmodify in one
// connection (SASL EXTERNAL on the server's local socket).
//
// The kit converts, per office of type 1 whose currency has a valid euro rate
// (offices in the order of their currency codes), the members whose
// "AdminOffice" equals the office's description: limit / factor, rounded half to
// even to whole units, for a limit > 0. A description seen before is skipped, and
// a member (by cn, without regard to case) is taken once, with the factor of the
// first office that finds it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvbench {

// Where the members of a site live, one level below.
inline constexpr const char* kMembersBase = "ou=Members,o=Q-Velora";

struct Member {
  std::string dn;
  std::string cn;
  std::string adminOffice;
  std::optional<std::string> spendLimit;  // none when the entry has no limit
};

// An office whose members the internal run converts, with its currency's factor
// (EUROSALESRATE x RATEFACTOR).
struct OfficeFactor {
  std::string description;
  double factor = 0;
};

// A member whose limit the conversion changes.
struct LimitChange {
  std::string dn;
  std::string cn;
  std::string oldLimit;
  std::string newLimit;
};

// Every member below kMembersBase of the server at `uri` ("ldapi://..."), read
// with ldapsearch; throws std::runtime_error when the search fails.
std::vector<Member> ReadMembers(const std::string& uri);

// The changes the kit's conversion makes for these offices (in the kit's order).
// Throws std::runtime_error for a limit the kit could not read (it fails its run
// there) or a factor of 0.
std::vector<LimitChange> ConvertedLimits(const std::vector<Member>& members, const std::vector<OfficeFactor>& offices);

// An LDIF file that replaces each member's limit by the new one (or, with
// `newLimits` false, puts the old one back).
std::string ReplacementLdif(const std::vector<LimitChange>& changes, bool newLimits = true);

// The command that applies an LDIF file to the server at `uri` over one
// connection: ldapmodify with SASL EXTERNAL.
std::vector<std::string> LdapmodifyCommand(const std::string& uri, const std::string& ldifFile);

// Writes `ldif` to `file` and applies it; throws std::runtime_error with
// ldapmodify's words when it fails.
void ApplyLdif(const std::string& uri, const std::string& file, const std::string& ldif);

// One line "cn<TAB>SpendLimit" per member ("(none)" without a limit), sorted:
// what two sites' directories are compared by.
std::string MemberLimits(const std::string& uri);

}  // namespace qvbench
