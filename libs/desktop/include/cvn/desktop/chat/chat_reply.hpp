#pragma once
// The reply of one chat turn as the routes hand it to one another and to
// the chat command. The command turns it into the page's reply object once,
// where its answer leaves (chat_reply_json); nothing in between reads or
// writes the reply by key.
//
// A value type; any thread may build or read one.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace cvn::desktop {

// Whether a tier took part in the turn and why: {"engaged", "reason"} and,
// for a family-verified turn, "cohort", for a composed one, "rounds".
struct engage_note {
  bool engaged = false;
  std::string reason;
  std::optional<std::uint32_t> cohort;
  std::optional<std::uint32_t> rounds;
};

// What the cross-check of a reply came to. Not engaged: {"engaged": false,
// "reason"}. Engaged: {"by", "engaged": true, "origin", "peer", "reason",
// "verdict"}, an absent peer or reason as null.
struct cross_check_note {
  bool engaged = false;
  std::optional<std::string> reason;
  std::string by;
  std::string origin;
  std::optional<std::string> peer;
  std::string verdict;
};

// An error the node's gateway reported: {"code", "message"}.
struct chat_reply_error {
  std::string code;
  std::string message;
};

struct chat_reply {
  std::uint64_t completion_tokens = 0;
  std::string content;
  std::uint64_t elapsed_ms = 0;
  std::optional<chat_reply_error> error;
  std::optional<engage_note> family_engage;
  bool family_verified = false;  // shown only when true
  std::optional<std::string> mode;
  std::optional<std::string> served_by;       // "local", "cloud" or "swarm"
  std::optional<std::string> served_profile;  // the model of another family that answered
  std::optional<engage_note> spec_engage;
  double tokens_per_second = 0;  // null on the page when not finite
  std::optional<cross_check_note> cross_check;
};

nlohmann::json engage_note_json(const engage_note& note);
nlohmann::json cross_check_note_json(const cross_check_note& note);

// The page's reply object: members in byte order of their names, absent
// ones left out.
nlohmann::json chat_reply_json(const chat_reply& reply);

}  // namespace cvn::desktop
