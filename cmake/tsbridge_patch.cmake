# Makes the patched copy of a module the bridge builds against: checks that
# the module cache's copy (SRC) is the one the patch was made for (its
# digest in EXPECTED), copies it to DEST and applies PATCH there. The digest
# is the SHA-256 of the sorted lines "<SHA-256 of the file>  <path>" of all
# its files, so any changed, added or removed file shows.
cmake_minimum_required(VERSION 3.19)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SRC} ${SRC}/*)
list(SORT files)
set(summary "")
foreach(f IN LISTS files)
  file(SHA256 ${SRC}/${f} h)
  string(APPEND summary "${h}  ${f}\n")
endforeach()
string(SHA256 got "${summary}")
if(DEFINED PRINT)
  message("${got}")
  return()
endif()
file(STRINGS ${EXPECTED} want REGEX "^[0-9a-f]+$")
if(NOT got STREQUAL want)
  message(FATAL_ERROR "${SRC} is not the module the patch ${PATCH} was made for (digest ${got}, expected ${want})")
endif()
file(REMOVE_RECURSE ${DEST} ${DEST}.tmp)
file(COPY ${SRC}/ DESTINATION ${DEST}.tmp NO_SOURCE_PERMISSIONS)
execute_process(COMMAND patch -p1 --batch --forward --silent -i ${PATCH} WORKING_DIRECTORY ${DEST}.tmp
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The patch ${PATCH} does not apply to ${SRC}: ${out}")
endif()
file(RENAME ${DEST}.tmp ${DEST})
