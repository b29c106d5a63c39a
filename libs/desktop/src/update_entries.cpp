/*
 * Checks each entry of a release archive before the updater writes it: an entry's name is split
 * into components that cannot leave the staging folder, a link's target is walked by its text from
 * the link's folder, and an entry's bytes are read in pieces and must match the length the archive
 * announced.
 */
#include "update_entries.hpp"

#include <array>
#include <memory>

namespace cvn::desktop {
namespace {

// Lets unique_ptr close the entry with zip_fclose on every return path of read_entry.
struct zip_file_closer {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

}  // namespace

std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  // An empty or absolute name is refused; only one trailing slash is dropped, so "a//" becomes
  // "a/" and its empty last part is refused.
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
  // depth counts folders below the staging root, starting at the folder holding the link: for
  // {"bin","tool"} it starts at 1, and target "../../x" is refused at its second "..".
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
  // Read in pieces rather than allocating the announced size up front: the
  // size is the archive's word, and a few hundred bytes can announce
  // gigabytes. Reading to the end lets libzip check the entry's CRC.
  std::string out;
  std::array<char, 65536> piece;
  while (true) {
    const zip_int64_t n = zip_fread(f.get(), piece.data(), piece.size());
    if (n < 0) return unexpected(std::string(zip_file_strerror(f.get())));
    if (n == 0) break;
    // Subtraction cannot wrap, since out never exceeds size: with size 10, a first piece of 12
    // bytes gives 12 > 10 and is refused before it is appended.
    if (static_cast<zip_uint64_t>(n) > size - out.size()) {
      return unexpected(std::string("entry longer than announced"));
    }
    out.append(piece.data(), static_cast<std::size_t>(n));
  }
  if (out.size() != size) return unexpected(std::string("entry shorter than announced"));
  return out;
}

}  // namespace cvn::desktop
