/*
 * Parses the JSON manifest that announces a release, parses and orders semantic version strings,
 * and builds the address the manifest is fetched from. parse_update_manifest reads an object with
 * three string fields through the shared JSON record reader. parse_semantic_version splits a
 * version into build metadata, pre-release identifiers and three numeric parts, and operator<=>
 * orders the results with build metadata ignored. update_manifest_url joins a hub base with a
 * fixed path and appends percent-encoded query items through libcurl's URL API.
 */
#include "cvn/desktop/updates/update_manifest.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>

namespace cvn::desktop {
namespace {

using status = result<void, json_error>;

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Leading zeros are refused, so "0" parses but "01" does not.
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Overflow guard: v*10+d stays within 64 bits only while v <= (max-d)/10, so
    // "18446744073709551616" (one past the maximum) returns nullopt on its last digit.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Always yields at least one piece: "" gives [""] and "a..b" gives ["a", "", "b"], so empty
// identifiers reach the callers' checks.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Deleter that releases a CURLU handle on every early return of update_manifest_url.
struct curlu_free {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

}  // namespace

result<update_manifest, json_error> parse_update_manifest(std::string_view text) {
  static constexpr std::array<std::string_view, 3> fields = {"version", "url", "signature"};
  static constexpr record_shape shape{"UpdateManifest", fields};
  json_reader r(text);
  if (r.peek() != json_token::object) return unexpected(r.type_error_here("struct UpdateManifest"));
  update_manifest m;
  // The callback receives the field's index in fields (0 version, 1 url, 2 signature) and reads
  // that value as a JSON string.
  auto s = read_record(r, shape, [&](std::size_t i) -> status {
    auto v = r.read_string();
    if (!v) return unexpected(std::move(v).error());
    (i == 0 ? m.version : i == 1 ? m.url : m.signature) = std::move(*v);
    return {};
  });
  if (!s) return unexpected(std::move(s).error());
  if (auto f = r.finish(); !f) return unexpected(std::move(f).error());
  return m;
}

// Orders by major, minor and patch, then pre-release; build metadata is never compared, so 1.0.0+a
// equals 1.0.0+b.
std::strong_ordering operator<=>(const semantic_version& a, const semantic_version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  const bool a_pre = !a.pre_release.empty();
  const bool b_pre = !b.pre_release.empty();
  // A version with pre-release identifiers sorts below the same version without them: 1.0.0-rc.1 <
  // 1.0.0.
  if (a_pre != b_pre) return a_pre ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!a_pre) return std::strong_ordering::equal;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool xn = is_digits(x);
    const bool yn = is_digits(y);
    if (xn && yn) {
      // Without leading zeros, a longer number is the larger one.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one: alpha.1 < alpha.beta.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list is greater, so alpha < alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

std::optional<semantic_version> parse_semantic_version(std::string_view text) {
  semantic_version v;
  // Build metadata is cut off first, at the first '+', so a '-' inside it is not taken as the
  // start of a pre-release; each dot-separated part must be a non-empty identifier.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The first '-' starts the pre-release and later dashes stay inside identifiers, so
  // 1.2.3-alpha-1 has the single identifier alpha-1; numeric identifiers with leading zeros are
  // refused.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id.front() == '0')) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto parts = split(text, '.');
  // Exactly three dot parts are required, each a number without leading zeros: 1.2 and v1.2.3 both
  // fail.
  if (parts.size() != 3) return std::nullopt;
  const auto major = number(parts[0]);
  const auto minor = number(parts[1]);
  const auto patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::optional<std::string> update_manifest_url(std::string_view hub_base, std::string_view current_version) {
  while (hub_base.ends_with('/')) hub_base.remove_suffix(1);
  std::unique_ptr<CURLU, curlu_free> u(curl_url());
  if (!u) return std::nullopt;
  const std::string base = std::string(hub_base) + "/downloads/latest.json";
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  const std::string s = scheme;
  curl_free(scheme);
  // Only http and https are accepted; any other scheme libcurl can parse gives nullopt.
  if (s != "http" && s != "https") return std::nullopt;
  const std::string items[] = {"target=" + std::string(update_target), "arch=" + std::string(update_arch),
                               "current_version=" + std::string(current_version)};
  // Each item is appended in order with CURLU_APPENDQUERY, joined by '&', giving a query of
  // target, arch and current_version.
  for (const auto& item : items) {
    // The value is percent-encoded; the first "=" stays as the separator.
    if (curl_url_set(u.get(), CURLUPART_QUERY, item.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK) {
      return std::nullopt;
    }
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string url = out;
  curl_free(out);
  return url;
}

}  // namespace cvn::desktop
