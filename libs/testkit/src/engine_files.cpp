#include "cvn/testkit/engine_files.hpp"

namespace cvn::testkit {

std::filesystem::path engine_dir() { return CVN_TEST_ENGINE_DIR; }
std::filesystem::path engine_server_path() { return engine_dir() / "llama-server"; }
std::filesystem::path tiny_model_path() { return CVN_TEST_TINY_MODEL; }

}  // namespace cvn::testkit
