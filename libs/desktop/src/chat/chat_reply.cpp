/*
 * Serializes chat replies and their engagement and cross-check notes into JSON objects. Optional
 * fields are left out when absent, while peer and reason are written as null, and keys are
 * assigned in alphabetical order.
 */
#include "cvn/desktop/chat/chat_reply.hpp"

#include <cmath>

namespace cvn::desktop {

using nlohmann::json;

namespace {

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

json engage_note_json(const engage_note& note) {
  json out = json::object();
  if (note.cohort) out["cohort"] = *note.cohort;
  out["engaged"] = note.engaged;
  out["reason"] = note.reason;
  if (note.rounds) out["rounds"] = *note.rounds;
  return out;
}

json cross_check_note_json(const cross_check_note& note) {
  json out = json::object();
  // A note that did not engage carries only engaged and reason; by, origin, peer and verdict are
  // omitted even when set.
  if (!note.engaged) {
    out["engaged"] = false;
    out["reason"] = text_or_null(note.reason);
    return out;
  }
  out["by"] = note.by;
  out["engaged"] = true;
  out["origin"] = note.origin;
  out["peer"] = text_or_null(note.peer);
  out["reason"] = text_or_null(note.reason);
  out["verdict"] = note.verdict;
  return out;
}

json chat_reply_json(const chat_reply& reply) {
  json out = json::object();
  out["completion_tokens"] = reply.completion_tokens;
  out["content"] = reply.content;
  if (reply.cross_check) out["cross_check"] = cross_check_note_json(*reply.cross_check);
  out["elapsed_ms"] = reply.elapsed_ms;
  if (reply.error) out["error"] = json{{"code", reply.error->code}, {"message", reply.error->message}};
  if (reply.family_engage) out["family_engage"] = engage_note_json(*reply.family_engage);
  // Written only when true, so a false value leaves the key absent.
  if (reply.family_verified) out["family_verified"] = true;
  if (reply.mode) out["mode"] = *reply.mode;
  if (reply.served_by) out["served_by"] = *reply.served_by;
  if (reply.served_profile) out["served_profile"] = *reply.served_profile;
  if (reply.spec_engage) out["spec_engage"] = engage_note_json(*reply.spec_engage);
  // A non-finite rate is written as null, since JSON has no encoding for NaN or infinity.
  out["tokens_per_second"] = std::isfinite(reply.tokens_per_second) ? json(reply.tokens_per_second) : json(nullptr);
  return out;
}

}  // namespace cvn::desktop
