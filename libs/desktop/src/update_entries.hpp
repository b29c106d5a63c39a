#pragma once
// The checks the updater makes on each entry of a release archive before it
// writes anything: where the entry's name lands, where a link entry points,
// and the entry's bytes. Kept apart from the unpacking so that they can be
// fuzzed without touching files.

#include <zip.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/types/result.hpp"

namespace cvn::desktop {

// The components of an entry name that stays inside the staging folder, or
// nothing. A trailing "/" marks a folder and is dropped.
std::optional<std::vector<std::string>> safe_components(std::string_view name);

// Whether a link at `components` (its own name last) pointing to `target`
// resolves to a place inside the staging folder.
bool link_stays_inside(const std::vector<std::string>& components, std::string_view target);

// The bytes of entry `index`, which the archive says are `size` bytes long;
// an entry of another length, or one whose checksum fails, is refused.
result<std::string, std::string> read_entry(zip_t* za, zip_uint64_t index, zip_uint64_t size);

}  // namespace cvn::desktop
