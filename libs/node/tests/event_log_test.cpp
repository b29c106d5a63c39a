/*
 * Checks that opening the event log under a data directory creates the missing folders and appends
 * one JSON line per event to logs/node.jsonl across separate opens. It also checks that a
 * directory that cannot be created fails with an io error, while the memory fallback still accepts
 * events.
 */
#include "cvn/node/event_log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "cvn/testkit/temp_dir.hpp"

namespace cvn::node {
namespace {

namespace fs = std::filesystem;

TEST(EventLog, CreatesFoldersAndAppends) {
  testkit::temp_dir tmp;
  const auto data = tmp / "a" / "Data";
  {
    // Each open sits in its own scope, so the log is released before the next open; finding two
    // lines afterwards shows that the second open appended rather than truncated.
    auto t = open_event_log(data);
    ASSERT_TRUE(t) << display_text(t.error());
    (*t)->record_event(telemetry::telemetry_level::info, "node.started");
  }
  {
    auto t = open_event_log(data);
    ASSERT_TRUE(t);
    (*t)->record_event(telemetry::telemetry_level::info, "node.stopped");
  }
  std::ifstream in(data / "logs" / "node.jsonl");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"event\":\"node.started\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"event\":\"node.stopped\""), std::string::npos);
}

TEST(EventLog, FailsAsIoOrFallsBackToMemory) {
  testkit::temp_dir tmp;
  std::ofstream(tmp / "file") << "x";
  const auto data = tmp / "file" / "Data";  // under a regular file: cannot be made
  auto t = open_event_log(data);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, errc::io);
  EXPECT_EQ(display_text(t.error()).rfind("io error: ", 0), 0u);

  auto memory = open_event_log_or_memory(data);
  ASSERT_NE(memory, nullptr);
  memory->record_event(telemetry::telemetry_level::info, "desktop.started");
}

}  // namespace
}  // namespace cvn::node
