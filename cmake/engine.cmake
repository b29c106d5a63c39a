# Puts the engine built by scripts/build-engine.sh into bin/engine/ beside the
# program, and generates the tiny test model from the engine's vocabularies.

if(NOT CVN_BUILD_TESTS AND NOT CVN_ENGINE_DIR)
  # Fuzz builds need neither the engine nor the test model.
  set(CVN_HAVE_ENGINE OFF)
  return()
endif()

set(CVN_ENGINE_OUT ${CMAKE_BINARY_DIR}/bin/engine)
set(CVN_TINY_MODEL ${CMAKE_BINARY_DIR}/testdata/tiny.gguf)

if(CVN_ENGINE_DIR AND EXISTS ${CVN_ENGINE_DIR}/engine.json)
  # Resolve the "current" link so a rebuilt engine re-triggers the copy.
  file(REAL_PATH ${CVN_ENGINE_DIR} engine_src)
  add_custom_command(
    OUTPUT ${CVN_ENGINE_OUT}/engine.json
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CVN_ENGINE_OUT}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${engine_src} ${CVN_ENGINE_OUT}
    DEPENDS ${engine_src}/engine.json
    COMMENT "Installing the engine into bin/engine")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(
    OUTPUT ${CVN_TINY_MODEL}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/testdata
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/make-tiny-model.py
      --vocab ${engine_src}/vocab/ggml-vocab-deepseek-coder.gguf --out ${CVN_TINY_MODEL}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-tiny-model.py ${engine_src}/engine.json
    COMMENT "Generating the tiny test model")
  add_custom_target(engine ALL DEPENDS ${CVN_ENGINE_OUT}/engine.json ${CVN_TINY_MODEL})
  set(CVN_HAVE_ENGINE ON)
else()
  message(WARNING "No engine at '${CVN_ENGINE_DIR}': run scripts/setup.sh. Engine tests are left out.")
  set(CVN_HAVE_ENGINE OFF)
endif()
