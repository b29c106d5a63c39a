/*
 * Checks the updater's status model. apply_updater_change moves an updater_status between phases
 * or discards a change that does not fit. present_updater_status and updater_status_json turn a
 * status into text for the page, progress_gate limits how often download progress is sent, and
 * download_failure words a failed download.
 */
#include "cvn/desktop/core/update_status.hpp"

#include <gtest/gtest.h>

namespace cvn::desktop {
namespace {

using P = update_phase;
using C = updater_status_change;

// Status in a phase with an optional version and no progress or reason.
updater_status st(P phase, std::string version = {}) {
  updater_status s;
  s.phase = phase;
  s.version = std::move(version);
  return s;
}

// Downloading status with the bytes so far and an optional total.
updater_status downloading(std::string version, std::uint64_t n, std::optional<std::uint64_t> total) {
  auto s = st(P::downloading, std::move(version));
  s.downloaded = n;
  s.total = total;
  return s;
}

// Failed status carrying the reason text.
updater_status failed(P phase, std::string reason) {
  auto s = st(phase);
  s.reason = std::move(reason);
  return s;
}

struct transition {
  const char* name;
  updater_status from;
  updater_status_change change;
  updater_status to;  // equal to `from` when the change is discarded
};

TEST(UpdaterStatus, TransitionTable) {
  // In this table, checking restarts from idle, failed and downloading, but is absorbed by
  // disabled and ready. check_failed, up_to_date and available apply from checking and are dropped
  // elsewhere. progress needs available or downloading and keeps the version, and ready comes from
  // downloading or available. install_failed is taken from ready and available and dropped from
  // checking and disabled.
  const std::vector<transition> cases = {
      {"idle_checks", st(P::idle), C::checking(), st(P::checking)},
      {"failed_checks_again", failed(P::install_failed, "x"), C::checking(), st(P::checking)},
      {"downloading_restarts", downloading("1.0.0", 5, 10), C::checking(), st(P::checking)},
      {"disabled_absorbs_checking", st(P::disabled), C::checking(), st(P::disabled)},
      {"disabled_absorbs_install_failed", st(P::disabled), C::install_failed("x"), st(P::disabled)},
      {"ready_absorbs_checking", st(P::ready, "1.0.0"), C::checking(), st(P::ready, "1.0.0")},
      {"ready_takes_install_failed", st(P::ready, "1.0.0"), C::install_failed("install: e"),
       failed(P::install_failed, "install: e")},
      {"check_failed_from_checking", st(P::checking), C::check_failed("e"), failed(P::check_failed, "e")},
      {"check_failed_outside_checking", st(P::idle), C::check_failed("e"), st(P::idle)},
      {"up_to_date_from_checking", st(P::checking), C::up_to_date(), st(P::up_to_date)},
      {"up_to_date_outside_checking", st(P::available, "1.0.0"), C::up_to_date(), st(P::available, "1.0.0")},
      {"available_from_checking", st(P::checking), C::available("1.0.0"), st(P::available, "1.0.0")},
      {"available_outside_checking", st(P::up_to_date), C::available("1.0.0"), st(P::up_to_date)},
      {"progress_carries_the_version", st(P::available, "1.0.0"), C::progress(3, 9), downloading("1.0.0", 3, 9)},
      {"progress_again", downloading("1.0.0", 3, 9), C::progress(4, std::nullopt),
       downloading("1.0.0", 4, std::nullopt)},
      {"progress_before_available", st(P::checking), C::progress(1, 2), st(P::checking)},
      {"ready_from_downloading", downloading("1.0.0", 9, 9), C::ready(), st(P::ready, "1.0.0")},
      {"ready_from_available", st(P::available, "1.0.0"), C::ready(), st(P::ready, "1.0.0")},
      {"ready_before_available", st(P::checking), C::ready(), st(P::checking)},
      {"install_failed_from_available", st(P::available, "1.0.0"), C::install_failed("d"),
       failed(P::install_failed, "d")},
      {"install_failed_from_checking", st(P::checking), C::install_failed("d"), st(P::checking)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.from;
    // The return value says whether the status changed, which is true exactly when the expected
    // result differs from the start.
    EXPECT_EQ(apply_updater_change(s, c.change), !(c.from == c.to));
    EXPECT_EQ(s, c.to);
  }
}

struct line_case {
  const char* name;
  updater_status status;
  const char* phase;
  std::optional<std::string> version;
  std::optional<std::string> progress;
  std::optional<std::string> reason;
  const char* line;
};

TEST(UpdaterStatus, EveryLine) {
  // 1500000 of 10000000 bytes is 15% and 1.5 / 10.0 MB; 1999 of 10000 is 19.99%, shown as 19%;
  // 12000000 of 10000000 would be 120% and stops at 100%. Without a total, or with a total of 0,
  // the line shows a whole MB count rounded down (8388608 gives 8, 999999 gives 0). Progress shows
  // one decimal (8.4 and 1.0).
  const std::vector<line_case> cases = {
      {"disabled", st(P::disabled), "disabled", {}, {}, {}, "updates: off (CVN_NO_AUTOUPDATE)"},
      {"idle", st(P::idle), "idle", {}, {}, {}, "update: not checked yet"},
      {"checking", st(P::checking), "checking", {}, {}, {}, "checking for update\u2026"},
      {"up_to_date", st(P::up_to_date), "up_to_date", {}, {}, {}, "up to date"},
      {"available", st(P::available, "0.3.0"), "available", "0.3.0", {}, {}, "update available \u2192 v0.3.0"},
      {"downloading_known_total", downloading("0.3.0", 1500000, 10000000), "downloading", "0.3.0",
       "1.5 / 10.0 MB", {}, "downloading v0.3.0\u2026 15%"},
      {"percent_rounds_down", downloading("0.3.0", 1999, 10000), "downloading", "0.3.0", "0.0 / 0.0 MB", {},
       "downloading v0.3.0\u2026 19%"},
      {"more_than_announced_stops_at_100", downloading("0.3.0", 12000000, 10000000), "downloading", "0.3.0",
       "12.0 / 10.0 MB", {}, "downloading v0.3.0\u2026 100%"},
      {"no_total", downloading("0.3.0", 8388608, std::nullopt), "downloading", "0.3.0", "8.4 MB", {},
       "downloading v0.3.0\u2026 8 MB"},
      {"zero_total", downloading("0.3.0", 999999, 0), "downloading", "0.3.0", "1.0 MB", {},
       "downloading v0.3.0\u2026 0 MB"},
      {"ready", st(P::ready, "0.3.0"), "ready", "0.3.0", {}, {}, "v0.3.0 ready, restarting\u2026"},
      {"check_failed", failed(P::check_failed, "offline"), "check_failed", {}, {}, "offline",
       "update check failed \u2014 offline"},
      {"install_failed", failed(P::install_failed, "download timeout"), "install_failed", {}, {},
       "download timeout", "update failed \u2014 this version keeps running (download timeout)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = present_updater_status(c.status);
    EXPECT_EQ(v.phase, c.phase);
    EXPECT_EQ(v.version, c.version);
    EXPECT_EQ(v.progress, c.progress);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.line, c.line);
  }
}

TEST(UpdaterStatus, JsonHasFiveMembersInByteOrderWithNulls) {
  // Members are in byte order, and progress and reason are null when absent.
  EXPECT_EQ(updater_status_json(st(P::available, "0.3.0")).dump(),
            "{\"line\":\"update available \u2192 v0.3.0\",\"phase\":\"available\",\"progress\":null,"
            "\"reason\":null,\"version\":\"0.3.0\"}");
}

struct gate_case {
  const char* name;
  std::optional<std::uint64_t> total;
  std::vector<std::uint64_t> counts;  // running totals after each chunk
  std::vector<bool> sends;
};

TEST(ProgressGate, OnePerPercentOrPerEightMebibytes) {
  constexpr std::uint64_t mib8 = 8388608;
  // mib8 is 8 × 1048576 bytes. With a total of 1000, counts 1, 5 and 9 stay in 0% and only the
  // first sends, while 10 enters 1% and 20 enters 2%. With no total or a zero total, a send
  // happens each time the count reaches another 8 MiB step. Past a total of 100, 150 is a new
  // percent and sends once.
  const std::vector<gate_case> cases = {
      {"first_chunk_always", 1000, {1}, {true}},
      {"same_percent_once", 1000, {1, 5, 9, 10, 19, 20}, {true, false, false, true, false, true}},
      {"no_total_steps_of_8_mib", std::nullopt, {1, mib8 - 1, mib8, 2 * mib8 - 1, 2 * mib8},
       {true, false, true, false, true}},
      {"zero_total_as_none", 0, {1, mib8 - 1, mib8}, {true, false, true}},
      {"past_the_total_keeps_counting", 100, {100, 150, 150}, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    progress_gate g;
    // A fresh gate per case, since a gate remembers across calls what it last sent.
    for (std::size_t i = 0; i < c.counts.size(); ++i) EXPECT_EQ(g.should_send(c.counts[i], c.total), c.sends[i]) << i;
  }
}

TEST(DownloadFailure, TextsAndEventDetails) {
  const download_failure timeout{download_failure_kind::timeout, 0, {}};
  // 536870913 is one byte more than 512 MiB (536870912).
  const download_failure large{download_failure_kind::too_large, 536870913, {}};
  const download_failure other{download_failure_kind::failed, 0, "connection refused"};
  EXPECT_EQ(timeout.text(), "download timeout");
  EXPECT_EQ(large.text(), "download exceeded the 512 MiB cap");
  EXPECT_EQ(large.event_detail(), "download exceeded the 512 MiB cap (536870913 bytes received)");
  EXPECT_EQ(other.text(), "download: connection refused");
  // too_large adds the byte count to its event detail; for failed the detail equals the text.
  EXPECT_EQ(other.event_detail(), other.text());
}

}  // namespace
}  // namespace cvn::desktop
