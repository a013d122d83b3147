# cmake/tsbridge_patch.cmake on a small module of its own: the patch applies
# to the copy it was made for, and any other copy (a file changed, added or
# removed) or a patch that does not fit is refused. Run with -DWORK=<dir>.
cmake_minimum_required(VERSION 3.19)
set(script ${CMAKE_CURRENT_LIST_DIR}/../tsbridge_patch.cmake)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/mod/a.go "package a\n\nvar A = 1\n")
file(WRITE ${WORK}/mod/sub/b.go "package sub\n")
file(WRITE ${WORK}/fits.patch "--- a/a.go\n+++ b/a.go\n@@ -1,3 +1,3 @@\n package a\n \n-var A = 1\n+var A = 2\n")
file(WRITE ${WORK}/misfits.patch "--- a/a.go\n+++ b/a.go\n@@ -1,3 +1,3 @@\n package a\n \n-var A = 7\n+var A = 2\n")

function(run_patch src patch out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${src} -DDEST=${WORK}/dest -DPATCH=${patch}
                          -DEXPECTED=${WORK}/expected -P ${script}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  # cmake wraps the lines of an error message.
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${WORK}/mod -DPRINT=1 -P ${script} ERROR_VARIABLE digest
                OUTPUT_QUIET)
string(STRIP "${digest}" digest)
file(WRITE ${WORK}/expected "# a comment line is ignored\n${digest}\n")

set(failures "")
run_patch(${WORK}/mod ${WORK}/fits.patch rc text)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK}/dest/a.go)
  string(APPEND failures "the patch did not apply to its own module: ${text}\n")
else()
  file(READ ${WORK}/dest/a.go patched)
  file(READ ${WORK}/mod/a.go original)
  if(NOT patched MATCHES "var A = 2" OR NOT original MATCHES "var A = 1" OR NOT EXISTS ${WORK}/dest/sub/b.go)
    string(APPEND failures "the copy is not the patched module, or the module itself changed\n")
  endif()
endif()

run_patch(${WORK}/mod ${WORK}/misfits.patch rc text)
if(rc EQUAL 0 OR NOT text MATCHES "does not apply")
  string(APPEND failures "a patch that does not fit was taken: ${text}\n")
endif()

# Copies of the module that differ from the one the digest names.
set(edits "changed;added;removed")
foreach(edit IN LISTS edits)
  file(REMOVE_RECURSE ${WORK}/other)
  file(COPY ${WORK}/mod/ DESTINATION ${WORK}/other)
  if(edit STREQUAL "changed")
    file(WRITE ${WORK}/other/sub/b.go "package sub // changed\n")
  elseif(edit STREQUAL "added")
    file(WRITE ${WORK}/other/sub/c.go "package sub\n")
  else()
    file(REMOVE ${WORK}/other/sub/b.go)
  endif()
  run_patch(${WORK}/other ${WORK}/fits.patch rc text)
  if(rc EQUAL 0 OR NOT text MATCHES "is not the module the patch")
    string(APPEND failures "a module with a file ${edit} was patched: ${text}\n")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
