// Feeds arbitrary frames to a verifier session's window admission and, when
// the frame reads as a commit, to the commit rules. A frame that reads as a
// window proposal is also signed with the session's requester key and
// admitted again, so that the checks after the signature are reached. Every
// outcome must leave the session in a state its phase allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <variant>

#include "cvn/identity/peer_id.hpp"
#include "cvn/session/prefix_chain.hpp"
#include "cvn/session/protocol.hpp"
#include "cvn/session/round_records.hpp"
#include "cvn/session/signing.hpp"
#include "cvn/session/verify_session.hpp"
#include "cvn/types/json_reader.hpp"

namespace {

using namespace cvn::session;

const cvn::identity::key_pair& requester() {
  static const auto keys = [] {
    cvn::identity::ed25519_seed seed{};
    seed.fill(0x11);
    return cvn::identity::key_pair::from_seed(seed);
  }();
  return keys;
}

verify_session fresh_session() {
  const auto& k = requester();
  return new_verify_session({.params = {},
                             .session_id = "vd-00000000000000000000000000000000",
                             .profile_id = "cvn1:" + std::string(64, '0'),
                             .generation_params_hash = std::string(64, '1'),
                             .prefix_hash = std::string(empty_prefix_hash),
                             .verifier_installation_id = std::string(64, '2'),
                             .batch_window_max = 4,
                             .requester_key = k.verifying(),
                             .budget = {1, 60, 64},
                             .expires_at_ms = std::numeric_limits<std::uint64_t>::max(),
                             .first_result_seq = 1})
      .value();
}

void check_state(const verify_session& s) {
  const bool open = s.window.has_value();
  if (s.phase == session_phase::admitting) std::abort();
  if ((s.phase == session_phase::admitted || s.phase == session_phase::verified) != open) std::abort();
  if (s.committed_rounds.size() > committed_round_memory) std::abort();
  if (!is_hash_hex(s.prefix_hash)) std::abort();
}

void admit(verify_session& s, const nlohmann::json& frame, std::uint64_t now) {
  const auto peer = cvn::identity::peer_id_for_key(requester().public_key());
  auto outcome = admit_window(s, frame, now, now, peer);
  check_state(s);
  if (auto* r = std::get_if<cvn::session::rejection_frame>(&outcome)) {
    if (r->session_id != s.session_id || r->prefix_hash != s.prefix_hash) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = cvn::parse_json(text, cvn::json_reader::default_max_depth, cvn::json_duplicates::keep_last);
  if (!v) return 0;
  auto s = fresh_session();
  const std::uint64_t now = 1'000'000;
  admit(s, *v, now);

  if (auto p = read_draft_window(*v)) {
    p->sender = sender_id_for_key(requester().public_key());
    p->signature = sign_verify_drafts(*p, requester()).value();
    admit(s, draft_window_value(*p), now);
    // Verified as the whole window, so that a commit can match it.
    if (s.window && s.phase == session_phase::admitted) {
      verify_drafts_result r;
      r.accepted_prefix_len = static_cast<std::uint32_t>(s.window->window_tokens.size());
      r.new_prefix_hash = next_prefix_hash(s.window->parent_prefix_hash, s.window->window_tokens).value();
      s.window->result = r;
      s.phase = session_phase::verified;
    }
  }
  if (auto c = read_prefix_commit(*v); c && check_prefix_commit_form(*c)) {
    (void)apply_commit(s, *c);
    check_state(s);
    (void)apply_commit(s, *c);
    check_state(s);
  }
  (void)expire_window(s, now + 200'000);
  check_state(s);
  return 0;
}
