#include "cvn/desktop/updates/update_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace cvn::desktop {
namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

bool usable_target(std::string_view target) {
  return !target.empty() && target.front() != '/' && target.find('\0') == std::string_view::npos;
}

// Calls `part` with each "/"-separated part of `path`, empty ones included,
// until it answers false; answers whether it never did.
template <class Fn>
bool each_part(std::string_view path, Fn&& part) {
  while (true) {
    const auto slash = path.find('/');
    if (!part(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// Resolves the links of one release. The paths of the links and the
// folders above them form a tree of path components, node 0 the folder
// itself, so that a step down is one lookup of the component and a step up
// ("..") one parent link, whatever the depth. Below a place no link path
// passes through there is no link, so the walk only counts its depth there
// and the tree grows with the links' paths, never with their targets. A
// link's end, once resolved, is kept with the number of links followed to
// reach it, so a link met again is one step.
class link_resolver {
 public:
  explicit link_resolver(const unpacked_links& links) {
    parent_.push_back(0);
    for (const auto& [path, target] : links) {
      std::uint32_t at = 0;
      each_part(path, [&](std::string_view part) {
        const auto [it, added] =
            children_.try_emplace(key(at, part), static_cast<std::uint32_t>(parent_.size()));
        if (added) parent_.push_back(at);
        at = it->second;
        return true;
      });
      link_at_.emplace(at, links_.size());
      links_.push_back({path, target, {parent_[at], 0}});
    }
  }

  // The first link, in the order given, that does not resolve inside.
  std::optional<std::string> first_outside() {
    for (std::size_t i = 0; i < links_.size(); ++i) {
      if (!resolve(i, 0)) return std::string(links_[i].path);
    }
    return std::nullopt;
  }

 private:
  struct place {
    std::uint32_t node = 0;
    std::uint64_t below = 0;  // components under `node` that no link path passes through
  };
  struct end_place {
    place at;
    int hops = 0;  // links followed on the way, the link itself not counted
  };
  struct link {
    std::string_view path;
    std::string_view target;
    place folder;
    enum { unresolved, resolving, resolved } state = unresolved;
    end_place end{};
  };

  // A child's key: the parent's number (its bytes) and the component.
  static std::string key(std::uint32_t parent, std::string_view part) {
    std::string k(sizeof parent, '\0');
    std::memcpy(k.data(), &parent, sizeof parent);
    k.append(part);
    return k;
  }

  // Where link `i` leads, or nothing when it leads outside or into a loop.
  // `depth` counts the links being resolved around this one: each of them
  // follows this one, so past max_link_hops the outermost has followed too
  // many, and the recursion stays that shallow.
  std::optional<end_place> resolve(std::size_t i, int depth) {
    link& l = links_[i];
    if (l.state == link::resolved) return l.end;
    if (l.state == link::resolving || depth > max_link_hops || !usable_target(l.target))
      return std::nullopt;
    l.state = link::resolving;
    place at = l.folder;
    int hops = 0;
    const bool inside = each_part(l.target, [&](std::string_view part) {
      if (part.empty() || part == ".") return true;
      if (part == "..") {
        if (at.below > 0) {
          --at.below;
        } else {
          if (at.node == 0) return false;
          at.node = parent_[at.node];
        }
        return true;
      }
      if (at.below > 0) {
        ++at.below;
        return true;
      }
      const auto child = children_.find(key(at.node, part));
      if (child == children_.end()) {
        at.below = 1;
        return true;
      }
      at.node = child->second;
      const auto met = link_at_.find(at.node);
      if (met == link_at_.end()) return true;
      // A link on the way: the walk goes on from where it leads.
      const auto end = resolve(met->second, depth + 1);
      if (!end) return false;
      hops += 1 + end->hops;
      at = end->at;
      return hops <= max_link_hops;
    });
    // A failure ends the whole check, so a link left resolving is never
    // asked again.
    if (!inside) return std::nullopt;
    l.state = link::resolved;
    l.end = {at, hops};
    return l.end;
  }

  std::vector<std::uint32_t> parent_;  // by node; the folder is its own parent
  std::unordered_map<std::string, std::uint32_t> children_;
  std::unordered_map<std::uint32_t, std::size_t> link_at_;  // node -> link
  std::vector<link> links_;
};

// A little-endian number of `width` bytes at `at`; the caller keeps it
// inside `bytes`.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at,
                            std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | bytes[at + i];
  return v;
}

bool record_at(std::span<const std::uint8_t> bytes, std::size_t at, std::uint32_t signature) {
  return at <= bytes.size() - 4 && little_endian(bytes, at, 4) == signature;
}

// The most entries that any end record an archive's opening may take
// announces: each "end of central directory" record in the last 64 KiB
// (libzip chooses among them) and the ZIP64 record a locator just before
// one points to. Opening an archive reads a directory entry for each
// announced entry, so the count is weighed before that.
std::uint64_t announced_entries(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t end_record_bytes = 22;  // without its comment
  constexpr std::size_t max_comment_bytes = 65535;
  constexpr std::size_t locator_bytes = 20;       // the ZIP64 locator
  constexpr std::size_t end_record64_bytes = 56;  // without extensible data
  if (bytes.size() < end_record_bytes) return 0;
  std::uint64_t most = 0;
  const std::size_t lowest =
      bytes.size() - std::min(bytes.size(), end_record_bytes + max_comment_bytes);
  for (std::size_t at = bytes.size() - end_record_bytes + 1; at-- > lowest;) {
    if (!record_at(bytes, at, 0x06054b50)) continue;
    // The entries on this disk and in all.
    most = std::max({most, little_endian(bytes, at + 8, 2), little_endian(bytes, at + 10, 2)});
    if (at < locator_bytes || !record_at(bytes, at - locator_bytes, 0x07064b50)) continue;
    const std::uint64_t record = little_endian(bytes, at - locator_bytes + 8, 8);
    if (bytes.size() < end_record64_bytes || record > bytes.size() - end_record64_bytes ||
        !record_at(bytes, static_cast<std::size_t>(record), 0x06064b50))
      continue;
    const auto r = static_cast<std::size_t>(record);
    most = std::max({most, little_endian(bytes, r + 24, 8), little_endian(bytes, r + 32, 8)});
  }
  return most;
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
  if (announced_entries(bytes) > max_release_entries) {
    return unexpected(
        update_error::of_number(update_errc::release_too_many_entries, max_release_entries));
  }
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

std::optional<std::string> link_leading_outside(const unpacked_links& links) {
  return link_resolver(links).first_outside();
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
