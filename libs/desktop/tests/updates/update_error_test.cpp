#include "cvn/desktop/updates/update_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace cvn::desktop {
namespace {

std::error_code no_such_file() { return {ENOENT, std::generic_category()}; }

struct text_case {
  const char* name;
  update_error error;
  std::string want;
};

// The texts the status line and the event log show for the failures no
// test of the facility itself reaches with a whole text.
TEST(UpdateError, EachCodeGivesItsText) {
  const std::string enoent = "No such file or directory (os error 2)";
  const std::vector<text_case> cases = {
      {"update_key_malformed",
       update_error::of_cause(update_errc::update_key_malformed,
                              signature_error{signature_errc::malformed_key, "not an Ed25519 key"}),
       "the update public key is malformed (not an Ed25519 key)"},
      {"own_folder_unknown", update_error::of(update_errc::own_folder_unknown),
       "the program's own folder cannot be found"},
      {"manifest_unreachable",
       update_error::of(update_errc::manifest_unreachable, "Could not resolve host"),
       "update manifest: Could not resolve host"},
      {"no_release_offered", update_error::of(update_errc::no_release_offered),
       "no release to download"},
      {"download_failed", update_error::of(update_errc::download_failed, "Timeout was reached"),
       "Timeout was reached"},
      {"signature_not_base64", update_error::of(update_errc::signature_not_base64),
       "the release signature is not base64"},
      {"version_not_newer", update_error::of(update_errc::version_not_newer, "0.2.42"),
       "the release v0.2.42 is not newer than this version"},
      {"archive_read", update_error::of(update_errc::archive_read, "CRC error"), "CRC error"},
      {"entry_without_size", update_error::of(update_errc::entry_without_size),
       "the entry announces no size"},
      {"entry_longer_than_announced", update_error::of(update_errc::entry_longer_than_announced),
       "entry longer than announced"},
      {"entry_shorter_than_announced", update_error::of(update_errc::entry_shorter_than_announced),
       "entry shorter than announced"},
      {"entry_unnamed", update_error::of_number(update_errc::entry_unnamed, 3, "Invalid argument"),
       "entry 3: Invalid argument"},
      {"entry_outside", update_error::of(update_errc::entry_outside, "../x"),
       "entry \"../x\" would land outside the folder"},
      {"entry_replaces_list",
       update_error::of(update_errc::entry_replaces_list, ".corvandel-release.json"),
       "entry \".corvandel-release.json\" would replace the program's list of its own files"},
      {"file_system",
       update_error::of_system(update_errc::file_system, "/opt/app/x", no_such_file()),
       "/opt/app/x: " + enoent},
      {"staging_folder", update_error::of_system(update_errc::staging_folder, {}, no_such_file()),
       "staging folder: " + enoent},
      {"no_parent_folder", update_error::of(update_errc::no_parent_folder, "/"),
       "the install folder / has no parent folder"},
      {"unpack_fault", update_error::of(update_errc::unpack_fault, "std::bad_alloc"),
       "unpacking: std::bad_alloc"},
      {"engine_pins",
       update_error::of(update_errc::engine_pins, "engine pin verification failed: x"),
       "engine pin verification failed: x"},
      {"nothing_prepared", update_error::of(update_errc::nothing_prepared), "no prepared release"},
      {"cannot_keep_entry",
       update_error::of_system(update_errc::cannot_keep_entry, "notes.txt", no_such_file()),
       "the update cannot keep \"notes.txt\" of the program folder: " + enoent},
      {"exchange_failed",
       update_error::of_system(update_errc::exchange_failed, "/a", no_such_file(), "/b"),
       "exchanging /a and /b: " + enoent},
      {"not_executable", update_error::of(update_errc::not_executable, "/opt/app/corvandel"),
       "/opt/app/corvandel is not an executable file"},
      {"start_failed",
       update_error::of_system(update_errc::start_failed, "/opt/app/corvandel", no_such_file()),
       "starting /opt/app/corvandel: " + enoent},
      {"fault", update_error::of(update_errc::fault, "vector::reserve"), "vector::reserve"},
      {"unknown_fault", update_error::of(update_errc::unknown_fault), "unknown failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_text(c.error), c.want);
  }
}

// A failure inside one entry names the entry first, whatever failed.
TEST(UpdateError, EntryFailuresNameTheEntry) {
  auto e = update_error::of_system(update_errc::file_system, "/opt/.app.update-x/engine/lib",
                                   no_such_file());
  e.entry = "engine/lib";
  EXPECT_EQ(display_text(e),
            "entry \"engine/lib\": /opt/.app.update-x/engine/lib: No such file or directory (os "
            "error 2)");
}

}  // namespace
}  // namespace cvn::desktop
