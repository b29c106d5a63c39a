# Build helpers shared by every area.

# Flags for all project targets (not for imported third-party code).
add_library(cvn_options INTERFACE)
target_compile_options(cvn_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wswitch -Wimplicit-fallthrough)
# GCC 12 pairs Asio's coroutine frame operator delete with the wrong
# allocation function when it inlines a frame's destruction; the frame is
# allocated and freed by Asio's own recycling allocator, so the warning is
# false wherever a coroutine is.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(cvn_options INTERFACE -Wno-mismatched-new-delete)
endif()
# Boost.Asio coroutines need the standard ones.
target_compile_definitions(cvn_options INTERFACE BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE)
if(CVN_SANITIZE)
  target_compile_options(cvn_options INTERFACE -fsanitize=address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(cvn_options INTERFACE -fsanitize=address,undefined)
endif()
if(CVN_BUILD_FUZZ)
  # Every project library gets coverage so the fuzzers can steer into it.
  target_compile_options(cvn_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer)
  target_link_options(cvn_options INTERFACE -fsanitize=address,undefined)
endif()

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

# cvn_test(<area> <name> SOURCES ... [DEPS ...] [LABELS ...] [INCLUDES ...] [TIMEOUT s])
# One GoogleTest executable, its tests discovered into CTest with the area's
# label plus any extra labels (engine, net, interop, browser).
function(cvn_test area name)
  if(NOT CVN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;INCLUDES" ${ARGN})
  set(target ${area}_${name})
  add_executable(${target} ${ARG_SOURCES})
  # INCLUDES: further header folders, such as another area's test helpers.
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${target} PRIVATE cvn_options ${ARG_DEPS} cvn::testkit GTest::gtest GTest::gtest_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # Labels are set after discovery: a list would not survive the discovery
  # script's argument splitting. No test may reach the public DoH endpoint:
  # name lookups go to the system (hosts file) unless a test says otherwise.
  # No program a test starts checks for updates of itself; the updater's
  # tests hand the loop an environment of their own.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${area};${ARG_LABELS}\"\n"
    "    ENVIRONMENT \"CVN_DNS=system;CVN_NO_AUTOUPDATE=1\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# cvn_bench(<name> SOURCES ... DEPS ...)
function(cvn_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE cvn_options ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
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
# scripts/setup.sh installed the npm packages of that package.json
# ($cache_root/npm/<first 16 hex digits of its SHA-256>).
function(cvn_npm_test_packages manifest out)
  if(DEFINED ENV{CVN_CACHE_DIR})
    set(cache_root $ENV{CVN_CACHE_DIR})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(cache_root $ENV{XDG_CACHE_HOME}/corvandel)
  else()
    set(cache_root $ENV{HOME}/.cache/corvandel)
  endif()
  file(SHA256 ${manifest} digest)
  string(SUBSTRING ${digest} 0 16 key)
  set(${out} ${cache_root}/npm/${key} PARENT_SCOPE)
endfunction()
