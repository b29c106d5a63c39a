#pragma once
// Builders shared by the setup assistant's tests: reply objects and user
// turns.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/assistant/assistant_exchange.hpp"

namespace cvn::desktop::assistant::fakes {

// A valid reply object for `request`, with `reply` and these hints.
inline std::string echo_reply(const assistant_request& request, const std::string& reply,
                              nlohmann::json hints = nlohmann::json::array()) {
  const auto body = nlohmann::json::parse(request.body);
  return nlohmann::json{{"schema", "advisory-assistant/v1"},
                        {"conversation_id", body["turn"]["conversation_id"]},
                        {"turn", body["turn"]["turn"]},
                        {"reply", reply},
                        {"hints", std::move(hints)}}
      .dump();
}

inline constexpr std::uint64_t day0_ms = 1'700'006'400'000;  // 2023-11-15T00:00:00Z, a UTC midnight
inline const std::string candidate_a = "0123456789abcdef0123456789abcdef";
inline const std::string candidate_b = "fedcba9876543210fedcba9876543210";

// A small context block that always passes the gate.
inline std::vector<context_field> small_context() {
  return {{"hosting.on", true}, {"app.os", enum_value{"os_platform", "linux"}}};
}

inline user_turn user(std::string text, std::uint64_t now_ms = day0_ms, std::string candidate = candidate_a) {
  return user_turn{std::move(text), small_context(), std::move(candidate), now_ms};
}

}  // namespace cvn::desktop::assistant::fakes
