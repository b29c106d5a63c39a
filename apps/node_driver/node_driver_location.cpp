#include "node_driver_location.hpp"

namespace cvn::testkit::driver_test {

std::filesystem::path node_driver_program() { return CVN_TEST_NODE_DRIVER; }

}  // namespace cvn::testkit::driver_test
