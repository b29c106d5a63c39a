/*
 * Tests reading pin text and establishing the family pin. parse_family_pin_text is checked on its
 * own, first on the accepted separators and number forms and then on inputs it must refuse. The
 * fixture runs the establish_family_pin coroutine to completion on its own io_context, hands it a
 * one-thread pool, and gives it a scripted drafting runtime as the engine. The tests show that the
 * first call tokenizes and writes a missing file, that later calls read that file even when the
 * engine now tokenizes differently, and that each failure leaves the file as it was and records no
 * event.
 */
#include "cvn/desktop/family/family_prompt_pin.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "chat_fakes.hpp"
#include "cvn/desktop/family/family_pin.hpp"
#include "cvn/telemetry/event_sink.hpp"
#include "cvn/testkit/run_coro.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using ids = std::vector<std::uint32_t>;
using json = nlohmann::json;

std::string family_prompt_pin_read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the bytes unchanged in binary mode, so CRLF endings and invalid UTF-8 bytes reach the
// file exactly as given.
void write_all(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(FamilyPinText, ReadsIdsBetweenAnyUnicodeWhiteSpace) {
  struct row {
    const char* name;
    std::string text;
    ids want;
  };
  // Ids may be separated by CR, tab, blank lines, a no-break space (U+00A0) or an ideographic
  // space (U+3000), and they may carry a leading plus or leading zeros, so "+7 007" reads as 7 and
  // 7.
  const std::vector<row> rows = {
      {"written_form", "1 2 3\n", {1, 2, 3}},
      {"crlf", "1 2 3\r\n", {1, 2, 3}},
      {"tabs_and_blank_lines", "\n1\t2\n\n\n3", {1, 2, 3}},
      {"no_break_space_and_ideographic_space", "\u00a04\u30005\u00a0", {4, 5}},
      {"plus_and_leading_zeros", "+7 007", {7, 7}},
      {"largest", "4294967295", {4294967295U}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = parse_family_pin_text(r.text);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.want);
  }
}

TEST(FamilyPinText, RefusesAnythingButIds) {
  // Refused: no ids at all, a minus sign, letters or commas, 4294967296 (one past the 32-bit
  // maximum), a value too large for 64 bits, a plus with no digits or a doubled or trailing plus,
  // hex, and an invalid UTF-8 byte.
  for (const char* text : {"", " \n\t", "-1", "1a 2", "1,2", "1 , 2", "4294967296", "99999999999999999999", "+",
                           "++1", "1+", "0x10", "1\xff"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_family_pin_text(text));
  }
}

class FamilyPromptPin : public ::testing::Test {
 protected:
  // Runs the coroutine to completion and turns the error into display text, so tests can compare
  // it as a string.
  result<established_family_pin, std::string> establish(std::shared_ptr<runtime::inference_runtime> engine) {
    auto got = testkit::run_coro(ioc_, establish_family_pin(dir_.path(), std::move(engine), recorder_, &pool_));
    if (!got) return unexpected(display_text(got.error()));
    return std::move(*got);
  }
  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& line : log_->lines()) out.push_back(json::parse(line));
    return out;
  }
  fs::path pin_path() const { return dir_ / family_pin_file_name; }

  testkit::temp_dir dir_;
  asio::io_context ioc_;
  // Passed by pointer to the coroutine; TearDown joins it so no work it runs continues past the
  // test body.
  asio::thread_pool pool_{1};
  std::shared_ptr<telemetry::telemetry> recorder_;
  std::shared_ptr<telemetry::memory_log> log_;
  // Each test gets fresh in-memory telemetry, so events() sees only that test's lines.
  void SetUp() override { std::tie(recorder_, log_) = telemetry::new_memory_telemetry(); }
  void TearDown() override { pool_.join(); }
};

TEST_F(FamilyPromptPin, WritesAMissingFileAndThenUsesItUnchanged) {
  auto engine = std::make_shared<test::drafting_runtime>(test::model_script{{17, 4, 250}, "x"});
  // No file exists yet, so the ids come from the engine's scripted tokenization {17, 4, 250} and
  // are written as "17 4 250\n".
  auto made = establish(engine);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->ids, (ids{17, 4, 250}));
  const std::string hash = family_pin_hash(ids{17, 4, 250});
  EXPECT_EQ(made->pin, (family_pin{"auto family-prompt-v1", "family-prompt-v1", 3, hash}));
  EXPECT_EQ(family_prompt_pin_read_all(pin_path()), "17 4 250\n");
  EXPECT_FALSE(fs::exists(dir_ / "family-prompt-tokens.part"));

  // Another model hosted later tokenizes differently; the pin stays.
  engine->script.prompt = {9, 9};
  // The engine now tokenizes as {9, 9}, but the file exists, so its ids win and the provenance
  // becomes "file".
  auto again = establish(engine);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->ids, (ids{17, 4, 250}));
  EXPECT_EQ(again->pin, (family_pin{"file", "family-prompt-v1", 3, hash}));
  EXPECT_EQ(family_prompt_pin_read_all(pin_path()), "17 4 250\n");

  auto ev = events();
  ASSERT_EQ(ev.size(), 2U);
  // The log redacts the hash as it does every hex blob.
  EXPECT_EQ(ev[0].dump(), json({{"ts", ev[0]["ts"]}, {"level", "info"}, {"event", "family.pin"},
                                {"provenance", "auto"}, {"version", "family-prompt-v1"}, {"tokens", "3"},
                                {"hash", ev[0]["hash"]}})
                              .dump());
  // Only the first event carries a version field. Both comparisons copy ts and hash from the event
  // itself, so only the other fields are pinned.
  EXPECT_EQ(ev[1].dump(), json({{"ts", ev[1]["ts"]}, {"level", "info"}, {"event", "family.pin"},
                                {"provenance", "file"}, {"tokens", "3"}, {"hash", ev[1]["hash"]}})
                              .dump());
}

TEST_F(FamilyPromptPin, UsesAStrictFileAsItStands) {
  // A plus sign, leading zeros, a tab and CRLF are all accepted.
  write_all(pin_path(), "+1\t002\r\n3\r\n");
  auto got = establish(nullptr);  // no engine is needed for a pin on file
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ids, (ids{1, 2, 3}));
  EXPECT_EQ(got->pin, (family_pin{"file", "family-prompt-v1", 3, family_pin_hash(ids{1, 2, 3})}));
  // The file is read as it stands and is not rewritten into the canonical form.
  EXPECT_EQ(family_prompt_pin_read_all(pin_path()), "+1\t002\r\n3\r\n");
}

TEST_F(FamilyPromptPin, FailsClosedAndLeavesTheFileAlone) {
  struct row {
    const char* name;
    std::string content;  // of the pin file, when one is placed
    bool place;
    bool no_engine;
    bool tokenize_empty;
    std::string want_prefix;
  };
  // An empty file counts as unparsable, while a byte that is not UTF-8 is reported as unreadable,
  // which is a different error.
  const std::vector<row> rows = {
      {"letter_in_an_id", "1 2x 3\n", true, false, false, std::string(family_pin_unparsable_text)},
      {"empty_file", "", true, false, false, std::string(family_pin_unparsable_text)},
      {"not_utf8", "1 2 \xff\n", true, false, false, "pin file unreadable: "},
      {"no_supervised_engine", "", false, true, false, "pinned tokenizer: no supervised engine"},
      {"empty_tokenization", "", false, false, true, std::string(family_pin_empty_prompt_text)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts with no pin file. Rows that place nothing check that a failure never creates
    // the file.
    fs::remove(pin_path());
    if (r.place) write_all(pin_path(), r.content);
    auto engine = std::make_shared<test::drafting_runtime>(test::model_script{});
    engine->tokenize_empty = r.tokenize_empty;
    auto got = establish(r.no_engine ? nullptr : engine);
    ASSERT_FALSE(got);
    // rfind with a start position of 0 only matches at the very start, so this checks that the
    // error begins with the prefix.
    EXPECT_EQ(got.error().rfind(r.want_prefix, 0), 0U) << got.error();
    if (r.place) {
      EXPECT_EQ(family_prompt_pin_read_all(pin_path()), r.content);
    } else {
      EXPECT_FALSE(fs::exists(pin_path()));
    }
  }
  fs::remove(pin_path());
  // A directory at the pin path yields the "unreadable" error and is still a directory afterwards.
  fs::create_directory(pin_path());
  auto dir_in_place = establish(std::make_shared<test::drafting_runtime>(test::model_script{}));
  ASSERT_FALSE(dir_in_place);
  EXPECT_EQ(dir_in_place.error().rfind("pin file unreadable: ", 0), 0U) << dir_in_place.error();
  EXPECT_TRUE(fs::is_directory(pin_path()));
  // Failures leave the event to the caller.
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace cvn::desktop
