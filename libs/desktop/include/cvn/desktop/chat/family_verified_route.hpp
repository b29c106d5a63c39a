#pragma once
// The seam between swarm chat and family-verified chat: what swarm chat
// hands over once it has elected a verifier (the turn, the elected peer and
// the cohort), and the call it hands it to. Family-verified chat implements
// the call (family_verified_chat.hpp); the program wires the two together.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/chat/chat_reply.hpp"
#include "cvn/desktop/core/chat_turn.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::desktop {

// A further verifier of the turn: where it is dialled and who it must be.
struct family_cohort_candidate {
  std::string address;  // a direct multiaddr
  std::string peer_id;
  friend bool operator==(const family_cohort_candidate&, const family_cohort_candidate&) = default;
};

struct family_verified_turn {
  std::optional<std::uint32_t> max_tokens;  // absent: 256
  std::shared_ptr<desktop_state> state;
  std::string profile_id;
  std::vector<chat_turn> messages;  // the conversation, in rendering order
  std::string elected_address;      // a direct multiaddr of the elected verifier
  std::string elected_peer_id;
  node::node_identity identity;
  std::vector<family_cohort_candidate> cohort;  // in the caller's order, may be empty
  std::function<void(std::string)> reply_sink;  // receives the finished text once
  std::optional<std::string> lease;             // presented to each verifier
};

// How swarm chat reaches family-verified chat (a seam, so its tests can
// stand in for it).
using family_verified_chat_fn =
    std::function<asio::awaitable<std::optional<chat_reply>>(family_verified_turn)>;

}  // namespace cvn::desktop
