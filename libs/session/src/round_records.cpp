/*
 * Converts the session's round records (draft windows, verify results, prefix commits, rejection
 * frames and cancel frames) to JSON objects and reads them back. Writers put each member by name
 * through the map_put helpers. Window and result records are read under read_strict, which wants
 * an object holding exactly the declared members and reports a strict_read_error. Commit,
 * rejection and cancel records go through read_parsed_record with per-record rules and report a
 * json_error. Each reader fills a default-built struct through a callback that gets the field's
 * index in its name array, so every switch must keep that array's order. The two classifiers pick
 * a record kind from one telltale member.
 */
#include "cvn/session/round_records.hpp"

#include <array>
#include <span>

#include "cvn/types/json_fields.hpp"
#include "record_fields.hpp"

namespace cvn::session {

namespace {

using json = nlohmann::json;
using namespace detail;

// The position of each name is the index that read_draft_window's switch keys on, so reordering or
// inserting a name means renumbering those cases; the names match what draft_window_value writes.
constexpr std::array<std::string_view, 13> window_fields = {"session_id",
                                                            "protocol_version",
                                                            "seq",
                                                            "round",
                                                            "profile_id",
                                                            "parent_prefix_hash",
                                                            "generation_params_hash",
                                                            "window_tokens",
                                                            "proposer_id",
                                                            "nonce",
                                                            "deadline_ms",
                                                            "sender",
                                                            "signature"};
// Indices 5 and 6 (divergence_point, correction) are the members read as optionals;
// read_verify_result's cases follow this order.
constexpr std::array<std::string_view, 12> result_fields = {
    "session_id",          "protocol_version", "seq",        "round",
    "accepted_prefix_len", "divergence_point", "correction", "new_prefix_hash",
    "verify_pass_ms",      "nonce_echo",       "sender",     "signature"};
// Order fixes the case numbers in read_prefix_commit.
constexpr std::array<std::string_view, 8> commit_fields = {
    "session_id",      "round",      "previous_prefix_hash",   "accepted_token_ids",
    "new_prefix_hash", "profile_id", "generation_params_hash", "sender"};
// Bit i of rejection_optional stands for entry i here, so bits 2 and 3 mark round and prefix_hash.
constexpr std::array<std::string_view, 4> rejection_fields = {"session_id", "code", "round", "prefix_hash"};
constexpr std::array<std::string_view, 3> cancel_fields = {"session_id", "round", "reason"};

// `round` and `prefix_hash` of a rejection frame may be left out.
constexpr std::uint64_t rejection_optional = (1u << 2) | (1u << 3);

// Turns the void outcome of a read into a value outcome: any read error is passed on and the
// partly filled record is dropped; otherwise the filled record is returned.
template <class T, class E>
result<T, E> finish_round_record(result<void, E> r, T value) {
  if (!r) return unexpected(std::move(r).error());
  return value;
}

// The strict rule: an object, every member present, nothing else, then
// each value by its type in declared order.
template <class ReadField>
result<void, strict_read_error> read_strict(const json& v, std::span<const std::string_view> fields, ReadField&& read) {
  // Arrays, strings, numbers and null stop here, with no member name in the error.
  if (!v.is_object()) return unexpected(strict_read_error{strict_read_errc::not_an_object, {}, {}});
  // Missing members are checked before foreign ones, so an object that lacks a declared member and
  // also carries an unknown one reports the missing member.
  for (auto name : fields) {
    if (!v.contains(name))
      return unexpected(strict_read_error{strict_read_errc::missing_member, std::string(name), {}});
  }
  // With every declared name present, a size equal to the field count leaves no room for strays,
  // so the scan runs only when there is surplus: 14 members against the 13 window fields means
  // exactly one foreign key, and the first foreign key in name order is the one reported.
  if (v.size() > fields.size()) {
    // Every declared member is there, so the surplus are foreign; the
    // object holds its members in byte order of their names.
    for (const auto& [key, value] : v.items()) {
      bool ours = false;
      // A linear search over the declared names for each key.
      for (auto name : fields) ours = ours || name == key;
      if (!ours) return unexpected(strict_read_error{strict_read_errc::foreign_member, key, {}});
    }
  }
  // Reading stops at the first bad value, and fields before it have already been written into the
  // caller's struct.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string name(fields[i]);
    // at() cannot miss here, since every name was found by the presence check above.
    if (auto r = read(i, v.at(name)); !r) {
      // The callback's error is kept inside the strict error, together with the member that
      // failed.
      return unexpected(strict_read_error{strict_read_errc::bad_value, name, std::move(r).error()});
    }
  }
  return {};
}

}  // namespace

// Writes all 13 window members, signature included; signing.cpp builds the signing text from this
// value and erases the signature member before canonicalising.
json draft_window_value(const draft_window_proposal& p) {
  json v = json::object();
  map_put_str(v, "session_id", p.session_id);
  map_put_str(v, "protocol_version", p.protocol_version);
  map_put_u64(v, "seq", p.seq);
  map_put_u64(v, "round", p.round);
  map_put_str(v, "profile_id", p.profile_id);
  map_put_str(v, "parent_prefix_hash", p.parent_prefix_hash);
  map_put_str(v, "generation_params_hash", p.generation_params_hash);
  map_put_u32_list(v, "window_tokens", p.window_tokens);
  map_put_str(v, "proposer_id", p.proposer_id);
  map_put_str(v, "nonce", p.nonce);
  map_put_u32(v, "deadline_ms", p.deadline_ms);
  map_put_str(v, "sender", p.sender);
  map_put_str(v, "signature", p.signature);
  return v;
}

// Writes every member of result_fields, with the two optional counts passed to the optional
// writer.
json verify_result_value(const verify_drafts_result& r) {
  json v = json::object();
  map_put_str(v, "session_id", r.session_id);
  map_put_str(v, "protocol_version", r.protocol_version);
  map_put_u64(v, "seq", r.seq);
  map_put_u64(v, "round", r.round);
  map_put_u32(v, "accepted_prefix_len", r.accepted_prefix_len);
  map_put_opt_u32(v, "divergence_point", r.divergence_point);
  map_put_opt_u32(v, "correction", r.correction);
  map_put_str(v, "new_prefix_hash", r.new_prefix_hash);
  map_put_u32(v, "verify_pass_ms", r.verify_pass_ms);
  map_put_str(v, "nonce_echo", r.nonce_echo);
  map_put_str(v, "sender", r.sender);
  map_put_str(v, "signature", r.signature);
  return v;
}

json prefix_commit_value(const wire_prefix_commit& c) {
  json v = json::object();
  map_put_str(v, "session_id", c.session_id);
  map_put_u64(v, "round", c.round);
  map_put_str(v, "previous_prefix_hash", c.previous_prefix_hash);
  map_put_u32_list(v, "accepted_token_ids", c.accepted_token_ids);
  map_put_str(v, "new_prefix_hash", c.new_prefix_hash);
  map_put_str(v, "profile_id", c.profile_id);
  map_put_str(v, "generation_params_hash", c.generation_params_hash);
  map_put_str(v, "sender", c.sender);
  return v;
}

// An absent round is written as an explicit JSON null rather than left out, so the round member is
// always present; prefix_hash goes through the optional string writer.
json rejection_frame_value(const rejection_frame& f) {
  json v = json::object();
  map_put_str(v, "session_id", f.session_id);
  map_put_str(v, "code", wire_name(f.code));
  if (f.round) {
    map_put_u64(v, "round", *f.round);
  } else {
    v["round"] = nullptr;
  }
  map_put_opt_str(v, "prefix_hash", f.prefix_hash);
  return v;
}

json cancel_round_value(const cancel_round_frame& f) {
  json v = json::object();
  map_put_str(v, "session_id", f.session_id);
  map_put_u64(v, "round", f.round);
  map_put_str(v, "reason", wire_name(f.reason));
  return v;
}

// Gives one line of text per error code; for a bad value it appends the text of the wrapped value
// error.
std::string describe(const strict_read_error& e) {
  switch (e.code) {
    case strict_read_errc::not_an_object: return "not an object";
    case strict_read_errc::missing_member: return "missing member `" + e.member + "`";
    case strict_read_errc::foreign_member: return "foreign member `" + e.member + "`";
    case strict_read_errc::bad_value: return "bad value for `" + e.member + "`: " + e.value.text();
  }
  // Reached only for a code outside the listed enumerators.
  return "unreadable record";
}

// Case numbers are indices into window_fields; default covers index 12, signature.
result<draft_window_proposal, strict_read_error> read_draft_window(const json& v) {
  draft_window_proposal p;
  auto r = read_strict(v, window_fields, [&](std::size_t i, const json& m) {
    switch (i) {
      case 0: return put_string(m, p.session_id);
      case 1: return put_string(m, p.protocol_version);
      case 2: return put_unsigned(m, p.seq);
      case 3: return put_unsigned(m, p.round);
      case 4: return put_string(m, p.profile_id);
      case 5: return put_string(m, p.parent_prefix_hash);
      case 6: return put_string(m, p.generation_params_hash);
      // The window's token ids are read as a list of unsigned ids.
      case 7: return put_tokens(m, p.window_tokens);
      case 8: return put_string(m, p.proposer_id);
      case 9: return put_string(m, p.nonce);
      case 10: return put_unsigned(m, p.deadline_ms);
      case 11: return put_string(m, p.sender);
      default: return put_string(m, p.signature);
    }
  });
  return finish_round_record(std::move(r), std::move(p));
}

result<verify_drafts_result, strict_read_error> read_verify_result(const json& v) {
  verify_drafts_result x;
  auto r = read_strict(v, result_fields, [&](std::size_t i, const json& m) {
    switch (i) {
      case 0: return put_string(m, x.session_id);
      case 1: return put_string(m, x.protocol_version);
      case 2: return put_unsigned(m, x.seq);
      case 3: return put_unsigned(m, x.round);
      case 4: return put_unsigned(m, x.accepted_prefix_len);
      // divergence_point and correction may hold no value.
      case 5: return put_optional(m, x.divergence_point);
      case 6: return put_optional(m, x.correction);
      case 7: return put_string(m, x.new_prefix_hash);
      case 8: return put_unsigned(m, x.verify_pass_ms);
      case 9: return put_string(m, x.nonce_echo);
      case 10: return put_string(m, x.sender);
      default: return put_string(m, x.signature);
    }
  });
  return finish_round_record(std::move(r), std::move(x));
}

// Read under read_parsed_record with the array form allowed and unknown members refused, so the
// error type is json_error rather than strict_read_error.
result<wire_prefix_commit, json_error> read_prefix_commit(const json& v) {
  wire_prefix_commit c;
  constexpr parsed_record_rules rules{.array_form = true, .unknown = unknown_members::refuse};
  // Default covers index 7, sender.
  auto r = read_parsed_record(v, "WirePrefixCommit", commit_fields, rules, [&](std::size_t i, const json& m) {
    switch (i) {
      case 0: return put_string(m, c.session_id);
      case 1: return put_unsigned(m, c.round);
      case 2: return put_string(m, c.previous_prefix_hash);
      case 3: return put_tokens(m, c.accepted_token_ids);
      case 4: return put_string(m, c.new_prefix_hash);
      case 5: return put_string(m, c.profile_id);
      case 6: return put_string(m, c.generation_params_hash);
      default: return put_string(m, c.sender);
    }
  });
  return finish_round_record(std::move(r), std::move(c));
}

// Unknown members are skipped, and the optional mask lets round and prefix_hash be absent.
result<rejection_frame, json_error> read_rejection_frame(const json& v) {
  rejection_frame f;
  constexpr parsed_record_rules rules{
      .array_form = true, .unknown = unknown_members::skip, .optional_fields = rejection_optional};
  auto r = read_parsed_record(v, "RejectionFrame", rejection_fields, rules, [&](std::size_t i, const json& m) {
    switch (i) {
      case 0: return put_string(m, f.session_id);
      case 1: return put_enum(m, f.code);
      case 2: return put_optional(m, f.round);
      default: return put_optional(m, f.prefix_hash);
    }
  });
  return finish_round_record(std::move(r), std::move(f));
}

result<cancel_round_frame, json_error> read_cancel_round(const json& v) {
  cancel_round_frame f;
  // Unknown members are skipped, and no optional mask is given.
  constexpr parsed_record_rules rules{.array_form = true, .unknown = unknown_members::skip};
  auto r = read_parsed_record(v, "CancelRoundFrame", cancel_fields, rules, [&](std::size_t i, const json& m) {
    switch (i) {
      case 0: return put_string(m, f.session_id);
      case 1: return put_unsigned(m, f.round);
      default: return put_enum(m, f.reason);
    }
  });
  return finish_round_record(std::move(r), std::move(f));
}

// A window is told from a commit by its token list member; the window test runs first, so a value
// carrying both members counts as a window.
round_frame_kind match_draft_window_field(const json& v) {
  if (has_member(v, "window_tokens")) return round_frame_kind::window;
  if (has_member(v, "accepted_token_ids")) return round_frame_kind::commit;
  return round_frame_kind::other;
}

// nonce_echo appears only in result_fields, code only in rejection_fields and reason only in
// cancel_fields, so one member settles the kind; the tests run in that order.
window_reply_kind classify_window_reply(const json& v) {
  if (has_member(v, "nonce_echo")) return window_reply_kind::result;
  if (has_member(v, "code")) return window_reply_kind::rejection;
  if (has_member(v, "reason")) return window_reply_kind::cancel;
  return window_reply_kind::other;
}

}  // namespace cvn::session
