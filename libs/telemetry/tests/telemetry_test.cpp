#include "cvn/telemetry/telemetry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>
#include <vector>

#include "cvn/testkit/temp_dir.hpp"

namespace cvn::telemetry {
namespace {

using namespace std::chrono;

// 2026-12-14T09:07:37Z (python3: calendar.timegm).
constexpr std::int64_t fixed_unix_seconds = 1797239257;

telemetry::clock_fn fixed_clock(std::int64_t unix_seconds, milliseconds extra = {}) {
  return [=] { return system_clock::time_point(seconds(unix_seconds)) + extra; };
}

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(Telemetry, WritesLinesByteForByte) {
  struct line_case {
    const char* name;
    telemetry_level level;
    std::string event;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  };
  const std::vector<line_case> cases = {
      {"no_fields", telemetry_level::info, "node.started", {},
       R"({"ts":"2026-12-14T09:07:37Z","level":"info","event":"node.started"})"},
      {"fields_in_caller_order", telemetry_level::warn, "net.failure", {{"peer", "12D3K"}, {"stage", "dial"}},
       R"({"ts":"2026-12-14T09:07:37Z","level":"warn","event":"net.failure","peer":"12D3K","stage":"dial"})"},
      {"denied_key_as_given", telemetry_level::error, "x.y", {{"Authorization", "Bearer abcde"}},
       R"({"ts":"2026-12-14T09:07:37Z","level":"error","event":"x.y","Authorization":"[REDACTED:authorization len=12]"})"},
      {"duplicate_keys", telemetry_level::debug, "a.b", {{"k", "1"}, {"k", "2"}},
       R"({"ts":"2026-12-14T09:07:37Z","level":"debug","event":"a.b","k":"1","k":"2"})"},
      {"escapes", telemetry_level::info, "e\"v", {{"k\\", "a\"b\\c\nd\re\tf\x01g\x1f"}},
       R"({"ts":"2026-12-14T09:07:37Z","level":"info","event":"e\"v","k\\":"a\"b\\c\nd\re\tf\u0001g\u001f"})"},
      {"non_ascii_kept_invalid_replaced", telemetry_level::info, "u", {{"k", "\xc3\xa9\xff\xe2\x82"}},
       "{\"ts\":\"2026-12-14T09:07:37Z\",\"level\":\"info\",\"event\":\"u\",\"k\":\"\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {"value_masked", telemetry_level::info, "hub.call", {{"header", "Bearer sk-abcdefghij"}},
       R"({"ts":"2026-12-14T09:07:37Z","level":"info","event":"hub.call","header":"Bearer [REDACTED:API_KEY]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, log] = new_memory_telemetry(fixed_clock(fixed_unix_seconds, milliseconds(999)));
    std::vector<event_field> fields;
    for (const auto& [k, v] : c.fields) fields.push_back({k, v});
    t->record_event(c.level, c.event, fields);
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.want);
  }
}

// A secret the program holds is masked by its value wherever a field shows
// it, from the moment it is handed over; the oldest of too many is let go.
TEST(Telemetry, MasksTheValuesItIsGiven) {
  auto [t, log] = new_memory_telemetry(fixed_clock(fixed_unix_seconds));
  const std::string key = "q7Zt9pLmW2xV";  // no pattern knows it
  t->record_event(telemetry_level::info, "before", {{"note", "pasted " + key}});
  t->mask_value(key);
  t->mask_value("tiny");
  t->record_event(telemetry_level::warn, "after", {{"note", "pasted " + key}, {"tiny", "tiny"}});
  for (int i = 0; i < static_cast<int>(max_masked_values); ++i) t->mask_value("filler-value-" + std::to_string(i));
  t->record_event(telemetry_level::info, "later", {{"note", key}});
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(key), std::string::npos);
  EXPECT_EQ(lines[1], R"({"ts":"2026-12-14T09:07:37Z","level":"warn","event":"after","note":"pasted [REDACTED:SECRET]","tiny":"tiny"})");
  EXPECT_NE(lines[2].find(key), std::string::npos);
}

TEST(Telemetry, FormatsTimesInUtcWholeSeconds) {
  struct time_case {
    system_clock::time_point t;
    const char* want;
  };
  const std::vector<time_case> cases = {
      {system_clock::time_point(seconds(0)), "1970-01-01T00:00:00Z"},
      {system_clock::time_point(seconds(-1)), "1970-01-01T00:00:00Z"},
      {system_clock::time_point(seconds(-86400 * 400)), "1970-01-01T00:00:00Z"},
      {system_clock::time_point(seconds(1709251199) + milliseconds(999)), "2024-02-29T23:59:59Z"},
      {system_clock::time_point(seconds(951868800)), "2000-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_event_time(c.t), c.want) << c.want;
}

TEST(Telemetry, WritesEveryLevelByName) {
  auto [t, log] = new_memory_telemetry(fixed_clock(0));
  t->record_event(telemetry_level::debug, "e");
  t->record_event(telemetry_level::info, "e");
  t->record_event(static_cast<telemetry_level>(2), "e");
  t->record_event(telemetry_level::error, "e");
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 4u);
  const char* names[] = {"debug", "info", "warn", "error"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(nlohmann::json::parse(lines[i])["level"], names[i]);
  }
}

TEST(Telemetry, MemoryLogKeepsTheLastLines) {
  auto [t, log] = new_memory_telemetry(fixed_clock(0));
  for (int i = 1; i <= 1025; ++i) t->record_event(telemetry_level::info, "n", {{"i", std::to_string(i)}});
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), memory_log_capacity);
  EXPECT_EQ(nlohmann::json::parse(lines.front())["i"], "2");
  EXPECT_EQ(nlohmann::json::parse(lines.back())["i"], "1025");
}

TEST(Telemetry, AppendsToTheFileWithOneLineBreakPerEvent) {
  testkit::temp_dir dir;
  const auto path = dir / "node.jsonl";
  {
    std::ofstream(path) << "earlier\n";
  }
  auto sink = open_file_sink(path);
  ASSERT_TRUE(sink);
  auto t = new_telemetry(std::move(*sink), fixed_clock(fixed_unix_seconds));
  t->record_event(telemetry_level::info, "a.b", {{"v", "line\nbreak"}});
  t->record_event(telemetry_level::info, "c.d");
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_EQ(lines[1], R"({"ts":"2026-12-14T09:07:37Z","level":"info","event":"a.b","v":"line\nbreak"})");
  EXPECT_EQ(lines[2], R"({"ts":"2026-12-14T09:07:37Z","level":"info","event":"c.d"})");
}

TEST(Telemetry, TwoRecordersOnOneFileWriteOnlyWholeLines) {
  testkit::temp_dir dir;
  const auto path = dir / "node.jsonl";
  // Lines of about 20 KB make a torn or interleaved write visible.
  std::vector<std::string> keys;
  for (int i = 0; i < 80; ++i) keys.push_back("field_" + std::to_string(i));
  const std::string value(250, 'v');
  constexpr int threads_per_recorder = 3;
  constexpr int lines_per_thread = 150;

  auto a = open_file_sink(path);
  auto b = open_file_sink(path);
  ASSERT_TRUE(a && b);
  std::shared_ptr<telemetry> recorders[] = {new_telemetry(std::move(*a)), new_telemetry(std::move(*b))};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    for (int k = 0; k < threads_per_recorder; ++k) {
      threads.emplace_back([&, r, k] {
        std::vector<event_field> fields;
        const std::string who = std::to_string(r) + "/" + std::to_string(k);
        fields.push_back({"who", who});
        for (const auto& key : keys) fields.push_back({key, value});
        for (int i = 0; i < lines_per_thread; ++i) recorders[r]->record_event(telemetry_level::info, "load.test", fields);
      });
    }
  }
  for (auto& th : threads) th.join();

  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u * threads_per_recorder * lines_per_thread);
  std::map<std::string, int> per_writer;
  for (const auto& l : lines) {
    const auto j = nlohmann::json::parse(l, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(j.is_discarded()) << l.substr(0, 80);
    ASSERT_EQ(j.size(), 3u + 1u + keys.size());
    ++per_writer[j["who"].get<std::string>()];
  }
  EXPECT_EQ(per_writer.size(), 2u * threads_per_recorder);
  for (const auto& [who, n] : per_writer) EXPECT_EQ(n, lines_per_thread) << who;
}

TEST(Telemetry, OpeningFailsInAMissingFolder) {
  testkit::temp_dir dir;
  const auto sink = open_file_sink(dir / "logs" / "node.jsonl");
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error(), std::errc::no_such_file_or_directory);
}

TEST(Telemetry, KeepsWorkingWhenWritesFail) {
  // Every write to /dev/full fails with ENOSPC.
  auto sink = open_file_sink("/dev/full");
  if (!sink) GTEST_SKIP() << "/dev/full is not available";
  auto t = new_telemetry(std::move(*sink));
  t->record_event(telemetry_level::info, "lost");
  t->record_event(telemetry_level::info, "lost.too");
  t->increment_counter("node.starts");
  EXPECT_EQ(t->counter("node.starts"), 1u);
}

TEST(Telemetry, CountsAndObserves) {
  auto [t, log] = new_memory_telemetry();
  EXPECT_EQ(t->counter("node.starts"), 0u);
  t->increment_counter("node.starts");
  t->increment_counter("node.starts");
  t->observe_value("net.rtt.p50", 1.5);
  t->observe_value("net.rtt.p50", 2.25);
  EXPECT_EQ(t->counter("node.starts"), 2u);
  EXPECT_EQ(t->observed("net.rtt.p50").count, 2u);
  EXPECT_DOUBLE_EQ(t->observed("net.rtt.p50").sum, 3.75);
  EXPECT_EQ(t->observed("absent").count, 0u);
  EXPECT_TRUE(log->lines().empty());
}

}  // namespace
}  // namespace cvn::telemetry
