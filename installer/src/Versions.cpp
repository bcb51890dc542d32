/*
 * Splits module versions at their dots and compares an old version with a new one part by part.
 * The first three parts must be whole numbers in the 16-bit range, and the revision may be any
 * number. Each accessor returns a part as text through Part. compareVersions parses all eight
 * parts before it compares any, so a malformed part fails the comparison even when the major parts
 * already differ.
 */
#include "Versions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "qv/error.h"
#include "qv/text.h"

namespace qvinstall {

namespace {
// Every dot starts a new part, so "1..2" gives "1", "" and "2", and a trailing dot gives an empty
// last part; an empty part later fails Number as a type mismatch.
std::vector<std::string> Split(const std::string& v) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.') {
      parts.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string Part(const std::string& v, size_t index, bool exactlyFour) {
  if (v.empty()) return "0";
  const auto p = Split(v);
  // The revision counts only when there are exactly four parts, so "1.2.3" and "1.2.3.4.5" both
  // give "0"; the other parts need only enough parts, so "1.2" gives the build "0".
  if (exactlyFour ? p.size() != 4 : p.size() <= index) return "0";
  return p[index];
}

// A decimal number written as digits with an optional sign (blanks around it
// allowed); anything else is a type mismatch.
double Number(const std::string& part) {
  const std::string t(qv::text::Trim(part));
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size()) qv::RaiseRuntime(qv::err::TypeMismatch, "compareVersions");
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') qv::RaiseRuntime(qv::err::TypeMismatch, "compareVersions");
  return std::strtod(t.c_str(), nullptr);
}

double Integer16(const std::string& part) {
  const double d = Number(part);
  if (d < -32768 || d > 32767) qv::RaiseRuntime(qv::err::Overflow, "compareVersions");
  return d;
}
}  // namespace

std::string versionMajor(const std::string& v) { return Part(v, 0, false); }
std::string versionMinor(const std::string& v) { return Part(v, 1, false); }
std::string versionBuild(const std::string& v) { return Part(v, 2, false); }
std::string versionRevision(const std::string& v) { return Part(v, 3, true); }

int compareNumbers(double a, double b) {
  if (b > a) return 2;
  if (b == a) return 1;
  return 0;
}

int compareVersions(const std::string& oldVersion, const std::string& newVersion) {
  const double oldParts[3] = {Integer16(versionMajor(oldVersion)), Integer16(versionMinor(oldVersion)),
                              Integer16(versionBuild(oldVersion))};
  const double newParts[3] = {Integer16(versionMajor(newVersion)), Integer16(versionMinor(newVersion)),
                              Integer16(versionBuild(newVersion))};
  const double oldRevision = Number(versionRevision(oldVersion));
  const double newRevision = Number(versionRevision(newVersion));
  for (int i = 0; i < 3; ++i) {
    const int r = compareNumbers(oldParts[i], newParts[i]);
    if (r != 1) return r;
  }
  return compareNumbers(oldRevision, newRevision) == 2 ? 2 : 1;
}

}  // namespace qvinstall
