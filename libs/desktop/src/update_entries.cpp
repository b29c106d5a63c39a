#include "update_entries.hpp"

#include <memory>

namespace cvn::desktop {
namespace {

struct zip_file_closer {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

}  // namespace

std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (name.back() == '/') name.remove_suffix(1);
  std::vector<std::string> out;
  while (true) {
    const auto slash = name.find('/');
    const auto part = name.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    out.emplace_back(part);
    if (slash == std::string_view::npos) return out;
    name.remove_prefix(slash + 1);
  }
}

bool link_stays_inside(const std::vector<std::string>& components, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
  std::size_t depth = components.size() - 1;  // the link's folder
  while (!target.empty()) {
    const auto slash = target.find('/');
    const auto part = target.substr(0, slash);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

result<std::string, std::string> read_entry(zip_t* za, zip_uint64_t index, zip_uint64_t size) {
  std::unique_ptr<zip_file_t, zip_file_closer> f(zip_fopen_index(za, index, 0));
  if (!f) return unexpected(std::string(zip_strerror(za)));
  std::string out(size, '\0');
  zip_uint64_t got = 0;
  while (got < size) {
    const zip_int64_t n = zip_fread(f.get(), out.data() + got, size - got);
    if (n < 0) return unexpected(std::string(zip_file_strerror(f.get())));
    if (n == 0) break;
    got += static_cast<zip_uint64_t>(n);
  }
  if (got != size) return unexpected(std::string("entry shorter than announced"));
  // Reading to the end lets libzip check the entry's CRC.
  char extra = 0;
  if (zip_fread(f.get(), &extra, 1) != 0) return unexpected(std::string(zip_file_strerror(f.get())));
  return out;
}

}  // namespace cvn::desktop
