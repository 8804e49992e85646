# Fails unless the library's dynamic symbol table defines ext_main and
# nothing else. Run with -DNM=<nm> -DLIBRARY=<file>.

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" rows "${table}")
set(names "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^.* " "" name "${row}")
  list(APPEND names "${name}")
endforeach()
if(NOT names STREQUAL "ext_main")
  message(FATAL_ERROR "${LIBRARY} exports: ${names}")
endif()
