# Project-wide flags, dependencies and target helpers.

find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS system)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)

# One set of Asio macros for the whole tree; Asio itself is compiled once, in
# the common library (asio_impl.cpp).
add_library(talvane_flags INTERFACE)
target_compile_definitions(talvane_flags INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_NO_TS_EXECUTORS
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16
  FMT_SHARED)
target_compile_options(talvane_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wno-interference-size
  # g++ 12 reports false dangling pointers inside yaml-cpp's node templates.
  -Wno-dangling-pointer
  # ... and mismatched new/delete around Asio's coroutine frames.
  -Wno-mismatched-new-delete
  # A batch includes its files, so g++ takes their anonymous types for a
  # header's and warns of members that hold them; in one program that is moot.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>
  $<$<CXX_COMPILER_ID:GNU>:-fdiagnostics-color=always>)
target_link_libraries(talvane_flags INTERFACE
  Boost::headers Boost::system fmt::fmt Threads::Threads)

if(TALVANE_SANITIZE STREQUAL "thread")
  target_compile_options(talvane_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(talvane_flags INTERFACE -fsanitize=thread)
elseif(TALVANE_SANITIZE STREQUAL "address")
  # Undefined behaviour fails the test instead of printing and going on.
  target_compile_options(talvane_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(talvane_flags INTERFACE -fsanitize=address,undefined)
elseif(NOT TALVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TALVANE_SANITIZE must be thread, address or empty")
endif()

# The precompiled header every kernel target reuses.
add_library(talvane_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(talvane_pch PUBLIC talvane_flags)
target_precompile_headers(talvane_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)

function(talvane_use_pch target)
  target_precompile_headers(${target} REUSE_FROM talvane_pch)
endfunction()

# talvane_library(name DIR dir [DEPS ...]): a static library of every .cpp
# below dir, tests and fuzz entry points excluded.
function(talvane_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/tests/|/fuzz/")
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC talvane_flags ${ARG_DEPS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  talvane_use_pch(${name})
  talvane_batch(${name})
endfunction()

# Test code is built for checking, not for speed: no optimisation and line
# tables only, which roughly halves its compile time; the libraries under test
# keep the build type's flags. Its precompiled header adds GoogleTest.
set(TALVANE_TEST_COMPILE_OPTIONS "-O0;-g1" CACHE STRING
  "Extra compile options of the tests' own sources (empty: the build type's)")

# talvane_test_code(target): a test program's own sources get the test
# compile options and the tests' precompiled header.
function(talvane_test_code target)
  if(NOT TARGET talvane_test_pch)
    add_library(talvane_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(talvane_test_pch PUBLIC talvane_flags GTest::gtest GTest::gmock)
    target_compile_options(talvane_test_pch PUBLIC ${TALVANE_TEST_COMPILE_OPTIONS})
    target_precompile_headers(talvane_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp
      <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_compile_options(${target} PRIVATE ${TALVANE_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM talvane_test_pch)
endfunction()

# talvane_tests(DIR dir PREFIX p DEPS ...): every tests/*_test.cpp of a
# folder in one program, p_tests, whose test cases are each a ctest test of
# their own (label p), so ctest -j still spreads them. A file that sets up the
# whole process (its own main(), a global test environment, its own
# operator new, or environment variables set as the program starts) gets a
# program of its own, p_<file>, so that set-up reaches no other file's tests.
# TALVANE_TEST_PROGRAMS in the caller's scope lists the programs made.
# Files that keep their own helpers under names other files of their target
# use too; they compile on their own, outside the batches.
set(TALVANE_UNITY_OWN_UNIT
  client/common/tests/preferences_test.cpp
  client/database/tests/holders_test.cpp
  client/fragments/invite_code_page.cpp
  client/fragments/orders_model.cpp
  client/fragments/profile_gift_card.cpp
  client/fragments/tests/orders_test.cpp
  client/l10n/tests/lookup_test.cpp
  client/models/rule.cpp
  client/pages/account_forms.cpp
  client/pages/change_password.cpp
  client/pages/chatwoot_customer_service_page.cpp
  client/pages/customer_service_chat.cpp
  client/pages/customer_service_page.cpp
  client/pages/customer_service_webview.cpp
  client/pages/knowledge_model.cpp
  client/pages/notice_page.cpp
  client/pages/register_page.cpp
  client/pages/reset_password_page.cpp
  client/pages/tests/account_pages_test.cpp
  client/pages/tests/customer_service_test.cpp
  client/pages/tests/knowledge_test.cpp
  client/pages/tests/support_screens_test.cpp
  client/pages/tests/tickets_test.cpp
  client/pages/ticket_detail_model.cpp
  client/pages/ticket_list_model.cpp
  client/pages/traffic_detail_page.cpp
  client/panel/api_service.cpp
  client/panel/commerce.cpp
  client/panel/config_service.cpp
  client/panel/http_client.cpp
  client/panel/invite.cpp
  client/panel/knowledge.cpp
  client/panel/notices.cpp
  client/panel/order_list.cpp
  client/panel/orders.cpp
  client/panel/ppanel.cpp
  client/panel/remote_config.cpp
  client/panel/subscribe.cpp
  client/panel/tests/store_test.cpp
  client/panel/tests/support_api_test.cpp
  client/state/tests/qt_adaptors_test.cpp
  client/views/checkout_model.cpp
  client/views/config/about_model.cpp
  client/views/config/rules_model.cpp
  client/views/config/scripts_model.cpp
  client/views/config/settings_model.cpp
  client/views/config/tests/rules_page_test.cpp
  client/views/config/tests/scripts_page_test.cpp
  client/views/dashboard/widgets/subscription_card.cpp
  client/views/dashboard/widgets/tests/campus_network_test.cpp
  client/views/dashboard/widgets/tests/subscription_card_test.cpp
  client/views/dashboard_model.cpp
  client/views/delay_test.cpp
  client/views/logs_model.cpp
  client/views/more_model.cpp
  client/views/payment_model.cpp
  client/views/plan_detail_model.cpp
  client/views/plans_model.cpp
  client/views/popups_model.cpp
  client/views/recharge_model.cpp
  client/views/renew.cpp
  client/views/session_model.cpp
  client/views/tests/session_test.cpp
  client/views/tests/store_pages_test.cpp
  client/views/tests/view_models_test.cpp
  client/widgets/color/scheme.cpp
  client/widgets/color/seed_scheme.cpp
  client/widgets/tests/palette_test.cpp
  core/host/tests/core_process_test.cpp
  core/host/tests/slow_reader_test.cpp
  core/kernel/adapter/outbound/snell.cpp
  core/kernel/adapter/outbound/ss_tls_plugins.cpp
  core/kernel/adapter/tests/hysteria_outbound_test.cpp
  core/kernel/adapter/tests/shadowsocks_tls_plugins_test.cpp
  core/kernel/adapter/tests/socks5_outbound_test.cpp
  core/kernel/adapter/tests/ssh_outbound_test.cpp
  core/kernel/adapter/tests/trojan_outbound_test.cpp
  core/kernel/adapter/tests/v2ray_carriers_test.cpp
  core/kernel/adapter/tests/vless_outbound_test.cpp
  core/kernel/adapter/tests/vmess_outbound_test.cpp
  core/kernel/common/convert/obfuscated_base64.cpp
  core/kernel/common/tests/deadline_test.cpp
  core/kernel/common/utils/ranges.cpp
  core/kernel/component/dialer/system_dialer.cpp
  core/kernel/component/sniffer/readers.cpp
  core/kernel/component/tests/loopback_test.cpp
  core/kernel/component/tests/proxydialer_test.cpp
  core/kernel/component/tests/quicdial_tls_test.cpp
  core/kernel/component/tests/resolver_test.cpp
  core/kernel/dns/client/doq.cpp
  core/kernel/dns/client/dot.cpp
  core/kernel/dns/resolver/resolver.cpp
  core/kernel/dns/tests/doq_test.cpp
  core/kernel/dns/tests/encrypted_test.cpp
  core/kernel/dns/tests/msg_test.cpp
  core/kernel/dns/tests/server_test.cpp
  core/kernel/dns/tests/util_test.cpp
  core/kernel/listener/inbound/trojan.cpp
  core/kernel/listener/inbound/ws_carrier.cpp
  core/kernel/listener/tests/shadowsocks2022_listener_test.cpp
  core/kernel/listener/tests/shadowsocks_listener_test.cpp
  core/kernel/listener/tests/sudoku_tunnel_test.cpp
  core/kernel/listener/tests/trojan_listener_test.cpp
  core/kernel/listener/tests/trusttunnel_listener_test.cpp
  core/kernel/listener/tests/vless_listener_test.cpp
  core/kernel/listener/tests/vmess_listener_test.cpp
  core/kernel/listener/trojan/trojan.cpp
  core/kernel/listener/vmess/vmess.cpp
  core/kernel/rules/common/inbound.cpp
  core/kernel/rules/provider/strategy.cpp
  core/kernel/rules/tests/logic_test.cpp
  core/kernel/transport/kcp/fec.cpp
  core/kernel/transport/netstack/tcp.cpp
  core/kernel/transport/openvpn/tests/packet_test.cpp
  core/kernel/transport/quic/congestion/bbr2.cpp
  core/kernel/transport/shadowsocks/exotic.cpp
  core/kernel/transport/shadowsocks/ss2022.cpp
  core/kernel/transport/ssr/chain.cpp
  core/kernel/transport/sudoku/handshake.cpp
  core/kernel/transport/sudoku/tests/mux_test.cpp
  core/kernel/transport/tests/vmess_carriers_test.cpp
  core/kernel/transport/tls13/conn12.cpp
  core/kernel/transport/tls13/reality.cpp
  core/kernel/transport/tls13/tests/ech_test.cpp
  core/kernel/transport/tls13/tests/input_test.cpp
  core/kernel/transport/tls13/tests/profiles_test.cpp
  core/kernel/transport/tuic/server.cpp
  core/kernel/transport/tuic/tests/wire_test.cpp
  core/kernel/transport/vless/encryption/server.cpp
  core/kernel/transport/xhttp/transport.cpp
  core/kernel/tunnel/tests/udp_test.cpp
  helper/tests/service_test.cpp
  helper/token.cpp
  testsupport/ports.cpp
)

# talvane_batch(target): the target's own .cpp files compile in batches of
# eight, through generated files that include them by their path from the
# source root. CMake's own batches include absolute paths, so a clone in
# another folder would miss ccache on every batch; these are the same in
# every clone. The files of TALVANE_UNITY_OWN_UNIT compile on their own.
# The batches are made once the folder's CMakeLists.txt has run, so that the
# sources and per-file settings added after the target's creation count.
# Files with settings of their own compile on their own too.
function(talvane_batch target)
  if(TALVANE_UNITY)
    # A deferred call reads its arguments when it runs: the name goes in now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL talvane_make_batches [[${target}]])")
  endif()
endfunction()

function(talvane_make_batches target)
  get_target_property(srcs ${target} SOURCES)
  # moc reads the target's sources, so there the batched files stay as
  # sources that are not compiled; elsewhere they leave the target, which
  # keeps other targets that list the same file unchanged.
  get_target_property(moc ${target} AUTOMOC)
  set(batched "")
  set(text "")
  set(count 0)
  set(index 0)
  set(batches "")
  foreach(src ${srcs})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT abs MATCHES "\\.cpp$")
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(rel MATCHES "^\\.\\." OR rel IN_LIST TALVANE_UNITY_OWN_UNIT)
      continue()
    endif()
    # A generated file must stay a source of its own: a batch that included
    # it would not wait for the command that writes it.
    file(RELATIVE_PATH in_build ${CMAKE_BINARY_DIR} ${abs})
    if(NOT in_build MATCHES "^\\.\\.")
      continue()
    endif()
    set(own OFF)
    foreach(prop GENERATED COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                 HEADER_FILE_ONLY SKIP_PRECOMPILE_HEADERS SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${abs} ${prop})
      if(value)
        set(own ON)
      endif()
    endforeach()
    if(own)
      continue()
    endif()
    string(APPEND text "#include \"${rel}\"\n")
    if(moc)
      set_source_files_properties(${abs} PROPERTIES HEADER_FILE_ONLY ON)
    else()
      list(APPEND batched ${src})
    endif()
    math(EXPR count "${count} + 1")
    if(count EQUAL 8)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
      list(APPEND batches ${file})
      math(EXPR index "${index} + 1")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
    list(APPEND batches ${file})
  endif()
  if(batched)
    list(REMOVE_ITEM srcs ${batched})
    set_target_properties(${target} PROPERTIES SOURCES "${srcs}")
  endif()
  target_sources(${target} PRIVATE ${batches})
endfunction()

function(talvane_tests)
  set(TALVANE_TEST_PROGRAMS "" PARENT_SCOPE)
  if(NOT TALVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR;PREFIX" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  set(shared "")
  set(programs "")
  foreach(t ${tests})
    file(READ ${t} body)
    if(body MATCHES "\nint main\\(" OR body MATCHES "AddGlobalTestEnvironment"
       OR body MATCHES "\nvoid\\* operator new" OR body MATCHES "= \\[\\] {[^}]*setenv\\(")
      get_filename_component(base ${t} NAME_WE)
      set(tgt ${ARG_PREFIX}_${base})
      add_executable(${tgt} ${t})
      if(body MATCHES "\nint main\\(")
        target_link_libraries(${tgt} PRIVATE ${ARG_DEPS} talvane_testsupport GTest::gtest GTest::gmock)
      else()
        target_link_libraries(${tgt} PRIVATE ${ARG_DEPS} talvane_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
      endif()
      list(APPEND programs ${tgt})
    else()
      list(APPEND shared ${t})
    endif()
  endforeach()
  if(shared)
    add_executable(${ARG_PREFIX}_tests ${shared})
    talvane_batch(${ARG_PREFIX}_tests)
    target_link_libraries(${ARG_PREFIX}_tests PRIVATE ${ARG_DEPS} talvane_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    list(APPEND programs ${ARG_PREFIX}_tests)
  endif()
  foreach(tgt ${programs})
    talvane_test_code(${tgt})
    set(env_props)
    if(TALVANE_SANITIZE STREQUAL "address")
      # Libraries' one-time state is no leak; the list is in the tree.
      set(env_props ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0")
    endif()
    gtest_discover_tests(${tgt} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT 120 LABELS ${ARG_PREFIX} ${env_props})
  endforeach()
  set(TALVANE_TEST_PROGRAMS ${programs} PARENT_SCOPE)
endfunction()

include(GoogleTest)

# libFuzzer builds need clang for the whole configure:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DTALVANE_FUZZ=ON \
#         -DTALVANE_BUILD_TESTS=OFF -DTALVANE_BUILD_BENCH=OFF
#   ninja -C build-fuzz <name>
option(TALVANE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(TALVANE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TALVANE_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-14")
endif()
set(TALVANE_FUZZ_SECONDS 3 CACHE STRING "How long ctest runs each fuzz target")

# talvane_fuzz(name ENTRY file LIB library [TESTS program]
#              [SOURCES file...] [SANITIZERS list]):
# the libFuzzer entry point in `file` as the program `name`. With TALVANE_FUZZ
# it is a libFuzzer build of the entry and SOURCES (the library code it
# reaches, compiled here so all of it is instrumented; without SOURCES the
# entry links the library), sanitized with SANITIZERS (default
# address,undefined). Otherwise the entry links the library and a plain
# driver of random and mutated inputs. Either way ctest runs it for
# TALVANE_FUZZ_SECONDS as fuzz.<name>. TESTS, the folder's test program,
# gets the entry too, for regression tests that call it with set inputs.
function(talvane_fuzz name)
  cmake_parse_arguments(ARG "" "ENTRY;LIB;TESTS;SANITIZERS" "SOURCES" ${ARGN})
  get_filename_component(entry ${ARG_ENTRY} ABSOLUTE)
  if(TALVANE_FUZZ)
    if(NOT ARG_SANITIZERS)
      set(ARG_SANITIZERS address,undefined)
    endif()
    if(ARG_SOURCES)
      add_executable(${name} ${entry} ${ARG_SOURCES})
      target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
      target_link_libraries(${name} PRIVATE talvane_flags)
    else()
      add_executable(${name} ${entry})
      target_link_libraries(${name} PRIVATE ${ARG_LIB})
    endif()
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,${ARG_SANITIZERS} -fno-omit-frame-pointer
      -Wno-unknown-warning-option)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,${ARG_SANITIZERS})
  elseif(TALVANE_BUILD_TESTS)
    add_executable(${name} ${entry} ${CMAKE_SOURCE_DIR}/testsupport/fuzz_driver.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_LIB})
    talvane_use_pch(${name})
  else()
    return()
  endif()
  if(TALVANE_BUILD_TESTS)
    add_test(NAME fuzz.${name} COMMAND ${name} -max_total_time=${TALVANE_FUZZ_SECONDS} -seed=1)
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 60 LABELS fuzz)
    if(ARG_TESTS AND TARGET ${ARG_TESTS})
      target_sources(${ARG_TESTS} PRIVATE ${entry})
    endif()
  endif()
endfunction()
