/*
 * Serializes a shadow_decision into one compact JSON object string, with its members in a fixed
 * order. An object_writer opens a brace when it is constructed and closes it when it is destroyed.
 * Each member call writes the separating comma, the quoted name and the colon, then hands back the
 * same string, so the nested policy and candidate objects are written in place by their own
 * writers. Empty optionals become null, and the ranked list is written as a bracketed array by
 * hand.
 */
#include "cvn/scheduler/decision_json.hpp"

#include <optional>

#include "cvn/types/json_writer.hpp"

namespace cvn::scheduler {
namespace {

// Writes members of one object: the comma before every member but the
// first, then the quoted name and a colon.
class object_writer {
 public:
  explicit object_writer(std::string& out) : out_(out) { out_ += '{'; }
  ~object_writer() { out_ += '}'; }
  // Copying is deleted because each copy's destructor would append another closing brace.
  object_writer(const object_writer&) = delete;
  object_writer& operator=(const object_writer&) = delete;

  // The returned string must receive exactly one JSON value next, or the object text is malformed.
  std::string& member(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, name);
    out_ += ':';
    return out_;
  }

  void text(std::string_view name, std::string_view v) { append_json_string(member(name), v); }
  void u64(std::string_view name, std::uint64_t v) { append_json_u64(member(name), v); }
  void f64(std::string_view name, double v) { append_json_f64(member(name), v); }
  void boolean(std::string_view name, bool v) { member(name) += v ? "true" : "false"; }
  void opt_f64(std::string_view name, const std::optional<double>& v) {
    if (v) f64(name, *v);
    else member(name) += "null";
  }
  void opt_text(std::string_view name, const std::optional<std::string>& v) {
    if (v) text(name, *v);
    else member(name) += "null";
  }
  void opt_boolean(std::string_view name, const std::optional<bool>& v) {
    if (v) boolean(name, *v);
    else member(name) += "null";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_policy(std::string& out, const shadow_policy& p) {
  object_writer o(out);
  o.f64("advertised_weight", p.advertised_weight);
  o.f64("measured_weight", p.measured_weight);
  o.f64("cap_ms", p.cap_ms);
  o.u64("env_overrides", p.env_overrides);
}

void append_candidate(std::string& out, const shadow_candidate& c) {
  object_writer o(out);
  o.text("peer_id", c.peer_id);
  o.opt_f64("predicted_ms", c.predicted_ms);
  o.opt_f64("advertised_queue_ms", c.advertised_queue_ms);
  o.opt_f64("measured_queue_estimate_ms", c.measured_queue_estimate_ms);
  o.f64("effective_queue_ms", c.effective_queue_ms);
  o.boolean("eligible", c.eligible);
  o.boolean("measured", c.measured);
}

}  // namespace

std::string shadow_decision_json(const shadow_decision& d) {
  std::string out;
  {
    // The braces around this writer make its destructor add the closing brace before out is
    // returned.
    object_writer o(out);
    o.text("label", d.label);
    o.text("profile", d.profile);
    o.u64("prompt_tokens_estimate", d.prompt_tokens_estimate);
    o.u64("output_tokens_estimate", d.output_tokens_estimate);
    o.u64("candidate_count", d.candidate_count);
    o.u64("measured_count", d.measured_count);
    // The nested writer in append_policy appends to the same string and closes its brace before
    // the next member starts.
    append_policy(o.member("policy"), d.policy);
    auto& ranked = o.member("ranked");
    ranked += '[';
    for (std::size_t i = 0; i < d.ranked.size(); ++i) {
      if (i != 0) ranked += ',';
      append_candidate(ranked, d.ranked[i]);
    }
    ranked += ']';
    o.opt_text("pick", d.pick);
    o.opt_text("production_pick", d.production_pick);
    o.opt_boolean("agree", d.agree);
  }
  return out;
}

}  // namespace cvn::scheduler
