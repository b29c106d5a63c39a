#pragma once
// How the test servers of the kit record a request they read.

#include <boost/beast/http.hpp>

#include "cvn/testkit/scripted_http_server.hpp"

namespace cvn::testkit::detail {

inline recorded_request record_of(const boost::beast::http::request<boost::beast::http::string_body>& req) {
  recorded_request rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  rec.body = req.body();
  return rec;
}

}  // namespace cvn::testkit::detail
