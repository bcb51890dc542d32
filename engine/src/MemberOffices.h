// Which members a spend-limit conversion converts, and with which office's
// factor: found by the directory's search, each member belongs to the office its
// own "AdminOffice" value names.
//
// The directory compares "AdminOffice" by its matching rule (caseIgnoreMatch:
// letter case and runs of blanks do not count), so the search for office
// "Berlin" also finds the members of an office "BERLIN", and " Spaced  Office "
// finds those of "Spaced Office". The kit does not take the directory's word for
// a member's office:
//   - a member whose value names offices of the site exactly (byte for byte)
//     belongs to those;
//   - otherwise it belongs to every office of the site whose search finds it;
// and when those offices would not all treat it alike (one converted with
// another factor, or not converted at all), the member is ambiguous: a test run
// reports it with its offices, a real run fails before any member is written.
// Members whose offices all treat them alike are converted as before.
#pragma once

#include <string>
#include <vector>

#include "affilio/affilio.h"

namespace valtrane {

struct PlannedMember {
  std::string path;    // the entry's own path, as the search gave it
  std::string office;  // the description of the office it belongs to
  double factor = 0;   // the factor of that office's old currency
};

struct AmbiguousMember {
  std::string path;
  std::string value;                 // its "AdminOffice", as stored
  std::vector<std::string> offices;  // the descriptions of the offices it may belong to
};

struct MemberPlan {
  // In the order of the converted offices, each office's members by "cn"; every
  // entry once.
  std::vector<PlannedMember> members;
  std::vector<AmbiguousMember> ambiguous;
};

// Searches the members of the converted offices (`offices`, `factors`: parallel)
// and of the site's other offices whose descriptions the directory could take for
// one of them (`siteOffices`: every office description of the site, converted or
// not, once per office), and decides each member's office. `user` is re-bound to
// the members whose office is read from their entry. Writes nothing.
MemberPlan PlanMembers(affilio::IMembers& members, affilio::IUser& user,
                       const std::vector<std::string>& offices, const std::vector<double>& factors,
                       const std::vector<std::string>& siteOffices);

// The report lines (test run) or the failure text (real run) for ambiguous members.
std::vector<std::string> AmbiguityLines(const std::vector<AmbiguousMember>& ambiguous);
std::string AmbiguityFailure(const std::vector<AmbiguousMember>& ambiguous);

// Binds `user` to the member entry at `path` (its own path, "LDAP://host/<DN>"),
// with the identity of the process, as User.Init binds by name.
void BindMemberByPath(affilio::IUser& user, const std::string& path);

}  // namespace valtrane
