/*
 * Keeps the updater's status as a small state machine and renders it for the page.
 * apply_updater_change accepts a change only from the phases listed for it and otherwise leaves
 * the status as it was. present_updater_status turns a status into a display line plus optional
 * version, reason and progress fields, and updater_status_json packs those into an object.
 * progress_gate thins progress reports, and download_failure words download errors.
 */
#include "cvn/desktop/core/update_status.hpp"

#include <cstdio>

namespace cvn::desktop {
namespace {

// Bytes as megabytes (10^6) with one digit after the point.
std::string megabytes(std::uint64_t bytes) {
  char buf[64];
  // Rounded to one decimal: 1,234,567 bytes gives "1.2".
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1000000.0);
  return buf;
}

// A zero total counts as unknown, which also keeps percent_of from dividing by zero.
bool known_total(const updater_status& s) { return s.total && *s.total != 0; }

// downloaded × 100 / total rounded down, capped at 100. The product is exact
// for any count a download can reach (the cap is far below 2^64 / 100).
std::uint64_t percent_of(std::uint64_t downloaded, std::uint64_t total) {
  if (downloaded >= total) return 100;
  // Example: 500 of 2,000 gives 50,000 / 2,000 = 25.
  if (downloaded <= UINT64_MAX / 100) return downloaded * 100 / total;
  return downloaded / (total / 100);
}

}  // namespace

std::string_view phase_name(update_phase p) noexcept {
  switch (p) {
    case update_phase::disabled: return "disabled";
    case update_phase::idle: return "idle";
    case update_phase::checking: return "checking";
    case update_phase::up_to_date: return "up_to_date";
    case update_phase::available: return "available";
    case update_phase::downloading: return "downloading";
    case update_phase::ready: return "ready";
    case update_phase::check_failed: return "check_failed";
    case update_phase::install_failed: return "install_failed";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// Answers whether the change applied. Each accepted change assigns a fresh status, so fields the
// new phase does not carry (reason, counters, version) are cleared. A checking change restarts
// from any phase except disabled and ready, including both failure phases.
bool apply_updater_change(updater_status& s, const updater_status_change& c) {
  const auto in = [&](std::initializer_list<update_phase> phases) {
    for (auto p : phases) {
      if (s.phase == p) return true;
    }
    return false;
  };
  using P = update_phase;
  switch (c.kind) {
    case update_change_kind::checking:
      if (in({P::disabled, P::ready})) return false;
      s = {.phase = P::checking};
      return true;
    case update_change_kind::check_failed:
      if (!in({P::checking})) return false;
      s = {.phase = P::check_failed, .reason = c.text};
      return true;
    case update_change_kind::up_to_date:
      if (!in({P::checking})) return false;
      s = {.phase = P::up_to_date};
      return true;
    case update_change_kind::available:
      if (!in({P::checking})) return false;
      s = {.phase = P::available, .version = c.text};
      return true;
    case update_change_kind::progress:
      if (!in({P::available, P::downloading})) return false;
      // The version learned in the available phase is carried into downloading and ready; the
      // counters come from the change.
      s = {.phase = P::downloading, .version = std::move(s.version), .downloaded = c.downloaded, .total = c.total};
      return true;
    case update_change_kind::ready:
      if (!in({P::available, P::downloading})) return false;
      s = {.phase = P::ready, .version = std::move(s.version)};
      return true;
    case update_change_kind::install_failed:
      if (!in({P::available, P::downloading, P::ready})) return false;
      s = {.phase = P::install_failed, .reason = c.text};
      return true;
  }
  return false;
}

// Each phase sets the line; version, reason and progress are filled only for the phases that carry
// them.
updater_view present_updater_status(const updater_status& s) {
  updater_view v;
  v.phase = std::string(phase_name(s.phase));
  switch (s.phase) {
    case update_phase::disabled: v.line = "updates: off (CVN_NO_AUTOUPDATE)"; break;
    case update_phase::idle: v.line = "update: not checked yet"; break;
    case update_phase::checking: v.line = "checking for update\u2026"; break;
    case update_phase::up_to_date: v.line = "up to date"; break;
    case update_phase::available:
      v.version = s.version;
      v.line = "update available \u2192 v" + s.version;
      break;
    case update_phase::downloading:
      v.version = s.version;
      // With a known total, 30,000,000 of 120,000,000 bytes gives progress "30.0 / 120.0 MB" and a
      // line ending in "25%".
      if (known_total(s)) {
        v.progress = megabytes(s.downloaded) + " / " + megabytes(*s.total) + " MB";
        v.line = "downloading v" + s.version + "\u2026 " + std::to_string(percent_of(s.downloaded, *s.total)) + "%";
      } else {
        v.progress = megabytes(s.downloaded) + " MB";
        // Without a total, the line shows whole megabytes, rounded down: 2,500,000 bytes gives "2
        // MB" here but "2.5 MB" in progress.
        v.line = "downloading v" + s.version + "\u2026 " + std::to_string(s.downloaded / 1000000) + " MB";
      }
      break;
    case update_phase::ready:
      v.version = s.version;
      v.line = "v" + s.version + " ready, restarting\u2026";
      break;
    case update_phase::check_failed:
      v.reason = s.reason;
      v.line = "update check failed \u2014 " + s.reason;
      break;
    case update_phase::install_failed:
      v.reason = s.reason;
      v.line = "update failed \u2014 this version keeps running (" + s.reason + ")";
      break;
  }
  return v;
}

nlohmann::json updater_status_json(const updater_status& s) {
  const auto v = present_updater_status(s);
  // Absent fields become JSON null, so the object always has all five keys.
  const auto opt = [](const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(); };
  nlohmann::json out = nlohmann::json::object();
  out["line"] = v.line;
  out["phase"] = v.phase;
  out["progress"] = opt(v.progress);
  out["reason"] = opt(v.reason);
  out["version"] = opt(v.version);
  return out;
}

// The key is the whole percent when the total is known, else the count of
// update_progress_step_bytes steps. Only a change of key is sent, and the first call always sends.
// Example: with a total of 1,000, downloads of 5 and then 9 both give key 0, so the second is
// suppressed.
bool progress_gate::should_send(std::uint64_t downloaded, std::optional<std::uint64_t> total) noexcept {
  // The caller sends nothing above the cap, so downloaded * 100 fits.
  const std::uint64_t key =
      total && *total != 0 ? downloaded * 100 / *total : downloaded / update_progress_step_bytes;
  if (last_key_ && *last_key_ == key) return false;
  last_key_ = key;
  return true;
}

std::string download_failure::text() const {
  switch (kind) {
    case download_failure_kind::timeout: return "download timeout";
    case download_failure_kind::too_large:
      return "download exceeded the " + std::to_string(update_download_cap_mib) + " MiB cap";
    case download_failure_kind::failed: return "download: " + error;
  }
  return "download failed";
}

std::string download_failure::event_detail() const {
  // Only the size-cap failure adds the byte count received.
  if (kind == download_failure_kind::too_large) {
    return text() + " (" + std::to_string(received) + " bytes received)";
  }
  return text();
}

}  // namespace cvn::desktop
