#pragma once
// The self-update facility the update loop drives (`self_updater`), and its
// Linux implementation over the hub's download service.
//
// One cycle asks, in this order: check() for a newer release; download() of
// that release, chunk by chunk, ending in its verified bytes; prepare() to
// unpack and check them beside the installed program; install(), which runs
// the before-exit hook, swaps the folders, starts the new program and ends
// this one with exit status 0. Every call blocks and runs on the blocking
// pool; one cycle's calls come one after the other, from one object.
//
// The Linux implementation:
//   - check: GET {hub}/downloads/latest.json?target=linux&arch=x86_64&
//     current_version=V (15 s), the manifest of update_manifest.hpp, read
//     up to its bound and with a version of bounded length; a release is
//     newer when its semantic version is above ours;
//   - download: GET of the manifest's url into memory, then the minisign
//     check (update_signature.hpp) against the built-in key: prehashed kind,
//     key id, both signatures, and a trusted comment whose version equals the
//     manifest's and is above ours (no downgrade, no replay of an old
//     release). Nothing is written before this passes;
//   - prepare and install: update_install.hpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cvn/desktop/updates/update_error.hpp"
#include "cvn/desktop/updates/update_install.hpp"
#include "cvn/dns/name_resolver.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

class self_updater {
 public:
  virtual ~self_updater() = default;

  // The newer release's version, or nothing when this version is current.
  virtual result<std::optional<std::string>, update_error> check() = 0;

  // Called once per received chunk with its length and the length the
  // answer announced (nothing when none, or none that reads as a number).
  // Returning false ends the transfer, which then fails.
  using chunk_fn = std::function<bool(std::uint64_t length, std::optional<std::uint64_t> total)>;

  // Downloads the release check() found and verifies it; the verified bytes.
  virtual result<std::string, update_error> download(const chunk_fn& on_chunk) = 0;

  // Unpacks and checks the verified bytes beside the installed program.
  virtual result<void, update_error> prepare(std::string release) = 0;

  // Runs the before-exit hook, then puts the prepared release in place,
  // starts it and ends this program. Returns only on failure (or where the
  // end of the program is replaced, in tests); a failure after the hook
  // leaves the hook's effects in place.
  virtual result<void, update_error> install() = 0;
};

using before_exit_hook = std::function<void()>;

// Builds the facility of one cycle with the hook its install runs first.
using self_updater_factory =
    std::function<result<std::shared_ptr<self_updater>, update_error>(before_exit_hook)>;

struct linux_updater_settings {
  std::string hub_base;            // the built-in hub address, not the `tracker` setting
  std::string public_key_base64;   // the built-in minisign public key file, base64
  std::string current_version;     // this program's semantic version
  std::chrono::milliseconds check_timeout{15000};
  // curl's own bound on the transfer; the loop's 600 s limit normally ends
  // a download first.
  std::chrono::milliseconds download_timeout{660000};
  std::optional<install_layout> layout;            // nothing: the running program's
  std::shared_ptr<dns::name_resolver> resolver;    // nothing: DNS over HTTPS from the environment
  std::function<void(int status)> exit_program;    // nothing: flush and _exit
};

// The settings built into this program: CVN_HUB_URL, CVN_UPDATE_PUBKEY and
// `current_version`.
linux_updater_settings builtin_updater_settings(std::string current_version);

// Fails when the public key or the current version cannot be read, the hub
// address gives no manifest address or the program's folder is unknown.
result<std::shared_ptr<self_updater>, update_error> make_linux_updater(
    linux_updater_settings settings, before_exit_hook hook);

self_updater_factory linux_updater_factory(linux_updater_settings settings);

// The texts with which a release whose signed version does not fit is
// refused (version_unsigned, version_mismatch).
std::string unsigned_version_text();
std::string version_mismatch_text(std::string_view signed_version, std::string_view announced);

}  // namespace cvn::desktop
