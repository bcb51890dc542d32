# Writes OUT: a C++ source that holds the site schema scripts of SCHEMA_DIR
# (<backend>/<DataSource>.sql) as raw string literals, one table row per file.
#   cmake -DSCHEMA_DIR=... -DOUT=... -DBACKENDS="sqlite;postgresql"
#         -DDATASOURCES="QVCommon;..." -P EmbedSchema.cmake
function(literal file out)
  file(READ "${file}" sql)
  string(FIND "${sql}" ")qvsql\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the literal delimiter )qvsql\"")
  endif()
  set(${out} "R\"qvsql(${sql})qvsql\"" PARENT_SCOPE)
endfunction()

set(schema "")
foreach(backend IN LISTS BACKENDS)
  foreach(ds IN LISTS DATASOURCES)
    set(file "${SCHEMA_DIR}/${backend}/${ds}.sql")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "schema script missing: ${file}")
    endif()
    literal("${file}" sql)
    string(APPEND schema "      {\"${backend}\", \"${ds}\", ${sql}},\n")
  endforeach()
endforeach()
set(text "// Generated from suite/schema by EmbedSchema.cmake; do not edit.
#include \"SiteSchema.h\"

namespace qvsite {

const std::vector<SchemaScript>& SchemaScripts() {
  static const std::vector<SchemaScript> scripts{
${schema}  };
  return scripts;
}

}  // namespace qvsite
")
# Only touch the file when it changes, so that an unchanged schema rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
