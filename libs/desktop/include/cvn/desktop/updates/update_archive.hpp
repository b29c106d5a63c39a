#pragma once
// Reading a release archive, a ZIP held in memory, without trusting it:
// entry names that stay inside the folder, links that resolve inside it
// through every link of the release, and entry contents streamed in
// pieces under a bound on each entry, on the whole release and on the
// whole release measured against its packed size.
//
// No file-system access: the unpacking that writes files is in
// update_install.cpp.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/desktop/updates/update_error.hpp"
#include "cvn/types/result.hpp"

struct zip;  // libzip's archive

namespace cvn::desktop {

// A release unpacks to at most this much per entry, in all, and in all
// relative to the archive's own size (with a floor, so that a small release
// of text is never refused for compressing well).
inline constexpr std::uint64_t default_max_entry_bytes = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr std::uint64_t default_max_total_bytes = std::uint64_t{2} << 30;  // 2 GiB
inline constexpr std::uint64_t default_max_unpack_ratio = 32;
inline constexpr std::uint64_t default_ratio_floor_bytes = std::uint64_t{64} << 20;  // 64 MiB
// A link's target is a path: no longer than the system's longest one, 4095
// bytes before its terminating zero (PATH_MAX); a longer one the system
// would refuse to make.
inline constexpr std::uint64_t max_link_target_bytes = 4095;
// An entry's name, well below the system's longest path (4096 bytes) so
// that the staging folder's path fits in front of it. A release's names are
// a few dozen bytes.
inline constexpr std::size_t max_entry_name_bytes = 1024;
// The paths a release may bring: its entries and the folders they sit in,
// each counted once. Empty files and folders cost nothing against the size
// bounds but a file-system entry each (and a file an fsync); a release holds
// about a hundred.
inline constexpr std::size_t max_release_entries = 10000;
// Links followed while resolving one link before it counts as a loop.
inline constexpr int max_link_hops = 40;
// The piece in which an entry is read and written.
inline constexpr std::size_t unpack_piece_bytes = 64 * 1024;

struct unpack_limits {
  std::uint64_t max_entry_bytes = default_max_entry_bytes;
  std::uint64_t max_total_bytes = default_max_total_bytes;
  std::uint64_t max_ratio = default_max_unpack_ratio;  // unpacked bytes per packed byte
  std::uint64_t ratio_floor_bytes = default_ratio_floor_bytes;
};

// What one archive may still unpack to.
class unpack_budget {
 public:
  unpack_budget(const unpack_limits& limits, std::uint64_t packed_bytes);

  // The refusal when an entry of `entry_bytes` in all would pass a bound,
  // counting what the entries before it have used (entry_over_limit,
  // release_over_total or release_over_ratio); nothing when it fits.
  std::optional<update_error> refusal(std::uint64_t entry_bytes) const;
  void spend(std::uint64_t bytes) noexcept { spent_ += bytes; }
  std::uint64_t spent() const noexcept { return spent_; }

 private:
  std::uint64_t max_entry_;
  std::uint64_t max_total_;
  bool total_is_ratio_;  // whether the packed size times the ratio binds
  std::uint64_t ratio_;
  std::uint64_t spent_ = 0;
};

struct zip_archive_discard {
  void operator()(zip* za) const noexcept;
};
using zip_archive = std::unique_ptr<zip, zip_archive_discard>;

// Opens the archive in `bytes`, which must outlive it, with libzip's
// consistency checks; fails with not_an_archive, or with
// release_too_many_entries when its end records announce more than
// max_release_entries (weighed before libzip reads an entry).
result<zip_archive, update_error> open_archive(std::span<const std::uint8_t> bytes);

// The components of an entry name that stays inside the folder, or
// nothing: no absolute name, no empty, "." or ".." component, no NUL. A
// trailing "/" marks a folder and is dropped.
std::optional<std::vector<std::string>> safe_components(std::string_view name);

// The links unpacked so far: each link's path ("/"-joined components) and
// its target.
using unpacked_links = std::map<std::string, std::string, std::less<>>;

// The first link of `links`, in path order, that does not resolve to a
// place inside the folder, following every link of `links` met on the way
// (at most `max_link_hops` in all; more counts as a loop, which is refused);
// nothing when every link stays inside. An absolute or empty target, or one
// through such a link, is outside. Each link's target is walked once, its
// end remembered for the links that pass through it, so the check takes
// time in proportion to the targets' lengths together. The paths must be
// "/"-joined safe components.
std::optional<std::string> link_leading_outside(const unpacked_links& links);

// Takes one piece of an entry; its failure ends the read and is answered
// as it is.
using piece_sink = std::function<result<void, update_error>(std::string_view piece)>;

// Streams entry `index` into `sink` in pieces of at most
// `unpack_piece_bytes`, reading it to its end so that libzip checks its
// checksum. The size the entry announces is weighed against `budget`
// before anything is read, and what arrives is counted; the bytes read are
// spent from the budget. Answers the entry's length.
result<std::uint64_t, update_error> read_entry(zip* za, std::uint64_t index, unpack_budget& budget,
                                               const piece_sink& sink);

}  // namespace cvn::desktop
