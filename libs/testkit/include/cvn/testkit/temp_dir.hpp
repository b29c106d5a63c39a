#pragma once

#include <filesystem>

namespace cvn::testkit {

// A fresh directory under the system temporary folder, removed with all its
// contents when the object goes out of scope. One per test.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

}  // namespace cvn::testkit
