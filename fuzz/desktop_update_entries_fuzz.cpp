// A release archive's entries as the updater checks them before writing
// anything: where each name lands, each entry's bytes, and where a link
// entry points. No crash, no allocation of a size the archive only
// announces, a name that passes has no empty, "." or ".." component, and a
// link that passes never climbs above the folder.
#include <sys/stat.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "update_entries.hpp"

namespace {

struct zip_discarder {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};

void check_components(const std::vector<std::string>& components) {
  if (components.empty()) __builtin_trap();
  for (const auto& c : components) {
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos) __builtin_trap();
  }
}

// The lowest folder depth a link's text reaches, counted from the folder.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::desktop;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(data, size, 0, &error);
  if (src == nullptr) {
    zip_error_fini(&error);
    return 0;
  }
  std::unique_ptr<zip_t, zip_discarder> za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  zip_error_fini(&error);
  if (!za) {
    zip_source_free(src);
    return 0;
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) return 0;
    const auto components = safe_components(st.name);
    if (!components) continue;
    check_components(*components);
    auto content = read_entry(za.get(), index, (st.valid & ZIP_STAT_SIZE) ? st.size : 0);
    if (!content) continue;
    if (content->size() != st.size) __builtin_trap();
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && S_ISLNK(static_cast<mode_t>(attributes >> 16))) {
      if (link_stays_inside(*components, *content) && lowest_depth(*components, *content) < 0) __builtin_trap();
    }
  }
  return 0;
}
