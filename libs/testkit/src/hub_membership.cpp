/*
 * Adds a hub membership API to a fake_hub test server. It covers device enrollment through an
 * owner-approved code, session tokens, peer registration, heartbeats that issue signed relay
 * tickets, capacity challenges, signed eligibility leases, a per-profile roster and job-result
 * recording. All data lives in one shared state object behind one mutex. The constructor registers
 * a route per endpoint; each route first serves any reply queued for its path with script(), then
 * falls through to the matching state method. Keys, session digests and leases are written to an
 * optional state file after changes to them and reloaded at construction.
 */
#include "cvn/testkit/hub_membership.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "cvn/eligibility/lease.hpp"
#include "cvn/eligibility/relay_ticket.hpp"
#include "cvn/identity/base58.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/random.hpp"

namespace cvn::testkit {
namespace {

using nlohmann::json;

// Joins hub_api_prefix to the path. Route registration and script() both key on these full paths.
std::string api(std::string_view path) { return std::string(hub_api_prefix) + std::string(path); }

std::string fresh_hex(std::size_t bytes) {
  auto h = random_hex(bytes);
  if (!h) throw std::runtime_error("the system random source failed");
  return *h;
}

// Returns an empty string if the time arithmetic or the formatting fails.
std::string time_after(std::int64_t seconds) {
  auto t = identity::add_seconds(identity::now_utc(), seconds);
  return t ? identity::format_rfc3339(*t).value_or(std::string()) : std::string();
}

// Both bounds are inclusive; for example, min 1 and max 2 accept arrays of one or two strings.
bool is_string_array(const json& v, std::size_t min, std::size_t max) {
  if (!v.is_array() || v.size() < min || v.size() > max) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
  }
  return true;
}

bool has_string(const json& body, const char* name) {
  return body.is_object() && body.contains(name) && body[name].is_string();
}

// A "payload.signature" token of two unpadded base64url segments.
std::string signed_token(const identity::key_pair& key, const std::string& payload) {
  // The signature covers the raw payload text, not its base64url segment.
  auto sig = key.sign(payload);
  if (!sig) throw std::runtime_error("the hub key cannot sign");
  return base64_encode(payload, base64_alphabet::url_safe, false) + "." +
         base64_encode(std::span<const std::uint8_t>(*sig), base64_alphabet::url_safe, false);
}

scripted_reply invalid(const std::string& what) {
  return fake_hub::error_reply(400, "invalid_request", what, false);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A session token as the hub keeps it: only its digest, so the state file
// holds nothing that signs in.
std::string token_digest(std::string_view token) { return to_hex(sha256(token)); }

// Replaces `file` with `text`: written owner-only beside it, then renamed over it.
void replace_file(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  // This error is ignored; if the directory is still missing, the open below fails and reports it.
  std::filesystem::create_directories(file.parent_path(), ec);
  // The temporary file sits in the same directory as the target, so the rename stays on one
  // filesystem and swaps in the new file as a whole.
  const std::filesystem::path part = file.string() + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + part.string());
  // A short write or a failed fsync counts as failure. The data is flushed before the rename, so
  // the target never holds a half-written file.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // On failure the temporary file is removed and the existing state file is left untouched.
  if (!written || ::rename(part.c_str(), file.c_str()) != 0) {
    ::unlink(part.c_str());
    throw std::runtime_error("cannot write " + file.string());
  }
}

}  // namespace

struct hub_membership::state {
  hub_membership_options options;
  fake_hub* hub = nullptr;  // the hub owns the routes that own this state

  struct lease_record {
    std::string installation_id;
    std::string peer_id;
    std::vector<std::string> profiles;
    std::int64_t seen_unix = 0;  // its registration or last heartbeat
  };
  struct challenge_record {
    std::string lease_id;
    std::string profile_id;
    bool completed = false;
  };

  mutable std::mutex mutex;  // guards everything below
  // Replies queued per full route path, served first-in first-out before the normal handler runs.
  std::map<std::string, std::deque<scripted_reply>> scripts;
  std::map<std::string, identity::verifying_key> keys;  // by installation id, learnt at enrollment
  // Enrollments waiting for completion; an entry is erased once a session token is issued for it.
  std::vector<hub_device> devices;
  std::map<std::string, std::string> sessions;  // token digest -> installation id
  std::vector<std::string> issued_tokens;       // the tokens themselves, in memory only
  // Append-only history of every registration; the roster reads the latest one per installation.
  std::vector<hub_registration> registrations;
  std::map<std::string, lease_record> leases;  // by lease id
  std::map<std::string, challenge_record> challenges;  // by challenge id
  std::vector<std::string> relay_tickets;
  std::vector<std::string> lease_tokens;
  std::vector<json> job_results;

  // Writes what outlives a restart to the state file; called with mutex held.
  void save() const {
    // Without a state file nothing is persisted.
    if (options.state_file.empty()) return;
    json keys_out = json::object();
    // Keys are stored as hex of their raw bytes, the form load() checks and decodes.
    for (const auto& [installation, key] : keys) keys_out[installation] = to_hex(key.bytes());
    json leases_out = json::object();
    for (const auto& [id, l] : leases) {
      leases_out[id] = {{"installationId", l.installation_id},
                        {"peerId", l.peer_id},
                        {"profiles", l.profiles},
                        {"seen", l.seen_unix}};
    }
    // Only keys, sessions and leases are saved. After a reload, devices, registrations,
    // challenges, tickets and job results start empty, so the roster is empty and a lease request
    // needs a fresh challenge.
    replace_file(options.state_file,
                 json{{"keys", keys_out}, {"sessions", sessions}, {"leases", leases_out}}.dump() + "\n");
  }

  // Reads the state file, if there is one, and trusts the keys it names.
  // A file that does not read as this hub's state stops the hub: it is never
  // silently replaced.
  void load() {
    if (options.state_file.empty()) return;
    std::ifstream in(options.state_file, std::ios::binary);
    // A missing or unreadable file starts a fresh hub.
    if (!in) return;
    // Parsing does not throw; invalid JSON yields a discarded value, which fails the object check
    // below.
    const json v = json::parse(in, nullptr, false);
    const auto bad = [&] { return std::runtime_error(options.state_file.string() + " is not a hub state file"); };
    // value() with a null default makes a missing section fail the same check as a section of the
    // wrong type.
    if (!v.is_object() || !v.value("keys", json()).is_object() || !v.value("sessions", json()).is_object() ||
        !v.value("leases", json()).is_object()) {
      throw bad();
    }
    for (const auto& [installation, hex] : v["keys"].items()) {
      if (!hex.is_string()) throw bad();
      auto raw = from_hex(hex.get<std::string>());
      if (!raw || raw->size() != identity::ed25519_public_key_size) throw bad();
      auto key = identity::verifying_key::from_bytes(std::span<const std::uint8_t, 32>(raw->data(), 32));
      // The key must derive its own installation id, so a file that pairs a key with another
      // installation is refused.
      if (!key || identity::installation_id_for_key(key->bytes()) != installation) throw bad();
      keys.insert_or_assign(installation, *key);
      // Re-trusting the key lets signed requests from devices enrolled before a restart verify
      // again.
      hub->trust_node_key(*key);
    }
    for (const auto& [digest, installation] : v["sessions"].items()) {
      if (!installation.is_string()) throw bad();
      // Only digests come back from the file, so session_tokens() stays empty after a reload even
      // though the sessions work.
      sessions[digest] = installation.get<std::string>();
    }
    for (const auto& [id, l] : v["leases"].items()) {
      if (!l.is_object() || !has_string(l, "installationId") || !has_string(l, "peerId") ||
          !is_string_array(l.value("profiles", json()), 1, 2) || !l.value("seen", json()).is_number_integer()) {
        throw bad();
      }
      leases[id] = {l["installationId"], l["peerId"], l["profiles"].get<std::vector<std::string>>(),
                    l["seen"].get<std::int64_t>()};
    }
  }

  std::optional<scripted_reply> scripted(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = scripts.find(path);
    // A path whose queue has drained counts as unscripted, so the real handler runs.
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    scripted_reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }

  // The installation a signed request speaks for, once its signature and
  // session token have passed; none (and the refusal in `refusal`) otherwise.
  std::optional<std::string> caller(const hub_request& r, scripted_reply& refusal) const {
    // The hub verifies the signature before the handler runs; this only reads the outcome it
    // recorded.
    if (!r.has_authorization || !r.verify_error.empty()) {
      refusal = fake_hub::error_reply(401, "bad_signature", r.verify_error, false);
      return std::nullopt;
    }
    const std::string installation = r.token.value("installationId", std::string());
    std::lock_guard lock(mutex);
    // The presented session token is looked up by its digest and must map to the same installation
    // the signed token claims.
    auto it = sessions.find(token_digest(r.session));
    if (it == sessions.end() || it->second != installation) {
      refusal = fake_hub::error_reply(401, "unauthorized", "no session for this device", false);
      return std::nullopt;
    }
    return installation;
  }

  json parse_body(const hub_request& r) const { return json::parse(r.raw.body, nullptr, false); }

  // Needs no signature: the key arrives in the body and is trusted here, once it checks out, for
  // the device's later signed requests.
  scripted_reply device_start(const hub_request& r) {
    const json body = parse_body(r);
    if (!has_string(body, "installationId") || !has_string(body, "pubKey")) return invalid("installationId, pubKey");
    auto raw = identity::base58_decode(body["pubKey"].get<std::string>(), 64);
    if (!raw || raw->size() != identity::ed25519_public_key_size) return invalid("pubKey is not 32 base58 bytes");
    auto key = identity::verifying_key::from_bytes(std::span<const std::uint8_t, 32>(raw->data(), 32));
    if (!key) return invalid("pubKey is not an Ed25519 key");
    const std::string installation = body["installationId"].get<std::string>();
    if (identity::installation_id_for_key(key->bytes()) != installation) {
      return invalid("installationId does not belong to pubKey");
    }
    // The user code is two groups of four hex characters, for example "AB12-CD34" after
    // uppercasing. The device starts approved only when auto_approve is set.
    hub_device d{installation, "dc-" + fresh_hex(16), fresh_hex(2) + "-" + fresh_hex(2), options.auto_approve};
    for (auto& c : d.user_code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    {
      std::lock_guard lock(mutex);
      // Enrolling again replaces the key and adds another pending device entry with its own codes.
      keys.insert_or_assign(installation, *key);
      devices.push_back(d);
      save();
    }
    // The hub is told to trust the key after the lock is released.
    hub->trust_node_key(*key);
    return fake_hub::json_reply(200, {{"deviceCode", d.device_code},
                                      {"userCode", d.user_code},
                                      {"verifyUrl", hub->base_url() + "/device"},
                                      {"expiresAt", time_after(900)},
                                      {"interval", 5}});
  }

  scripted_reply device_complete(const hub_request& r) {
    // Only the signature is checked here, because the caller has no session until this call
    // succeeds.
    if (!r.has_authorization || !r.verify_error.empty()) {
      return fake_hub::error_reply(401, "bad_signature", r.verify_error, false);
    }
    const json body = parse_body(r);
    if (!has_string(body, "deviceCode")) return invalid("deviceCode");
    const std::string installation = r.token.value("installationId", std::string());
    std::lock_guard lock(mutex);
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const hub_device& d) { return d.device_code == body["deviceCode"]; });
    if (it == devices.end()) return fake_hub::error_reply(401, "expired_token", "unknown device code", false);
    if (it->installation_id != installation) {
      return fake_hub::error_reply(403, "forbidden", "the code belongs to another device", false);
    }
    // The device stays pending until approve, approve_all or auto_approve marks it approved.
    if (!it->approved) return fake_hub::error_reply(400, "pending", "waiting for the owner's approval", true);
    const std::string token = "sess-" + fresh_hex(24);
    // The map is keyed by the token's digest; the plain token is kept only in memory for tests to
    // read.
    sessions[token_digest(token)] = installation;
    issued_tokens.push_back(token);
    // Erasing the entry makes the device code single-use; a repeat completion gets expired_token.
    devices.erase(it);
    save();
    return fake_hub::json_reply(200, {{"token", token}});
  }

  scripted_reply register_peer(const hub_request& r) {
    scripted_reply refusal;
    auto installation = caller(r, refusal);
    if (!installation) return refusal;
    const json body = parse_body(r);
    // A valid request has 1 to 64 addresses, an unsigned maxSlots, a peerId, 1 or 2 profiles, and
    // a runtime object with build and name strings.
    if (!body.is_object() || !is_string_array(body.value("addresses", json()), 1, 64) ||
        !body.value("maxSlots", json()).is_number_unsigned() || !has_string(body, "peerId") ||
        !is_string_array(body.value("profiles", json()), 1, 2) || !body.value("runtime", json()).is_object() ||
        !has_string(body["runtime"], "build") || !has_string(body["runtime"], "name")) {
      return invalid("RegisterRequest");
    }
    std::lock_guard lock(mutex);
    auto key = keys.find(*installation);
    // The peerId must be the one derived from the device's enrolled key.
    if (key == keys.end() || identity::peer_id_for_key(key->second.bytes()) != body["peerId"]) {
      return fake_hub::error_reply(403, "forbidden", "peerId does not belong to this device", false);
    }
    const std::string lease_id = "lease-" + fresh_hex(16);
    // Each registration mints a new lease id, and earlier leases of the same installation remain.
    leases[lease_id] = {*installation, body["peerId"], body["profiles"].get<std::vector<std::string>>(), unix_now()};
    registrations.push_back({*installation, lease_id, body});
    save();
    return fake_hub::json_reply(200, {{"leaseId", lease_id}, {"heartbeatSec", 30}});
  }

  // The lease `body` names, when it belongs to the caller.
  lease_record* lease_of(const json& body, const std::string& installation) {
    if (!has_string(body, "leaseId")) return nullptr;
    auto it = leases.find(body["leaseId"].get<std::string>());
    // An unknown lease and a lease held by another installation both come back as null, so neither
    // can be told apart by the caller.
    return it == leases.end() || it->second.installation_id != installation ? nullptr : &it->second;
  }

  scripted_reply heartbeat(const hub_request& r) {
    scripted_reply refusal;
    auto installation = caller(r, refusal);
    if (!installation) return refusal;
    const json body = parse_body(r);
    if (!is_string_array(body.value("activeProfiles", json()), 1, 8) ||
        !body.value("draining", json()).is_boolean() || !body.value("freeSlots", json()).is_number_unsigned() ||
        !body.value("queueMs", json()).is_number_unsigned()) {
      return invalid("HeartbeatRequest");
    }
    std::lock_guard lock(mutex);
    lease_record* lease = lease_of(body, *installation);
    // An unknown or foreign lease id gives 404.
    if (!lease) return fake_hub::error_reply(404, "unknown_lease", "register first", false);
    // Refreshing seen_unix is what keeps the installation counted by census().
    lease->seen_unix = unix_now();
    save();
    // The ticket is valid from now for relay_ticket_ttl_seconds and carries a random nonce. Each
    // heartbeat issues a fresh one.
    const eligibility::relay_admission_ticket ticket{*installation, lease->peer_id, time_after(0),
                                                     time_after(eligibility::relay_ticket_ttl_seconds),
                                                     fresh_hex(16)};
    auto payload = eligibility::render_relay_ticket(ticket);
    if (!payload) throw std::runtime_error("the relay ticket does not render");
    relay_tickets.push_back(signed_token(hub->hub_key(), *payload));
    // The lease expiry and standing are fixed values, not derived from the lease's history.
    json answer = {{"leaseExpiresAt", time_after(90)},
                   {"relayTicket", relay_tickets.back()},
                   {"suspendedUntilAt", nullptr},
                   {"notices", json::array()},
                   {"standing",
                    {{"grade", "new"}, {"served_tok_per_sec", 0.0}, {"served_tokens_decayed", 0.0}, {"strikes", 0}}}};
    // relayAddr is included only when the options configure one.
    if (!options.relay_addr.empty()) answer["relayAddr"] = options.relay_addr;
    return fake_hub::json_reply(200, answer);
  }

  // GET /peers?profile_id=…: the roster of the profile, every device's
  // latest registration that names it, in the order the devices first
  // registered.
  scripted_reply roster(const hub_request& r) {
    scripted_reply refusal;
    if (!caller(r, refusal)) return refusal;
    std::string profile;
    // Splits the query on '&' and keeps the last profile_id value, without URL decoding. For
    // example, "a=1&profile_id=x" gives "x". With no profile_id the profile stays empty.
    for (std::size_t at = 0; at <= r.query.size();) {
      const std::size_t end = std::min(r.query.find('&', at), r.query.size());
      const std::string_view pair = std::string_view(r.query).substr(at, end - at);
      if (pair.starts_with("profile_id=")) profile = std::string(pair.substr(std::string_view("profile_id=").size()));
      at = end + 1;
    }
    std::lock_guard lock(mutex);
    std::vector<std::string> order;
    std::map<std::string, const hub_registration*> latest;
    // order records each installation at its first registration; latest ends at its last.
    for (const auto& reg : registrations) {
      if (!latest.count(reg.installation_id)) order.push_back(reg.installation_id);
      latest[reg.installation_id] = &reg;
    }
    json peers = json::array();
    for (const auto& installation : order) {
      const json& body = latest[installation]->body;
      const auto profiles = body["profiles"].get<std::vector<std::string>>();
      if (std::find(profiles.begin(), profiles.end(), profile) == profiles.end()) continue;
      peers.push_back({{"peerId", body["peerId"]},
                       {"addresses", body["addresses"]},
                       {"queueMs", 0},
                       {"freeSlots", std::min<std::uint64_t>(body["maxSlots"].get<std::uint64_t>(), 255)},
                       {"leaseExpiresAt", time_after(90)},
                       {"lastSeenAt", time_after(0)},
                       {"capacityClass", options.capacity_class}});
    }
    return fake_hub::json_reply(200, {{"peers", std::move(peers)}});
  }

  scripted_reply challenge_start(const hub_request& r) {
    scripted_reply refusal;
    auto installation = caller(r, refusal);
    if (!installation) return refusal;
    const json body = parse_body(r);
    if (!has_string(body, "profileId")) return invalid("ChallengeStart");
    std::lock_guard lock(mutex);
    // The challenge records the lease and profile it was started for; challenges are not saved to
    // the state file.
    const lease_record* lease = lease_of(body, *installation);
    if (!lease) return fake_hub::error_reply(404, "unknown_lease", "register first", false);
    const std::string id = "ch-" + fresh_hex(16);
    challenges[id] = {body["leaseId"], body["profileId"], false};
    return fake_hub::json_reply(200, {{"challengeId", id}, {"maxTokens", 8}});
  }

  scripted_reply challenge_complete(const hub_request& r) {
    scripted_reply refusal;
    auto installation = caller(r, refusal);
    if (!installation) return refusal;
    const json body = parse_body(r);
    const json timings = body.is_object() ? body.value("timings", json()) : json();
    if (!has_string(body, "challengeId") || !has_string(body, "profileId") || !timings.is_object() ||
        !timings.value("firstTokenMs", json()).is_number_unsigned() ||
        !timings.value("totalMs", json()).is_number_unsigned()) {
      return invalid("ChallengeComplete");
    }
    std::lock_guard lock(mutex);
    auto it = challenges.find(body["challengeId"].get<std::string>());
    // The caller must own the lease, and the challenge must match both its lease and its profile.
    // Completing the same challenge again also succeeds.
    if (it == challenges.end() || !lease_of(body, *installation) || it->second.lease_id != body["leaseId"] ||
        it->second.profile_id != body["profileId"]) {
      return fake_hub::error_reply(404, "unknown_challenge", "no such challenge", false);
    }
    it->second.completed = true;
    return fake_hub::json_reply(200, {{"capacityClass", options.capacity_class}, {"passed", true}});
  }

  scripted_reply lease(const hub_request& r) {
    scripted_reply refusal;
    auto installation = caller(r, refusal);
    if (!installation) return refusal;
    const json body = parse_body(r);
    if (!has_string(body, "profileId")) return invalid("LeaseRequest");
    std::lock_guard lock(mutex);
    const lease_record* registered = lease_of(body, *installation);
    if (!registered) return fake_hub::error_reply(404, "unknown_lease", "register first", false);
    // A node proves its capacity once, with the model it hosts; the lease it
    // then holds lets it use any profile of the swarm, so a chat that asks a
    // peer of another model for an answer gets a lease for that model too.
    auto done = std::find_if(challenges.begin(), challenges.end(), [&](const auto& c) {
      return c.second.completed && c.second.lease_id == body["leaseId"];
    });
    if (done == challenges.end()) {
      return fake_hub::error_reply(403, "challenge_required", "complete a capacity challenge first", false);
    }
    eligibility::eligibility_lease l;
    l.peer_id = registered->peer_id;
    l.installation_id = *installation;
    l.model_profile_id = body["profileId"];
    l.issued_at = time_after(0);
    l.expires_at = time_after(options.lease_ttl_seconds);
    l.lease_expires_at = l.expires_at;
    l.can_host = true;
    l.can_consume = true;
    l.slots = 1;
    auto cls = eligibility::visit_capacity_class(json(options.capacity_class));
    // An unrecognised capacity class falls back to cpu.
    l.verified_capacity = cls ? *cls : eligibility::capacity_class::cpu;
    // challenges is ordered by id, so the lease cites the completed challenge with the smallest
    // id.
    l.challenge_id = done->first;
    l.nonce = fresh_hex(16);
    // The lease is signed over its canonical JSON with the hub key. Each call signs a new lease
    // with a fresh nonce.
    lease_tokens.push_back(signed_token(hub->hub_key(), eligibility::lease_canonical_json(l)));
    return fake_hub::json_reply(200, {{"token", lease_tokens.back()}});
  }

  scripted_reply job_result(const hub_request& r) {
    scripted_reply refusal;
    auto installation = caller(r, refusal);
    if (!installation) return refusal;
    const json body = parse_body(r);
    if (!has_string(body, "outcome") || !body.value("receipt", json()).is_object() ||
        !has_string(body, "receiptDigest") || body["receiptDigest"].get<std::string>().size() != 64) {
      return invalid("JobResult");
    }
    std::lock_guard lock(mutex);
    job_results.push_back(body);
    return fake_hub::json_reply(200, {{"reason", "recorded"}, {"grants", json::array()}});
  }
};

// Loads the state file before any route exists, so no request can see a half-loaded state. A bad
// file throws out of the constructor.
hub_membership::hub_membership(fake_hub& hub, hub_membership_options options)
    : state_(std::make_shared<state>()) {
  state_->options = std::move(options);
  state_->hub = &hub;
  {
    std::lock_guard lock(state_->mutex);
    state_->load();
  }
  using handler = scripted_reply (state::*)(const hub_request&);
  const std::pair<const char*, handler> routes[] = {
      {"/auth/device/start", &state::device_start},   {"/auth/device/complete", &state::device_complete},
      {"/peers/register", &state::register_peer},      {"/peers/heartbeat", &state::heartbeat},
      {"/peers/challenge/start", &state::challenge_start},
      {"/peers/challenge/complete", &state::challenge_complete},
      {"/peers/lease", &state::lease},                 {"/events/job-result", &state::job_result},
  };
  for (const auto& [path, fn] : routes) {
    // Each route holds the shared state, which keeps it alive as long as the hub keeps the route.
    // full is the same key script() uses.
    hub.on("POST", api(path), [s = state_, full = api(path), fn = fn](const hub_request& r) {
      if (auto reply = s->scripted(full)) return std::move(*reply);
      return ((*s).*fn)(r);
    });
  }
  // The roster route does not consult scripted replies.
  hub.on("GET", api("/peers"), [s = state_](const hub_request& r) { return s->roster(r); });
}

// Approves every pending device with this user code; an unknown code changes nothing.
void hub_membership::approve(const std::string& user_code) {
  std::lock_guard lock(state_->mutex);
  for (auto& d : state_->devices) {
    if (d.user_code == user_code) d.approved = true;
  }
}

void hub_membership::approve_all() {
  std::lock_guard lock(state_->mutex);
  for (auto& d : state_->devices) d.approved = true;
}

void hub_membership::script(const std::string& path, scripted_reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[path].push_back(std::move(reply));
}

// The cleared sessions are saved too, so they stay revoked after a restart and devices must enroll
// again.
void hub_membership::revoke_sessions() {
  std::lock_guard lock(state_->mutex);
  state_->sessions.clear();
  state_->issued_tokens.clear();
  state_->save();
}

// Returns a copy taken under the lock.
std::vector<hub_device> hub_membership::devices() const {
  std::lock_guard lock(state_->mutex);
  return state_->devices;
}

std::vector<hub_registration> hub_membership::registrations() const {
  std::lock_guard lock(state_->mutex);
  return state_->registrations;
}

std::vector<std::string> hub_membership::session_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued_tokens;
}

std::vector<std::string> hub_membership::relay_tickets() const {
  std::lock_guard lock(state_->mutex);
  return state_->relay_tickets;
}

std::vector<std::string> hub_membership::lease_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->lease_tokens;
}

std::vector<json> hub_membership::job_results() const {
  std::lock_guard lock(state_->mutex);
  return state_->job_results;
}

hub_census hub_membership::census() const {
  // The time is read before taking the lock, so waiting for the lock cannot age a lease past the
  // cutoff.
  const std::int64_t now = unix_now();
  std::lock_guard lock(state_->mutex);
  // Each installation's latest registration.
  std::map<std::string, const state::lease_record*> latest;
  // An installation can hold several leases; the one with the newest seen_unix represents it.
  for (const auto& [id, l] : state_->leases) {
    auto& seen = latest[l.installation_id];
    if (!seen || seen->seen_unix < l.seen_unix) seen = &l;
  }
  hub_census out;
  for (const auto& [installation, l] : latest) {
    // A lease seen exactly hub_online_seconds ago still counts, and one second older does not. A
    // peer is counted once per profile it lists.
    if (now - l->seen_unix > hub_online_seconds) continue;
    ++out.peers_online;
    for (const auto& profile : l->profiles) ++out.peers_by_profile[profile];
  }
  return out;
}

}  // namespace cvn::testkit
