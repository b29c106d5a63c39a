/*
 * Returns the test engine bundle, its server binary and the two tiny models from paths fixed at
 * build time.
 */
#include "cvn/testkit/engine_files.hpp"

namespace cvn::testkit {

std::filesystem::path engine_dir() { return CVN_TEST_ENGINE_DIR; }
std::filesystem::path engine_server_path() { return engine_dir() / "llama-server"; }
std::filesystem::path tiny_model_path() { return CVN_TEST_TINY_MODEL; }
std::filesystem::path tiny_other_model_path() { return CVN_TEST_TINY_OTHER_MODEL; }

}  // namespace cvn::testkit
