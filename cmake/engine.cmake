# Puts the engine built by scripts/build-engine.sh into bin/engine/ beside the
# program, and generates the tiny test models from the engine's vocabularies.
#
# The runtime compiles against the engine's C headers and the tests run the
# engine, so every build but the fuzz build (codec libraries only) needs one:
# without it the configure stops here, before any compile could miss llama.h.

set(CVN_HAVE_ENGINE OFF)
if(CVN_BUILD_FUZZ AND NOT CVN_ENGINE_DIR)
  return()
endif()

if(NOT CVN_ENGINE_DIR OR NOT EXISTS "${CVN_ENGINE_DIR}/engine.json"
   OR NOT EXISTS "${CVN_ENGINE_DIR}/include/llama.h")
  if(CVN_ENGINE_DIR)
    set(engine_problem "There is no built engine at '${CVN_ENGINE_DIR}' (engine.json or include/llama.h is missing).")
  else()
    set(engine_problem "CVN_ENGINE_DIR is not set.")
  endif()
  message(FATAL_ERROR "${engine_problem}\n"
    "Corvandel builds against the pinned llama.cpp engine. Run scripts/setup.sh once: "
    "it builds the engine into the cache (~/.cache/corvandel/engine/, or $CVN_CACHE_DIR/engine/) "
    "and links engine/current to it. Then configure with "
    "-DCVN_ENGINE_DIR=<cache>/engine/current, or build with scripts/test.sh, which does both.")
endif()

# An engine built with native CPU flags runs only where its instructions exist.
# scripts/build-engine.sh records the key of the CPU and compiler it built for
# (scripts/engine-key.sh); a folder copied from another machine is refused.
file(READ "${CVN_ENGINE_DIR}/engine.json" engine_meta)
string(JSON engine_key ERROR_VARIABLE engine_key_missing GET "${engine_meta}" machine_key)
if(NOT engine_key_missing)
  execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/engine-key.sh"
    OUTPUT_VARIABLE machine_key OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE key_status)
  if(NOT key_status EQUAL 0)
    message(FATAL_ERROR "scripts/engine-key.sh failed: cannot tell whether the engine suits this machine")
  endif()
  if(NOT machine_key STREQUAL engine_key)
    message(FATAL_ERROR "The engine at '${CVN_ENGINE_DIR}' was built for another CPU or compiler "
      "(key ${engine_key}; this machine's is ${machine_key}). Run scripts/setup.sh to build one for "
      "this machine, and configure with its folder.")
  endif()
endif()

set(CVN_ENGINE_OUT ${CMAKE_BINARY_DIR}/bin/engine)
set(CVN_TINY_MODEL ${CMAKE_BINARY_DIR}/testdata/tiny.gguf)
# A second tiny model of another family (another tokenizer, another
# sentence): the peer of another model in the tests of cross-family chat.
set(CVN_TINY_OTHER_MODEL ${CMAKE_BINARY_DIR}/testdata/tiny-other.gguf)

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
add_custom_command(
  OUTPUT ${CVN_TINY_OTHER_MODEL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/testdata
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/make-tiny-model.py --variant other
    --name corvandel-tiny-other --vocab ${engine_src}/vocab/ggml-vocab-gpt-2.gguf --out ${CVN_TINY_OTHER_MODEL}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-tiny-model.py ${engine_src}/engine.json
  COMMENT "Generating the tiny test model of another family")
add_custom_target(engine ALL DEPENDS ${CVN_ENGINE_OUT}/engine.json ${CVN_TINY_MODEL} ${CVN_TINY_OTHER_MODEL})
set(CVN_HAVE_ENGINE ON)
