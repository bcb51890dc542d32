// Tables of conversion cases for the module converters' tests: each case fills a
// DEM test site beyond the common fixture, runs the valtrane command, and states
// what the databases hold afterwards. Every case runs on both backends.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "SiteData.h"
#include "SiteFixture.h"
#include "qv/com.h"
#include "qv/error.h"
#include "valtrane/valtrane.h"

namespace qvtest {

// One value the run must leave: the first column of the first row of `sql`.
struct Expect {
  const char* dsn;
  const char* sql;
  const char* value;
};

struct ConversionCase {
  const char* name;
  // Statements run before the conversion, per data source (empty: none).
  const char* common;
  const char* sales;
  const char* procurement;
  std::vector<std::string> args;  // of the valtrane command
  int status;                     // its exit status
  // Texts the report must contain (a failure's description and source chain).
  std::vector<std::string> report;
  // true: every database must be as it was before the run.
  bool unchanged;
  std::vector<Expect> expect;
};

inline void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

// Runs one case on a site that already holds the common fixture.
inline void RunCase(TestSite& site, const ConversionCase& c) {
  if (*c.common) site.Exec("QVCommon", c.common);
  if (*c.sales) site.Exec("QVendo", c.sales);
  if (*c.procurement) site.Exec("QAcquire", c.procurement);
  const std::string before = c.unchanged ? site.DumpAll() : std::string();
  ToolResult r = site.Valtrane(c.args);
  ASSERT_EQ(r.status, c.status) << r.out << r.err;
  for (const std::string& text : c.report) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
  if (c.unchanged) {
    EXPECT_EQ(site.DumpAll(), before);
  }
  for (const Expect& e : c.expect) EXPECT_EQ(site.Scalar(e.dsn, e.sql), e.value) << e.dsn << ": " << e.sql;
}

// Test names: "<case>_<backend>".
struct CaseParamName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return std::string(std::get<1>(info.param).name) + "_" + BackendName(std::get<0>(info.param));
  }
};

}  // namespace qvtest
