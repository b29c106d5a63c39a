# Build helpers shared by every area.

# Flags for all project targets (not for imported third-party code).
add_library(cvn_options INTERFACE)
target_compile_options(cvn_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wswitch -Wimplicit-fallthrough)
# Two false positives of GCC 12 on correct code, silenced here once for the
# project: -Wmismatched-new-delete on every coroutine frame (Asio's awaitable
# frames pair a class-specific operator new with its own delete), and the
# bounds check of the standard library's inlined memcpy when a vector built
# from a short list has more appended (-Warray-bounds, or -Wstringop-overread
# when that one is off).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(cvn_options INTERFACE -Wno-mismatched-new-delete)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(cvn_options INTERFACE -Wno-array-bounds -Wno-stringop-overread)
  endif()
endif()
if(CVN_WERROR)
  target_compile_options(cvn_options INTERFACE -Werror)
endif()
# In a unity build every source file is included into the batch's file, so
# GCC takes each for a header and reports a coroutine frame that holds a
# type of the file's anonymous namespace (-Wsubobject-linkage, a check meant
# for headers that define such types).
if(CVN_UNITY_LIBRARIES AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(cvn_options INTERFACE -Wno-subobject-linkage)
endif()
# GCC collects its garbage whenever its heap has doubled since the last
# collection, from 128 MB on: in a file that includes Asio that is about a
# tenth of its compile time. Starting at 1 GB saves most of it for one or two
# hundred MB more per compiler process.
# Only in the Sanitize build, which CI compiles from nothing; other builds
# keep their compiler cache's entries.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(cvn_options INTERFACE
    "$<$<CONFIG:Sanitize>:--param=ggc-min-expand=100;--param=ggc-min-heapsize=1048576>")
endif()
# Boost.Asio coroutines need the standard ones. BOOST_ALL_NO_LIB (Boost's
# auto-linking, which only MSVC does) is set for every target, not only those
# that link Boost::boost, so that all of them compile with the same
# definitions as the precompiled header (CVN_PCH).
target_compile_definitions(cvn_options INTERFACE BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE BOOST_ALL_NO_LIB)
if(CVN_SANITIZE)
  # Every check of both sanitizers but UBSan's null and alignment checks,
  # which instrument every member access and are most of what UBSan costs
  # (a file of the desktop compiles in 37 s without them against 50 s with
  # them, and their records were most of a test program's data). A null
  # dereference still faults, and AddressSanitizer reports it with its
  # stack; a misaligned access does not fault on x86-64, so it is still
  # looked for where this code reads bytes from outside: the fuzz build
  # compiles every codec with all of UBSan's checks.
  target_compile_options(cvn_options INTERFACE -fsanitize=address,undefined -fno-sanitize=null,alignment
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(cvn_options INTERFACE -fsanitize=address,undefined)
  # The instrumentation hides from GCC's flow analysis that a variant's other
  # alternatives are never read, so it reports moves of them as maybe
  # uninitialized (GCC's manual warns of exactly this with sanitizers). The
  # plain build still reports the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(cvn_options INTERFACE -Wno-maybe-uninitialized)
  endif()
  # Every test runs in a process of its own, and a sanitized program took
  # over a second to start: most of it went to the dynamic loader, which
  # relocated the records of UBSan's checks (some 150 MB of pointers, six
  # million relocations in the desktop's test program) before main, because
  # the program was position-independent. Linked at a fixed address the
  # records need no relocation and are read only where a check fails: the
  # desktop's network tests start in 0.6 s instead of 1.3, and its plain
  # tests take 328 CPU-s instead of 510. Programs built for use are not
  # sanitized and stay position-independent.
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
endif()
if(CVN_BUILD_FUZZ)
  # Every project library gets coverage so the fuzzers can steer into it.
  target_compile_options(cvn_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer)
  target_link_options(cvn_options INTERFACE -fsanitize=address,undefined)
endif()

# Test code (test files, the test kit, benchmarks) in the Sanitize build
# compiles unoptimised, whatever the build type's flags say, and, like the
# code under test, without UBSan's null and alignment checks.
add_library(cvn_test_code INTERFACE)
target_compile_options(cvn_test_code INTERFACE
  "$<$<CONFIG:Sanitize>:-O0;-fno-sanitize=null;-fno-sanitize=alignment>")

# Precompiled headers (CVN_PCH): Asio, nlohmann/json and GoogleTest, the
# headers most test files parse, are compiled once, and every test file
# reuses that one result. A file that uses Asio compiles in about a fifth less
# time; one that needs neither pays about a second to load it; over a sample,
# 9% less in all. Test files only: in the libraries (-O1) they change GCC
# 12's inlining enough to wake a false -Wstringop-overflow, and the test kit's
# library and the benchmarks lack GoogleTest's definitions. GCC takes a
# precompiled header only when the flags match; where they do not, it says so
# (-Winvalid-pch, not an error) and parses the headers as usual. The fuzz
# build (clang, no tests) has none.
if(CVN_PCH AND CVN_BUILD_FUZZ)
  set(CVN_PCH OFF)
endif()
set(cvn_pch_headers "${PROJECT_SOURCE_DIR}/libs/types/include/cvn/types/asio.hpp"
  <nlohmann/json.hpp>)
# ccache caches a file compiled with a precompiled header only with these
# sloppiness settings (the header is made during the same build).
if(CVN_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# cvn_pch_source(<out>): an empty source file for a target that only builds
# a precompiled header.
function(cvn_pch_source out)
  set(file ${PROJECT_BINARY_DIR}/cvn_pch_empty.cpp)
  if(NOT EXISTS ${file})
    file(WRITE ${file} "// The precompiled headers' own target compiles nothing else.\n")
  endif()
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# cvn_use_test_pch(<target>): <target>, whose flags are those of cvn_options
# and cvn_test_code, reuses the test files' precompiled header, made on first
# use.
function(cvn_use_test_pch target)
  if(NOT CVN_PCH)
    return()
  endif()
  if(NOT TARGET cvn_pch_test)
    cvn_pch_source(src)
    add_library(cvn_pch_test OBJECT ${src})
    target_precompile_headers(cvn_pch_test PRIVATE ${cvn_pch_headers} <gtest/gtest.h>)
    target_link_libraries(cvn_pch_test PRIVATE GTest::gtest cvn_options cvn_test_code)
  endif()
  target_precompile_headers(${target} REUSE_FROM cvn_pch_test)
  # A mismatch costs time, never the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=invalid-pch)
  endif()
endfunction()

# cvn_check_layering(<area> <deps...>): fails the configuration when one of
# `deps` is the library of an area (cvn::<area> or cvn::<area>_codecs) that
# does not come before <area> in CVN_AREAS.
function(cvn_check_layering area)
  list(FIND CVN_AREAS ${area} own)
  foreach(dep IN LISTS ARGN)
    if(NOT dep MATCHES "^cvn::([a-z_]+)$")
      continue()
    endif()
    string(REGEX REPLACE "_codecs$" "" dep_area "${CMAKE_MATCH_1}")
    list(FIND CVN_AREAS ${dep_area} other)
    if(other EQUAL -1 OR dep_area STREQUAL area)
      continue()
    endif()
    if(own EQUAL -1 OR other GREATER own)
      message(FATAL_ERROR "${area} may not depend on ${dep_area}: it does not come before ${area} in CVN_AREAS")
    endif()
  endforeach()
endfunction()

# cvn_check_feature_order(<area> <features...>): fails the configuration
# when a header or source of one feature of the area (include/cvn/<area>/<f>/,
# src/<f>/) includes a header of a feature that comes after it in
# the list, or when a header or source lies in a folder the list does not name.
function(cvn_check_feature_order area)
  set(base ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB stray CONFIGURE_DEPENDS ${base}/include/cvn/${area}/*.hpp ${base}/src/*.cpp ${base}/src/*.hpp)
  if(stray)
    message(FATAL_ERROR "${area}: files outside a feature folder: ${stray}")
  endif()
  file(GLOB folders LIST_DIRECTORIES true RELATIVE ${base}/src ${base}/src/*)
  foreach(folder IN LISTS folders)
    if(IS_DIRECTORY ${base}/src/${folder} AND NOT folder IN_LIST ARGN)
      message(FATAL_ERROR "${area}: src/${folder} is not one of its features (${ARGN})")
    endif()
  endforeach()
  set(index 0)
  set(wrong)
  foreach(feature IN LISTS ARGN)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${base}/include/cvn/${area}/${feature}/*.hpp
      ${base}/src/${feature}/*.cpp ${base}/src/${feature}/*.hpp)
    foreach(file IN LISTS files)
      file(STRINGS ${file} includes REGEX "^#include \"")
      foreach(line IN LISTS includes)
        set(included "")
        if(line MATCHES "^#include \"cvn/${area}/([a-z_]+)/")
          set(included ${CMAKE_MATCH_1})
        elseif(line MATCHES "^#include \"([a-z_]+)/[a-z_0-9]+\\.hpp\"")
          set(included ${CMAKE_MATCH_1})
        endif()
        if(included)
          list(FIND ARGN ${included} other)
          if(other GREATER index)
            file(RELATIVE_PATH shown ${base} ${file})
            list(APPEND wrong "${shown} (feature ${feature}) includes ${included}, which comes after it")
          endif()
        endif()
      endforeach()
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  if(wrong)
    list(JOIN wrong "\n  " shown)
    message(FATAL_ERROR "${area}: the feature order is broken:\n  ${shown}")
  endif()
endfunction()

# cvn_library(<area> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# Declares corvandel-<area> (alias cvn::<area>) with include/ public. Without
# SOURCES the library is every src/*.cpp of the area.
function(cvn_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  cvn_check_layering(${area} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  set(target corvandel-${area})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    # Sources already in the area's codec library are not built twice.
    if(TARGET corvandel-${area}-codecs)
      get_target_property(codec_sources corvandel-${area}-codecs SOURCES)
      foreach(src IN LISTS codec_sources)
        list(REMOVE_ITEM ARG_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      endforeach()
      list(APPEND ARG_DEPS cvn::${area}_codecs)
    endif()
  endif()
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE cvn_options ${ARG_PRIVATE_DEPS})
    if(CVN_SANITIZE)
      target_link_options(${target} PUBLIC -fsanitize=address,undefined)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(cvn::${area} ALIAS ${target})
endfunction()

# cvn_codecs(<area> SOURCES src/... [DEPS ...])
# The coroutine-free part of an area (its wire codecs) as a library of its
# own, cvn::<area>_codecs, which the area's library then includes. The fuzz
# build links only it: clang 14 cannot instrument Asio's coroutine frames.
# Call it before cvn_library.
function(cvn_codecs area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  cvn_check_layering(${area} ${ARG_DEPS})
  set(target corvandel-${area}-codecs)
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE cvn_options)
  if(CVN_SANITIZE)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  add_library(cvn::${area}_codecs ALIAS ${target})
endfunction()

# cvn_test(<area> <name> SOURCES ... [DEPS ...] [LABELS ...] [INCLUDES ...] [TIMEOUT s] [COST n])
# The test's sources become the object library <area>_<name>, so an area can
# give one test file its own compile definitions and build dependencies by
# that name. The object libraries of an area that share a label set are linked
# into one GoogleTest executable, build/tests/<area>-tests[-<label>...]: one
# link and one test listing per area and label set instead of one per file.
# Each test still runs as its own CTest test in its own process (a test's
# global state, such as a log ring, starts fresh), with the area's label plus
# the extra labels (engine, net, interop, browser). The target tests-<label>
# builds every executable with that label (scripts/test.sh -L <label>).
# Files that share an executable keep their helpers in an anonymous namespace
# and their suite and test names distinct.
#
# Under CVN_UNITY the test files of an executable are compiled in batches
# (one translation unit per batch), so their anonymous-namespace helpers must
# not share names either. A test's object library that has compile settings
# of its own (definitions, options) keeps its files apart; the others of the
# executable declared in one folder are compiled together, as
# <exe>_<folder>_unity, once the folder is read (cvn_finalize_tests), so a
# test file added later joins without a list kept by hand.
include(GoogleTest)

# cvn_label_needs(<target> <labels...>): the target tests-<label> of each
# label builds <target>, e.g. a helper program that tests with the label run
# but do not link.
function(cvn_label_needs target)
  foreach(label IN LISTS ARGN)
    if(NOT TARGET tests-${label})
      add_custom_target(tests-${label})
    endif()
    add_dependencies(tests-${label} ${target})
  endforeach()
endfunction()

function(cvn_test area name)
  if(NOT CVN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;INCLUDES" ${ARGN})
  set(part ${area}_${name})
  add_library(${part} OBJECT ${ARG_SOURCES})
  # INCLUDES: further header folders, such as another area's test helpers.
  target_include_directories(${part} PRIVATE ${ARG_INCLUDES})
  # cvn_test_code after cvn_options: its -fno-sanitize must follow -fsanitize.
  target_link_libraries(${part} PUBLIC ${ARG_DEPS} cvn::testkit GTest::gtest
    PRIVATE cvn_options cvn_test_code)
  # A dependency with compile options of its own (a pkg-config package's
  # -pthread) changes the flags, so its files parse the headers themselves.
  set(plain_flags ON)
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET ${dep})
      get_target_property(dep_options ${dep} INTERFACE_COMPILE_OPTIONS)
      if(dep_options)
        set(plain_flags OFF)
      endif()
    endif()
  endforeach()

  set(labels ${ARG_LABELS})
  list(REMOVE_DUPLICATES labels)
  list(SORT labels)
  set(exe ${area}-tests)
  foreach(label IN LISTS labels)
    string(APPEND exe -${label})
  endforeach()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT TARGET ${exe})
    add_executable(${exe})
    target_link_libraries(${exe} PRIVATE cvn_options GTest::gtest_main)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # Any test may use the engine or the tiny model through the test kit.
    if(TARGET engine)
      add_dependencies(${exe} engine)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60)
    # In the folder that declared the executable: a later cvn_test of the same
    # area may come from another folder (apps/ adds desktop tests).
    set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
    set_property(TARGET ${exe} PROPERTY CVN_TEST_PROPERTIES_FILE ${properties_file})
    cvn_label_needs(${exe} ${area} ${labels})
    set_property(TARGET ${exe} PROPERTY CVN_TEST_TIMEOUT ${ARG_TIMEOUT})
    set_property(TARGET ${exe} PROPERTY CVN_TEST_COST 0)
  endif()
  # Linked once the folder is read: then the part's own settings are known.
  set_property(TARGET ${part} PROPERTY CVN_TEST_EXE ${exe})
  set_property(TARGET ${part} PROPERTY CVN_TEST_PCH ${plain_flags})
  get_property(finalize_pending DIRECTORY PROPERTY CVN_TEST_FINALIZE_PENDING)
  if(NOT finalize_pending)
    set_property(DIRECTORY PROPERTY CVN_TEST_FINALIZE_PENDING ON)
    cmake_language(DEFER CALL cvn_finalize_tests)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CVN_TEST_PARTS ${part})

  # The executable's tests take the longest time limit any of its files asks for.
  get_property(timeout TARGET ${exe} PROPERTY CVN_TEST_TIMEOUT)
  if(ARG_TIMEOUT GREATER timeout)
    set(timeout ${ARG_TIMEOUT})
    set_property(TARGET ${exe} PROPERTY CVN_TEST_TIMEOUT ${timeout})
  endif()
  # COST: a test that runs for minutes asks to start first, so the others
  # run beside it instead of after it (ctest knows no costs on a fresh clone).
  get_property(cost TARGET ${exe} PROPERTY CVN_TEST_COST)
  if(ARG_COST GREATER cost)
    set(cost ${ARG_COST})
    set_property(TARGET ${exe} PROPERTY CVN_TEST_COST ${cost})
  endif()
  # Properties are set after discovery: a list would not survive the discovery
  # script's argument splitting. No test may reach the public DoH endpoint:
  # name lookups go to the system (hosts file) unless a test says otherwise.
  set(all_labels ${area} ${labels})
  get_property(properties_file TARGET ${exe} PROPERTY CVN_TEST_PROPERTIES_FILE)
  file(WRITE ${properties_file}
    "if(${exe}_TESTS)\n"
    "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${all_labels}\"\n"
    "    TIMEOUT ${timeout} COST ${cost} ENVIRONMENT \"CVN_DNS=system;CVN_NO_AUTOUPDATE=1\")\n"
    "endif()\n")
endfunction()

# cvn_finalize_tests(): at the end of a folder, links the test object
# libraries it declared to their executables. Under CVN_UNITY those without
# compile settings of their own are compiled together, per executable, as
# <exe>_<folder>_unity (<exe>_<folder>_unity_plain for those that cannot take
# the precompiled header), in batches; the rest stay as they are. (In the
# folder that declared them: a package found there is visible only there.)
# In a batch, a test's local names would be reported as shadowing the helpers
# of the files before it; locals that shadow locals still are. Each file
# counts as a header, hence -Wno-subobject-linkage (see cvn_options). (Linked
# after cvn_options, so that it follows its -Wshadow.)
add_library(cvn_test_batch INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(cvn_test_batch INTERFACE -Wno-shadow -Wshadow=local -Wno-subobject-linkage)
endif()
# cvn_link_test_part(<exe> <target> <pch>): links the test object library
# <target> into <exe>, with the test files' precompiled header when <pch>.
# Marks the named gtest tests (Suite.Name) of this folder to run alone, so
# that engines of other tests running beside them cannot starve them past a
# time limit of the program's. `file` names the properties file written in
# the folder's build tree.
function(cvn_tests_run_alone file)
  set(path ${CMAKE_CURRENT_BINARY_DIR}/${file})
  list(JOIN ARGN "\n  " tests)
  file(WRITE ${path} "set_tests_properties(${tests}\n  PROPERTIES RUN_SERIAL ON)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${path})
endfunction()

function(cvn_link_test_part exe target pch)
  if(pch)
    cvn_use_test_pch(${target})
  endif()
  target_link_libraries(${exe} PRIVATE ${target})
endfunction()

function(cvn_finalize_tests)
  get_property(parts DIRECTORY PROPERTY CVN_TEST_PARTS)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(exes "")
  foreach(part IN LISTS parts)
    get_property(exe TARGET ${part} PROPERTY CVN_TEST_EXE)
    get_target_property(definitions ${part} COMPILE_DEFINITIONS)
    get_target_property(options ${part} COMPILE_OPTIONS)
    get_property(pch TARGET ${part} PROPERTY CVN_TEST_PCH)
    if(NOT CVN_UNITY OR definitions OR options)
      cvn_link_test_part(${exe} ${part} ${pch})
      continue()
    endif()
    list(APPEND exes ${exe})
    if(pch)
      list(APPEND joined_pch_${exe} ${part})
    else()
      list(APPEND joined_plain_${exe} ${part})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES exes)
  foreach(exe IN LISTS exes)
    foreach(kind IN ITEMS pch plain)
      set(joined ${joined_${kind}_${exe}})
      set(pch OFF)
      set(group ${exe}_${folder}_unity_plain)
      if(kind STREQUAL "pch")
        set(pch ON)
        set(group ${exe}_${folder}_unity)
      endif()
      list(LENGTH joined count)
      if(count EQUAL 0)
        continue()
      elseif(count EQUAL 1)
        cvn_link_test_part(${exe} ${joined} ${pch})
        continue()
      endif()
      add_library(${group} OBJECT)
      foreach(part IN LISTS joined)
        get_target_property(sources ${part} SOURCES)
        foreach(src IN LISTS sources)
          if(NOT IS_ABSOLUTE "${src}")
            set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
          endif()
          target_sources(${group} PRIVATE ${src})
        endforeach()
        get_target_property(includes ${part} INCLUDE_DIRECTORIES)
        if(includes)
          target_include_directories(${group} PRIVATE ${includes})
        endif()
        get_target_property(deps ${part} INTERFACE_LINK_LIBRARIES)
        target_link_libraries(${group} PUBLIC ${deps})
        get_target_property(order ${part} MANUALLY_ADDED_DEPENDENCIES)
        if(order)
          add_dependencies(${group} ${order})
        endif()
        # The part itself is then built by nothing.
        set_target_properties(${part} PROPERTIES EXCLUDE_FROM_ALL ON)
      endforeach()
      target_link_libraries(${group} PRIVATE cvn_options cvn_test_code cvn_test_batch)
      set_target_properties(${group} PROPERTIES UNITY_BUILD ON)
      cvn_link_test_part(${exe} ${group} ${pch})
    endforeach()
  endforeach()
endfunction()

# cvn_bench(<name> SOURCES ... DEPS ...)
function(cvn_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${ARG_SOURCES})
  # A sanitizer build's benchmarks are only compiled, never measured.
  target_link_libraries(bench_${name} PRIVATE cvn_options ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main
    cvn_test_code)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  if(NOT CVN_BENCH_IN_ALL)
    set_target_properties(bench_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  add_dependencies(benchmarks bench_${name})
endfunction()

# cvn_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target, built with clang
# when CVN_BUILD_FUZZ is on.
function(cvn_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE cvn_options ${ARG_DEPS})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers fuzz_${name})
endfunction()

# cvn_area_of(<name> <out>): the area a bench or fuzz file belongs to, from
# its name's prefix (the longest area name that starts it).
function(cvn_area_of name out)
  set(found "")
  foreach(area IN LISTS CVN_AREAS)
    string(LENGTH "${area}" n)
    string(SUBSTRING "${name}" 0 ${n} head)
    if(head STREQUAL area)
      string(LENGTH "${found}" m)
      if(n GREATER m)
        set(found ${area})
      endif()
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${name}: a bench or fuzz file name must begin with its area")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# cvn_npm_test_packages(<package.json> <out>): the folder where
# scripts/setup.sh installed the npm packages of that package.json:
# <CVN_NPM_DIR>/<first 16 hex digits of its SHA-256>. Without CVN_NPM_DIR, the
# npm folder of the set-up's cache that holds the engine (<cache>/engine/<build>
# and <cache>/npm are siblings).
function(cvn_npm_test_packages manifest out)
  set(root "${CVN_NPM_DIR}")
  if(NOT root AND CVN_ENGINE_DIR)
    get_filename_component(root "${CVN_ENGINE_DIR}/../../npm" ABSOLUTE)
  endif()
  file(SHA256 ${manifest} digest)
  string(SUBSTRING ${digest} 0 16 key)
  set(${out} ${root}/${key} PARENT_SCOPE)
endfunction()
