#include "cvn/desktop/updates/update_archive.hpp"

#include <zip.h>

#include <deque>

namespace cvn::desktop {
namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

// The parts of a link target, in order; empty and "." parts are kept and
// skipped by the reader.
void push_front_parts(std::deque<std::string_view>& rest, std::string_view target) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = target.find('/');
    parts.push_back(target.substr(0, slash));
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

std::string joined(const std::vector<std::string_view>& components) {
  std::string out;
  for (const auto c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

bool usable_target(std::string_view target) {
  return !target.empty() && target.front() != '/' && target.find('\0') == std::string_view::npos;
}

struct zip_file_closer {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

}  // namespace

unpack_budget::unpack_budget(const unpack_limits& limits, std::uint64_t packed_bytes)
    : max_entry_(limits.max_entry_bytes), max_total_(limits.max_total_bytes), total_is_ratio_(false), ratio_(limits.max_ratio) {
  const std::uint64_t by_ratio = saturating_mul(packed_bytes, limits.max_ratio);
  if (by_ratio >= limits.ratio_floor_bytes && by_ratio < max_total_) {
    max_total_ = by_ratio;
    total_is_ratio_ = true;
  } else if (by_ratio < limits.ratio_floor_bytes) {
    max_total_ = std::min(max_total_, limits.ratio_floor_bytes);
  }
}

std::optional<update_error> unpack_budget::refusal(std::uint64_t entry_bytes) const {
  if (entry_bytes > max_entry_)
    return update_error::of_number(update_errc::entry_over_limit, max_entry_);
  if (entry_bytes > max_total_ - std::min(spent_, max_total_)) {
    if (total_is_ratio_) return update_error::of_number(update_errc::release_over_ratio, ratio_);
    return update_error::of_number(update_errc::release_over_total, max_total_);
  }
  return std::nullopt;
}

void zip_archive_discard::operator()(zip* za) const noexcept { zip_discard(za); }

result<zip_archive, update_error> open_archive(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (src == nullptr) {
    auto e = update_error::of(update_errc::not_an_archive, zip_error_strerror(&error));
    zip_error_fini(&error);
    return unexpected(std::move(e));
  }
  zip_archive za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!za) {
    zip_source_free(src);
    auto e = update_error::of(update_errc::not_an_archive, zip_error_strerror(&error));
    zip_error_fini(&error);
    return unexpected(std::move(e));
  }
  zip_error_fini(&error);
  return za;
}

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

bool link_stays_inside(const std::vector<std::string>& components, std::string_view target,
                       const unpacked_links& links) {
  if (components.empty() || !usable_target(target)) return false;
  // Where the walk stands, from the folder's root; it starts in the link's
  // own folder.
  std::vector<std::string_view> at(components.begin(), components.end() - 1);
  std::deque<std::string_view> rest;
  push_front_parts(rest, target);
  int hops = 0;
  while (!rest.empty()) {
    const auto part = rest.front();
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    const auto link = links.find(joined(at));
    if (link == links.end()) continue;
    // A link on the way: its target continues from the link's folder.
    if (++hops > max_link_hops || !usable_target(link->second)) return false;
    at.pop_back();
    push_front_parts(rest, link->second);
  }
  return true;
}

result<std::uint64_t, update_error> read_entry(zip* za, std::uint64_t index, unpack_budget& budget,
                                               const piece_sink& sink) {
  const auto failed = [](update_errc code, std::string detail = {}) {
    return unexpected(update_error::of(code, std::move(detail)));
  };
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0)
    return failed(update_errc::archive_read, zip_strerror(za));
  if (!(st.valid & ZIP_STAT_SIZE)) return failed(update_errc::entry_without_size);
  // Weighed before anything is read or allocated.
  if (auto refused = budget.refusal(st.size)) return unexpected(std::move(*refused));
  std::unique_ptr<zip_file_t, zip_file_closer> f(zip_fopen_index(za, index, 0));
  if (!f) return failed(update_errc::archive_read, zip_strerror(za));
  std::vector<char> piece(unpack_piece_bytes);
  std::uint64_t got = 0;
  while (true) {
    // Reading on to the end lets libzip check the entry's checksum.
    const zip_int64_t n = zip_fread(f.get(), piece.data(), piece.size());
    if (n < 0) return failed(update_errc::archive_read, zip_file_strerror(f.get()));
    if (n == 0) break;
    const auto len = static_cast<std::uint64_t>(n);
    got += len;
    if (got > st.size) return failed(update_errc::entry_longer_than_announced);
    budget.spend(len);
    if (auto r = sink(std::string_view(piece.data(), static_cast<std::size_t>(len))); !r) {
      return unexpected(std::move(r).error());
    }
  }
  if (got != st.size) return failed(update_errc::entry_shorter_than_announced);
  return got;
}

}  // namespace cvn::desktop
