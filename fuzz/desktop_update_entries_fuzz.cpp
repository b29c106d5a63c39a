// A release archive's entries as the updater checks them: where each name
// lands, each entry's bytes, and where the link entries point through one
// another. No crash, no allocation of a size the archive only announces, no
// entry past its bound, a name that passes has no empty, "." or ".."
// component, a link that passes by itself never climbs above the folder,
// and the check of all links together finds the first link that a plain
// walk, expanding each link met in place, finds leading outside.
#include <sys/stat.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/desktop/updates/update_archive.hpp"

namespace {

void check_components(const std::vector<std::string>& components) {
  if (components.empty()) __builtin_trap();
  for (const auto& c : components) {
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos) __builtin_trap();
  }
}

// The lowest folder depth a link's text reaches, counted from the folder,
// when it meets no other link on the way.
long lowest_depth(const std::vector<std::string>& components, std::string_view target) {
  long depth = static_cast<long>(components.size()) - 1;
  long lowest = depth;
  while (true) {
    const auto slash = target.find('/');
    const auto part = target.substr(0, slash);
    if (part == "..") --depth;
    else if (!part.empty() && part != ".") ++depth;
    if (depth < lowest) lowest = depth;
    if (slash == std::string_view::npos) return lowest;
    target.remove_prefix(slash + 1);
  }
}

std::string joined(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// Whether the link at `path` stays inside, walking its target one part at a
// time and putting the target of each link met in its place: slow, and
// plainly right.
bool walks_inside(const std::string& path, const cvn::desktop::unpacked_links& links) {
  std::vector<std::string> at = *cvn::desktop::safe_components(path);
  at.pop_back();
  std::deque<std::string_view> rest{links.find(path)->second};
  int hops = 0;
  const auto usable = [](std::string_view t) {
    return !t.empty() && t.front() != '/' && t.find('\0') == std::string_view::npos;
  };
  if (!usable(rest.front())) return false;
  while (!rest.empty()) {
    std::string_view text = rest.front();
    rest.pop_front();
    const auto slash = text.find('/');
    if (slash != std::string_view::npos) rest.push_front(text.substr(slash + 1));
    const std::string_view part = text.substr(0, slash);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    const auto link = links.find(joined(at));
    if (link == links.end()) continue;
    if (++hops > cvn::desktop::max_link_hops || !usable(link->second)) return false;
    at.pop_back();
    rest.push_front(link->second);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::desktop;
  auto za = open_archive(std::span<const std::uint8_t>(data, size));
  if (!za) return 0;
  // Small bounds, so that a bomb is refused quickly and within the
  // fuzzer's memory limit.
  unpack_limits limits;
  limits.max_entry_bytes = 1 << 20;
  limits.max_total_bytes = 4 << 20;
  limits.ratio_floor_bytes = 1 << 20;
  unpack_budget budget(limits, size);
  unpacked_links links;
  const zip_int64_t count = zip_get_num_entries(za->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za->get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) return 0;
    const auto components = safe_components(st.name);
    if (!components) continue;
    check_components(*components);
    std::string content;
    const std::uint64_t before = budget.spent();
    auto length = read_entry(za->get(), index, budget,
                             [&](std::string_view piece) -> cvn::result<void, update_error> {
                               if (piece.size() > unpack_piece_bytes) __builtin_trap();
                               content.append(piece);
                               return {};
                             });
    if (!length) continue;
    if (*length != content.size() || budget.spent() - before != content.size()) __builtin_trap();
    if (content.size() > limits.max_entry_bytes) __builtin_trap();
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Longer targets are refused before any check, as the unpacking does.
    if (zip_file_get_external_attributes(za->get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && S_ISLNK(static_cast<mode_t>(attributes >> 16)) &&
        content.size() <= max_link_target_bytes) {
      // Alone, a link that passes never climbs above the folder by its own
      // text.
      const unpacked_links alone{{joined(*components), content}};
      if (!link_leading_outside(alone) && lowest_depth(*components, content) < 0) __builtin_trap();
      links.emplace(joined(*components), content);
    }
  }
  std::optional<std::string> first;
  for (const auto& [path, target] : links) {
    if (!walks_inside(path, links)) {
      first = path;
      break;
    }
  }
  if (link_leading_outside(links) != first) __builtin_trap();
  return 0;
}
