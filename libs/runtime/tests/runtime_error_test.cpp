/*
 * Checks that each runtime_error factory renders through display_text as its fixed prefix followed
 * by the given field. It also checks that runtime_descriptor::make refuses bad versions and build
 * hashes with an invalid_descriptor error whose text names the problem.
 */
#include "cvn/runtime/inference_runtime.hpp"
#include "cvn/runtime/runtime_error.hpp"

#include <gtest/gtest.h>

namespace cvn::runtime {
namespace {

TEST(RuntimeError, DisplayTextsFillTheirTemplates) {
  struct row {
    runtime_error e;
    const char* want;
  };
  // Numeric fields print in decimal as passed, and task_id 7 renders as task-7. An empty profile
  // id leaves nothing after the colon and space.
  const row rows[] = {
      {runtime_error::unsupported("kv sync"), "runtime capability not supported: kv sync"},
      {runtime_error::http("connection refused"), "http transport failure: connection refused"},
      {runtime_error::timeout(60000), "operation timed out after 60000 ms"},
      {runtime_error::api(502, "unknown", "bad gateway"), "runtime api error 502 unknown: bad gateway"},
      {runtime_error::malformed("x"), "malformed runtime response: x"},
      {runtime_error::invalid_profile(""), "invalid profile id: "},
      {runtime_error::token_out_of_range(151936), "token id 151936 outside runtime vocabulary"},
      {runtime_error::cancelled(task_id{7}), "task task-7 was cancelled"},
      {runtime_error::not_loaded(3), "handle 3 is not loaded"},
      {runtime_error::invalid_descriptor("version is empty"),
       "invalid runtime descriptor: version is empty"},
  };
  for (const auto& r : rows) EXPECT_EQ(display_text(r.e), r.want);
  // Braces inside a field are data, not placeholders.
  EXPECT_EQ(display_text(runtime_error::http("{}")), "http transport failure: {}");
}

TEST(RuntimeDescriptor, ValidatesVersionThenHash) {
  const std::string good(64, 'a');
  // A non-empty version with 64 lowercase 'a' characters is the accepted baseline; each refusal
  // below changes it in one way.
  ASSERT_TRUE(runtime_descriptor::make("llama.cpp", "v1", good));

  struct refusal {
    const char* name;
    std::string version;
    std::string hash;
    std::string want;
  };
  std::string upper = good;
  // One uppercase character keeps the length at 64, so only the case rule can refuse this hash.
  upper[10] = 'A';
  const refusal cases[] = {
      {"empty_version_wins_over_bad_hash", "", "zz", "version is empty"},
      {"one_uppercase_letter", "v1", upper, "build_hash must be 64 lowercase hex chars: " + upper},
      {"63_characters", "v1", good.substr(1), "build_hash must be 64 lowercase hex chars: " + good.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = runtime_descriptor::make("llama.cpp", c.version, c.hash);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, errc::invalid_descriptor);
    EXPECT_EQ(got.error().text, c.want);
  }
}

}  // namespace
}  // namespace cvn::runtime
