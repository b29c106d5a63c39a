#pragma once
// What an HTTP client asks of whoever resolves its host names.

#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "cvn/types/result.hpp"

namespace cvn::dns {

using ip_address = boost::asio::ip::address;

enum class errc { no_addresses = 1 };

constexpr std::string_view display_text(errc e) noexcept {
  switch (e) {
    case errc::no_addresses: return "dns: no addresses";
  }
  return "unknown error";
}

class name_resolver {
 public:
  virtual ~name_resolver() = default;
  // The addresses of `host`, in the order to try them. Blocking.
  virtual result<std::vector<ip_address>, errc> resolve(std::string_view host) = 0;
};

}  // namespace cvn::dns
