// Verifying a release of the largest size an update may have (512 MiB):
// BLAKE2b-512 over the whole release and the two Ed25519 checks, as the
// updater does after each download. The release is written to a temporary
// file at start and read back into memory, as a download would hold it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/desktop/core/update_status.hpp"
#include "cvn/desktop/updates/update_signature.hpp"
#include "cvn/identity/ed25519.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/random.hpp"

namespace {

using namespace cvn;

std::string make_release() {
  testkit::temp_dir tmp;
  const auto path = tmp / "release.zip";
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;  // xorshift: incompressible, cheap to make
    for (std::uint64_t mib = 0; mib < desktop::update_download_cap_bytes >> 20; ++mib) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (int b = 0; b < 8; ++b) block[i + b] = static_cast<char>(x >> (8 * b));
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  return desktop::read_file_whole(path).value();
}

void BM_VerifyRelease512MiB(benchmark::State& state) {
  static const std::string release = make_release();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(release.data()), release.size());
  const auto keys = *identity::generate_identity();
  desktop::minisign_public_key key{{1, 2, 3, 4, 5, 6, 7, 8}, keys.verifying()};
  desktop::minisign_signature sig;
  sig.key_id = key.key_id;
  sig.signature = *keys.sign(desktop::blake2b512(bytes));
  sig.trusted_comment = "timestamp:1700000000\tfile:corvandel.zip\tversion:0.2.43";
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  sig.global_signature = *keys.sign(global);
  for (auto _ : state) {
    auto ok = desktop::verify_minisign(bytes, sig, key);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(release.size()));
}
BENCHMARK(BM_VerifyRelease512MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
