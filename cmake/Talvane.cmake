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
  -Wall -Wextra -Wpedantic
  $<$<BOOL:${TALVANE_WERROR}>:-Werror>
  $<$<CXX_COMPILER_ID:GNU>:-fdiagnostics-color=always>)

# g++ 12's false reports, only for the code on Asio's coroutines (the
# kernel, the host, the helper, their tests and benchmarks), which links
# this through ostrel_asio.
add_library(talvane_gcc12_quirks INTERFACE)
target_compile_options(talvane_gcc12_quirks INTERFACE
  # A coroutine's frame that holds a type of an anonymous namespace is taken
  # for a header's type.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>
  # Coroutine frames from Asio's recycling allocator are freed through it.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  # yaml-cpp's node templates, which every configuration record includes.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-dangling-pointer>)
target_link_libraries(talvane_flags INTERFACE
  Boost::headers Boost::system fmt::fmt Threads::Threads)

# The sanitizers of a TALVANE_SANITIZE build, for the kernel's code and the
# client's alike (the client's flags are a set of their own).
add_library(talvane_sanitize INTERFACE)
if(TALVANE_SANITIZE STREQUAL "thread")
  target_compile_options(talvane_sanitize INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(talvane_sanitize INTERFACE -fsanitize=thread)
elseif(TALVANE_SANITIZE STREQUAL "address")
  # Undefined behaviour fails the test instead of printing and going on.
  # The client's code goes without the vptr check: Qt's headers cast qApp to
  # QApplication in programs that run a QGuiApplication (its tests), and Qt
  # WebEngine's objects carry no type information; the check judges neither.
  target_compile_options(talvane_sanitize INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer
    $<$<PATH:IS_PREFIX,${CMAKE_SOURCE_DIR}/client,$<TARGET_PROPERTY:SOURCE_DIR>>:-fno-sanitize=vptr>)
  target_link_options(talvane_sanitize INTERFACE -fsanitize=address,undefined)
elseif(NOT TALVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TALVANE_SANITIZE must be thread, address or empty")
endif()
target_link_libraries(talvane_flags INTERFACE talvane_sanitize)

# The precompiled header every kernel target reuses.
add_library(talvane_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(talvane_pch PUBLIC talvane_flags talvane_gcc12_quirks)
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

# Test code is built for checking, not for speed: no optimisation, which
# roughly halves its compile time, and no debug information: a failed check
# names its file and line by itself, and the line tables made a third of the
# tests' objects and cost about 4% of their compile time. The libraries under
# test keep the build type's flags. Its precompiled header adds GoogleTest.
set(TALVANE_TEST_COMPILE_OPTIONS "-O0;-g0" CACHE STRING
  "Extra compile options of the tests' own sources (empty: the build type's)")
# A build folder configured before keeps its cached value; the former
# default moves on, so that it builds as a fresh clone does.
if(TALVANE_TEST_COMPILE_OPTIONS STREQUAL "-O0;-g1")
  set_property(CACHE TALVANE_TEST_COMPILE_OPTIONS PROPERTY VALUE "-O0;-g0")
endif()

# Test programs link without the libraries' debug information: a test
# program is about 100 MB with it and 20 MB without, and the link takes
# about half the time. The symbol table stays, so backtraces and debuggers
# still name the functions. A sanitizer's symbolizer reads the lines, so
# those builds keep it, and so does TALVANE_TEST_DEBUG_INFO=ON.
option(TALVANE_TEST_DEBUG_INFO "Link the test programs with the libraries' debug information" OFF)
function(talvane_test_link target)
  if(NOT TALVANE_TEST_DEBUG_INFO AND TALVANE_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
endfunction()

# talvane_test_code(target): a test program's own sources get the test
# compile options and the tests' precompiled header.
function(talvane_test_code target)
  if(NOT TARGET talvane_test_pch)
    add_library(talvane_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(talvane_test_pch PUBLIC talvane_flags talvane_gcc12_quirks GTest::gtest GTest::gmock)
    target_compile_options(talvane_test_pch PUBLIC ${TALVANE_TEST_COMPILE_OPTIONS})
    target_precompile_headers(talvane_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp
      <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_compile_options(${target} PRIVATE ${TALVANE_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM talvane_test_pch)
  talvane_test_link(${target})
endfunction()

# One batch of the caller's loop: its text (the includes) goes to the file
# <name>_<index>.cpp, which waits for the members that are generated.
macro(talvane_write_batch name)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/batches/${name}_${index}.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
  if(members)
    set_source_files_properties(${file} PROPERTIES OBJECT_DEPENDS "${members}")
  endif()
  list(APPEND batches ${file})
  math(EXPR index "${index} + 1")
  set(text "")
  set(members "")
  set(count 0)
endmacro()

# talvane_batch(target): the target's own .cpp files compile in batches of
# TALVANE_UNITY_BATCH_SIZE, through generated files that include them by
# their path from the source root. CMake's own batches include absolute
# paths, so a clone in another folder would miss ccache on every batch;
# these are the same in every clone.
# The batches are made once the folder's CMakeLists.txt has run, so that the
# sources and per-file settings added after the target's creation count.
# Files with settings of their own compile on their own too.
function(talvane_batch target)
  talvane_defer_batches(talvane_make_batches ${target})
endfunction()

# Calls maker(target) once the folder's CMakeLists.txt has run.
function(talvane_defer_batches maker target)
  if(TALVANE_UNITY)
    # A deferred call reads its arguments when it runs: the name goes in now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL ${maker} [[${target}]])")
  endif()
endfunction()

# One file (abs, its path rel from the source root) joins the batch that
# talvane_make_batches is filling; a full batch is written.
macro(talvane_batch_member)
  string(APPEND text "#include \"${rel}\"\n")
  if(moc)
    set_source_files_properties(${abs} PROPERTIES HEADER_FILE_ONLY ON)
  else()
    list(APPEND batched ${src})
  endif()
  math(EXPR count "${count} + 1")
  if(count EQUAL TALVANE_UNITY_BATCH_SIZE)
    talvane_write_batch(${target})
  endif()
endmacro()

function(talvane_make_batches target)
  get_target_property(srcs ${target} SOURCES)
  # moc reads the target's sources, so there the batched files stay as
  # sources that are not compiled; elsewhere they leave the target, which
  # keeps other targets that list the same file unchanged.
  get_target_property(moc ${target} AUTOMOC)
  set(batched "")
  set(members "")
  set(text "")
  set(count 0)
  set(index 0)
  set(batches "")
  set(defined "")
  foreach(src ${srcs})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT abs MATCHES "\\.cpp$")
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(rel MATCHES "^\\.\\.")
      continue()
    endif()
    # A generated file must stay a source of its own: a batch that included
    # it would not wait for the command that writes it.
    file(RELATIVE_PATH in_build ${CMAKE_BINARY_DIR} ${abs})
    if(NOT in_build MATCHES "^\\.\\.")
      continue()
    endif()
    set(own OFF)
    foreach(prop GENERATED COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                 HEADER_FILE_ONLY SKIP_PRECOMPILE_HEADERS SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${abs} ${prop})
      if(value)
        set(own ON)
      endif()
    endforeach()
    if(own)
      continue()
    endif()
    get_source_file_property(value ${abs} COMPILE_DEFINITIONS)
    if(value)
      list(APPEND defined ${src})
      continue()
    endif()
    talvane_batch_member()
  endforeach()
  if(count GREATER 0)
    talvane_write_batch(${target})
  endif()
  # Files with definitions of their own (the paths of built programs, which
  # the others leave out to stay cacheable across clones) compile in batches
  # of the files with the same definitions; a file whose definitions no
  # other file shares compiles on its own.
  while(defined)
    list(POP_FRONT defined first)
    get_source_file_property(defs ${first} COMPILE_DEFINITIONS)
    set(group ${first})
    foreach(src ${defined})
      get_source_file_property(value ${src} COMPILE_DEFINITIONS)
      if(value STREQUAL defs)
        list(APPEND group ${src})
      endif()
    endforeach()
    list(REMOVE_ITEM defined ${group})
    list(LENGTH group n)
    if(n LESS 2)
      continue()
    endif()
    foreach(src ${group})
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      talvane_batch_member()
      if(count EQUAL 0)
        set_source_files_properties(${file} PROPERTIES COMPILE_DEFINITIONS "${defs}")
      endif()
    endforeach()
    if(count GREATER 0)
      talvane_write_batch(${target})
      set_source_files_properties(${file} PROPERTIES COMPILE_DEFINITIONS "${defs}")
    endif()
  endwhile()
  if(batched)
    list(REMOVE_ITEM srcs ${batched})
    set_target_properties(${target} PROPERTIES SOURCES "${srcs}")
  endif()
  target_sources(${target} PRIVATE ${batches})
  if(batches)
    # A batch includes its files, so g++ takes their anonymous types for a
    # header's and warns of members that hold them; in one program that is
    # moot.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# talvane_batch_qml(target): the C++ that qmlcachegen writes for each QML
# file of a module compiles in batches too; each such file spends most of
# its time on Qt's QML headers. The files are generated, so each batch waits
# for the commands that write its files.
function(talvane_batch_qml target)
  talvane_defer_batches(talvane_make_qml_batches ${target})
endfunction()

function(talvane_make_qml_batches target)
  get_target_property(srcs ${target} SOURCES)
  set(text "")
  set(members "")
  set(count 0)
  set(index 0)
  set(batches "")
  foreach(src ${srcs})
    if(NOT src MATCHES "/\\.rcc/qmlcache/.*\\.cpp$" OR src MATCHES "_qmlcache_loader\\.cpp$")
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    list(APPEND members ${src})
    set_source_files_properties(${src} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR count "${count} + 1")
    if(count EQUAL TALVANE_UNITY_BATCH_SIZE)
      talvane_write_batch(${target}_qml)
    endif()
  endforeach()
  if(count GREATER 0)
    talvane_write_batch(${target}_qml)
  endif()
  set_source_files_properties(${batches} PROPERTIES SKIP_AUTOGEN ON INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR})
  target_sources(${target} PRIVATE ${batches})
endfunction()

# talvane_tests(DIR dir PREFIX p DEPS ...): every tests/*_test.cpp of a
# folder in one program, p_tests, whose test cases are each a ctest test of
# their own (label p), so ctest -j still spreads them. A file that sets up the
# whole process (its own main(), a global test environment, its own
# operator new, or environment variables set as the program starts) gets a
# program of its own, p_<file>, so that set-up reaches no other file's tests.
# TALVANE_TEST_PROGRAMS in the caller's scope lists the programs made.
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
       OR body MATCHES "\nvoid\\* operator new" OR body MATCHES "tests/counted_new\\.hpp"
       OR body MATCHES "= \\[\\] {[^}]*setenv\\(")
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
    gtest_discover_tests(${tgt} DISCOVERY_MODE PRE_TEST TEST_LIST ${tgt}_TESTS
      PROPERTIES TIMEOUT 120 LABELS ${ARG_PREFIX} ${env_props})
    talvane_sanitize_label(${tgt} ${ARG_PREFIX})
  endforeach()
  set(TALVANE_TEST_PROGRAMS ${programs} PARENT_SCOPE)
endfunction()

include(GoogleTest)

# The suites that also carry the label "sanitize": the protocols whose
# listeners and outbounds are run under the AddressSanitizer and
# UndefinedBehaviorSanitizer build (README, "Building by hand").
set(TALVANE_SANITIZE_SUITES "^(Shadowsocks|Vless|Vision|Vmess|VMess|Trojan|AnyTLS)[A-Za-z0-9_]*[.]")

# Adds "sanitize" to the labels of program tgt's tests that match
# TALVANE_SANITIZE_SUITES, once ctest has listed them (PRE_TEST discovery
# leaves the names in <tgt>_TESTS; this file is read after that one).
function(talvane_sanitize_label tgt label)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${tgt}_sanitize_label.cmake)
  file(WRITE ${file}
    "foreach(t IN LISTS ${tgt}_TESTS)\n"
    "  if(t MATCHES \"${TALVANE_SANITIZE_SUITES}\")\n"
    "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${label};sanitize\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# talvane_label_tests(label dir...): every test of the folders and of the
# folders below them carries the label too. A folder's ctest labels reach
# none of its subfolders by themselves.
function(talvane_label_tests label)
  foreach(dir ${ARGN})
    set_property(DIRECTORY ${dir} APPEND PROPERTY LABELS ${label})
    get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    if(subs)
      talvane_label_tests(${label} ${subs})
    endif()
  endforeach()
endfunction()

# The ctest COST (expected seconds) of the tests that each run a whole window
# program or a shard of one.
set(TALVANE_LONG_TEST_COST 30)

# A GoogleTest program as SHARDS ctest tests, shard i running every SHARDS-th
# case from the i-th on. For programs whose cases mostly wait (on timers,
# animations, peer processes) and that start too slowly to run a process per
# case: the shards wait side by side, and no ctest test runs long.
# A shard takes tens of seconds where most single cases take well under one:
# its COST starts it before them on a first run, when ctest knows no times
# yet, so that no long shard is left to run alone at the end.
function(talvane_sharded_gtest name)
  cmake_parse_arguments(ARG "" "SHARDS;TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}" TIMEOUT ${ARG_TIMEOUT}
      COST ${TALVANE_LONG_TEST_COST})
    return()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}.${i} COMMAND ${name})
    set_tests_properties(${name}.${i} PROPERTIES
      ENVIRONMENT "${ARG_ENVIRONMENT};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}"
      TIMEOUT ${ARG_TIMEOUT} COST ${TALVANE_LONG_TEST_COST})
  endforeach()
endfunction()

# libFuzzer builds need clang for the whole configure:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DTALVANE_FUZZ=ON \
#         -DTALVANE_BUILD_TESTS=OFF -DTALVANE_BUILD_BENCH=OFF
#   ninja -C build-fuzz <name>
option(TALVANE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(TALVANE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TALVANE_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-14")
endif()
if(TALVANE_FUZZ)
  # The libraries an entry calls are instrumented as well: coverage that
  # guides the fuzzer into them, and the sanitizers' checks inside them.
  # clang 14 cannot emit UBSan's function check for coroutine code ("Cannot
  # represent a difference across sections").
  target_compile_options(talvane_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-omit-frame-pointer)
  target_link_options(talvane_flags INTERFACE -fsanitize=address,undefined -fno-sanitize=function)
endif()
set(TALVANE_FUZZ_SECONDS 3 CACHE STRING "How long ctest runs each fuzz target")

# talvane_fuzz(name ENTRY file LIB library [TESTS program] [NO_PCH]
#              [SOURCES file...] [SANITIZERS list]):
# the libFuzzer entry point in `file`, run by ctest for TALVANE_FUZZ_SECONDS
# as fuzz.<name>. With TALVANE_FUZZ it is the program `name`, a libFuzzer
# build of the entry and SOURCES (the library code it reaches, compiled here
# so all of it is instrumented; without SOURCES the entry links the library),
# sanitized with SANITIZERS (default address,undefined). Otherwise all entries
# of one library are the one program <library>_fuzz with a plain driver of
# random and mutated inputs, run as `<library>_fuzz --entry=<name>`: that
# saves a compile of the headers and a link per entry. TESTS, the folder's
# test program, gets the entry too, for regression tests that call it with
# set inputs. NO_PCH leaves out the kernel's precompiled header (the
# client's libraries build with other options).
function(talvane_fuzz name)
  cmake_parse_arguments(ARG "NO_PCH" "ENTRY;LIB;TESTS;SANITIZERS" "SOURCES" ${ARGN})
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
    # talvane_flags' options come after these and turn the function check off.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,${ARG_SANITIZERS} -fno-omit-frame-pointer
      -Wno-unknown-warning-option)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,${ARG_SANITIZERS})
    set(command ${name})
  elseif(TALVANE_BUILD_TESTS)
    set(program ${ARG_LIB}_fuzz)
    if(NOT TARGET ${program})
      # The sources come once the folder is read, when all its entries are known.
      add_executable(${program})
      target_include_directories(${program} PRIVATE ${CMAKE_SOURCE_DIR})
      target_link_libraries(${program} PRIVATE ${ARG_LIB} talvane_fuzz_driver)
      if(NOT ARG_NO_PCH)
        talvane_use_pch(${program})
      endif()
      talvane_test_link(${program})
      set_target_properties(${program} PROPERTIES TALVANE_FUZZ_FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
      cmake_language(EVAL CODE "cmake_language(DEFER CALL talvane_make_fuzz_program [[${program}]])")
    endif()
    get_target_property(folder ${program} TALVANE_FUZZ_FOLDER)
    if(NOT folder STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      message(FATAL_ERROR "talvane_fuzz(${name}): the entries of ${ARG_LIB} are declared in ${folder}; declare this one there too")
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${entry})
    if(rel MATCHES "^\\.\\.")
      message(FATAL_ERROR "talvane_fuzz(${name}): ${entry} is outside the source tree")
    endif()
    set_property(TARGET ${program} APPEND PROPERTY TALVANE_FUZZ_NAMES ${name})
    set_property(TARGET ${program} APPEND PROPERTY TALVANE_FUZZ_ENTRIES ${rel})
    set(command ${program} --entry=${name})
  else()
    return()
  endif()
  if(TALVANE_BUILD_TESTS)
    add_test(NAME fuzz.${name} COMMAND ${command} -max_total_time=${TALVANE_FUZZ_SECONDS} -seed=1)
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 60 LABELS fuzz)
    if(ARG_TESTS AND TARGET ${ARG_TESTS})
      target_sources(${ARG_TESTS} PRIVATE ${entry})
    endif()
  endif()
endfunction()

# The sources of a plain fuzz program: its entries in batches of
# TALVANE_UNITY_BATCH_SIZE (one each without TALVANE_UNITY), each included
# with LLVMFuzzerTestOneInput renamed to TalvaneFuzz_<name>, so the entry
# files stay as the libFuzzer build and the test programs compile them; they
# keep their helpers in a namespace named after the entry, not an unnamed
# one, so that neither those nor their using-directives meet another entry's.
# The last batch ends with the table the driver finds --entry in.
function(talvane_make_fuzz_program program)
  get_target_property(names ${program} TALVANE_FUZZ_NAMES)
  get_target_property(entries ${program} TALVANE_FUZZ_ENTRIES)
  set(size 1)
  if(TALVANE_UNITY)
    set(size ${TALVANE_UNITY_BATCH_SIZE})
  endif()
  set(text "")
  set(members "")
  set(count 0)
  set(index 0)
  set(batches "")
  set(declarations "")
  set(table "")
  list(LENGTH names n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    list(GET names ${i} name)
    list(GET entries ${i} rel)
    string(APPEND text "#define LLVMFuzzerTestOneInput TalvaneFuzz_${name}\n#include \"${rel}\"\n"
      "#undef LLVMFuzzerTestOneInput\n")
    string(APPEND declarations "extern \"C\" int TalvaneFuzz_${name}(const std::uint8_t*, std::size_t);\n")
    string(APPEND table "      {\"${name}\", &TalvaneFuzz_${name}},\n")
    math(EXPR count "${count} + 1")
    if(i EQUAL last)
      string(APPEND text "\n#include \"testsupport/fuzz_entries.hpp\"\n\n${declarations}\n"
        "std::span<const testsupport::FuzzEntry> testsupport::FuzzEntries() {\n"
        "  static constexpr FuzzEntry kEntries[] = {\n${table}  };\n  return kEntries;\n}\n")
    endif()
    if(count EQUAL size OR i EQUAL last)
      talvane_write_batch(${program})
    endif()
  endforeach()
  target_sources(${program} PRIVATE ${batches})
endfunction()
