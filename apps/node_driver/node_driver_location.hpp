#pragma once
// Where the build put the node driver program, for the tests that start it.

#include <filesystem>

namespace cvn::testkit::driver_test {

std::filesystem::path node_driver_program();

}  // namespace cvn::testkit::driver_test
