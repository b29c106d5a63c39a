#pragma once
// Why a step of the self-update failed: building the facility, the check,
// the download and its verification, unpacking a release and putting it in
// place. Every fallible call of updater.hpp, update_install.hpp and
// update_archive.hpp answers this one type; the update loop turns it into
// the status line and the event log's detail with display_text. Before
// that, the only texts it carries are other libraries' own (libzip's, the
// transfer's, the runtime's pins check).

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "cvn/desktop/updates/update_signature.hpp"
#include "cvn/types/json_reader.hpp"

namespace cvn::desktop {

// Each code's comment names the fields its text uses.
enum class update_errc {
  // Building the facility.
  no_update_key = 1,          // no public key is built in
  update_key_malformed,       // cause: the key's signature_error
  current_version_malformed,  // detail: this program's version
  hub_address_not_http,       // detail: the hub address
  hub_address_plain_http,     // detail: the hub address (plain http off this machine)
  own_folder_unknown,         // /proc/self/exe gave no folder
  // The check.
  manifest_unreachable,        // detail: the transfer's own text
  manifest_status,             // number: the HTTP status
  manifest_too_large,          // number: the bound on the manifest, in bytes
  manifest_malformed,          // cause: the reader's json_error
  manifest_version_too_long,   // number: the bound on a version, in bytes
  manifest_version_malformed,  // detail: the version the manifest names
  release_address_not_http,    // the manifest's url
  release_address_plain_http,  // the manifest's url, plain http off this machine
  // The download and its verification.
  no_release_offered,    // download() before a check found a release
  download_status,       // number: the HTTP status
  download_failed,       // detail: the transfer's own text
  signature_not_base64,  // the manifest's signature member
  signature_refused,     // cause: the signature_error
  version_unsigned,      // the trusted comment names no version
  version_mismatch,      // detail: the signed version; other: the announced one
  version_not_newer,     // detail: the signed version
  // Reading the archive (update_archive.hpp).
  not_an_archive,  // detail: libzip's text
  archive_read,    // detail: libzip's text
  entry_without_size,
  entry_over_limit,    // number: the bound on one entry, in bytes
  release_over_total,  // number: the bound on the release, in bytes
  release_over_ratio,  // number: unpacked bytes allowed per packed byte
  entry_longer_than_announced,
  entry_shorter_than_announced,
  // Unpacking and checking it (update_install.hpp).
  entry_unnamed,             // number: the entry's index; detail: libzip's text
  entry_name_too_long,       // number: the bound on a name, in bytes
  release_too_many_entries,  // number: the bound on the entries and folders
  entry_outside,             // detail: the entry's name
  entry_replaces_list,       // detail: the entry's name
  link_target_too_long,      // longer than max_link_target_bytes
  link_outside,              // detail: the link's path
  not_a_folder,              // detail: the path
  file_system,               // detail: the path; system
  staging_folder,            // system: mkdtemp's failure
  no_parent_folder,          // detail: the install folder
  unpack_fault,              // detail: the exception's text
  no_program,                // detail: the program's file name
  no_pins,                   // the release brings no release_pins_file
  // detail: the runtime's own text for the engine build that does not
  // match its pins (the archive reader, built without the runtime for
  // fuzzing, cannot hold the runtime's error)
  engine_pins,
  // Putting it in place.
  nothing_prepared,            // install() without a prepared release
  entry_in_the_way,            // detail: the user's entry; other: the release's file in its way
  entry_in_the_way_of_folder,  // detail: the user's entry; other: the release's folder in its way
  cannot_keep_entry,           // detail: the user's entry; system
  exchange_failed,             // detail and other: the two folders; system
  not_executable,              // detail: the program's path
  start_failed,                // detail: the program's path; system
  // Any step: an exception that escaped a blocking call.
  fault,          // detail: the exception's text
  unknown_fault,  // an exception that is no std::exception
};

// The error another check found, kept whole where it is the cause.
using update_error_cause = std::variant<std::monostate, signature_error, json_error>;

struct update_error {
  update_errc code = update_errc::unknown_fault;
  std::string detail;  // the path, name, version, address or other library's text the code names
  std::string other;   // the second one, where the code names two
  std::error_code system;    // the failed system call's error
  std::uint64_t number = 0;  // a bound, an HTTP status or an entry's index
  // The archive entry whose unpacking failed; empty for a failure that is
  // not one entry's.
  std::string entry;
  update_error_cause cause;

  // The shapes the codes' comments ask for; other fields stay empty.
  static update_error of(update_errc code, std::string detail = {}, std::string other = {}) {
    return {code, std::move(detail), std::move(other), {}, 0, {}, {}};
  }
  static update_error of_system(update_errc code, std::string detail, std::error_code system,
                                std::string other = {}) {
    return {code, std::move(detail), std::move(other), system, 0, {}, {}};
  }
  static update_error of_number(update_errc code, std::uint64_t number, std::string detail = {}) {
    return {code, std::move(detail), {}, {}, number, {}, {}};
  }
  static update_error of_cause(update_errc code, update_error_cause cause) {
    return {code, {}, {}, {}, 0, {}, std::move(cause)};
  }
};

// The text the update loop shows and records: the code's sentence, with
// "entry "<entry>": " before it where an entry is set. Defined in the
// desktop library, not in the codecs the archive reader is part of.
std::string display_text(const update_error& e);

}  // namespace cvn::desktop
