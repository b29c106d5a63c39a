/*
 * Tests the parsing of device lines and listings and the decimal megabyte conversion. It also
 * tests how hardware_probe runs a device-listing program. Fixtures write small shell scripts into
 * a temporary directory and use marker files to count or detect runs. The probe is expected to run
 * a program only when the verifier accepts it, to run it at most once per probe, and to leave the
 * GPU out on any failure while still reporting CPU cores and RAM.
 */
#include "cvn/resource/hardware_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cvn/testkit/temp_dir.hpp"

namespace cvn::resource {
namespace {

using namespace std::string_literals;

struct line_case {
  const char* name;
  std::string line;
  std::optional<gpu_device> want;
};

TEST(DeviceLine, ParsesOrSkips) {
  // The description may itself hold parentheses, with the size read from the final group. A
  // leading + is accepted and surrounding Unicode blanks are trimmed. A minus sign, an empty
  // number, a unit other than MiB, or a value past 64 bits all reject the line.
  const line_case cases[] = {
      {"plain", "  Vulkan0: NVIDIA GeForce RTX 4060 (8176 MiB, 7000 MiB free)", gpu_device{"NVIDIA GeForce RTX 4060", 8176}},
      {"description_with_parentheses", "Vulkan1: Intel(R) Arc (TM) Graphics (16384 MiB, 16000 MiB free)",
       gpu_device{"Intel(R) Arc (TM) Graphics", 16384}},
      {"leading_plus", "Vulkan0: Card (+512 MiB, 1 MiB free)", gpu_device{"Card", 512}},
      {"unicode_blanks_trimmed", "\u3000Vulkan0: Card ( 64 MiB , x)\u00a0", gpu_device{"Card", 64}},
      {"heading", "Available devices:", std::nullopt},
      {"other_unit", "Vulkan0: Card (8 GiB, 7 GiB free)", std::nullopt},
      {"no_parentheses", "Vulkan0: Card 8176 MiB", std::nullopt},
      {"close_before_open", "Vulkan0: Card) 8176 MiB (", std::nullopt},
      {"not_a_number", "Vulkan0: Card (-5 MiB, 1 MiB free)", std::nullopt},
      {"empty_number", "Vulkan0: Card ( MiB, 1 MiB free)", std::nullopt},
      {"overflow", "Vulkan0: Card (18446744073709551616 MiB, 1 MiB free)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_device_line(c.line), c.want);
  }
}

TEST(DeviceListing, KeepsTheLargestAndTheFirstOfEqualTotals) {
  // CRLF line endings parse. The largest total wins, and a later device with an equal total does
  // not displace the earlier one.
  EXPECT_EQ(parse_device_listing("Available devices:\r\n  A: Small (8192 MiB, 1 MiB free)\r\n"
                                 "  B: Large (12288 MiB, 1 MiB free)\r\n  C: Tie (12288 MiB, 2 MiB free)\n"),
            (gpu_device{"Large", 12288}));
  EXPECT_EQ(parse_device_listing("Available devices:\n"), std::nullopt);
  // One line that is not valid UTF-8 rejects the whole listing, even though a valid device line
  // comes before it.
  EXPECT_EQ(parse_device_listing("A: Card (8 MiB, 1 MiB free)\n\xff\n"s), std::nullopt);
}

// 17179869184 / 1,000,000 is 17179.87, truncated to 17179.
TEST(DecimalMb, DropsTheRemainder) { EXPECT_EQ(decimal_mb(17179869184ULL), 17179U); }

class ListingProgram : public ::testing::Test {
 protected:
  // Writes an executable shell script standing in for the GPU engine server.
  std::filesystem::path script(const std::string& body) {
    const auto p = dir_ / "llama-server";
    // Each call overwrites the same file, so a later script replaces the one the probe was given.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  testkit::temp_dir dir_;
};

TEST_F(ListingProgram, ReadsTheDeviceFromAVerifiedBundleOnce) {
  const auto marker = dir_ / "runs";
  // The script exits with code 3 unless asked to list devices, and it appends a line to the marker
  // on every run, so the marker's contents count the runs.
  const auto p = script("[ \"$1\" = --list-devices ] || exit 3\necho x >> '" + marker.string() +
                        "'\necho 'Available devices:'\necho '  Vulkan0: Card (8176 MiB, 8000 MiB free)'\n");
  // The verifier accepts any path and the run limit is 20 s.
  hardware_probe probe({p, [](const std::filesystem::path&) { return true; }, std::chrono::seconds(20)});
  const auto first = probe.profile();
  EXPECT_EQ(first.gpu, (gpu_device{"Card", 8176}));
  EXPECT_GE(first.cpu_cores, 1U);
  EXPECT_GT(first.ram_mb, 0U);

  // A changed device is seen only after a restart.
  script("echo '  Vulkan0: Other (99999 MiB, 1 MiB free)'\n");
  // The new script's device is not reported, and the single marker line shows the program ran only
  // once.
  EXPECT_EQ(probe.profile(), first);
  std::ifstream in(marker);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "x\n");
}

TEST_F(ListingProgram, LeavesTheGpuOutWhenTheListingCannotBeTrusted) {
  const auto marker = dir_ / "ran";
  struct c {
    const char* name;
    std::string body;
    bool verified;
  };
  const c cases[] = {
      {"bundle_fails_pins_check", "touch '" + marker.string() + "'\necho 'V: Card (8 MiB, 1 MiB free)'\n", false},
      {"non_zero_exit", "echo 'V: Card (8 MiB, 1 MiB free)'\nexit 1\n", true},
      {"outlives_the_limit", "echo 'V: Card (8 MiB, 1 MiB free)'\nexec sleep 30\n", true},
      {"not_utf8", "printf 'V: Card (8 MiB, 1 MiB free)\\n\\377\\n'\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto p = script(k.body);
    const bool verified = k.verified;
    // A 500 ms limit makes the sleeping script outlive its allowance.
    hardware_probe probe({p, [verified](const std::filesystem::path&) { return verified; },
                          std::chrono::milliseconds(500)});
    const auto prof = probe.profile();
    EXPECT_EQ(prof.gpu, std::nullopt);
    EXPECT_GE(prof.cpu_cores, 1U);
    EXPECT_GT(prof.ram_mb, 0U);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(HardwareProbe, NoGpuBundleStillMeasuresTheMachine) {
  // With no program path, the GPU is absent but CPU cores and RAM are still measured.
  hardware_probe probe({std::nullopt, {}, std::chrono::seconds(1)});
  const auto p = probe.profile();
  EXPECT_EQ(p.gpu, std::nullopt);
  EXPECT_GE(p.cpu_cores, 1U);
  EXPECT_GT(p.ram_mb, 0U);
}

}  // namespace
}  // namespace cvn::resource

#include "cvn/testkit/engine_files.hpp"

namespace cvn::resource {
namespace {

TEST(GpuBundlePins, TheCpuEngineIsNoPinnedGpuBundle) {
  // Neither the test kit's engine server nor a nonexistent file in an empty temporary directory
  // counts as pinned.
  EXPECT_FALSE(gpu_bundle_pinned(testkit::engine_server_path()));
  testkit::temp_dir d;
  EXPECT_FALSE(gpu_bundle_pinned(d / "llama-server"));
}

}  // namespace
}  // namespace cvn::resource
