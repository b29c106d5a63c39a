#include "cvn/telemetry/telemetry.hpp"

#include <cstdio>

#include "utf8.hpp"

namespace cvn::telemetry {
namespace {

// Appends `s` as the content of a JSON string: quotation mark and reverse
// solidus escaped, control characters as short or \u00XX escapes, every
// other character unchanged; a byte that is not UTF-8 becomes U+FFFD so the
// line stays valid UTF-8.
void append_escaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = detail::decode_at(s, i);
    if (!d.valid) {
      out += "\uFFFD";
    } else if (d.cp < 0x20) {
      switch (d.cp) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(d.cp));
          out += buf;
        }
      }
    } else if (d.cp == '"') {
      out += "\\\"";
    } else if (d.cp == '\\') {
      out += "\\\\";
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
}

void append_member(std::string& out, std::string_view key, std::string_view value,
                   bool first = false) {
  if (!first) out += ',';
  out += '"';
  append_escaped(out, key);
  out += "\":\"";
  append_escaped(out, value);
  out += '"';
}

}  // namespace

std::string format_event_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = duration_cast<seconds>(t.time_since_epoch()).count();
  // floor() of a pre-1970 time is negative; such clocks give the epoch.
  const std::int64_t s = t < system_clock::time_point{} ? 0 : secs;
  const std::int64_t days = s / 86400;
  const std::int64_t sod = s % 86400;
  // Civil date from a day count (proleptic Gregorian), era-based so that it
  // holds for every non-negative day count.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[64];  // room for six 64-bit fields: no truncation warning at any -O
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(sod / 3600), static_cast<long long>(sod % 3600 / 60),
                static_cast<long long>(sod % 60));
  return buf;
}

telemetry::telemetry(std::unique_ptr<event_sink> sink, clock_fn clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

void telemetry::record_event(telemetry_level level, std::string_view event,
                             std::span<const event_field> fields) {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  // The line is complete before the sink takes its lock.
  std::string line;
  line.reserve(64 + event.size() + fields.size() * 48);
  line += '{';
  append_member(line, "ts", format_event_time(now), true);
  append_member(line, "level", level_name(level));
  append_member(line, "event", event);
  std::shared_ptr<const std::vector<std::string>> masked;
  {
    std::lock_guard lock(masked_mutex_);
    masked = masked_;
  }
  const std::span<const std::string> secrets = masked ? std::span<const std::string>(*masked)
                                                     : std::span<const std::string>();
  for (const auto& f : fields) append_member(line, f.key, redactor_.redact_field(f.key, f.value, secrets));
  line += '}';
  sink_->write_line(line);
}

void telemetry::mask_value(std::string_view value) {
  if (value.size() < min_exact_secret_bytes) return;
  std::lock_guard lock(masked_mutex_);
  auto next = masked_ ? std::vector<std::string>(*masked_) : std::vector<std::string>();
  std::erase(next, value);
  next.emplace_back(value);
  if (next.size() > max_masked_values) next.erase(next.begin());
  masked_ = std::make_shared<const std::vector<std::string>>(std::move(next));
}

void telemetry::increment_counter(std::string_view name) {
  std::lock_guard lock(counters_mutex_);
  auto it = counters_.find(name);
  if (it == counters_.end()) it = counters_.emplace(std::string(name), 0).first;
  ++it->second;
}

void telemetry::observe_value(std::string_view name, double value) {
  std::lock_guard lock(observations_mutex_);
  auto it = observations_.find(name);
  if (it == observations_.end()) it = observations_.emplace(std::string(name), observation{}).first;
  ++it->second.count;
  it->second.sum += value;
}

std::uint64_t telemetry::counter(std::string_view name) const {
  std::lock_guard lock(counters_mutex_);
  const auto it = counters_.find(name);
  return it == counters_.end() ? 0 : it->second;
}

telemetry::observation telemetry::observed(std::string_view name) const {
  std::lock_guard lock(observations_mutex_);
  const auto it = observations_.find(name);
  return it == observations_.end() ? observation{} : it->second;
}

std::shared_ptr<telemetry> new_telemetry(std::unique_ptr<event_sink> sink, telemetry::clock_fn clock) {
  return std::make_shared<telemetry>(std::move(sink), std::move(clock));
}

std::pair<std::shared_ptr<telemetry>, std::shared_ptr<memory_log>> new_memory_telemetry(
    telemetry::clock_fn clock) {
  auto log = std::make_shared<memory_log>();
  return {new_telemetry(make_memory_sink(log), std::move(clock)), log};
}

}  // namespace cvn::telemetry
