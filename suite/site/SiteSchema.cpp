/*
 * Finds the SQL script for a backend and data source by scanning SchemaScripts in order, throwing
 * std::out_of_range when no entry matches both.
 */
#include "SiteSchema.h"

#include <stdexcept>

namespace qvsite {

const char* SchemaFor(const std::string& backend, const std::string& dataSource) {
  for (const SchemaScript& script : SchemaScripts()) {
    if (backend == script.backend && dataSource == script.dataSource) return script.sql;
  }
  throw std::out_of_range("no " + backend + " schema for the data source " + dataSource);
}

}  // namespace qvsite
