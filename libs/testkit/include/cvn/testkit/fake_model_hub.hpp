#pragma once
// A model hub on 127.0.0.1 for the tests and the run command's local hub:
// it serves model files at /<repo>/resolve/<revision>/<path> (GET and HEAD,
// files read from disk as they are sent) and answers the hub API the model
// library uses: the search GET /api/models, a repository's metadata GET
// /api/models/<repo> and its file tree GET /api/models/<repo>/tree/<rev>.
// The API answers come from the served files unless a test sets its own.
// Each file can be served with a fault: no declared length, a transfer cut
// short, a wrong byte, another status, a delay before the head.
//
// Every request is recorded. One thread of its own; stops and joins it when
// destroyed. Any thread may call the members.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/testkit/scripted_http_server.hpp"

namespace cvn::testkit {

struct model_hub_file {
  std::string repo;      // "owner/name"
  std::string revision;  // the pinned revision: 40 hex digits
  std::string path;      // the file's path in the repository
  // The bytes: read from `source` as they are sent, or `bytes` when
  // `source` is empty.
  std::filesystem::path source;
  std::string bytes;
  // The listing's large-file object id; the bytes' SHA-256 when empty.
  std::string sha256;

  // Faults.
  bool declare_length = true;              // false: HEAD without a length, GET ends by closing
  std::optional<std::uint64_t> cut_after;  // GET declares the whole length, sends this many bytes, closes
  bool wrong_bytes = false;                // the body's last byte is changed
  int status = 200;                        // another status is answered with `error_body`
  std::string error_body;
  std::chrono::milliseconds delay{0};  // before the head
};

class fake_model_hub {
 public:
  // `port` 0: a free port of the system's choosing.
  explicit fake_model_hub(std::uint16_t port = 0);
  ~fake_model_hub();
  fake_model_hub(const fake_model_hub&) = delete;
  fake_model_hub& operator=(const fake_model_hub&) = delete;

  // Adds the file, or replaces the one at the same address.
  void serve(model_hub_file file);
  // Answers GET `path` (the query cut off) with `reply` from now on, in
  // place of the answer made from the served files.
  void on_api(const std::string& path, scripted_reply reply);

  std::uint16_t port() const noexcept;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::vector<recorded_request> requests() const;

  // "/<repo>/resolve/<revision>/<path>".
  static std::string file_address(const model_hub_file& f);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace cvn::testkit
