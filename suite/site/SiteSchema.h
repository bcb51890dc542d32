// The site schema: one SQL script per database backend and data source, taken
// from suite/schema at build time; and the sample data of a site (suite/sample),
// one script per data source, the same for both backends.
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
// The sample data; `backend` is empty. A data source may have none.
const std::vector<SchemaScript>& SampleScripts();

// The script of one backend and data source; throws std::out_of_range when there
// is none.
const char* SchemaFor(const std::string& backend, const std::string& dataSource);
// The sample data of a data source; nullptr when it has none.
const char* SampleFor(const std::string& dataSource);

}  // namespace qvsite
