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
# below dir, tests excluded.
function(talvane_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC talvane_flags ${ARG_DEPS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  talvane_use_pch(${name})
endfunction()

# talvane_tests(DIR dir DEPS ...): one test program per tests/*_test.cpp, so a
# test file can be built and run on its own.
function(talvane_tests)
  if(NOT TALVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR;PREFIX" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(tgt ${ARG_PREFIX}_${base})
    add_executable(${tgt} ${t})
    target_link_libraries(${tgt} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    talvane_use_pch(${tgt})
    set(env_props)
    if(TALVANE_SANITIZE STREQUAL "address")
      # Libraries' one-time state is no leak; the list is in the tree.
      set(env_props ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0")
    endif()
    gtest_discover_tests(${tgt} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT 120 LABELS ${ARG_PREFIX} ${env_props})
  endforeach()
endfunction()

include(GoogleTest)
