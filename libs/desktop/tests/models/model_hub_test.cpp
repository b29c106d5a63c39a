/*
 * Tests the model-hub helpers and the two commands built on them. The helpers check repository
 * ids, parse quantisation tokens, clean up search queries, read search answers, pin revisions and
 * turn a file tree into sized GGUF rows. The command tests run hf_search_models_command and
 * hf_list_ggufs_command against a fake hub that records every request. They assert exact request
 * targets, headers and error texts. Listing takes two requests in order: first the repository
 * metadata to pin a revision sha, then the tree at that sha; any failure is returned as text.
 */
#include "cvn/desktop/models/model_hub.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "cvn/testkit/fake_model_hub.hpp"
#include "cvn/testkit/ports.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using test::command_fixture;

TEST(ModelHub, RepositoryIds) {
  const std::string name100(100, 'n');
  struct id_case {
    std::string id;
    bool valid;
  };
  // The accepted shape is owner/name with exactly one slash and a non-empty owner. Owner and name
  // are each at most 100 bytes, and the whole id at most 120 (100+1+19 passes, 100+1+20 fails).
  // ASCII letters, digits, '.', '-' and '_' pass, while a space or the UTF-8 bytes of é are
  // refused.
  const std::vector<id_case> cases = {
      {"owner/model", true},
      {"a.b-c_d/E.F-1", true},
      {"owner/", true},  // the name may be empty
      {std::string(100, 'o') + "/" + std::string(19, 'n'), true},  // 120 bytes
      {"owner", false},
      {"/model", false},
      {"a/b/c", false},
      {"own er/model", false},
      {"\xC3\xA9t\xC3\xA9/model", false},
      {std::string(101, 'o') + "/m", false},
      {"o/" + std::string(101, 'n'), false},
      {std::string(100, 'o') + "/" + std::string(20, 'n'), false},  // 121 bytes
      {"", false},
      // "." and ".." would travel unescaped into the hub's paths.
      {"./model", false},
      {"../model", false},
      {"owner/.", false},
      {"owner/..", false},
      {"owner/.hidden", true},
      {"owner/..x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(valid_hf_repo_id(c.id), c.valid);
  }
}

TEST(ModelHub, QuantisationTokens) {
  struct token_case {
    const char* path;
    std::optional<quant_token> want;
  };
  // Tokens match without regard to case, come back lower-case, and carry their bit width. An
  // adjoining letter or digit voids a match ("aq4_k_m", "q4_k_m2", "q5_1x"), but '-', '.', '/' and
  // a trailing '_' do not. So "Q2_K_S" yields q2_k and "Q4_0_4_4" yields q4_0. When a path holds
  // two tokens, the one earlier in the helper's table wins. IQ4_XS, f16, bf16 and a bare Q4_K
  // yield nothing.
  const std::vector<token_case> cases = {
      {"Model-Q4_K_M.gguf", quant_token{"q4_k_m", 4}},
      {"model.Q8_0.gguf", quant_token{"q8_0", 8}},
      {"model-Q2_K_S.gguf", quant_token{"q2_k", 2}},
      {"model-Q4_0_4_4.gguf", quant_token{"q4_0", 4}},
      {"model-q4_k_m-q3_k_m.gguf", quant_token{"q3_k_m", 3}},  // table order wins
      {"model-Q5_K_M-00001-of-00002.gguf", quant_token{"q5_k_m", 5}},
      {"dir/Q6_K/model.gguf", quant_token{"q6_k", 6}},
      {"q5_1x-q5_1.gguf", quant_token{"q5_1", 5}},  // the second occurrence is clear
      {"model-IQ4_XS.gguf", std::nullopt},
      {"model-Q4_K.gguf", std::nullopt},
      {"model-f16.gguf", std::nullopt},
      {"model-bf16.gguf", std::nullopt},
      {"model-q4_k_m2.gguf", std::nullopt},
      {"aq4_k_m.gguf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(find_quant_token(c.path), c.want);
  }
}

TEST(ModelHub, SearchQueries) {
  struct query_case {
    std::string query;
    std::optional<std::string> sent;
  };
  // ASCII and Unicode white space (U+3000, U+00A0) are trimmed before the length check. The 1 to
  // 100 limit counts characters, not bytes: 100 copies of é (200 bytes) pass and 101 fail. "keep"
  // marks a case whose expected result is the input itself.
  const std::vector<query_case> cases = {
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"  llama  ", "llama"},
      {"\u3000llama\u00A0", "llama"},  // Unicode white space
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'x'), std::nullopt},
      {[] { std::string s; for (int i = 0; i < 100; ++i) s += "\u00E9"; return s; }(), "keep"},
      {[] { std::string s; for (int i = 0; i < 101; ++i) s += "\u00E9"; return s; }(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = checked_search_query(c.query);
    if (!c.sent) {
      ASSERT_FALSE(got);
      EXPECT_EQ(display_text(got.error()), "search query must be 1\u2013100 characters");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.sent == "keep" ? c.query : *c.sent);
    }
  }
}

TEST(ModelHub, ReadsSearchAnswers) {
  // A non-array answer, and an empty one, give an empty array. In the list, entries without an
  // owner ("gpt2"), without an id, with a numeric id, or not objects are dropped. downloads and
  // likes fall back to 0 when negative, fractional or text. Duplicates stay, the full unsigned
  // 64-bit range survives, and the answer's order is kept.
  EXPECT_EQ(search_hits(json::object()), json::array());
  EXPECT_EQ(search_hits(json::array()), json::array());
  const json answer = json::parse(R"([
    {"id":"b/one","downloads":5,"likes":2},
    {"id":"gpt2","downloads":1},
    {"downloads":3},
    {"id":7},
    "b/not-an-object",
    {"id":"a/two","downloads":-1,"likes":1.5},
    {"id":"a/three","downloads":"9"},
    {"id":"b/one","downloads":18446744073709551615}
  ])");
  EXPECT_EQ(search_hits(answer), json::parse(R"([
    {"downloads":5,"likes":2,"repo":"b/one"},
    {"downloads":0,"likes":0,"repo":"a/two"},
    {"downloads":0,"likes":0,"repo":"a/three"},
    {"downloads":18446744073709551615,"likes":0,"repo":"b/one"}
  ])"));
}

TEST(ModelHub, PinnedRevisions) {
  const std::string ok(40, 'a');
  struct revision_case {
    const char* name;
    json answer;
    std::string want;  // the revision, or the refusal
  };
  // A sha must be exactly 40 hex digits and keeps its case. A wrong length or a non-hex digit is
  // "malformed". A missing or non-string sha, or an answer that is not an object, is "no pinned
  // revision".
  const std::vector<revision_case> cases = {
      {"lower", {{"sha", ok}}, ok},
      {"capitals_kept", {{"sha", std::string(40, 'F')}}, std::string(40, 'F')},
      {"short", {{"sha", std::string(39, 'a')}}, "hub returned a malformed revision sha"},
      {"long", {{"sha", std::string(41, 'a')}}, "hub returned a malformed revision sha"},
      {"not_hex", {{"sha", std::string(39, 'a') + "g"}}, "hub returned a malformed revision sha"},
      {"missing", {{"id", "a/b"}}, "hub returned no pinned revision"},
      {"not_text", {{"sha", 1}}, "hub returned no pinned revision"},
      {"not_object", json::array({ok}), "hub returned no pinned revision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pinned_revision(c.answer);
    EXPECT_EQ(got ? *got : display_text(got.error()), c.want);
  }
}

// Builds one tree entry of type file. A null size leaves out the "size" key, so the missing-size
// case has no key at all.
json entry(const std::string& path, json size, json lfs) {
  json e = {{"type", "file"}, {"path", path}, {"lfs", std::move(lfs)}};
  if (!size.is_null()) e["size"] = std::move(size);
  return e;
}

TEST(ModelHub, ListsQuantisedGgufFilesBySize) {
  const std::string oid(64, 'e');
  const json lfs = {{"oid", oid}, {"size", 1}};
  // Only three entries qualify. README.md is not GGUF, the upper-case .GGUF extension is refused,
  // and e-f16 has no quant token. f has no size, g a negative size, h a null lfs, and i an lfs
  // without an oid. j's oid is one character short of 64, and the empty object and bare string are
  // not entries.
  const json tree = json::array({
      entry("b-Q8_0.gguf", 300, lfs),
      entry("a-Q4_K_M.gguf", 100, lfs),
      entry("c-Q5_K_M-00001-of-00002.gguf", 300, lfs),
      entry("README.md", 10, lfs),
      entry("d-Q4_K_M.GGUF", 50, lfs),
      entry("e-f16.gguf", 50, lfs),
      entry("f-Q4_0.gguf", nullptr, lfs),
      entry("g-Q4_0.gguf", -5, lfs),
      entry("h-Q4_0.gguf", 5, nullptr),
      entry("i-Q4_0.gguf", 5, json::object()),
      entry("j-Q4_0.gguf", 5, {{"oid", std::string(63, 'e')}}),
      json::object(),
      "k-Q4_0.gguf",
  });
  // Rows are sorted by the entry's own size, ascending, and the lfs size of 1 plays no part. The
  // lfs oid becomes sha256. hw is the explanation for 100 bytes, whose 0 MB download gives the 384
  // MB RAM floor.
  const json rows = gguf_file_rows(tree);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["path"], "a-Q4_K_M.gguf");
  EXPECT_EQ(rows[0]["quant_method"], "q4_k_m");
  EXPECT_EQ(rows[0]["quant_bits"], 4);
  EXPECT_EQ(rows[0]["sha256"], oid);
  EXPECT_EQ(rows[0]["bytes"], 100);
  EXPECT_EQ(rows[0]["hw"]["ram_mb_est"], 384);
  // Equal sizes keep the tree's order.
  EXPECT_EQ(rows[1]["path"], "b-Q8_0.gguf");
  EXPECT_EQ(rows[2]["path"], "c-Q5_K_M-00001-of-00002.gguf");
  EXPECT_EQ(rows[2]["quant_method"], "q5_k_m");
  EXPECT_EQ(gguf_file_rows(json::array()), json::array());
}

TEST(ModelHub, HubAddressMovesOnlyToLoopback) {
  struct env_case {
    const char* name;
    std::optional<std::string> value;
    std::string want;
  };
  const std::vector<env_case> cases = {
      {"unset", std::nullopt, "https://huggingface.co"},
      {"loopback", "http://127.0.0.1:47181/", "http://127.0.0.1:47181"},
      {"loopback_range", "http://127.3.2.1:9", "http://127.3.2.1:9"},
      {"ipv6_loopback", "http://[::1]:9", "http://[::1]:9"},
      {"elsewhere", "https://mirror.example", "https://huggingface.co"},
      {"localhost_name", "http://localhost:9", "https://huggingface.co"},
      {"private_address", "http://10.0.0.1:9", "https://huggingface.co"},
      {"not_a_url", "127.0.0.1:9", "https://huggingface.co"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the environment lookup: CVN_MODEL_HUB_URL gets the case's value, and every other
    // name gets nothing.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      return name == "CVN_MODEL_HUB_URL" ? c.value : std::nullopt;
    };
    EXPECT_EQ(model_hub_origin(env), c.want);
  }
}

// The commands against the fake model hub.
struct hub_fixture {
  command_fixture f;
  testkit::fake_model_hub hub;

  // Both helpers run a command to completion through the command fixture, aimed at the fake hub's
  // base URL.
  body_result search(std::string query) {
    return f.run(hf_search_models_command(f.ctx(), std::move(query), hub.base_url()));
  }
  body_result list(std::string repo) { return f.run(hf_list_ggufs_command(f.ctx(), std::move(repo), hub.base_url())); }
};

// Scripted reply with a JSON content type. The body is sent as given, so malformed bodies such as
// "not json" can be served.
testkit::scripted_reply json_answer(int status, std::string body) {
  testkit::scripted_reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

TEST(ModelHubCommands, SearchSendsTheQueryAndKeepsTheAnswersOrder) {
  hub_fixture h;
  h.hub.on_api("/api/models", json_answer(200, R"([{"id":"z/llama-gguf","downloads":9},{"id":"gpt2"},
                                                   {"id":"a/llama-2","likes":3}])"));
  auto got = h.search("  llama 3 ");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, json::parse(R"([{"downloads":9,"likes":0,"repo":"z/llama-gguf"},
                                  {"downloads":0,"likes":3,"repo":"a/llama-2"}])"));
  const auto req = h.hub.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  // The query is trimmed and its space encoded as '+'. The search is fixed to GGUF repositories
  // sorted by downloads, descending, 20 at most. The result keeps the hub's order and drops
  // "gpt2".
  EXPECT_EQ(req.target, "/api/models?library=gguf&search=llama+3&sort=downloads&direction=-1&limit=20");
  EXPECT_EQ(req.header("user-agent"), "corvandel-desktop");

  // A refused query sends nothing.
  auto refused = h.search(" ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "search query must be 1\u2013100 characters");
  EXPECT_EQ(h.hub.requests().size(), 1u);
}

TEST(ModelHubCommands, SearchFailures) {
  hub_fixture h;
  // Error texts embed the full request URL, so the expected strings rebuild it from the base URL
  // and the fixed query.
  const std::string url = h.hub.base_url() + "/api/models?library=gguf&search=x&sort=downloads&direction=-1&limit=20";
  h.hub.on_api("/api/models", json_answer(503, "{}"));
  auto status = h.search("x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "HTTP status server error (503 Service Unavailable) for url (" + url + ")");

  h.hub.on_api("/api/models", json_answer(200, "not json"));
  auto body = h.search("x");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "error decoding response body for url (" + url + ")");

  // Connecting to a port taken from free_tcp_port, where the test starts no server, gives the
  // unreachable error prefixed with the host.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::free_tcp_port());
  auto unreachable = h.f.run(hf_search_models_command(h.f.ctx(), "x", closed));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "127.0.0.1 unreachable: error sending request for url (" + closed +
                                     "/api/models?library=gguf&search=x&sort=downloads&direction=-1&limit=20)");
}

TEST(ModelHubCommands, ListsTheFilesOfThePinnedRevision) {
  hub_fixture h;
  const std::string rev = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  // The metadata pins an upper-case sha, and the tree route is registered under that exact text.
  // The command must therefore use the sha as returned.
  h.hub.on_api("/api/models/org/model", json_answer(200, R"({"id":"org/model","sha":")" + rev + R"("})"));
  const std::string oid(64, 'e');
  h.hub.on_api("/api/models/org/model/tree/" + rev,
               json_answer(200, json::array({entry("m-Q8_0.gguf", 2'000'000, {{"oid", oid}}),
                                             entry("m-Q4_K_M.gguf", 1'000'000, {{"oid", oid}})})
                                    .dump()));
  auto got = h.list("org/model");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["repo"], "org/model");
  EXPECT_EQ((*got)["revision"], rev);
  ASSERT_EQ((*got)["files"].size(), 2u);
  EXPECT_EQ((*got)["files"][0]["path"], "m-Q4_K_M.gguf");
  const auto reqs = h.hub.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request fetches the tree at the pinned sha with limit=1000. Files come back
  // smallest first, so Q4_K_M (1,000,000 bytes) precedes Q8_0.
  EXPECT_EQ(reqs[1].target, "/api/models/org/model/tree/" + rev + "?limit=1000");
  EXPECT_EQ(reqs[1].header("user-agent"), "corvandel-desktop");
}

TEST(ModelHubCommands, ListingFailures) {
  hub_fixture h;
  const std::string rev(40, 'a');
  const std::string meta_url = h.hub.base_url() + "/api/models/org/m";
  const std::string tree_url = meta_url + "/tree/" + rev + "?limit=1000";
  struct listing_case {
    const char* name;
    std::string repo;
    testkit::scripted_reply meta;
    testkit::scripted_reply tree;
    std::string want;
  };
  const auto good_meta = json_answer(200, R"({"sha":")" + rev + R"("})");
  // The id is checked as given, not trimmed as a search query is. A 404 on the metadata is
  // prefixed with "repo not found: ", and other failures of either request carry their URL. A tree
  // that parses but is not an array gives "hub returned no file tree".
  const std::vector<listing_case> cases = {
      {"untrimmed_id", " org/m", good_meta, json_answer(200, "[]"), "not a valid huggingface repo id"},
      {"dot_dot", "org/..", good_meta, json_answer(200, "[]"), "not a valid huggingface repo id"},
      {"not_found", "org/m", json_answer(404, "{}"), json_answer(200, "[]"),
       "repo not found: HTTP status client error (404 Not Found) for url (" + meta_url + ")"},
      {"meta_not_json", "org/m", json_answer(200, "<html>"), json_answer(200, "[]"),
       "error decoding response body for url (" + meta_url + ")"},
      {"no_sha", "org/m", json_answer(200, "{}"), json_answer(200, "[]"), "hub returned no pinned revision"},
      {"bad_sha", "org/m", json_answer(200, R"({"sha":"abc"})"), json_answer(200, "[]"),
       "hub returned a malformed revision sha"},
      {"tree_status", "org/m", good_meta, json_answer(500, "[]"),
       "HTTP status server error (500 Internal Server Error) for url (" + tree_url + ")"},
      {"tree_not_json", "org/m", good_meta, json_answer(200, "nope"),
       "error decoding response body for url (" + tree_url + ")"},
      {"tree_not_array", "org/m", good_meta, json_answer(200, "{}"), "hub returned no file tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One hub serves every case, so both routes are registered again with this case's replies.
    h.hub.on_api("/api/models/org/m", c.meta);
    h.hub.on_api("/api/models/org/m/tree/" + rev, c.tree);
    auto got = h.list(c.repo);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  // A repository with no qualifying file is a success.
  h.hub.on_api("/api/models/org/m/tree/" + rev, json_answer(200, R"([{"path":"README.md","size":1}])"));
  auto empty = h.list("org/m");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["files"], json::array());

  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::free_tcp_port());
  auto unreachable = h.f.run(hf_list_ggufs_command(h.f.ctx(), "org/m", closed));
  ASSERT_FALSE(unreachable);
  // The failing URL is the metadata address, so the metadata request is made before the tree.
  EXPECT_EQ(unreachable.error(), "127.0.0.1 unreachable: error sending request for url (" + closed + "/api/models/org/m)");
}

}  // namespace
}  // namespace cvn::desktop
