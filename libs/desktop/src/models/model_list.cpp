/*
 * Builds the model picker's list. list_models_command copies settings, then holds the library lock
 * for the whole call. It opens a tracker client and fetches the catalog, retrying once after a
 * pause. Next it surveys each profile's file on the blocking pool, using the state store's record,
 * the file on disk, or a HEAD request whose length is cached per profile. Each profile becomes a
 * JSON row with a fit verdict; recommended_rows marks the top fits, membership's census adds peer
 * figures, and the rows are stable-sorted and kept as the library's picker_rows before being
 * returned.
 */
#include <algorithm>
#include <cctype>
#include <numeric>

#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/models/machine_hardware.hpp"
#include "cvn/desktop/models/model_catalog.hpp"
#include "cvn/desktop/models/model_fit.hpp"
#include "cvn/desktop/models/model_hub.hpp"
#include "cvn/desktop/models/model_library.hpp"
#include "cvn/dns/doh_resolver.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/artifact.hpp"
#include "cvn/node/artifact_local_path.hpp"
#include "cvn/node/data_dir.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tracker_api::catalog_profile;

struct client_call {
  catalog_source source;
  // Opens the tracker client through the hub service; the caller runs this on the blocking pool.
  result<std::shared_ptr<tracker_api::tracker_client>, hub_error> operator()() const {
    return source.hub->open_client(source.tracker, source.data_dir, *source.recorder,
                                   *source.identity);
  }
};

// The catalog through the call's client, or the failure's text.
asio::awaitable<result<std::vector<catalog_profile>, std::string>> list_fetch(
    asio::thread_pool& pool, std::shared_ptr<tracker_api::tracker_client> client, std::string hub_key_hex) {
  auto rows = co_await read_hub_catalog(pool, std::move(client), std::move(hub_key_hex));
  if (!rows) co_return unexpected(tracker_api::display_text(rows.error()));
  co_return std::move(*rows);
}

// What the list learns about one profile's file.
struct file_facts {
  json downloaded = nullptr;  // {bytes} or null
  // The model file's size, taken from a positive recorded size, a fresh cached size or a HEAD
  // answer's declared length; empty when none is known.
  std::optional<std::uint64_t> size;
};

// The store lookups, file checks and size requests of one call, one profile
// after another. Blocking: runs on the blocking pool while the command holds
// the library's part, which is what keeps `cache` (the state's size cache)
// from changing under it.
struct survey_call {
  fs::path data_dir;
  std::string model_hub;
  std::chrono::milliseconds head_limit;
  std::int64_t now_ms;
  const std::vector<catalog_profile>* profiles;
  std::map<std::string, file_check>* cache;

  std::vector<file_facts> operator()() const {
    // A store that cannot be opened leaves the file checks alone to answer.
    auto store = store::open_state_store(data_dir / node::state_store_file, &identity::now_rfc3339);
    // Size requests use their own client, with head_limit as the timeout.
    const dns::http_client sizes = dns::install_doh_resolver(dns::http_client::builder())
                                       .timeout(head_limit)
                                       .follow_redirects(model_hub_max_redirects)
                                       .build();
    std::vector<file_facts> out;
    out.reserve(profiles->size());
    // facts[i] belongs to (*profiles)[i], and the caller relies on that order.
    for (const catalog_profile& p : *profiles) out.push_back(survey(p, store ? &*store : nullptr, sizes));
    return out;
  }

  // downloaded comes from the store's record, even at 0 bytes; otherwise a file found on disk
  // marks it as 0 bytes. The size comes from a positive recorded size, else a cache entry younger
  // than file_check_ttl_ms, else a HEAD request.
  file_facts survey(const catalog_profile& p, store::state_store* store, const dns::http_client& sizes) const {
    file_facts f;
    std::optional<std::int64_t> recorded;
    if (store != nullptr) {
      auto record = store->get_artifact_record(p.profile_id);
      // A failed lookup is treated as no record.
      if (record && *record) recorded = (*record)->bytes;
    }
    const auto* manifest = std::get_if<model_manifest>(&p.manifest);
    if (recorded) {
      f.downloaded = json{{"bytes", *recorded}};
    } else if (manifest != nullptr) {
      auto path = node::artifact_local_path(data_dir, *manifest);
      std::error_code ec;
      // A path that cannot be formed, or a status error, leaves downloaded null.
      if (path && fs::status(*path, ec).type() != fs::file_type::not_found && !ec) f.downloaded = json{{"bytes", 0}};
    }
    // Cloud profiles have no file to size.
    if (manifest == nullptr) return f;
    if (recorded && *recorded > 0) {
      f.size = static_cast<std::uint64_t>(*recorded);
      return f;
    }
    if (auto it = cache->find(p.profile_id); it != cache->end()) {
      // An entry from the future counts as fresh.
      const std::int64_t age = std::max<std::int64_t>(0, now_ms - it->second.checked_at_ms);
      if (age < file_check_ttl_ms) {
        f.size = it->second.bytes;
        return f;
      }
    }
    dns::http_request head;
    head.method = "HEAD";
    head.url = node::artifact_source_url(*manifest, model_hub + "/");
    auto answer = sizes.send(head);
    // A transport failure or a non-2xx answer leaves the size unknown and caches nothing.
    if (!answer || answer->status < 200 || answer->status > 299) return f;
    f.size = dns::declared_length(answer->headers);
    // Only a declared length is cached, stamped with this call's single clock reading.
    if (f.size) (*cache)[p.profile_id] = file_check{*f.size, now_ms};
    return f;
  }
};

// The width of the weights. Unquantized ones (F32, F16, BF16) are wider than
// the manifest's bit field, which holds 1 to 8, so their method, which names
// the width, gives it; a quantized method's bits are the manifest's.
unsigned weight_bits(std::string_view method, unsigned manifest_bits) {
  // Case is ignored: "bf16" gives 16, while "Q4_K_M" keeps the manifest's bits.
  std::string name(method);
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name == "F32") return 32;
  if (name == "F16" || name == "BF16") return 16;
  return manifest_bits;
}

json model_row(const catalog_profile& p, const file_facts& facts, const resource::hardware_profile& hw,
               const std::optional<std::string>& selected) {
  json row = json::object();
  row["profile_id"] = p.profile_id;
  row["display_name"] = p.display_name;
  // Cloud rows count as downloaded and feasible, with no hw or fit, and they carry no quantization
  // or selected members.
  if (const auto* cloud = std::get_if<cloud_manifest>(&p.manifest)) {
    row["is_cloud"] = true;
    row["provider"] = wire_name(cloud->provider);
    row["model"] = cloud->model;
    row["downloaded"] = json{{"bytes", 0}};
    row["hw"] = nullptr;
    row["fit"] = nullptr;
    row["feasible"] = true;
    return row;
  }
  const auto& m = std::get<model_manifest>(p.manifest);
  const std::string method = m.quantization().method();
  const unsigned bits = weight_bits(method, m.quantization().bits());
  // For example, method Q4_K_M with 4 manifest bits reads "Q4_K_M (4 bit)".
  row["quantization"] = method + " (" + std::to_string(bits) + " bit)";
  row["quant_method"] = method;
  row["quant_bits"] = bits;
  row["runtime"] = m.runtime().version();
  row["downloaded"] = facts.downloaded;
  row["hw"] = hardware_fit_explanation(facts.size);
  // Without a size the row gets no fit but stays feasible.
  const fit_verdict verdict = judge_fit(facts.size ? std::optional(estimate_fit(*facts.size)) : std::nullopt, hw);
  row["fit"] = verdict.fit ? json(wire_name(*verdict.fit)) : json(nullptr);
  row["feasible"] = verdict.feasible;
  row["selected"] = selected.has_value() && *selected == p.profile_id;
  return row;
}

}  // namespace

asio::awaitable<body_result> list_models_command(command_context ctx, model_library_options options) {
  std::string hub;
  std::filesystem::path data_dir;
  std::optional<std::string> selected;
  {
    // Settings are copied under a short lock that ends before the library lock is taken.
    auto settings = co_await ctx.state->settings.lock();
    hub = settings->tracker;
    data_dir = settings->data_dir;
    selected = settings->profile_id;
  }
  // The library's part is held for the whole call: list calls never
  // interleave their size cache updates.
  auto inner = co_await ctx.state->library.lock();

  // A failure to open the client ends the command before any catalog read.
  client_call open{catalog_source{hub, data_dir, hub_service_of(ctx), ctx.state->telemetry,
                                  &ctx.state->identity_cell}};
  auto client = co_await run_blocking(*ctx.blocking, std::move(open));
  if (!client) co_return unexpected(display_text(client.error()));
  auto profiles = co_await list_fetch(*ctx.blocking, *client, hub_service_of(ctx)->key_hex());
  // A failed fetch is logged as a warning, then retried once after catalog_retry_pause. The wait's
  // error is ignored, so the retry runs even if the wait ends early.
  if (!profiles) {
    ctx.state->telemetry->record_event(telemetry::telemetry_level::warn, catalog_error_event,
                                       {{"error", profiles.error()}, {"tracker", hub}});
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor, options.catalog_retry_pause);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    profiles = co_await list_fetch(*ctx.blocking, *client, hub_service_of(ctx)->key_hex());
    if (!profiles) co_return unexpected(profiles.error() + " (tracker " + hub + ", retried once)");
  }

  // One reading of the clock for the whole call.
  const std::int64_t now_ms = std::max<std::int64_t>(0, options.wall_clock_ms());
  const resource::hardware_profile hw = co_await machine_hardware(ctx);
  // The survey gets pointers to profiles and to the size cache. Both stay valid because the call
  // is awaited here with the library lock held.
  survey_call survey{data_dir, options.model_hub, options.size_query_limit, now_ms, &*profiles,
                     &inner->file_check_cache};
  const std::vector<file_facts> facts = co_await run_blocking(*ctx.blocking, std::move(survey));

  std::vector<json> rows;
  rows.reserve(profiles->size());
  for (std::size_t i = 0; i < profiles->size(); ++i) rows.push_back(model_row((*profiles)[i], facts[i], hw, selected));

  std::vector<bool> picked(rows.size(), false);
  // Recommendations are marked by index before the sort reorders the rows.
  for (std::size_t i : recommended_rows(rows, hw)) picked[i] = true;
  std::shared_ptr<const census_map> census;
  {
    auto membership = co_await ctx.state->membership.lock();
    // The census pointer is copied under the membership lock and read after the lock is released.
    census = membership->census_counts;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json& row = rows[i];
    row["recommended"] = static_cast<bool>(picked[i]);
    std::optional<std::uint64_t> count;
    if (census) {
      auto it = census->find(row["profile_id"].get<std::string>());
      // With a census, an absent profile counts as 0 peers; without one, peers is null and the
      // chip reads "census n/a".
      count = it == census->end() ? 0 : it->second;
    }
    row["peers"] = count ? json(*count) : json(nullptr);
    row["census_chip"] = census_chip_text(count);
  }
  // stable_sort keeps catalog order among rows that compare equal.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const json& a, const json& b) { return model_row_before(a, b, census.get()); });

  // The sorted rows are stored as the library's picker rows while its lock is still held.
  inner->picker_rows = rows;
  co_return json(std::move(rows));
}

}  // namespace cvn::desktop
