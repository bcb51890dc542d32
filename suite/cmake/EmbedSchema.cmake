# Writes OUT: a C++ source that holds the site schema scripts of SCHEMA_DIR
# (<backend>/<DataSource>.sql) as raw string literals, one table row per file.
#   cmake -DSCHEMA_DIR=... -DOUT=... -DBACKENDS="sqlite;postgresql"
#         -DDATASOURCES="QVCommon;..." -P EmbedSchema.cmake
set(body "")
foreach(backend IN LISTS BACKENDS)
  foreach(ds IN LISTS DATASOURCES)
    set(file "${SCHEMA_DIR}/${backend}/${ds}.sql")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "schema script missing: ${file}")
    endif()
    file(READ "${file}" sql)
    string(FIND "${sql}" ")qvsql\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${file} contains the literal delimiter )qvsql\"")
    endif()
    string(APPEND body "    {\"${backend}\", \"${ds}\", R\"qvsql(${sql})qvsql\"},\n")
  endforeach()
endforeach()
set(text "// Generated from suite/schema by EmbedSchema.cmake; do not edit.\n#include \"SiteSchema.h\"\n\nnamespace qvsite {\n\nconst std::vector<SchemaScript>& SchemaScripts() {\n  static const std::vector<SchemaScript> scripts{\n${body}  };\n  return scripts;\n}\n\n}  // namespace qvsite\n")
# Only touch the file when it changes, so that an unchanged schema rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
