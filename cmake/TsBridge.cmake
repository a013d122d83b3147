# The Tailscale client library, reached through our Go bridge
# (core/kernel/adapter/outbound/tsbridge): built with the Go toolchain as a
# shared library that the kernel opens at the first start of a Tailscale
# node. Linked in, the Go runtime would start with every process (about
# 9 ms more start-up and 21 MiB more idle memory of the core, measured
# here). The kernel is built with the library's SHA-256 and opens only a
# copy that matches it, so the helper's pin of the core still covers the
# code the core runs. The pinned module needs Go 1.27.4; any go command from
# 1.21 on fetches that toolchain through the module proxy once and keeps it
# in its module cache.
set(TALVANE_GO_TOOLCHAIN go1.27.4)
find_program(TALVANE_GO go HINTS /usr/local/go/bin)
if(NOT TALVANE_GO)
  message(FATAL_ERROR "The Go toolchain is needed to build the Tailscale bridge: install Go 1.21 or later "
                      "(go.dev/dl) and put its go on PATH, or set TALVANE_GO to its go command")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env GOTOOLCHAIN=${TALVANE_GO_TOOLCHAIN} ${TALVANE_GO} version
                RESULT_VARIABLE go_rc OUTPUT_VARIABLE go_out ERROR_VARIABLE go_err
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT go_rc EQUAL 0 OR NOT go_out MATCHES "${TALVANE_GO_TOOLCHAIN}[ .]")
  message(FATAL_ERROR "${TALVANE_GO} cannot run the Go toolchain ${TALVANE_GO_TOOLCHAIN} the Tailscale bridge needs "
                      "(Go 1.21 or later fetches it through the module proxy): ${go_out}${go_err}")
endif()

set(tsbridge_src ${CMAKE_SOURCE_DIR}/core/kernel/adapter/outbound/tsbridge)
set(tsbridge_out ${CMAKE_BINARY_DIR}/tsbridge)
file(GLOB_RECURSE tsbridge_go CONFIGURE_DEPENDS ${tsbridge_src}/*.go ${tsbridge_src}/*.h)
list(FILTER tsbridge_go EXCLUDE REGEX "_test\\.go$")
# -p 4: the machine's compile-job limit holds for Go's compiler too. The
# caches are Go's own (GOCACHE, GOMODCACHE), shared by every build folder.
add_custom_command(
  OUTPUT ${tsbridge_out}/libtsbridge.so ${tsbridge_out}/libtsbridge.h
  COMMAND ${CMAKE_COMMAND} -E env GOTOOLCHAIN=${TALVANE_GO_TOOLCHAIN} CGO_ENABLED=1 "GOFLAGS=-mod=readonly -buildvcs=false"
          ${TALVANE_GO} build -p 4 -trimpath -ldflags=-w -buildmode=c-shared -o ${tsbridge_out}/libtsbridge.so .
  # Stripped as a packaged library must be, before its digest is taken.
  COMMAND ${CMAKE_STRIP} --strip-unneeded ${tsbridge_out}/libtsbridge.so
  WORKING_DIRECTORY ${tsbridge_src}
  DEPENDS ${tsbridge_go} ${tsbridge_src}/go.mod ${tsbridge_src}/go.sum
  COMMENT "Building the Tailscale bridge with ${TALVANE_GO_TOOLCHAIN}"
  VERBATIM)
# The digest the kernel checks the library against before it opens it.
add_custom_command(
  OUTPUT ${tsbridge_out}/tsbridge_digest.hpp
  COMMAND ${CMAKE_COMMAND} -DINPUT=${tsbridge_out}/libtsbridge.so -DOUTPUT=${tsbridge_out}/tsbridge_digest.hpp
          -P ${CMAKE_SOURCE_DIR}/cmake/tsbridge_digest.cmake
  DEPENDS ${tsbridge_out}/libtsbridge.so ${CMAKE_SOURCE_DIR}/cmake/tsbridge_digest.cmake
  COMMENT "Digest of the Tailscale bridge"
  VERBATIM)
add_custom_target(talvane_tsbridge_build DEPENDS ${tsbridge_out}/libtsbridge.so ${tsbridge_out}/libtsbridge.h
                                                 ${tsbridge_out}/tsbridge_digest.hpp)
file(MAKE_DIRECTORY ${tsbridge_out})
set(TALVANE_TSBRIDGE_LIBRARY ${tsbridge_out}/libtsbridge.so)
add_library(talvane_tsbridge INTERFACE)
# The calls' one definition (tsbridge.h) and cgo's header, which repeats it
# beside the Go side's prototypes: a call that differs fails to compile.
target_include_directories(talvane_tsbridge SYSTEM INTERFACE ${tsbridge_out} ${tsbridge_src})
# Where a build that is not installed finds the library; an installed core
# looks beside itself first.
target_compile_definitions(talvane_tsbridge INTERFACE TALVANE_TSBRIDGE_BUILD_PATH="${TALVANE_TSBRIDGE_LIBRARY}")
target_link_libraries(talvane_tsbridge INTERFACE ${CMAKE_DL_LIBS})
# The bridge's own logic (internal/...: no cgo, no network), with the Go
# the build uses; its test binary stays in Go's cache.
if(TALVANE_BUILD_TESTS)
  add_test(NAME tsbridge.go_logic
           COMMAND ${CMAKE_COMMAND} -E env GOTOOLCHAIN=${TALVANE_GO_TOOLCHAIN} "GOFLAGS=-mod=readonly -buildvcs=false"
                   ${TALVANE_GO} test -count=1 ./internal/...
           WORKING_DIRECTORY ${tsbridge_src})
  set_tests_properties(tsbridge.go_logic PROPERTIES LABELS "early;adapter" TIMEOUT 300)
endif()
