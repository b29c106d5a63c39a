/*
 * Exercises load_or_create_identity against a temporary data directory: the first call writes a
 * 32-byte seed readable only by its owner and logs identity.created, and later calls load the same
 * keys and log identity.loaded. The failure cases check that a seed of the wrong size, an
 * unreadable seed path or a missing directory returns an io error without logging, altering the
 * seed or creating the directory. A threaded case checks that overlapping first calls agree on one
 * key and log one creation.
 */
#include "cvn/node/node_identity.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/digest.hpp"

namespace cvn::node {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes so seed contents compare exactly, zero bytes included.
std::string node_identity_read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each telemetry line must be a JSON object of exactly four fields naming identity.seed; returns
// the event names in log order.
std::vector<std::string> event_names(const telemetry::memory_log& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    const auto j = nlohmann::json::parse(l);
    EXPECT_EQ(j.size(), 4u) << l;
    EXPECT_EQ(j["file"], "identity.seed") << l;
    out.push_back(j["event"]);
  }
  return out;
}

TEST(NodeIdentity, CreatesTheSeedOnceThenLoadsIt) {
  testkit::temp_dir dir;
  auto [t, log] = telemetry::new_memory_telemetry();
  auto first = load_or_create_identity(dir.path(), *t);
  ASSERT_TRUE(first) << display_text(first.error());
  const auto seed_path = dir / "identity.seed";
  const auto bytes = node_identity_read_file(seed_path);
  // The file holds the raw seed, byte for byte the one the keys were derived from.
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(std::memcmp(bytes.data(), first->keys().seed().data(), 32), 0);
  struct stat st {};
  ASSERT_EQ(::stat(seed_path.c_str(), &st), 0);
  // Only the permission bits are kept, and they must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = load_or_create_identity(dir.path(), *t);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(second->installation_id(), first->installation_id());
  EXPECT_EQ(second->peer_id(), first->peer_id());
  // One creation on the first call, then one load on the second, in that order.
  EXPECT_EQ(event_names(*log), (std::vector<std::string>{"identity.created", "identity.loaded"}));
  // Nothing but the seed is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// A fixed seed with a published public key checks the derivation itself, not just that a reload
// agrees with itself.
TEST(NodeIdentity, DerivesTheKeyFromAKnownSeed) {
  // RFC 8032 section 7.1, test 1.
  const std::string seed =
      "\x9d\x61\xb1\x9d\xef\xfd\x5a\x60\xba\x84\x4a\xf4\x92\xec\x2c\xc4"
      "\x44\x49\xc5\x69\x7b\x32\x69\x19\x70\x3b\xac\x03\x1c\xae\x7f\x60";
  testkit::temp_dir dir;
  // The seed is written with no trailing bytes, so the file is exactly 32 bytes.
  std::ofstream(dir / "identity.seed", std::ios::binary) << seed;
  auto [t, log] = telemetry::new_memory_telemetry();
  auto id = load_or_create_identity(dir.path(), *t);
  ASSERT_TRUE(id);
  EXPECT_EQ(cvn::to_hex(id->public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(NodeIdentity, RefusesSeedsOfTheWrongSize) {
  // Sizes on both sides of 32, including empty and far too large, must all be refused.
  for (std::size_t size : {0u, 31u, 33u, 5000u}) {
    SCOPED_TRACE(size);
    testkit::temp_dir dir;
    const auto path = dir / "identity.seed";
    const std::string content(size, '\x42');
    std::ofstream(path, std::ios::binary) << content;
    auto [t, log] = telemetry::new_memory_telemetry();
    auto id = load_or_create_identity(dir.path(), *t);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code, errc::io);
    // The message names the path and the actual byte count.
    EXPECT_EQ(display_text(id.error()), "io error: " + path.string() + " has " + std::to_string(size) +
                                            " bytes; expected exactly 32 \xe2\x80\x94 move it aside to re-enroll");
    // A refused seed is left as it was, and nothing is logged.
    EXPECT_EQ(node_identity_read_file(path), content);
    EXPECT_TRUE(log->lines().empty());
  }
}

TEST(NodeIdentity, ReportsFilesItCannotRead) {
  testkit::temp_dir dir;
  // A directory at the seed path makes reading fail with is_a_directory, carried in the error's io
  // field.
  fs::create_directory(dir / "identity.seed");
  auto [t, log] = telemetry::new_memory_telemetry();
  auto id = load_or_create_identity(dir.path(), *t);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, errc::io);
  EXPECT_EQ(id.error().io, std::errc::is_a_directory);
  EXPECT_TRUE(log->lines().empty());
}

TEST(NodeIdentity, DoesNotCreateTheDataDirectory) {
  testkit::temp_dir dir;
  auto [t, log] = telemetry::new_memory_telemetry();
  auto id = load_or_create_identity(dir / "missing", *t);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, errc::io);
  EXPECT_EQ(id.error().io, std::errc::no_such_file_or_directory);
  // Checks only the prefix; the rest of the message comes from the platform.
  EXPECT_EQ(display_text(id.error()).rfind("io error: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(NodeIdentity, OverlappingFirstCallsEndWithOneIdentity) {
  // 25 rounds of four threads raise the chance that first calls overlap.
  for (int round = 0; round < 25; ++round) {
    testkit::temp_dir dir;
    auto [t, log] = telemetry::new_memory_telemetry();
    constexpr int callers = 4;
    std::vector<std::optional<identity::ed25519_public_key>> keys(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        auto id = load_or_create_identity(dir.path(), *t);
        // A failed call leaves its slot empty, which the assertion below reports per caller.
        if (id) keys[i] = id->public_key();
      });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < callers; ++i) {
      ASSERT_TRUE(keys[i]) << "caller " << i;
      EXPECT_EQ(*keys[i], *keys[0]);
    }
    const auto names = event_names(*log);
    // However the calls interleave, exactly one creates the seed, and only the seed file remains.
    EXPECT_EQ(std::count(names.begin(), names.end(), "identity.created"), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
  }
}

}  // namespace
}  // namespace cvn::node
