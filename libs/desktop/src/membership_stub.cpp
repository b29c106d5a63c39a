// A stand-in for the hub membership loop until its own implementation is
// part of this build: it holds nothing and returns once hosting says stop.

#include "cvn/desktop/membership.hpp"

namespace cvn::desktop {

asio::awaitable<void> hub_membership_loop(membership_inputs inputs) {
  while (!inputs.stop.closed() && !inputs.stop.value()) {
    if (!co_await inputs.stop.changed()) break;
  }
}

}  // namespace cvn::desktop
