/*
 * Implements the Linux self-updater: it fetches the release manifest, checks that the offered
 * version is newer, downloads and verifies the release, stages it beside the program and swaps it
 * in. linux_updater keeps state between calls. check stores the offer, download verifies against
 * that offer, prepare records the staged folder and install consumes it, so the calls must come in
 * that order. make_linux_updater validates the key, current version, hub address and install
 * layout before building an updater, and each updater holds two HTTP clients with separate
 * timeouts.
 */
#include "cvn/desktop/updates/updater.hpp"

#include <unistd.h>

#include <cstdio>
#include <span>

#include "cvn/desktop/core/built_in.hpp"
#include "cvn/desktop/core/settings_config.hpp"
#include "cvn/desktop/updates/update_manifest.hpp"
#include "cvn/desktop/updates/update_signature.hpp"
#include "cvn/dns/doh_resolver.hpp"
#include "cvn/dns/http_client.hpp"
#include "cvn/dns/outbound_url.hpp"
#include "cvn/types/base64.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

unexpected<update_error> updater_failure(update_errc code, std::string detail = {}) {
  return unexpected(update_error::of(code, std::move(detail)));
}

unexpected<update_error> cause_failure(update_errc code, update_error_cause cause) {
  return unexpected(update_error::of_cause(code, std::move(cause)));
}

unexpected<update_error> status_failure(update_errc code, int status) {
  return unexpected(update_error::of_number(code, static_cast<std::uint64_t>(status)));
}

// One instance serves repeated cycles; offer_ and staged_ carry results from one call to the next.
class linux_updater final : public self_updater {
 public:
  linux_updater(linux_updater_settings s, before_exit_hook hook, minisign_public_key key,
                semantic_version current, std::string manifest_url, install_layout layout)
      : settings_(std::move(s)),
        hook_(std::move(hook)),
        key_(std::move(key)),
        current_(std::move(current)),
        manifest_url_(std::move(manifest_url)),
        layout_(std::move(layout)),
        check_client_(client(settings_.check_timeout)),
        download_client_(client(settings_.download_timeout)) {}

  result<std::optional<std::string>, update_error> check() override {
    // What an earlier install, finished or cut short, left beside the
    // program.
    sweep_leftover_stagings(layout_);
    int status = 0;
    bool too_large = false;
    std::string body;
    // Returning false for any non-200 status stops the transfer before a body is read.
    const dns::head_sink head = [&](int code, const dns::http_headers&) {
      status = code;
      return code == 200;  // another answer's body is not read
    };
    const dns::body_sink sink = [&](std::string_view chunk) {
      // Written as a subtraction from the limit so the sum cannot overflow. body.size() never
      // exceeds the limit, because a chunk that would pass it is never appended: with 10 bytes
      // kept and a limit of 16, a 7-byte chunk sets too_large.
      too_large = chunk.size() > max_update_manifest_bytes - body.size();
      if (too_large) return false;  // ends the transfer before the piece is kept
      body.append(chunk);
      return true;
    };
    auto res = check_client_.send({"GET", manifest_url_, {{"Accept", "application/json"}}, {}},
                                  head, sink);
    // The status is checked before res, so a refused answer is reported by its code rather than as
    // a transfer failure; status stays 0 when no answer head arrived.
    if (status != 0 && status != 200) return status_failure(update_errc::manifest_status, status);
    // The size limit is likewise reported in place of the transfer error that stopping the body
    // causes.
    if (too_large) {
      return unexpected(
          update_error::of_number(update_errc::manifest_too_large, max_update_manifest_bytes));
    }
    if (!res) return updater_failure(update_errc::manifest_unreachable, res.error().text);
    auto m = parse_update_manifest(body);
    if (!m) return cause_failure(update_errc::manifest_malformed, m.error());
    // The length is bounded before parsing, and the error carries the bound itself.
    if (m->version.size() > max_update_version_bytes) {
      return unexpected(update_error::of_number(update_errc::manifest_version_too_long,
                                                max_update_version_bytes));
    }
    auto v = parse_semantic_version(m->version);
    if (!v) return updater_failure(update_errc::manifest_version_malformed, m->version);
    // The release address must pass the same outbound check as the hub address, and each refusal
    // maps to its own error.
    if (auto checked = dns::check_outbound_url(m->url); !checked) {
      switch (checked.error()) {
        case dns::outbound_url_errc::not_http:
          return updater_failure(update_errc::release_address_not_http);
        case dns::outbound_url_errc::plain_http_off_machine:
          return updater_failure(update_errc::release_address_plain_http);
      }
    }
    // An offered version equal to or below the running one means no update, reported as an empty
    // optional.
    if (*v <= current_) return std::optional<std::string>();
    // The manifest and its parsed version are kept for download and verify.
    offer_ = std::move(*m);
    offer_version_ = std::move(*v);
    return std::optional<std::string>(offer_->version);
  }

  result<std::string, update_error> download(const chunk_fn& on_chunk) override {
    // download needs a check that found a newer version first.
    if (!offer_) return updater_failure(update_errc::no_release_offered);
    std::optional<std::uint64_t> total;
    int status = 0;
    std::string body;
    const dns::head_sink head = [&](int code, const dns::http_headers& headers) {
      status = code;
      // total stays nullopt when the answer declares no length, and is passed on to on_chunk as it
      // is.
      total = dns::declared_length(headers);
      return code == 200;
    };
    const dns::body_sink sink = [&](std::string_view chunk) {
      // When on_chunk returns false the transfer stops and that chunk is not kept.
      if (!on_chunk(chunk.size(), total)) return false;
      body.append(chunk);
      return true;
    };
    auto res = download_client_.send({"GET", offer_->url, {}, {}}, head, sink);
    if (status != 0 && status != 200) return status_failure(update_errc::download_status, status);
    if (!res) return updater_failure(update_errc::download_failed, res.error().text);
    // The body is returned only after its signature and signed version pass verify.
    if (auto ok = verify(body); !ok) return unexpected(std::move(ok).error());
    return body;
  }

  result<void, update_error> prepare(std::string release) override {
    // stage_release writes the release beside the program, and its folder path is remembered for
    // install.
    auto staged = stage_release(bytes_of(release), layout_);
    if (!staged) return unexpected(std::move(staged).error());
    staged_ = std::move(*staged);
    return {};
  }

  result<void, update_error> install() override {
    // The hook runs before anything else, even when nothing was prepared.
    if (hook_) hook_();
    if (!staged_) return updater_failure(update_errc::nothing_prepared);
    const fs::path staged = *staged_;
    // Cleared at once so a staged folder is used by one install at most; a second call reports
    // nothing_prepared.
    staged_.reset();
    const fs::path& install = layout_.install_dir;
    // What is not the program's in its folder goes along into the new
    // version's folder.
    if (auto kept = adopt_foreign_entries(staged, install); !kept) {
      sweep_staging_folder(staged, install);
      return kept;
    }
    // exchange_folders swaps the staged and installed folders, so afterwards the new release sits
    // at the install path.
    if (auto x = exchange_folders(staged, install); !x) {
      sweep_staging_folder(staged, install);
      return x;
    }
    // From here the old version lives at the staging name.
    auto args = own_arguments();
    // The new program is started with the running one's own arguments, to begin once this process
    // has exited.
    if (auto started = start_after_exit(install / layout_.program_name, args); !started) {
      // Put the running version back in place; the release is swept out of
      // the way, or left for the next check's sweep.
      if (auto back = exchange_folders(staged, install); back) sweep_staging_folder(staged, install);
      return started;
    }
    sweep_staging_folder(staged, install);
    // exit_program replaces the process end when it is set; otherwise stdio buffers are flushed
    // and _exit ends the process without running destructors or atexit handlers.
    if (settings_.exit_program) {
      settings_.exit_program(0);
    } else {
      std::fflush(nullptr);
      ::_exit(0);
    }
    // Reached only when exit_program returns.
    return {};
  }

 private:
  dns::http_client client(std::chrono::milliseconds timeout) const {
    auto b = dns::http_client::builder();
    // A resolver from the settings is used when one is given, otherwise one built from the
    // environment.
    b.name_resolver(settings_.resolver ? settings_.resolver : dns::doh_resolver_from_env());
    b.timeout(timeout);
    return b.build();
  }

  result<void, update_error> verify(std::string_view release) const {
    // The manifest carries the whole minisign signature file as base64, and its decoded bytes are
    // parsed as text.
    auto sig_file = base64_decode(offer_->signature, base64_alphabet::standard, base64_padding::required);
    if (!sig_file) return updater_failure(update_errc::signature_not_base64);
    auto sig = parse_minisign_signature(
        std::string_view(reinterpret_cast<const char*>(sig_file->data()), sig_file->size()));
    if (!sig) return cause_failure(update_errc::signature_refused, sig.error());
    auto comment = verify_minisign(bytes_of(release), *sig, key_);
    if (!comment) return cause_failure(update_errc::signature_refused, comment.error());
    // The version must appear in the signed trusted comment, not only in the unsigned manifest.
    const auto version = signed_version(*comment);
    if (!version) return updater_failure(update_errc::version_unsigned);
    // The comparison is of exact text: 1.2.0 and 1.2.0+b differ here even though they compare
    // equal as versions.
    if (*version != offer_->version) {
      return unexpected(update_error::of(update_errc::version_mismatch, *version, offer_->version));
    }
    // The manifest's version was checked against ours; the signed one is
    // the same text, so this holds unless the check was skipped.
    if (!(*offer_version_ > current_))
      return updater_failure(update_errc::version_not_newer, *version);
    return {};
  }

  linux_updater_settings settings_;
  before_exit_hook hook_;
  minisign_public_key key_;
  semantic_version current_;
  std::string manifest_url_;
  install_layout layout_;
  dns::http_client check_client_;
  dns::http_client download_client_;
  // Set only by a check that found a newer version; download and verify read it.
  std::optional<update_manifest> offer_;
  std::optional<semantic_version> offer_version_;
  // Set by prepare and cleared by install.
  std::optional<fs::path> staged_;
};

}  // namespace

std::string unsigned_version_text() {
  return "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";
}

std::string version_mismatch_text(std::string_view signed_version, std::string_view announced) {
  return "The update was signed for version " + std::string(signed_version) +
         " but the update endpoint announced version " + std::string(announced) +
         ". The endpoint response may have been tampered with to force installing a different release.";
}

linux_updater_settings builtin_updater_settings(std::string current_version) {
  // Built-in hub address and update key; the other settings keep their defaults.
  linux_updater_settings s;
  s.hub_base = std::string(builtin_hub_url());
  s.public_key_base64 = std::string(built_in::update_key_base64());
  s.current_version = std::move(current_version);
  return s;
}

result<std::shared_ptr<self_updater>, update_error> make_linux_updater(
    linux_updater_settings settings, before_exit_hook hook) {
  // Checks run in order and stop at the first failure: key present, key parses, current version
  // parses, manifest address builds and passes the outbound check, install layout known.
  if (settings.public_key_base64.empty()) return updater_failure(update_errc::no_update_key);
  auto key = parse_minisign_public_key_base64(settings.public_key_base64);
  if (!key) return cause_failure(update_errc::update_key_malformed, key.error());
  auto current = parse_semantic_version(settings.current_version);
  if (!current)
    return updater_failure(update_errc::current_version_malformed, settings.current_version);
  // The manifest address carries the current version text exactly as given, not a normalised form.
  auto url = update_manifest_url(settings.hub_base, settings.current_version);
  if (!url) return updater_failure(update_errc::hub_address_not_http, settings.hub_base);
  // An address that update_manifest_url accepts can still be refused here, and is then reported as
  // plain HTTP.
  if (!dns::check_outbound_url(*url))
    return updater_failure(update_errc::hub_address_plain_http, settings.hub_base);
  // A layout from the settings wins over the one derived from the running program.
  auto layout = settings.layout ? settings.layout : running_install_layout();
  if (!layout) return updater_failure(update_errc::own_folder_unknown);
  return std::shared_ptr<self_updater>(std::make_shared<linux_updater>(
      std::move(settings), std::move(hook), std::move(*key), std::move(*current), std::move(*url),
      std::move(*layout)));
}

self_updater_factory linux_updater_factory(linux_updater_settings settings) {
  // The lambda keeps its own copy of the settings; each call passes a fresh copy to
  // make_linux_updater and builds a new updater.
  return [settings = std::move(settings)](before_exit_hook hook) { return make_linux_updater(settings, std::move(hook)); };
}

}  // namespace cvn::desktop
