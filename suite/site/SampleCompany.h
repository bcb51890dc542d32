// The sample company of "qvsite create DIR --sample": a German firm before the
// changeover (home currency DEM) with the twelve EMU currencies at their
// irrevocable rates, USD, GBP and CHF, business partners across Europe and
// overseas, catalog, sales and procurement data, and the members of its offices
// in the site's directory.
//
// Every row is a function of its table and its number alone, so the same size
// gives the same company on every machine and on both backends, and a large
// company streams out without being held in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/db_backend.h"

namespace qvsite {

// How many rows the company has, per table.
struct SampleSize {
  int64_t partners = 0;
  int64_t offices = 0;
  int64_t members = 0;
  int64_t catalogPrices = 0;
  int64_t contractLines = 0;
  int64_t productPrices = 0;
  int64_t freightPrices = 0;
  int64_t freightProducts = 0;
  int64_t customerPrices = 0;
  int64_t budgets = 0;          // each with kBudgetLines lines
  int64_t documentRules = 0;
  int64_t openRequisitions = 0;    // each with kOpenRequisitionLines lines
  int64_t closedRequisitions = 0;  // each with kClosedRequisitionLines lines
  int64_t invoiceLines = 0;
  int64_t modifiedPrices = 0;  // one modified product and one modified price each

  static constexpr int kBudgetLines = 5;
  static constexpr int kOpenRequisitionLines = 4;
  static constexpr int kClosedRequisitionLines = 2;

  // The few hundred rows of "--sample".
  static SampleSize Small();
  // "--sample --scale N": at N = 1 a company of a real one's size (a million
  // catalog prices, 20,000 partners, 5,000 offices, 20,000 members, ...); smaller
  // N scales every count down, never below the named rows every sample has.
  // Throws std::invalid_argument unless 0 < N <= 100.
  static SampleSize Scaled(double n);
};

// Reads the text of "--scale": a decimal such as 0.01 or 1 (no exponent, no
// sign); throws std::invalid_argument with a message for anything else.
double ParseSampleScale(const std::string& text);

// One table's rows, in the column order given to Begin; a missing value is NULL.
using SampleRowSink = qv::db::RowLoader;

// Writes the rows of the data source's tables ("QVCommon", "QListing", "QVendo",
// "QAcquire"; the metabase has none) into `sink`, table by table.
void WriteSampleRows(const std::string& dataSource, const SampleSize& size, SampleRowSink& sink);

// A member of the site's directory, administered by one of the sample offices.
struct SampleMember {
  std::string cn;
  std::string givenName;
  std::string sn;
  std::string office;  // OFFICEDESCRIPTION of the office that administers the member
  std::optional<int64_t> spendLimit;  // in the office's currency; none: no limit
  int userType = 3;
  std::vector<std::string> apps;
  std::optional<int64_t> partner;  // BUSINESSPARTNERID of an external member
  std::string profile;
};

std::vector<SampleMember> SampleMembers(const SampleSize& size);
// The members as entries below "ou=Members,o=Q-Velora", ready for slapadd.
std::string SampleMembersLdif(const SampleSize& size);

}  // namespace qvsite
