# Lays out the kit's solution package (run by the target kit-package):
#
#   KIT_DIR/install, mtxstop, qvregsvr          the installer and the programs it runs
#   KIT_DIR/Solution/configuration files/       Solution.info, <module>.ini, FileVersion.txt
#   KIT_DIR/Solution/Components/<module>/...    the kit's libraries and programs
#
# KIT_INSTALLER: the installer program; KIT_PROGRAMS: the programs beside it; KIT_COMPONENTS: MODULE=FILE
# entries; KIT_VERSION: the version of every module; KIT_SUM: the tool that
# writes FileVersion.txt.
file(REMOVE_RECURSE "${KIT_DIR}")
set(solution "${KIT_DIR}/Solution")
set(config "${solution}/configuration files")
file(MAKE_DIRECTORY "${config}")
file(COPY ${KIT_PROGRAMS} DESTINATION "${KIT_DIR}" USE_SOURCE_PERMISSIONS)
file(COPY_FILE "${KIT_INSTALLER}" "${KIT_DIR}/install")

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
