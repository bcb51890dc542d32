// Module versions: up to four dot-separated parts, major.minor.build.revision, as
// the site's registry ("AppVersion") and the package's module files hold them.
#pragma once

#include <string>

namespace qvinstall {

// One part as text; "0" when absent. The revision is the fourth part only when
// there are exactly four parts (1.2.3.4.5 has the revision 0).
std::string versionMajor(const std::string& v);
std::string versionMinor(const std::string& v);
std::string versionBuild(const std::string& v);
std::string versionRevision(const std::string& v);

// 2 when b is greater than a, 1 when they are equal, 0 when b is smaller.
int compareNumbers(double a, double b);

// Of an old and a new version: 2 when the new one is newer, 0 when it is older,
// 1 otherwise (a smaller revision alone gives 1). Major, minor and build must be
// whole numbers from -32768 to 32767 and the revision a number: otherwise the
// comparison fails (ComError: type mismatch 13, overflow 6).
int compareVersions(const std::string& oldVersion, const std::string& newVersion);

}  // namespace qvinstall
