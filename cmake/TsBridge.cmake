# The Tailscale client library, reached through our Go bridge
# (core/kernel/adapter/outbound/tsbridge): built with the Go toolchain as a
# shared library that the kernel opens at the first start of a Tailscale
# node. Linked in, the Go runtime would start with every process (about
# 9 ms more start-up and 21 MiB more idle memory of the core, measured
# here). The kernel is built with the library's SHA-256 and opens only a
# copy that matches it, so the helper's pin of the core still covers the
# code the core runs. The pinned module needs the Go its go.mod names;
# scripts/go_toolchain.sh finds that go, or fetches it as the
# golang.org/toolchain module into Go's module cache with any older go
# (Debian's 1.19 included), and the build runs that one.
file(STRINGS ${CMAKE_SOURCE_DIR}/core/kernel/adapter/outbound/tsbridge/go.mod tsbridge_go_line REGEX "^go [0-9.]+$")
string(REGEX REPLACE "^go " "go" TALVANE_GO_TOOLCHAIN "${tsbridge_go_line}")
if(NOT TALVANE_GO)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/go_toolchain.sh
                  RESULT_VARIABLE go_rc OUTPUT_VARIABLE go_path ERROR_VARIABLE go_err
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT go_rc EQUAL 0)
    message(FATAL_ERROR "The Go toolchain ${TALVANE_GO_TOOLCHAIN} is needed to build the Tailscale bridge: "
                        "${go_err}(scripts/setup.sh obtains it; or set TALVANE_GO to a go command of that version)")
  endif()
  set(TALVANE_GO ${go_path} CACHE FILEPATH "The go command the Tailscale bridge is built with")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env GOTOOLCHAIN=${TALVANE_GO_TOOLCHAIN} ${TALVANE_GO} version
                RESULT_VARIABLE go_rc OUTPUT_VARIABLE go_out ERROR_VARIABLE go_err
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT go_rc EQUAL 0 OR NOT go_out MATCHES "${TALVANE_GO_TOOLCHAIN}[ .]")
  message(FATAL_ERROR "${TALVANE_GO} cannot run the Go toolchain ${TALVANE_GO_TOOLCHAIN} the Tailscale bridge needs: "
                      "${go_out}${go_err}")
endif()

set(tsbridge_src ${CMAKE_SOURCE_DIR}/core/kernel/adapter/outbound/tsbridge)
set(tsbridge_out ${CMAKE_BINARY_DIR}/tsbridge)
file(GLOB_RECURSE tsbridge_go CONFIGURE_DEPENDS ${tsbridge_src}/*.go ${tsbridge_src}/*.h)
list(FILTER tsbridge_go EXCLUDE REGEX "_test\\.go$")
# The library gets seams of our own for its host-network traffic: a small
# patch applied to a copy of the pinned module from the module cache in the
# build folder, which a go.mod of the build folder's replaces the module
# with (the tree's go.mod stays the plain one); the hooks' Go code builds
# only with the tag tshooks.
file(STRINGS ${tsbridge_src}/go.mod tsbridge_ts_line REGEX "^require tailscale.com v[^ ]+$")
string(REGEX REPLACE "^require tailscale.com " "" tsbridge_ts_version "${tsbridge_ts_line}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env GOTOOLCHAIN=${TALVANE_GO_TOOLCHAIN} ${TALVANE_GO} env GOMODCACHE
                OUTPUT_VARIABLE tsbridge_modcache OUTPUT_STRIP_TRAILING_WHITESPACE)
set(tsbridge_patch ${tsbridge_src}/patches/tailscale-host-hooks.patch)
set(tsbridge_patch_input ${tsbridge_src}/patches/tailscale-host-hooks.input-sha256)
set(tsbridge_patched ${tsbridge_out}/tailscale.com)
set(go_env ${CMAKE_COMMAND} -E env GOTOOLCHAIN=${TALVANE_GO_TOOLCHAIN} CGO_ENABLED=1 "GOFLAGS=-mod=readonly -buildvcs=false")
add_custom_command(
  OUTPUT ${tsbridge_out}/patched.stamp ${tsbridge_out}/tsbridge.mod ${tsbridge_out}/tsbridge.sum
  COMMAND ${go_env} ${TALVANE_GO} mod download tailscale.com
  COMMAND ${CMAKE_COMMAND} -DSRC=${tsbridge_modcache}/tailscale.com@${tsbridge_ts_version} -DDEST=${tsbridge_patched}
          -DPATCH=${tsbridge_patch} -DEXPECTED=${tsbridge_patch_input} -P ${CMAKE_SOURCE_DIR}/cmake/tsbridge_patch.cmake
  COMMAND ${CMAKE_COMMAND} -E copy ${tsbridge_src}/go.mod ${tsbridge_out}/tsbridge.mod
  COMMAND ${CMAKE_COMMAND} -E copy ${tsbridge_src}/go.sum ${tsbridge_out}/tsbridge.sum
  COMMAND ${go_env} ${TALVANE_GO} mod edit -modfile=${tsbridge_out}/tsbridge.mod -replace=tailscale.com=${tsbridge_patched}
  COMMAND ${CMAKE_COMMAND} -E touch ${tsbridge_out}/patched.stamp
  WORKING_DIRECTORY ${tsbridge_src}
  DEPENDS ${tsbridge_patch} ${tsbridge_patch_input} ${tsbridge_src}/go.mod ${tsbridge_src}/go.sum
          ${CMAKE_SOURCE_DIR}/cmake/tsbridge_patch.cmake
  COMMENT "Patching tailscale.com ${tsbridge_ts_version} for the bridge"
  VERBATIM)
# -p 4: the machine's compile-job limit holds for Go's compiler too. The
# caches are Go's own (GOCACHE, GOMODCACHE), shared by every build folder.
add_custom_command(
  OUTPUT ${tsbridge_out}/libtsbridge.so ${tsbridge_out}/libtsbridge.h
  COMMAND ${go_env} ${TALVANE_GO} build -modfile=${tsbridge_out}/tsbridge.mod -tags tshooks -p 4 -trimpath -ldflags=-w
          -buildmode=c-shared -o ${tsbridge_out}/libtsbridge.so .
  # Stripped as a packaged library must be, before its digest is taken.
  COMMAND ${CMAKE_STRIP} --strip-unneeded ${tsbridge_out}/libtsbridge.so
  WORKING_DIRECTORY ${tsbridge_src}
  DEPENDS ${tsbridge_go} ${tsbridge_out}/patched.stamp ${tsbridge_out}/tsbridge.mod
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
  # The patch step refuses a module copy other than the one its patch was
  # made for.
  add_test(NAME tsbridge.patch_step
           COMMAND ${CMAKE_COMMAND} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/tsbridge-patch-test
                   -P ${CMAKE_SOURCE_DIR}/cmake/tests/tsbridge_patch_test.cmake)
  set_tests_properties(tsbridge.patch_step PROPERTIES LABELS "early;adapter" TIMEOUT 60)
endif()
