# Libraries shared between two build folders of this tree.
#
# Every build writes corvandel-libraries.cmake into its folder: its libraries
# as imported targets (cvn_export_libraries). A build configured with
# CVN_PREBUILT_LIBRARIES=<that folder> links those instead of compiling the
# libraries again, and compiles only the programs and what the configuration
# builds in (the hub, the keys, the page: libs/desktop/built_in.cmake), with
# no tests and no benchmarks (cvn_import_libraries). The run command's test
# builds the program from a fresh clone of the tree this way: it proves the
# clone's configure, the run script's steps and the program's own build,
# while the libraries' sources are those the build folder was made from.

# Prefix of the imported names, so that they never meet the importing build's
# own targets (cvn_options, the built-in libraries).
set(cvn_prebuilt_prefix cvn_prebuilt_)

# cvn_export_libraries(): called at the end of the top folder.
function(cvn_export_libraries)
  set(exported cvn_options cvn_test_code)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC|INTERFACE)_LIBRARY$" AND target MATCHES "^corvandel-")
        list(APPEND exported ${target})
      endif()
    endforeach()
  endwhile()
  export(TARGETS ${exported} NAMESPACE ${cvn_prebuilt_prefix}
    FILE ${PROJECT_BINARY_DIR}/corvandel-libraries.cmake)
endfunction()

# cvn_import_libraries(<folder>): in place of the libraries' folders.
function(cvn_import_libraries folder)
  set(file ${folder}/corvandel-libraries.cmake)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "CVN_PREBUILT_LIBRARIES: '${folder}' is not a configured build folder of "
      "this tree (no corvandel-libraries.cmake)")
  endif()
  # Objects of another build type, sanitized or not, do not link with this
  # build's.
  load_cache(${folder} READ_WITH_PREFIX prebuilt_ CMAKE_BUILD_TYPE CVN_SANITIZE CMAKE_CXX_COMPILER)
  # The Sanitize build type turns the sanitizers on whatever the cache says.
  if(prebuilt_CVN_SANITIZE OR prebuilt_CMAKE_BUILD_TYPE STREQUAL "Sanitize")
    set(prebuilt_CVN_SANITIZE ON)
  else()
    set(prebuilt_CVN_SANITIZE OFF)
  endif()
  if(CVN_SANITIZE)
    set(own_CVN_SANITIZE ON)
  else()
    set(own_CVN_SANITIZE OFF)
  endif()
  set(own_CMAKE_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
  set(own_CMAKE_CXX_COMPILER "${CMAKE_CXX_COMPILER}")
  foreach(setting IN ITEMS CMAKE_BUILD_TYPE CVN_SANITIZE CMAKE_CXX_COMPILER)
    if(NOT "${prebuilt_${setting}}" STREQUAL "${own_${setting}}")
      message(FATAL_ERROR "CVN_PREBUILT_LIBRARIES: '${folder}' was built with ${setting}="
        "'${prebuilt_${setting}}', this build has '${own_${setting}}'")
    endif()
  endforeach()

  # The third-party targets the libraries name are found already
  # (cmake/dependencies.cmake).
  include(${file})

  # This build's own built-in libraries take the place of the other build's.
  include(${PROJECT_SOURCE_DIR}/libs/desktop/built_in.cmake)
  get_property(imported DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY IMPORTED_TARGETS)
  foreach(target IN LISTS imported)
    if(NOT target MATCHES "^${cvn_prebuilt_prefix}")
      continue()
    endif()
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(TRANSFORM links REPLACE "^${cvn_prebuilt_prefix}(corvandel-desktop-(built-in|page))$" "\\1")
      set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${links}")
    endif()
    # The names the programs link by: cvn::<area>, cvn::<area>_codecs,
    # cvn::testkit_transport, cvn::desktop_window.
    if(target MATCHES "^${cvn_prebuilt_prefix}corvandel-(.*)$")
      string(REPLACE "-" "_" alias ${CMAKE_MATCH_1})
      if(NOT TARGET cvn::${alias})
        add_library(cvn::${alias} ALIAS ${target})
      endif()
    endif()
  endforeach()

  # The engine pins document beside the program, as the desktop area places it.
  add_custom_target(desktop_release_pins ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${folder}/libs/runtime/runtime-pins.json
      ${CMAKE_BINARY_DIR}/bin/runtime-pins.json
    COMMENT "Placing the engine pins document beside the program")
endfunction()
