/*
 * Checks the GGUF metadata reader on bytes in memory (decode_gguf_metadata) and on a regular file
 * and a pipe (read_gguf_metadata). Well-formed input comes from gguf_builder. Ill-formed input is
 * assembled from header, entry_start, array_head and nested_arrays, so that each case breaks at
 * one chosen point. The tests fix which value types are kept typed and which become gguf_skipped,
 * the lossy UTF-8 decoding, the array depth limit, and the exact display_text of each refusal.
 * They also check that file and pipe reads give the same map as decoding the bytes in memory.
 */
#include "cvn/types/gguf_reader.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "gguf_fixture.hpp"

namespace cvn {
namespace {

using namespace std::string_literals;
using namespace fixture;

// Views the string's bytes as u8 without copying, so the string must stay alive for the whole
// call.
result<gguf_metadata, gguf_error> decode(const std::string& bytes) {
  return decode_gguf_metadata(as_u8(bytes));
}

// Same layout as gguf_builder::bytes, but the entry count is set freely, so a header can declare
// entries that never follow.
std::string header(std::uint32_t version, std::uint64_t entries) {
  std::string out = "GGUF";
  put_u32(out, version);
  put_u64(out, 0);
  put_u64(out, entries);
  return out;
}

// A key with a value type and the first bytes of its value.
std::string entry_start(std::string_view key, std::uint32_t type) {
  std::string out;
  put_str(out, key);
  // For key "k" the piece is 13 bytes: an 8-byte length, one key byte and four type bytes. So
  // substr(0, 11) ends two bytes into the type code.
  put_u32(out, type);
  return out;
}

// Opens an array value with its element type and count but no elements. Callers append elements as
// they choose, including fewer than declared.
std::string array_head(std::uint32_t elem, std::uint64_t count) {
  std::string out;
  put_u32(out, elem);
  put_u64(out, count);
  return out;
}

// `levels` arrays, each holding the next as its single element; the innermost
// is an empty array of u8.
std::string nested_arrays(int levels) {
  std::string v;
  // For levels 3 this writes two one-element array heads and then the empty u8 array, three arrays
  // in all; for levels of 1 or less it writes only the innermost one.
  for (int i = 1; i < levels; ++i) v += array_head(t_arr, 1);
  v += array_head(t_u8, 0);
  return v;
}

// Kept typed: u32, i32, f32, bool, string, i32 array and string array. Every other scalar type,
// and the f32 and nested arrays, are read past and stored as gguf_skipped.
TEST(GgufReader, ReadsEveryValueType) {
  std::string u64v, f64v;
  put_u64(u64v, 7);
  // The bits of the double 1.5 go in as a raw u64, and u64v serves as both the u64 and the i64
  // value.
  put_u64(f64v, std::bit_cast<std::uint64_t>(1.5));
  // a.nested is an array of two arrays: a string array holding one 1-byte string "z", then an
  // empty u8 array. a.bool is written as the byte 2 rather than 1.
  const auto bytes = gguf_builder()
                         .u32("a.u32", 4000000000u)
                         .i32("a.i32", -5)
                         .f32("a.f32", 10000.0f)
                         .raw("a.bool", t_bool, "\x02")
                         .boolean("a.false", false)
                         .str("a.str", "h\xC3\xA9llo")
                         .i32_array("a.i32s", {1, -2, 3})
                         .str_array("a.strs", {"x", "", "\xC4\xA0" "a"})
                         .u8("a.u8", 1)
                         .raw("a.i8", t_i8, "\xFF")
                         .raw("a.u16", t_u16, "\x01\x02")
                         .raw("a.i16", t_i16, "\x01\x02")
                         .raw("a.u64", t_u64, u64v)
                         .raw("a.i64", t_i64, u64v)
                         .raw("a.f64", t_f64, f64v)
                         .f32_array("a.f32s", {0.5f, -1.0f})
                         .raw("a.nested", t_arr, array_head(t_arr, 2) + array_head(t_str, 1) +
                                                     "\x01\0\0\0\0\0\0\0z"s + array_head(t_u8, 0))
                         .u32("z.after", 9)
                         .bytes();
  auto md = decode(bytes);
  ASSERT_TRUE(md) << display_text(md.error());
  // Eighteen entries, one per builder call, and no key is repeated.
  EXPECT_EQ(md->size(), 18u);
  EXPECT_EQ(std::get<std::uint32_t>(md->at("a.u32")), 4000000000u);
  EXPECT_EQ(std::get<std::int32_t>(md->at("a.i32")), -5);
  // bits is the stored pattern and value() is its reading as a float; both must match 10000.0f.
  EXPECT_EQ(std::get<gguf_f32>(md->at("a.f32")).bits, 1176256512u);
  EXPECT_EQ(std::get<gguf_f32>(md->at("a.f32")).value(), 10000.0f);
  // A bool byte of 2 is expected to read as true.
  EXPECT_TRUE(std::get<bool>(md->at("a.bool")));
  EXPECT_FALSE(std::get<bool>(md->at("a.false")));
  EXPECT_EQ(std::get<std::string>(md->at("a.str")), "h\xC3\xA9llo");
  EXPECT_EQ(std::get<std::vector<std::int32_t>>(md->at("a.i32s")),
            (std::vector<std::int32_t>{1, -2, 3}));
  const auto& strs = std::get<gguf_string_array>(md->at("a.strs"));
  EXPECT_EQ(strs.bytes, (std::vector<std::string>{"x", "", "\xC4\xA0" "a"}));
  for (const char* k : {"a.u8", "a.i8", "a.u16", "a.i16", "a.u64", "a.i64", "a.f64", "a.f32s",
                        "a.nested"}) {
    // Skipped entries keep their keys; only the value is dropped.
    EXPECT_TRUE(std::holds_alternative<gguf_skipped>(md->at(k))) << k;
  }
  // Reading the entry that follows all the skipped ones shows that each skipped value was consumed
  // to its exact length.
  EXPECT_EQ(std::get<std::uint32_t>(md->at("z.after")), 9u);
}

TEST(GgufReader, KeepsTheLaterValueOfARepeatedKey) {
  // Both entries count toward the header, but the map keeps a single key holding the second value,
  // even though its type differs from the first.
  auto md = decode(gguf_builder().u32("k", 1).str("k", "second").bytes());
  ASSERT_TRUE(md);
  ASSERT_EQ(md->size(), 1u);
  EXPECT_EQ(std::get<std::string>(md->at("k")), "second");
}

TEST(GgufReader, EmptyArraysAndEmptySection) {
  // A v3 header declaring zero entries decodes to an empty map.
  auto empty = decode(header(3, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // An empty array of the out-of-range element type 13 is accepted and skipped. The same type with
  // one element is refused as array_of_type_13.
  auto md = decode(gguf_builder()
                       .i32_array("i", {})
                       .str_array("s", {})
                       .raw("bad_type_but_empty", t_arr, array_head(13, 0))
                       .bytes());
  ASSERT_TRUE(md);
  EXPECT_TRUE(std::get<std::vector<std::int32_t>>(md->at("i")).empty());
  EXPECT_EQ(std::get<gguf_string_array>(md->at("s")).size(), 0u);
  EXPECT_TRUE(std::holds_alternative<gguf_skipped>(md->at("bad_type_but_empty")));
}

// Ill-formed UTF-8 becomes one U+FFFD per maximal subpart (the results were
// taken from Python's bytes.decode("utf-8", "replace")), in keys and string
// values; string array elements keep their raw bytes as well.
TEST(GgufReader, DecodesIllFormedUtf8Lossily) {
  struct utf8_case {
    std::string in, want;
  };
  const std::vector<utf8_case> cases = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD\xF0\x9F\x98\x80", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // The same bytes go in as a string value, as the only element of a string array, and as a key,
    // so all three decoding paths are checked.
    auto md = decode(gguf_builder().str("v", c.in).str_array("arr", {c.in}).u32(c.in, 1).bytes());
    ASSERT_TRUE(md);
    EXPECT_EQ(std::get<std::string>(md->at("v")), c.want);
    const auto& arr = std::get<gguf_string_array>(md->at("arr"));
    // bytes keeps the input unchanged, while text(0) gives the replaced form.
    EXPECT_EQ(arr.bytes.at(0), c.in);
    EXPECT_EQ(arr.text(0), c.want);
    // The key is stored under its decoded form.
    EXPECT_TRUE(md->contains(c.want));
  }
}

TEST(GgufReader, ReadsArraysNestedUpToTheDepthLimit) {
  // Exactly gguf_max_array_depth levels are accepted; nesting_beyond_limit adds one more level and
  // is refused.
  auto md = decode(gguf_builder()
                       .raw("deep", t_arr, nested_arrays(gguf_max_array_depth))
                       .u32("after", 1)
                       .bytes());
  ASSERT_TRUE(md) << display_text(md.error());
  EXPECT_TRUE(std::holds_alternative<gguf_skipped>(md->at("deep")));
  EXPECT_EQ(std::get<std::uint32_t>(md->at("after")), 1u);
}

// One refusal case: name labels it in test output, bytes is the whole input, and want is the exact
// display_text expected.
struct refusal {
  const char* name;
  std::string bytes;
  std::string want;
};
// Makes gtest print the case by its name instead of dumping its bytes.
void PrintTo(const refusal& r, std::ostream* os) { *os << r.name; }

class GgufRefusal : public testing::TestWithParam<refusal> {};

TEST_P(GgufRefusal, FailsWithItsText) {
  auto md = decode(GetParam().bytes);
  ASSERT_FALSE(md);
  EXPECT_EQ(display_text(md.error()), GetParam().want);
}

// Expected whenever a string's declared length runs past the data, whether the data is cut short
// or the length is huge, for keys as well as values.
const std::string short_string = "malformed GGUF metadata: string: failed to fill whole buffer";

// Cuts inside the magic are io errors and later ones are malformed. big_endian_version_3 writes
// the version high byte first, which reads little-endian as 3 * 2^24 = 50331648. cut_in_counts
// keeps 20 bytes: the magic, the version, the tensor count and four bytes of the entry count. For
// oversized array counts the text names the read that runs out: one i32 is read and the next
// fails, the string array reads "a" and then fails on the next length, and the nested case reads
// its empty inner array and then fails on the next type code.
INSTANTIATE_TEST_SUITE_P(
    Files, GgufRefusal,
    testing::Values(
        refusal{"empty", "", "gguf io: magic: failed to fill whole buffer"},
        refusal{"three_bytes", "GGU", "gguf io: magic: failed to fill whole buffer"},
        refusal{"wrong_magic", "GGML"s + header(3, 0).substr(4), "not a GGUF file (bad magic)"},
        refusal{"version_2", header(2, 0), "unsupported GGUF version 2 (only v3)"},
        refusal{"version_4", header(4, 0), "unsupported GGUF version 4 (only v3)"},
        refusal{"big_endian_version_3", "GGUF\0\0\0\3"s + header(3, 0).substr(8),
                "unsupported GGUF version 50331648 (only v3)"},
        refusal{"cut_in_version", "GGUF\3\0"s, "malformed GGUF metadata: u32: failed to fill whole buffer"},
        refusal{"cut_in_counts", header(3, 0).substr(0, 20),
                "malformed GGUF metadata: u64: failed to fill whole buffer"},
        refusal{"value_type_13", header(3, 1) + entry_start("k", 13),
                "malformed GGUF metadata: unsupported value type 13"},
        refusal{"cut_off_key", header(3, 1) + "\x0a\0\0\0\0\0\0\0abc"s, short_string},
        refusal{"cut_in_value_type", header(3, 1) + entry_start("k", t_u32).substr(0, 11),
                "malformed GGUF metadata: u32: failed to fill whole buffer"},
        refusal{"cut_in_string_value", header(3, 1) + entry_start("k", t_str) + "\5\0\0\0\0\0\0\0ab"s,
                short_string},
        refusal{"string_length_2_pow_40", header(3, 1) + entry_start("k", t_str) + "\0\0\0\0\1\0\0\0abc"s,
                short_string},
        refusal{"key_length_2_pow_63", header(3, 1) + "\0\0\0\0\0\0\0\x80k"s, short_string},
        refusal{"cut_in_u64_value", header(3, 1) + entry_start("k", t_u64) + "\1\2\3"s,
                "malformed GGUF metadata: u64/i64/f64: failed to fill whole buffer"},
        refusal{"cut_in_u16_value", header(3, 1) + entry_start("k", t_u16) + "\1"s,
                "malformed GGUF metadata: u16/i16: failed to fill whole buffer"},
        refusal{"cut_in_f32_value", header(3, 1) + entry_start("k", t_f32) + "\1"s,
                "malformed GGUF metadata: f32: failed to fill whole buffer"},
        refusal{"missing_bool_value", header(3, 1) + entry_start("k", t_bool),
                "malformed GGUF metadata: u8/bool: failed to fill whole buffer"},
        refusal{"i32_array_count_2_pow_40", header(3, 1) + entry_start("k", t_arr) +
                                                array_head(t_i32, 1ull << 40) + "\1\2\3\4"s,
                "malformed GGUF metadata: i32 element: failed to fill whole buffer"},
        refusal{"f32_array_count_beyond_file", header(3, 1) + entry_start("k", t_arr) +
                                                   array_head(t_f32, 1ull << 62) + "\1\2\3\4"s,
                "malformed GGUF metadata: f32: failed to fill whole buffer"},
        refusal{"string_array_count_beyond_file",
                header(3, 1) + entry_start("k", t_arr) + array_head(t_str, 1ull << 40) +
                    "\1\0\0\0\0\0\0\0a"s,
                "malformed GGUF metadata: u64: failed to fill whole buffer"},
        refusal{"string_array_element_too_long",
                header(3, 1) + entry_start("k", t_arr) + array_head(t_str, 2) +
                    "\1\0\0\0\0\0\0\0a\xff\0\0\0\0\0\0\0"s,
                short_string},
        refusal{"array_of_type_13", header(3, 1) + entry_start("k", t_arr) + array_head(13, 1),
                "malformed GGUF metadata: unsupported value type 13"},
        refusal{"nested_array_of_type_13",
                header(3, 1) + entry_start("k", t_arr) + array_head(t_arr, 1) + array_head(13, 1),
                "malformed GGUF metadata: unsupported value type 13"},
        refusal{"nested_string_too_long",
                header(3, 1) + entry_start("k", t_arr) + array_head(t_arr, 1) + array_head(t_str, 1) +
                    "\xff\0\0\0\0\0\0\0"s,
                short_string},
        refusal{"nesting_beyond_limit",
                header(3, 1) + entry_start("k", t_arr) + nested_arrays(gguf_max_array_depth + 1),
                "malformed GGUF metadata: arrays nested deeper than 16 levels"},
        refusal{"nested_array_count_beyond_file",
                header(3, 1) + entry_start("k", t_arr) + array_head(t_arr, ~0ull) + array_head(t_u8, 0),
                "malformed GGUF metadata: u32: failed to fill whole buffer"},
        refusal{"entry_count_beyond_file", header(3, 1ull << 63) + entry_start("k", t_u32) + "\1\0\0\0"s,
                "malformed GGUF metadata: u64: failed to fill whole buffer"}),
    [](const auto& p) { return std::string(p.param.name); });

// Every cut of a valid file fails, and where the cut lies decides the error
// kind: inside the magic an io error, after it a malformed one.
TEST(GgufReader, EveryTruncationFails) {
  const auto bytes = gguf_builder()
                         .str("general.architecture", "llama")
                         .str_array("tokens", {"a", "bc"})
                         .i32_array("types", {1, 2})
                         .f32_array("scores", {0.5f})
                         .boolean("b", true)
                         .bytes();
  // The uncut file must decode, so each failure below comes from the cut alone.
  ASSERT_TRUE(decode(bytes));
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto md = decode(bytes.substr(0, n));
    ASSERT_FALSE(md) << n;
    // Cuts of 0 to 3 bytes end inside the 4-byte magic.
    EXPECT_EQ(md.error().code, n < 4 ? gguf_errc::io : gguf_errc::malformed) << n;
  }
}

TEST(GgufReader, QuotesKeysInLookupErrors) {
  const gguf_error missing{gguf_errc::missing_key, "a\"b\\c\n\t\r\0\x01\x7f\xC3\xA9"s, 0};
  EXPECT_EQ(display_text(missing),
            "GGUF metadata missing required key \"a\\\"b\\\\c\\n\\t\\r\\0\\u{1}\\u{7f}\xC3\xA9\" "
            "(fail-closed)");
  const gguf_error unusable{gguf_errc::unusable_value_type, "llama.block_count", 0};
  EXPECT_EQ(display_text(unusable), "GGUF key \"llama.block_count\" has an unusable value type");
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are flushed before
  // write_file returns. For a FIFO, the open blocks until a reader opens the other end.
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file reader goes through an 8192-byte buffer; values that straddle it
// and strings longer than it must read as they do from memory.
TEST(GgufReader, FileReadEqualsMemoryDecode) {
  std::vector<std::string> tokens;
  // 3000 strings, each with an 8-byte length prefix, come to far more than 8192 bytes, so some
  // lengths and texts straddle a buffer edge; the 20000-byte string is longer than the buffer on
  // its own.
  for (int i = 0; i < 3000; ++i) tokens.push_back("tok" + std::to_string(i));
  // The trailing text after the last entry must not change the result.
  const auto bytes = gguf_builder()
                         .str_array("tokenizer.ggml.tokens", tokens)
                         .str("long", std::string(20000, 'x'))
                         .u32("after", 3)
                         .bytes() +
                     "tensor data that is never read";
  testkit::temp_dir dir;
  write_file(dir / "m.gguf", bytes);
  auto from_file = read_gguf_metadata(dir / "m.gguf");
  ASSERT_TRUE(from_file) << display_text(from_file.error());
  auto from_memory = decode(bytes);
  ASSERT_TRUE(from_memory);
  EXPECT_EQ(*from_file, *from_memory);
  EXPECT_EQ(std::get<gguf_string_array>(from_file->at("tokenizer.ggml.tokens")).size(), 3000u);

  // A declared length far beyond the file is refused from the file's size.
  write_file(dir / "huge.gguf", header(3, 1) + entry_start("k", t_str) + "\0\0\0\0\1\0\0\0abc"s);
  auto huge = read_gguf_metadata(dir / "huge.gguf");
  ASSERT_FALSE(huge);
  EXPECT_EQ(display_text(huge.error()), short_string);
}

// Through a pipe the reader cannot learn the size ahead: skipped values are
// read and dropped, and a string is taken in pieces, so a declared length of
// 2^40 ends in a short read without reserving it.
TEST(GgufReader, ReadsFromAPipeWithoutKnowingItsSize) {
  testkit::temp_dir dir;
  const auto fifo = dir / "model.pipe";
  // mkfifo returns 0 on success; the pipe lives in the temporary directory.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto good = gguf_builder()
                        .f32_array("scores", std::vector<float>(5000, 0.5f))
                        .str("name", std::string(10000, 'n'))
                        .u32("after", 4)
                        .bytes();
  const auto bad = header(3, 1) + entry_start("k", t_str) + "\0\0\0\0\1\0\0\0abc"s;
  for (const auto* bytes : {&good, &bad}) {
    // The writer needs its own thread. Opening the FIFO for writing blocks until
    // read_gguf_metadata opens it for reading, and writes block while the pipe is full.
    std::thread writer([&] { write_file(fifo, *bytes); });
    auto md = read_gguf_metadata(fifo);
    writer.join();
    if (bytes == &good) {
      ASSERT_TRUE(md) << display_text(md.error());
      EXPECT_EQ(*md, *decode(good));
    } else {
      ASSERT_FALSE(md);
      EXPECT_EQ(display_text(md.error()), short_string);
    }
  }
}

TEST(GgufReader, ReportsAFileThatCannotBeOpened) {
  testkit::temp_dir dir;
  auto md = read_gguf_metadata(dir / "absent.gguf");
  ASSERT_FALSE(md);
  // The text is the io prefix followed by the system message for a missing path.
  EXPECT_EQ(display_text(md.error()), "gguf io: No such file or directory");
}

TEST(GgufReader, ReadsTheTinyModel) {
  // tiny_model_path names a real model file from testkit. Only metadata is checked, including that
  // token texts and token types have one entry per token.
  auto md = read_gguf_metadata(testkit::tiny_model_path());
  ASSERT_TRUE(md) << display_text(md.error());
  EXPECT_EQ(std::get<std::string>(md->at("general.architecture")), "llama");
  const auto& tokens = std::get<gguf_string_array>(md->at("tokenizer.ggml.tokens"));
  const auto& types = std::get<std::vector<std::int32_t>>(md->at("tokenizer.ggml.token_type"));
  EXPECT_GT(tokens.size(), 30000u);
  EXPECT_EQ(tokens.size(), types.size());
  EXPECT_EQ(std::get<std::string>(md->at("tokenizer.ggml.model")), "gpt2");
}

}  // namespace
}  // namespace cvn
