# The Tailscale client library, reached through our Go bridge
# (core/kernel/adapter/outbound/tsbridge): built with the Go toolchain as a C
# archive and linked into the kernel, so the core stays one file whose
# digest the helper pins. The pinned module needs Go 1.27.4; any go command
# from 1.21 on fetches that toolchain through the module proxy once and
# keeps it in its module cache.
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
file(GLOB tsbridge_go CONFIGURE_DEPENDS ${tsbridge_src}/*.go)
# -p 4: the machine's compile-job limit holds for Go's compiler too. The
# caches are Go's own (GOCACHE, GOMODCACHE), shared by every build folder.
add_custom_command(
  OUTPUT ${tsbridge_out}/libtsbridge.a ${tsbridge_out}/libtsbridge.h
  COMMAND ${CMAKE_COMMAND} -E env GOTOOLCHAIN=${TALVANE_GO_TOOLCHAIN} CGO_ENABLED=1 "GOFLAGS=-mod=readonly -buildvcs=false"
          ${TALVANE_GO} build -p 4 -trimpath -ldflags=-w -buildmode=c-archive -o ${tsbridge_out}/libtsbridge.a .
  WORKING_DIRECTORY ${tsbridge_src}
  DEPENDS ${tsbridge_go} ${tsbridge_src}/go.mod ${tsbridge_src}/go.sum
  COMMENT "Building the Tailscale bridge with ${TALVANE_GO_TOOLCHAIN}"
  VERBATIM)
add_custom_target(talvane_tsbridge_build DEPENDS ${tsbridge_out}/libtsbridge.a ${tsbridge_out}/libtsbridge.h)
add_library(talvane_tsbridge_archive STATIC IMPORTED GLOBAL)
set_target_properties(talvane_tsbridge_archive PROPERTIES IMPORTED_LOCATION ${tsbridge_out}/libtsbridge.a)
add_dependencies(talvane_tsbridge_archive talvane_tsbridge_build)
file(MAKE_DIRECTORY ${tsbridge_out})
add_library(talvane_tsbridge INTERFACE)
target_include_directories(talvane_tsbridge SYSTEM INTERFACE ${tsbridge_out})
target_link_libraries(talvane_tsbridge INTERFACE talvane_tsbridge_archive Threads::Threads ${CMAKE_DL_LIBS} resolv)
