#pragma once
// The local model hub: serves the given GGUF files, read from disk as they
// are sent, at /<repo>/resolve/<revision>/<path> on 127.0.0.1 (GET and HEAD).
// One thread of its own; stops and joins it when destroyed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "local_hub.hpp"

namespace cvn::local_hub {

class model_file_server {
 public:
  model_file_server(std::vector<served_model> models, std::uint16_t port);
  ~model_file_server();
  model_file_server(const model_file_server&) = delete;
  model_file_server& operator=(const model_file_server&) = delete;

  std::uint16_t port() const noexcept;

  // The address path of one model's file.
  static std::string file_path(const served_model& m);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace cvn::local_hub
