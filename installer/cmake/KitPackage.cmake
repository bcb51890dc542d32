# Lays out the kit's solution package (run by the target kit-package):
#
#   KIT_DIR/install, mtxstop, qvregsvr          the installer and the programs it runs
#   KIT_DIR/Solution/configuration files/       Solution.info, <module>.ini, FileVersion.txt
#   KIT_DIR/Solution/Components/<module>/...    the kit's libraries and programs
#
# The folder runs wherever it is copied: each folder that holds programs or
# libraries also holds the project's own shared libraries they need (the
# platform library), and every one of them finds those beside itself
# ($ORIGIN). A module's folder is installed into the site as it stands, so the
# installed programs and libraries find the platform library the same way.
# System libraries (Qt, libldap, libpq, SQLite) stay the system's.
#
# KIT_INSTALLER: the installer program; KIT_PROGRAMS: the programs beside it; KIT_COMPONENTS: MODULE=FILE
# entries; KIT_VERSION: the version of every module; KIT_SUM: the tool that
# writes FileVersion.txt; KIT_OWN_LIBRARIES: the folder under which the
# project's own shared libraries are built (the build tree).
# Places FILES (built programs and libraries) into FOLDER together with the
# project's own shared libraries they need, and points every one of them at
# FOLDER itself instead of the build tree.
function(kit_place_with_libraries folder)
  set(programs)
  set(libraries)
  set(placed)
  foreach(file ${ARGN})
    get_filename_component(name "${file}" NAME)
    if(name MATCHES "\\.so(\\.[0-9]+)*$")
      list(APPEND libraries "${file}")
    else()
      list(APPEND programs "${file}")
    endif()
    list(APPEND placed "${folder}/${name}")
  endforeach()
  file(GET_RUNTIME_DEPENDENCIES
       EXECUTABLES ${programs}
       LIBRARIES ${libraries}
       RESOLVED_DEPENDENCIES_VAR resolved
       UNRESOLVED_DEPENDENCIES_VAR unresolved
       CONFLICTING_DEPENDENCIES_PREFIX conflicting)
  if(unresolved)
    message(FATAL_ERROR "Libraries not found for ${folder}: ${unresolved}")
  endif()
  foreach(library ${resolved})
    cmake_path(IS_PREFIX KIT_OWN_LIBRARIES "${library}" NORMALIZE own)
    if(own)
      # The library under the name the programs ask for, as a file of its own
      # (the build tree's name is a link to the versioned file).
      get_filename_component(name "${library}" NAME)
      file(COPY_FILE "${library}" "${folder}/${name}")
      list(APPEND placed "${folder}/${name}")
    endif()
  endforeach()
  foreach(file ${placed})
    file(RPATH_SET FILE "${file}" NEW_RPATH "$ORIGIN")
  endforeach()
endfunction()

file(REMOVE_RECURSE "${KIT_DIR}")
set(solution "${KIT_DIR}/Solution")
set(config "${solution}/configuration files")
file(MAKE_DIRECTORY "${config}")
file(COPY ${KIT_PROGRAMS} DESTINATION "${KIT_DIR}" USE_SOURCE_PERMISSIONS)
file(COPY_FILE "${KIT_INSTALLER}" "${KIT_DIR}/install")
set(top "${KIT_DIR}/install")
foreach(program ${KIT_PROGRAMS})
  get_filename_component(name "${program}" NAME)
  list(APPEND top "${KIT_DIR}/${name}")
endforeach()
kit_place_with_libraries("${KIT_DIR}" ${top})

set(crlf "\r\n")
set(modules)
foreach(entry ${KIT_COMPONENTS})
  string(FIND "${entry}" "=" at)
  string(SUBSTRING "${entry}" 0 ${at} module)
  math(EXPR after "${at} + 1")
  string(SUBSTRING "${entry}" ${after} -1 file)
  file(COPY "${file}" DESTINATION "${solution}/Components/${module}" USE_SOURCE_PERMISSIONS)
  get_filename_component(name "${file}" NAME)
  list(APPEND modules ${module})
  list(APPEND "files_${module}" ${name})
endforeach()
list(REMOVE_DUPLICATES modules)
foreach(module ${modules})
  set(placed)
  foreach(name ${files_${module}})
    list(APPEND placed "${solution}/Components/${module}/${name}")
  endforeach()
  kit_place_with_libraries("${solution}/Components/${module}" ${placed})
endforeach()

file(WRITE "${config}/Solution.info"
  "[ReleaseInfo]${crlf}"
  "ProductName=Q-Velora Euro Changeover Kit${crlf}"
  "Version=${KIT_VERSION}${crlf}"
  "SolutionType=Conversion Component${crlf}"
  "${crlf}"
  "[Dependency]${crlf}"
  "ProductName=Q-Velora${crlf}"
  "Version=1.1.0${crlf}"
  "CommonVersion=1.1.0${crlf}")

# The module files: the libraries are COM components; the engine's classes also
# run in the transaction server's package.
foreach(module ${modules})
  set(com)
  set(mts)
  foreach(name ${files_${module}})
    if(name MATCHES "\\.so$")
      list(APPEND com ${name})
      if(module STREQUAL "Valtrane")
        list(APPEND mts ${name})
      endif()
    endif()
  endforeach()
  string(REPLACE ";" "," com "${com}")
  string(REPLACE ";" "," mts "${mts}")
  string(REPLACE "-" "" database "${module}")
  file(WRITE "${config}/${module}.ini"
    "[ReleaseInfo]${crlf}"
    "Version=${KIT_VERSION}${crlf}"
    "${crlf}"
    "[Databases.${database}]${crlf}"
    "User=${crlf}"
    "${crlf}"
    "[Components.Register]${crlf}"
    "COMComponents=${com}${crlf}"
    "MTSComponents=${mts}${crlf}")
endforeach()

execute_process(COMMAND "${KIT_SUM}" "${solution}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "FileVersion.txt could not be written (${result})")
endif()
