// The site schema: one SQL script per database backend and data source, taken
// from suite/schema at build time.
#pragma once

#include <string>
#include <vector>

namespace qvsite {

struct SchemaScript {
  const char* backend;     // "sqlite" or "postgresql"
  const char* dataSource;  // "QVCommon", "QListing", "QVendo", "QAcquire", "QVMetabase"
  const char* sql;         // statements separated by ";"
};

const std::vector<SchemaScript>& SchemaScripts();

// The script of one backend and data source; throws std::out_of_range when there
// is none.
const char* SchemaFor(const std::string& backend, const std::string& dataSource);

}  // namespace qvsite
