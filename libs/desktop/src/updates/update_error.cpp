/*
 * Turns an update_error into one line of display text. sentence asks three switch functions in
 * turn, grouped by phase: the check and download, the unpack, and the placing of the release. Each
 * returns nullopt for codes it does not handle, so the first one that knows the code supplies the
 * text. display_text then prefixes the entry name when the error carries one. Which fields a
 * sentence reads (detail, other, number, system, cause) depends on the code.
 */
#include "cvn/desktop/updates/update_error.hpp"

#include <optional>
#include <string>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/desktop/updates/update_archive.hpp"
#include "cvn/desktop/updates/update_install.hpp"
#include "cvn/desktop/updates/updater.hpp"
#include "cvn/dns/outbound_url.hpp"

namespace cvn::desktop {
namespace {

// One mebibyte, 1048576 bytes, the unit for sizes that divide evenly.
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

std::string amount_text(std::uint64_t n) {
  // Exact multiples print in MiB and anything else as raw bytes, so no rounding hides a limit. For
  // example, 2097152 gives "2 MiB", 1500000 gives "1500000 bytes", and 0 gives "0 MiB".
  if (n % mib == 0) return std::to_string(n / mib) + " MiB";
  return std::to_string(n) + " bytes";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The cause's own text; empty when the code carries none.
std::string cause_text(const update_error_cause& cause) {
  // The cause is a variant. Only its signature_error and json_error alternatives are read here;
  // any other alternative gives an empty string.
  if (const auto* sig = std::get_if<signature_error>(&cause)) return display_text(*sig);
  if (const auto* reader = std::get_if<json_error>(&cause)) return reader->text();
  return {};
}

// Building the facility, the check, the download and its verification.
std::optional<std::string> check_sentence(const update_error& e) {
  // Limits and HTTP statuses come from number, names and versions from detail, and wrapped reader
  // or signature failures from cause. The default branch hands the code on to the next phase.
  switch (e.code) {
    case update_errc::no_update_key:
      return "no update key is built into this program";
    case update_errc::update_key_malformed:
      return cause_text(e.cause);
    case update_errc::current_version_malformed:
      return "this program's version " + quoted(e.detail) + " is no semantic version";
    case update_errc::hub_address_not_http:
      return "the hub address " + quoted(e.detail) + " is no http(s) address";
    case update_errc::hub_address_plain_http:
      // The subject phrase, with the quoted address, is passed in and built into the sentence
      // there.
      return dns::https_only_text("the hub address " + quoted(e.detail));
    case update_errc::own_folder_unknown:
      return "the program's own folder cannot be found";
    case update_errc::manifest_unreachable:
      return "update manifest: " + e.detail;
    case update_errc::manifest_status:
      return "update manifest: HTTP status " + std::to_string(e.number);
    case update_errc::manifest_too_large:
      return "update manifest: larger than " + amount_text(e.number);
    case update_errc::manifest_version_too_long:
      return "update manifest: the version is longer than " + std::to_string(e.number) + " bytes";
    case update_errc::manifest_malformed:
      return "update manifest: " + cause_text(e.cause);
    case update_errc::manifest_version_malformed:
      return "update manifest: the version " + quoted(e.detail) + " is no semantic version";
    case update_errc::release_address_not_http:
      return "update manifest: the release address is no http(s) address";
    case update_errc::release_address_plain_http:
      return "update manifest: " + dns::https_only_text("the release address");
    case update_errc::no_release_offered:
      return "no release to download";
    case update_errc::download_status:
      return "HTTP status " + std::to_string(e.number);
    case update_errc::download_failed:
      return e.detail;
    case update_errc::signature_not_base64:
      return "the release signature is not base64";
    case update_errc::signature_refused:
      return cause_text(e.cause);
    case update_errc::version_unsigned:
      return unsigned_version_text();
    case update_errc::version_mismatch:
      return version_mismatch_text(e.detail, e.other);
    case update_errc::version_not_newer:
      // detail holds the bare version, so "1.2.0" reads "the release v1.2.0 is not newer than this
      // version".
      return "the release v" + e.detail + " is not newer than this version";
    default:
      return std::nullopt;
  }
}

// Reading the archive, unpacking it and checking what it holds.
std::optional<std::string> unpack_sentence(const update_error& e) {
  switch (e.code) {
    case update_errc::not_an_archive:
      return "not a ZIP archive: " + e.detail;
    case update_errc::archive_read:
      return e.detail;
    case update_errc::entry_without_size:
      return "the entry announces no size";
    case update_errc::entry_over_limit:
      // Here number is the per-entry byte limit, so it goes through amount_text.
      return "larger than the " + amount_text(e.number) + " one entry may unpack to";
    case update_errc::release_over_total:
      return "the release unpacks to more than " + amount_text(e.number);
    case update_errc::release_over_ratio:
      // Here number is a multiple of the packed size, not a byte count, so it is printed plainly
      // rather than through amount_text.
      return "the release unpacks to more than " + std::to_string(e.number) +
             " times its packed size";
    case update_errc::entry_longer_than_announced:
      return "entry longer than announced";
    case update_errc::entry_shorter_than_announced:
      return "entry shorter than announced";
    case update_errc::entry_unnamed:
      // number is the entry's index in the archive, and detail is the archive library's message
      // for it.
      return "entry " + std::to_string(e.number) + ": " + e.detail;
    case update_errc::entry_name_too_long:
      return "an entry's name is longer than " + std::to_string(e.number) + " bytes";
    case update_errc::release_too_many_entries:
      return "the release has more than " + std::to_string(e.number) + " files, links and folders";
    case update_errc::entry_outside:
      return "entry " + quoted(e.detail) + " would land outside the folder";
    case update_errc::entry_replaces_list:
      return "entry " + quoted(e.detail) + " would replace the program's list of its own files";
    case update_errc::link_target_too_long:
      // The text quotes the constant itself, not a value carried in the error.
      return "a link target longer than " + std::to_string(max_link_target_bytes) + " bytes";
    case update_errc::link_outside:
      return "link " + quoted(e.detail) + " points outside the folder";
    case update_errc::not_a_folder:
      return e.detail + ": not a folder";
    case update_errc::file_system:
      // detail names the path, and system is the error code that io_error_text renders.
      return e.detail + ": " + io_error_text(e.system);
    case update_errc::staging_folder:
      return "staging folder: " + io_error_text(e.system);
    case update_errc::no_parent_folder:
      return "the install folder " + e.detail + " has no parent folder";
    case update_errc::unpack_fault:
      return "unpacking: " + e.detail;
    case update_errc::no_program:
      return "the release has no executable " + e.detail;
    case update_errc::no_pins:
      return "the release has no " + std::string(release_pins_file);
    case update_errc::engine_pins:
      return e.detail;
    default:
      return std::nullopt;
  }
}

// Putting the release in place, and faults of any step.
std::optional<std::string> placing_sentence(const update_error& e) {
  switch (e.code) {
    case update_errc::nothing_prepared:
      return "no prepared release";
    case update_errc::entry_in_the_way:
      // detail is the user's entry that is in the way, and other is the release's path at that
      // place.
      return "the program folder holds " + quoted(e.detail) + " where the release puts the file " +
             quoted(e.other);
    case update_errc::entry_in_the_way_of_folder:
      return "the program folder holds " + quoted(e.detail) +
             " where the release puts the folder " + quoted(e.other);
    case update_errc::cannot_keep_entry:
      return "the update cannot keep " + quoted(e.detail) +
             " of the program folder: " + io_error_text(e.system);
    case update_errc::exchange_failed:
      // detail and other are the two folders that failed to swap, in the order they were given.
      return "exchanging " + e.detail + " and " + e.other + ": " + io_error_text(e.system);
    case update_errc::not_executable:
      return e.detail + " is not an executable file";
    case update_errc::start_failed:
      return "starting " + e.detail + ": " + io_error_text(e.system);
    case update_errc::fault:
      return e.detail;
    case update_errc::unknown_fault:
      return "unknown failure";
    default:
      return std::nullopt;
  }
}

std::string sentence(const update_error& e) {
  // Each code appears in exactly one of the three switches, so the order only decides how many are
  // tried before one answers.
  for (auto* phase : {check_sentence, unpack_sentence, placing_sentence})
    if (auto text = phase(e)) return std::move(*text);
  // Reached for a code that none of the three switches lists.
  return "unknown failure";
}

}  // namespace

std::string display_text(const update_error& e) {
  // entry is the archive name attached to a failure inside one entry. For example, entry "bin/x"
  // with a too-long entry reads: entry "bin/x": entry longer than announced.
  if (e.entry.empty()) return sentence(e);
  return "entry " + quoted(e.entry) + ": " + sentence(e);
}

}  // namespace cvn::desktop
