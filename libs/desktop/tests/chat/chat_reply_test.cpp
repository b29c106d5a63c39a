/*
 * Tests chat_reply_json, which turns a finished chat_reply into the object sent to the page. A
 * helper fills the members every reply has, then each form adds the optional notes a turn can end
 * with and fixes the exact compact dump. The expected strings show unset optional members left
 * out, members sorted by name, and a NaN rate written as null.
 */
#include "cvn/desktop/chat/chat_reply.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace cvn::desktop {
namespace {

// Sets the five members every form fills; the optional notes stay unset so that each form adds
// only its own.
chat_reply answered(std::string content, std::uint64_t tokens, std::uint64_t elapsed_ms, double per_second,
                    std::string mode) {
  chat_reply r;
  r.completion_tokens = tokens;
  r.content = std::move(content);
  r.elapsed_ms = elapsed_ms;
  r.tokens_per_second = per_second;
  r.mode = std::move(mode);
  return r;
}

// The page's reply object of every form a turn can end in, byte for byte:
// members in byte order, absent ones left out, null where the page expects
// one.
TEST(ChatReply, PageObjectOfEachForm) {
  struct form {
    const char* name;
    chat_reply reply;
    std::string want;
  };
  std::vector<form> forms;
  {
    // A plain local answer, where served_by is the only optional member set.
    chat_reply r = answered("Hello", 4, 12, 0.5, "local single");
    r.served_by = "local";
    forms.push_back({"local", r,
                     R"({"completion_tokens":4,"content":"Hello","elapsed_ms":12,"mode":"local single",)"
                     R"("served_by":"local","tokens_per_second":0.5})"});
  }
  {
    chat_reply r = answered("", 0, 3, 0.0, "local error");
    r.served_by = "local";
    r.error = chat_reply_error{"engine_failed", "boom"};
    // A not-engaged note with no third or fourth value prints only engaged and reason.
    r.spec_engage = engage_note{false, "temperature_not_greedy", std::nullopt, std::nullopt};
    forms.push_back({"local_error", r,
                     R"({"completion_tokens":0,"content":"","elapsed_ms":3,"error":{"code":"engine_failed",)"
                     R"("message":"boom"},"mode":"local error","served_by":"local","spec_engage":{"engaged":false,)"
                     R"("reason":"temperature_not_greedy"},"tokens_per_second":0.0})"});
  }
  {
    chat_reply r = answered("Paris", 5, 10, 500.0, "composed");
    // A filled fourth value of engage_note shows up as rounds; in the family form below, a filled
    // third value shows up as cohort.
    r.spec_engage = engage_note{true, "measurement_unlocked", std::nullopt, 3};
    // When the check did not engage, only engaged and reason are written, and by, origin, peer and
    // verdict are left out.
    r.cross_check = cross_check_note{false, "no_verifier", {}, {}, std::nullopt, {}};
    forms.push_back({"composed_unchecked", r,
                     R"({"completion_tokens":5,"content":"Paris","cross_check":{"engaged":false,)"
                     R"("reason":"no_verifier"},"elapsed_ms":10,"mode":"composed","spec_engage":{"engaged":true,)"
                     R"("reason":"measurement_unlocked","rounds":3},"tokens_per_second":500.0})"});
  }
  {
    chat_reply r = answered("Yes", 2, 8, 250.0, "family-verified");
    r.family_engage = engage_note{true, "elected", 2, std::nullopt};
    r.family_verified = true;
    r.served_by = "swarm";
    forms.push_back({"family_verified", r,
                     R"({"completion_tokens":2,"content":"Yes","elapsed_ms":8,"family_engage":{"cohort":2,)"
                     R"("engaged":true,"reason":"elected"},"family_verified":true,"mode":"family-verified",)"
                     R"("served_by":"swarm","tokens_per_second":250.0})"});
  }
  {
    // A NaN rate has no JSON number, so it is expected as null; elapsed_ms 0 is still written.
    chat_reply r = answered("Bonjour", 1, 0, std::numeric_limits<double>::quiet_NaN(), "swarm");
    r.family_engage = engage_note{false, "cross_family_single_peer", std::nullopt, std::nullopt};
    r.served_by = "swarm";
    r.served_profile = "other:7b";
    // An engaged check writes all six members, and the unset peer and reason appear as null rather
    // than being left out.
    r.cross_check = cross_check_note{true, std::nullopt, "Model Two", "local", std::nullopt, "confirmed"};
    forms.push_back({"cross_family_checked", r,
                     R"({"completion_tokens":1,"content":"Bonjour","cross_check":{"by":"Model Two","engaged":true,)"
                     R"("origin":"local","peer":null,"reason":null,"verdict":"confirmed"},"elapsed_ms":0,)"
                     R"("family_engage":{"engaged":false,"reason":"cross_family_single_peer"},"mode":"swarm",)"
                     R"("served_by":"swarm","served_profile":"other:7b","tokens_per_second":null})"});
  }
  {
    // A default reply keeps only the four always-written members; its empty mode is left out.
    chat_reply r;
    r.content = "x";
    forms.push_back({"bare", r, R"({"completion_tokens":0,"content":"x","elapsed_ms":0,"tokens_per_second":0.0})"});
  }
  for (const form& f : forms) {
    SCOPED_TRACE(f.name);
    // The reply is compared as a compact dump string, so member order and number formatting such
    // as 0.0 and 500.0 must match byte for byte.
    EXPECT_EQ(chat_reply_json(f.reply).dump(), f.want);
  }
}

}  // namespace
}  // namespace cvn::desktop
