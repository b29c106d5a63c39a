#include "cvn/tracker_api/hub_records.hpp"

#include <array>

#include "value_record.hpp"

namespace cvn::tracker_api {
namespace {

using nlohmann::json;
using detail::read_value_record;
using detail::value_string_list;

template <class T>
result<void, json_error> assign(T& out, result<T, json_error> r) {
  if (!r) return unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

result<std::optional<std::string>, json_error> value_opt_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = value_string(v);
  if (!s) return unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

constexpr std::array<std::string_view, 1> lease_fields{"token"};
constexpr std::array<std::string_view, 7> peer_fields{"peerId",         "addresses",  "queueMs",
                                                      "freeSlots",      "leaseExpiresAt",
                                                      "lastSeenAt",     "capacityClass"};
constexpr std::array<std::string_view, 4> standing_fields{"grade", "served_tok_per_sec",
                                                          "served_tokens_decayed", "strikes"};
constexpr std::array<std::string_view, 6> heartbeat_fields{"leaseExpiresAt",   "relayTicket", "relayAddr",
                                                           "suspendedUntilAt", "notices",     "standing"};
constexpr std::array<std::string_view, 6> notice_fields{"type",           "peerIds", "tokenNonces",
                                                        "catalogVersion", "untilAt", "reason"};

std::string query_escape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == ':';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

result<std::string, json_error> read_lease_issued(const json& v) {
  const record_shape shape{"LeaseIssued", lease_fields};
  std::string token;
  auto r = read_value_record(v, shape, [&](std::size_t, const json& m) { return assign(token, value_string(m)); });
  if (!r) return unexpected(std::move(r).error());
  return token;
}

result<peer_entry, json_error> read_peer_entry(const json& v) {
  const record_shape shape{"PeerEntry", peer_fields, std::uint64_t{1} << 6, 6};
  peer_entry p;
  auto r = read_value_record(v, shape, [&](std::size_t i, const json& m) -> result<void, json_error> {
    switch (i) {
      case 0: return assign(p.peer_id, value_string(m));
      case 1: return assign(p.addresses, value_string_list(m));
      case 2: return assign(p.queue_ms, value_unsigned(m, 64));
      case 3: {
        auto n = value_unsigned(m, 8);
        if (!n) return unexpected(std::move(n).error());
        p.free_slots = static_cast<std::uint8_t>(*n);
        return {};
      }
      case 4: return assign(p.lease_expires_at, value_string(m));
      case 5: return assign(p.last_seen_at, value_string(m));
      default: return assign(p.capacity_class, value_opt_string(m));
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return p;
}

result<std::optional<standing>, json_error> deserialize_standing(const json& v) {
  if (v.is_null()) return std::optional<standing>{};
  const record_shape shape{"Standing", standing_fields, std::uint64_t{1} << 3, 3};
  standing s;
  auto r = read_value_record(v, shape, [&](std::size_t i, const json& m) -> result<void, json_error> {
    switch (i) {
      case 0: return assign(s.grade, value_string(m));
      case 1: return assign(s.served_tok_per_sec, value_f64(m));
      case 2: return assign(s.served_tokens_decayed, value_f64(m));
      default: {
        auto n = value_unsigned(m, 32);
        if (!n) return unexpected(std::move(n).error());
        s.strikes = static_cast<std::uint32_t>(*n);
        return {};
      }
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return std::optional<standing>(std::move(s));
}

result<std::vector<notice>, json_error> deserialize_notice(const json& v) {
  if (!v.is_array()) return unexpected(invalid_type_error(describe_json_value(v), "a sequence"));
  const record_shape shape{"Notice", notice_fields, 0b111110, 1};
  std::vector<notice> out;
  for (const auto& e : v) {
    notice n;
    auto r = read_value_record(e, shape, [&](std::size_t i, const json& m) -> result<void, json_error> {
      switch (i) {
        case 0: return assign(n.type, value_string(m));
        case 1: return assign(n.peer_ids, value_string_list(m));
        case 2: return assign(n.token_nonces, value_string_list(m));
        case 3: {
          if (m.is_null()) {
            n.catalog_version.reset();
            return {};
          }
          auto u = value_unsigned(m, 64);
          if (!u) return unexpected(std::move(u).error());
          n.catalog_version = *u;
          return {};
        }
        case 4: return assign(n.until_at, value_opt_string(m));
        default: return assign(n.reason, value_opt_string(m));
      }
    });
    if (!r) return unexpected(std::move(r).error());
    out.push_back(std::move(n));
  }
  return out;
}

result<heartbeat_answer, json_error> read_heartbeat_answer(const json& v) {
  if (!v.is_object()) return unexpected(invalid_type_error(describe_json_value(v), "struct HeartbeatResponse"));
  const record_shape shape{"HeartbeatResponse", heartbeat_fields, 0b111110};
  heartbeat_answer a;
  auto r = read_value_record(v, shape, [&](std::size_t i, const json& m) -> result<void, json_error> {
    switch (i) {
      case 0: return assign(a.lease_expires_at, value_string(m));
      case 1: return assign(a.relay_ticket, value_string(m));
      case 2: return assign(a.relay_addr, value_string(m));
      case 3: return assign(a.suspended_until_at, value_opt_string(m));
      case 4: return assign(a.notices, deserialize_notice(m));
      default: return assign(a.standing, deserialize_standing(m));
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return a;
}

namespace {

std::optional<std::string> string_member(const json& v, const char* name) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> read_session_token(const json& v) { return string_member(v, "token"); }

std::optional<std::string> read_registered_lease_id(const json& v) { return string_member(v, "leaseId"); }

result<std::string, tracker_error> request_lease(const tracker_client& client, std::string_view lease_id,
                                                 std::string_view profile_id) {
  const std::string path = std::string(api_prefix) + "/peers/lease";
  auto answer = client.send_signed_json(
      "POST", path, {{"leaseId", std::string(lease_id)}, {"profileId", std::string(profile_id)}});
  if (!answer) return unexpected(std::move(answer).error());
  auto token = read_lease_issued(*answer);
  if (!token) return unexpected(tracker_error::invalid_response(token.error().text()));
  return std::move(*token);
}

result<std::vector<peer_entry>, tracker_error> fetch_peer_roster(const tracker_client& client,
                                                                 std::string_view profile_id,
                                                                 std::uint8_t limit) {
  // A profile id ("cvn1:" and hex) passes unchanged; anything else that could
  // change the query is percent-encoded.
  const std::string path = std::string(api_prefix) + "/peers?profile_id=" + query_escape(profile_id) +
                           "&limit=" + std::to_string(limit);
  auto answer = client.get_signed_json(path, "GET");
  if (!answer) return unexpected(std::move(answer).error());
  if (!answer->is_object() || !answer->contains("peers")) {
    return unexpected(tracker_error::invalid_response("missing peers"));
  }
  const json& peers = (*answer)["peers"];
  if (!peers.is_array()) {
    return unexpected(tracker_error::invalid_response(
        invalid_type_error(describe_json_value(peers), "a sequence").text()));
  }
  std::vector<peer_entry> out;
  out.reserve(peers.size());
  for (const auto& row : peers) {
    auto p = read_peer_entry(row);
    if (!p) return unexpected(tracker_error::invalid_response(p.error().text()));
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace cvn::tracker_api
