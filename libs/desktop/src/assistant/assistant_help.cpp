/*
 * Holds a fixed table of 47 built-in help entries and finds the ones a user's text names. Each
 * entry pairs a short label with a plain-English explanation. The labels cover why verified chat
 * is off, resource-governor verdicts, engage outcomes, probe and session results, how a model fits
 * the machine, and the assistant's own gaps. static_help_table exposes the whole table.
 * matching_help_entries lower-cases free text, splits it into ASCII word runs, and returns every
 * entry whose label equals one of those words, in table order.
 */
#include "cvn/desktop/assistant/assistant_help.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "cvn/types/unicode.hpp"

namespace cvn::desktop::assistant {
namespace {

// The element count is written out by hand, so adding or removing an entry means changing 47 as
// well; more initializers than that fails to compile. A label is only ever found when it is
// lower-case and made only of letters, digits and underscores. matching_help_entries compares
// labels against lower-cased runs of exactly those characters, so a label with a hyphen, space or
// capital letter can never match. Output order follows the order of this table.
constexpr std::array<static_help_entry, 47> table = {{
    // Why verified (family) chat is off.
    {"family_prompt_unpinned",
     "Verified chat is off because the family prompt could not be pinned: the pinned prompt file in the data "
     "folder is missing, unreadable or does not match this model. Restart hosting to pin it again."},
    {"engine_bridge_failed",
     "Verified chat is off because the verification engine could not be loaded into the program. Ordinary chat "
     "and serving are unaffected; restarting hosting retries the load."},
    {"engine_bridge_not_compiled",
     "Verified chat is off because this build of the program does not include the in-process verification "
     "engine."},
    {"verifier_identity_unavailable",
     "Verified chat is off because this node's identity key could not be loaded, and verification results must "
     "be signed with it. Check that the data folder is readable and writable."},
    {"pairing_disabled",
     "Verified chat is off because swarm pairing is switched off in Settings. Turn on swarm pairing to let peers "
     "verify with you."},
    {"listener_bind_failed",
     "Verified chat is off because the peer listener could not open its network port. Another program may hold "
     "it, or a firewall may refuse it; restart hosting to try again."},
    {"resource_ceiling",
     "Verified chat is off because a second copy of the model would not fit in this machine's memory within the "
     "safety ceiling. A smaller model or more free memory lets it run."},
    // The resource governor.
    {"ram_ceiling",
     "Loading another model copy would push system memory use above 70% of the total, so it was refused to keep "
     "the machine responsive."},
    {"vram_ceiling",
     "Loading another model copy would push video memory use above 70% of the GPU's total, so it was refused."},
    {"ram_unobservable",
     "The program could not read how much system memory is in use, so it refused to load another model copy "
     "rather than guess."},
    {"vram_unobservable",
     "The program could not measure how much video memory is in use, so it refused to place another model copy "
     "on the GPU rather than guess."},
    {"vram_total_unknown",
     "The GPU's total video memory is unknown, so no model copy can be safely placed on it."},
    {"weights_not_positive",
     "The model file's size reads as zero, so there is nothing to load. Select or download the model again."},
    {"kv_unmodeled",
     "The memory estimate covers the model weights but not the engine's conversation cache, so real use may be "
     "somewhat higher than estimated."},
    {"not_enforced_arm_failed",
     "The model copy was admitted, but the memory cap on the engine processes could not be put in place, so the "
     "cap is not enforced."},
    {"not_enforced_unsupported_platform",
     "The model copy was admitted, but this platform offers no way to cap the engine processes' memory, so the "
     "cap is not enforced."},
    // The engage ladder of verified chat.
    {"capability_unknown",
     "Verified chat did not engage because the model's manifest does not say whether it supports batch "
     "verification."},
    {"capability_false",
     "Verified chat did not engage because the model's manifest says it does not support batch verification."},
    {"backend_mismatch",
     "The verifying peer runs a different engine backend (CPU or Vulkan) than the session asked for, so the "
     "pairing was refused."},
    {"gate_unmeasured",
     "Verified chat did not engage because there are not yet enough measurements to show it would be faster "
     "than plain chat."},
    {"gate_no_win",
     "Verified chat did not engage because the measurements show no speed gain over plain chat for this model."},
    {"blocked_content_contract",
     "Verified chat did not engage because this conversation cannot be carried within the content rules: it "
     "could not be tokenized or is too large for one frame."},
    {"gate_misconfigured",
     "Verified chat did not engage because its engagement settings are invalid. Check the execution preset in "
     "Settings."},
    {"elected_fell_back",
     "Verified chat was chosen but gave no reply, so the answer came from plain chat instead."},
    // The family probe and opening a verification session.
    {"pairing_confirmed",
     "A peer verified this machine's pinned test tokens exactly: pairing with that peer works."},
    {"pin_mismatch",
     "A peer did not accept this machine's pinned test tokens, so the two do not run the same model the same "
     "way and are not paired."},
    {"open_refused",
     "Opening a verification session failed because the connection to the peer broke or timed out."},
    {"peer_rejected", "The peer rejected the session request outright."},
    {"verifier_ineligible",
     "The peer answered, but its engine cannot verify for this session (another backend, or no batch "
     "verification)."},
    {"invalid_accept",
     "The peer's acceptance contradicted the session request, so the session was not used."},
    {"protocol",
     "The peer's answer could not be read as an acceptance or a refusal, so the session was abandoned."},
    {"misconfigured",
     "This machine's own session data could not be sent or used, so the session was not opened."},
    // How a model fits this machine.
    {"gpu_full",
     "The weights fit free VRAM with headroom, so the whole model offloads to the GPU \u2014 the best experience "
     "this machine can offer for that model."},
    {"gpu_partial",
     "Part of the model fits in free VRAM; the rest runs on the CPU from system memory, so it works but more "
     "slowly than a full GPU fit."},
    {"ram_only",
     "The model runs on the CPU from system memory only. Expect slower replies than with a GPU fit; a smaller "
     "quantization is faster."},
    // The assistant's own gaps.
    {"disabled",
     "The model-backed assistant is switched off (its master switch in advisory.json or the Settings toggle). "
     "Built-in help still works and the deterministic recommendation is always live."},
    {"not_hosting",
     "The assistant answers with the model THIS machine hosts \u2014 start hosting a model and the assistant "
     "rides it; until then built-in help serves. No cloud, no key: the backing is your own engine."},
    {"no_config",
     "The advisory configuration file (advisory.json) is present but unparseable, so the assistant stays on the "
     "built-in floor rather than guess caps. Fix or remove the file."},
    {"cap_reached",
     "The daily call cap (300 by default) or the conversation turn cap (40) is spent. The caps are the "
     "contract; the counters reset with the UTC day, a 15-minute idle, or 'reset'."},
    {"rate_limited",
     "The hourly burst bound (60 calls per UTC hour) is spent. Wait for the hour to roll over; the next user "
     "turn retries."},
    {"empty_after_redaction",
     "Nothing survived the egress gate for this turn (the text was empty or entirely redactable material). "
     "Nothing was sent; rephrase and retry."},
    {"timeout",
     "The local engine did not answer within the deadline. The turn failed honestly; the next user turn "
     "retries."},
    {"http_error",
     "The local gateway answered with a transport or HTTP error (for example the engine failing mid-turn). "
     "Restart hosting if it persists; the next user turn retries."},
    {"response_oversized", "The engine's reply exceeded the 64 KiB response cap and was discarded whole."},
    {"schema",
     "The model's reply did not match the assistant response schema (or did not echo this conversation), so it "
     "was discarded whole \u2014 never partially trusted. Small local models miss the JSON shape sometimes; "
     "rephrase and retry."},
    {"request_oversized",
     "The request exceeded what the assistant may send even with no history: the request limit of its "
     "settings, and at most 32 KiB of prompt with its built-in instructions. Nothing was sent; shorten the "
     "question."},
    {"late", "A late engine response arrived after its turn had already timed out; it was discarded."},
}};

// The underscore counts as part of a word, so a label like gate_no_win stays one word instead of
// splitting into gate, no and win. Every byte of a multi-byte UTF-8 sequence fails all four tests
// and therefore acts as a separator.
constexpr bool is_word_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The span views the namespace-scope constexpr array, which lives for the whole program, so
// callers may keep it indefinitely.
std::span<const static_help_entry> static_help_table() noexcept { return table; }

// Matching is on whole words only. For example, "Why GATE_NO_WIN?" lower-cases to "why
// gate_no_win?" and yields the words why and gate_no_win, which returns the gate_no_win entry.
// "gate-no-win" splits into gate, no and win and matches nothing, and "ram_ceilings" does not
// match ram_ceiling. Empty text or text with no word characters returns an empty vector.
std::vector<static_help_entry> matching_help_entries(std::string_view text) {
  // Full lower-casing may turn a non-ASCII letter into ASCII (the Kelvin
  // sign into k), so it runs before the split; every non-ASCII byte left
  // separates words.
  const std::string lower = unicode_to_lower(text);
  // These views point into lower, which outlives the vector's use below, so they stay valid
  // through the matching loop.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < lower.size()) {
    // Separator bytes, including punctuation, spaces and non-ASCII bytes, are skipped one at a
    // time until the next word starts.
    if (!is_word_char(lower[i])) {
      ++i;
      continue;
    }
    // Marks where the word begins; the inner loop advances i to the first separator or the end of
    // the string.
    const std::size_t start = i;
    while (i < lower.size() && is_word_char(lower[i])) ++i;
    // The view covers exactly the run [start, i); no copy of the word is made.
    words.emplace_back(lower.data() + start, i - start);
  }
  std::vector<static_help_entry> out;
  // The loop walks the table rather than the words, so each entry is returned at most once however
  // often its label appears. Results come out in table order, not in the order the labels appear
  // in the text.
  for (const auto& entry : table) {
    // This is a linear search over the words for each of the 47 labels, so the cost grows with the
    // word count times the table size.
    if (std::find(words.begin(), words.end(), entry.label) != words.end()) out.push_back(entry);
  }
  return out;
}

}  // namespace cvn::desktop::assistant
