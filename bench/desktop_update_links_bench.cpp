// Judging the links of a release as large as one may be: as many links as a
// release may have entries, each with a target of the longest length a link
// may have, in two shapes: every target a deep walk of its own, and targets
// that pass through the next link of a chain as long as a path may follow.
// The check walks each target once, so both take time in proportion to the
// targets' bytes together.
#include <benchmark/benchmark.h>

#include <string>

#include "cvn/desktop/updates/update_archive.hpp"

namespace {

using namespace cvn;

// `prefix` then "a/a/..." up to `bytes` bytes, then `last`.
std::string padded(std::string prefix, std::size_t bytes, const std::string& last) {
  while (prefix.size() + 2 + last.size() <= bytes) prefix += "a/";
  return prefix + last;
}

desktop::unpacked_links deep_targets() {
  desktop::unpacked_links links;
  for (std::size_t i = 0; i < desktop::max_release_entries; ++i) {
    links.emplace("l" + std::to_string(i), padded("", desktop::max_link_target_bytes, "a"));
  }
  return links;
}

// Chains of max_link_hops + 1 links, c<g>/<j> -> ... -> c<g>/<j+1>, the last
// pointing to a file: the first of each follows as many links as a path may.
desktop::unpacked_links chained_targets() {
  desktop::unpacked_links links;
  const int length = desktop::max_link_hops + 1;
  for (std::size_t g = 0; links.size() < desktop::max_release_entries; ++g) {
    for (int j = 0; j < length && links.size() < desktop::max_release_entries; ++j) {
      // Down the padding and back up, to the next link of the chain.
      std::string down = padded("", desktop::max_link_target_bytes / 3, "a");
      std::string up;
      for (std::size_t n = 0; n < down.size(); n += 2) up += "../";
      const std::string next = j + 1 < length ? std::to_string(j + 1) : "../program";
      links.emplace("c" + std::to_string(g) + "/" + std::to_string(j), down + "/" + up + next);
    }
  }
  return links;
}

void judge(benchmark::State& state, const desktop::unpacked_links& links) {
  std::size_t target_bytes = 0;
  for (const auto& [path, target] : links) target_bytes += target.size();
  for (auto _ : state) {
    auto outside = desktop::link_leading_outside(links);
    if (outside) state.SkipWithError(("a link leads outside: " + *outside).c_str());
    benchmark::DoNotOptimize(outside);
  }
  state.counters["links"] = static_cast<double>(links.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * target_bytes));
}

void BM_JudgeLinksWithDeepTargets(benchmark::State& state) {
  static const auto links = deep_targets();
  judge(state, links);
}
BENCHMARK(BM_JudgeLinksWithDeepTargets)->Unit(benchmark::kMillisecond);

void BM_JudgeLinksThroughChains(benchmark::State& state) {
  static const auto links = chained_targets();
  judge(state, links);
}
BENCHMARK(BM_JudgeLinksThroughChains)->Unit(benchmark::kMillisecond);

}  // namespace
