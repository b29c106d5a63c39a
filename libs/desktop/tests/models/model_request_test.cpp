/*
 * Tests how a model-request payload is checked and turned into a request body, and how the command
 * that posts it to the tracker behaves. good_payload builds a payload that meets every rule, and
 * with and without derive copies that change, add or drop one member, so each table case differs
 * from it in one place. The first two tests run these tables through read_model_request and
 * model_request_body. request_fixture then points the state's tracker at a fake hub and runs
 * request_model_command, checking what the hub received, the answer, and the model.request events.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "cvn/desktop/models/model_library.hpp"
#include "cvn/testkit/fake_hub.hpp"
#include "cvn/testkit/ports.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using test::command_fixture;

// Meets every rule: a 40-character hex revision, a 64-character hex digest, and a byte count given
// as an unsigned integer.
json good_payload() {
  return {{"hf_repo", "org/model-gguf"},
          {"hf_revision", std::string(40, 'a')},
          {"artifact_path", "sub/model-Q4_K_M.gguf"},
          {"artifact_sha256", std::string(64, 'b')},
          {"artifact_bytes", 4'500'000'000ULL},
          {"quant_method", "q4_k_m"},
          {"quant_bits", 4},
          {"display_name", "model-gguf (q4_k_m)"}};
}

// Replaces the member, or adds it when the key is absent, as the "notes" extra-member case does.
json with(const std::string& key, json value) {
  json p = good_payload();
  p[key] = std::move(value);
  return p;
}

json without(const std::string& key) {
  json p = good_payload();
  p.erase(key);
  return p;
}

TEST(ModelRequest, AcceptsPayloadsAtTheirLimits) {
  // A 64-character digest that starts "ABCdef" and continues with 58 'a's, so upper- and
  // lower-case hex appear together.
  std::string mixed_case(64, 'a');
  mixed_case.replace(0, 6, "ABCdef");
  const std::vector<std::pair<const char*, json>> accepted = {
      {"as_sent", good_payload()},
      {"capital_revision", with("hf_revision", std::string(40, 'A'))},
      {"mixed_case_digest", with("artifact_sha256", mixed_case)},
      {"path_of_200_bytes", with("artifact_path", std::string(200, 'p'))},
      {"name_of_80_bytes", with("display_name", std::string(80, 'n'))},
      {"quant_bits_8", with("quant_bits", 8)},
      {"method_of_24_bytes", with("quant_method", std::string(24, 'm'))},
      {"extra_member", with("notes", "ignored")},
  };
  // SCOPED_TRACE labels any failing expectation with the case name.
  for (const auto& [name, payload] : accepted) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read_model_request(payload));
  }
  // The body: the eight members in name order, texts unchanged.
  auto r = read_model_request(with("hf_revision", std::string(40, 'A')));
  ASSERT_TRUE(r);
  // nlohmann::json's default object keeps its keys sorted, so the dump fixes both the member set
  // and the order. The upper-case revision appears unchanged, and the byte count is written as the
  // integer 4500000000.
  EXPECT_EQ(model_request_body(*r).dump(),
            R"j({"artifact_bytes":4500000000,"artifact_path":"sub/model-Q4_K_M.gguf","artifact_sha256":")j" +
                std::string(64, 'b') + R"j(","display_name":"model-gguf (q4_k_m)","hf_repo":"org/model-gguf",)j"
                R"j("hf_revision":")j" + std::string(40, 'A') + R"j(","quant_bits":4,"quant_method":"q4_k_m"})j");
}

TEST(ModelRequest, RefusesEachBrokenRule) {
  std::string name81;
  // 27 characters of three bytes each make 81 bytes, so the 80 limit for display_name is counted
  // in bytes, not characters.
  for (int i = 0; i < 27; ++i) name81 += "\u20AC";  // three bytes each
  // The length cases sit one past the accepted limits: revision 39 and 41, path 201, digest 63,
  // method 25, and bits 0 and 9 against the accepted 8. 4.5e9 is refused because it is a
  // floating-point number, even though it is whole.
  const std::vector<std::pair<const char*, json>> refused = {
      {"not_an_object", json::array({good_payload()})},
      {"null", nullptr},
      {"repo_without_slash", with("hf_repo", "model")},
      {"repo_dot_dot", with("hf_repo", "../x")},
      {"revision_39", with("hf_revision", std::string(39, 'a'))},
      {"revision_41", with("hf_revision", std::string(41, 'a'))},
      {"revision_not_hex", with("hf_revision", std::string(39, 'a') + "g")},
      {"path_with_space", with("artifact_path", "a b.gguf")},
      {"path_with_backslash", with("artifact_path", "a\\b.gguf")},
      {"path_non_ascii", with("artifact_path", "\u00E9.gguf")},
      {"path_of_201_bytes", with("artifact_path", std::string(201, 'p'))},
      {"path_empty", with("artifact_path", "")},
      {"digest_63", with("artifact_sha256", std::string(63, 'b'))},
      {"bytes_zero", with("artifact_bytes", 0)},
      {"bytes_with_exponent", with("artifact_bytes", 4.5e9)},
      {"bytes_negative", with("artifact_bytes", -1)},
      {"bytes_missing", without("artifact_bytes")},
      {"method_empty", with("quant_method", "")},
      {"method_of_25_bytes", with("quant_method", std::string(25, 'm'))},
      {"bits_zero", with("quant_bits", 0)},
      {"bits_nine", with("quant_bits", 9)},
      {"bits_as_text", with("quant_bits", "4")},
      {"name_of_81_bytes", with("display_name", name81)},
      {"name_not_text", with("display_name", 5)},
  };
  for (const auto& [name, payload] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_model_request(payload));
  }
}

struct request_fixture {
  command_fixture f;
  testkit::fake_hub hub{identity::key_pair::from_seed(identity::ed25519_seed{}).verifying()};
  // The tracker is set before any run, so every command in the fixture posts to the fake hub.
  request_fixture() { f.lock()->tracker = hub.base_url(); }
  body_result run(json payload) { return f.run(request_model_command(f.ctx(), std::move(payload))); }
  // Keeps only model.request events, so the counts ignore any other event the command context
  // logs.
  std::vector<json> request_events() {
    std::vector<json> out;
    for (auto& e : f.events())
      if (e["event"] == "model.request") out.push_back(e);
    return out;
  }
};

TEST(ModelRequestCommand, PostsUnsignedAndAnswersTheHubsJson) {
  request_fixture r;
  r.hub.on("POST", "/api/v1/catalog/requests", [](const testkit::hub_request&) {
    return testkit::fake_hub::json_reply(200, {{"status", "queued"}, {"id", 17}});
  });
  // The extra "notes" member is sent along; the check on the posted body shows it is dropped.
  auto got = r.run(with("notes", "not posted"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (json{{"status", "queued"}, {"id", 17}}));
  // at(0) throws if the hub received nothing.
  const auto seen = r.hub.requests().at(0);
  EXPECT_FALSE(seen.has_authorization);
  EXPECT_FALSE(seen.has_session_header);
  EXPECT_EQ(seen.raw.header("content-type"), "application/json");
  EXPECT_EQ(json::parse(seen.raw.body), model_request_body(*read_model_request(good_payload())));
  const auto events = r.request_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "info");
  EXPECT_EQ(events[0]["repo"], "org/model-gguf");
  EXPECT_EQ(events[0]["artifact"], "sub/model-Q4_K_M.gguf");

  // A refused payload records nothing and sends nothing.
  auto refused = r.run(json::array());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "request payload failed validation");
  EXPECT_EQ(r.hub.requests().size(), 1u);
  EXPECT_EQ(r.request_events().size(), 1u);
}

TEST(ModelRequestCommand, Failures) {
  request_fixture r;
  // The expected error texts include the full request URL.
  const std::string url = r.hub.base_url() + "/api/v1/catalog/requests";
  r.hub.on("POST", "/api/v1/catalog/requests", [](const testkit::hub_request&) {
    // The command's error gives the HTTP status line and the URL, not the hub's error code or
    // message.
    return testkit::fake_hub::error_reply(409, "exists", "already requested", false);
  });
  auto rejected = r.run(good_payload());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "tracker rejected the request: HTTP status client error (409 Conflict) for url (" + url + ")");

  r.hub.on("POST", "/api/v1/catalog/requests", [](const testkit::hub_request&) {
    // A reply whose body is not JSON, so decoding the answer fails.
    testkit::scripted_reply reply;
    reply.body = "queued";
    return reply;
  });
  auto not_json = r.run(good_payload());
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error(), "error decoding response body for url (" + url + ")");

  // Unreachable: the event is still recorded.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::free_tcp_port());
  // The trailing slash is kept in the expected URL below, shown by the double slash, so the base
  // is joined without trimming.
  r.f.lock()->tracker = closed + "/";
  auto unreachable = r.run(good_payload());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(),
            "tracker unreachable: error sending request for url (" + closed + "//api/v1/catalog/requests)");
  // Each of the three failed runs logged its event, the unreachable one included.
  EXPECT_EQ(r.request_events().size(), 3u);
}

}  // namespace
}  // namespace cvn::desktop
