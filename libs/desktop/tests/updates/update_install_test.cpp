#include "cvn/desktop/updates/update_install.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/digest.hpp"
#include "update_test_support.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using test::file_entry;
using test::link_entry;
using test::zip_entry;

const std::string engine_bytes = "new engine build";

std::vector<zip_entry> good_release() {
  return {
      file_entry("corvandel", "#!new program", 0755),
      zip_entry{"engine/", "", 040755},
      file_entry("engine/llama-server", engine_bytes, 0755),
      file_entry("engine/libggml.so.0.23.0", "library"),
      link_entry("engine/libggml.so", "libggml.so.0.23.0"),
      file_entry("runtime-pins.json", test::pins_for(sha256_hex(engine_bytes))),
      file_entry("share/doc/readme.txt", "nested folders without their own entries"),
  };
}

struct fixture {
  testkit::temp_dir tmp;
  install_layout layout{tmp / "app", "corvandel"};
  fixture() {
    fs::create_directories(layout.install_dir / "engine");
    EXPECT_TRUE(replace_file_whole(layout.install_dir / "corvandel", "#!old program", 0755));
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()));
  }
};

mode_t perms(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(UpdateInstall, StagesBesideAndExchanges) {
  fixture f;
  const std::string zip = test::make_zip(good_release());
  auto staged = stage_release(test::bytes_of(zip), f.layout);
  ASSERT_TRUE(staged) << display_text(staged.error());
  EXPECT_EQ(staged->parent_path(), f.tmp.path());
  EXPECT_EQ(staged->filename().string().rfind(".app.update-", 0), 0u);
  EXPECT_EQ(*read_file_whole(*staged / "corvandel"), "#!new program");
  EXPECT_EQ(perms(*staged / "corvandel"), 0755u);
  EXPECT_EQ(perms(*staged / "runtime-pins.json"), 0644u);
  EXPECT_EQ(fs::read_symlink(*staged / "engine" / "libggml.so"), "libggml.so.0.23.0");
  EXPECT_EQ(*read_file_whole(*staged / "share" / "doc" / "readme.txt"), "nested folders without their own entries");
  EXPECT_EQ(*read_file_whole(f.layout.install_dir / "corvandel"), "#!old program");  // untouched so far

  ASSERT_TRUE(exchange_folders(*staged, f.layout.install_dir));
  EXPECT_EQ(*read_file_whole(f.layout.install_dir / "corvandel"), "#!new program");
  EXPECT_EQ(*read_file_whole(*staged / "corvandel"), "#!old program");
}

struct update_install_refusal {
  const char* name;
  std::vector<zip_entry> entries;
  std::string want;  // a part of the failure text
};

std::vector<zip_entry> update_install_with(std::vector<zip_entry> base, std::vector<zip_entry> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

std::vector<zip_entry> update_install_without(std::string_view name) {
  auto r = good_release();
  std::erase_if(r, [&](const zip_entry& e) { return e.name == name; });
  return r;
}

TEST(UpdateInstall, RefusedReleasesLeaveNothingBehind) {
  const std::vector<update_install_refusal> cases = {
      {"parent_in_name", update_install_with(good_release(), {file_entry("engine/../../evil", "x")}), "would land outside"},
      {"absolute_name", update_install_with(good_release(), {file_entry("/tmp/evil", "x")}), "would land outside"},
      {"empty_component", update_install_with(good_release(), {file_entry("engine//x", "x")}), "would land outside"},
      {"link_out_of_the_folder", update_install_with(good_release(), {link_entry("engine/out", "../../x")}), "points outside"},
      {"absolute_link", update_install_with(good_release(), {link_entry("engine/etc", "/etc")}), "points outside"},
      {"no_program", update_install_without("corvandel"), "no executable corvandel"},
      {"program_not_executable", update_install_with(update_install_without("corvandel"), {file_entry("corvandel", "x", 0644)}),
       "no executable corvandel"},
      {"no_pins", update_install_without("runtime-pins.json"), "no runtime-pins.json"},
      {"engine_differs_from_its_pins",
       update_install_with(update_install_without("runtime-pins.json"), {file_entry("runtime-pins.json", test::pins_for(sha256_hex("other")))}),
       "engine pin verification failed"},
      {"no_engine", update_install_without("engine/llama-server"), "engine pin verification failed"},
      {"vulkan_build_without_pins", update_install_with(good_release(), {file_entry("engine-vulkan/llama-server", "v", 0755)}),
       "no 'vulkan' variant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    const std::string zip = test::make_zip(c.entries);
    auto staged = stage_release(test::bytes_of(zip), f.layout);
    ASSERT_FALSE(staged);
    EXPECT_NE(display_text(staged.error()).find(c.want), std::string::npos)
        << display_text(staged.error());
    EXPECT_EQ(f.entries(), 1u);  // only the install folder
    EXPECT_EQ(*read_file_whole(f.layout.install_dir / "corvandel"), "#!old program");
  }
}

// The install folder beside a folder of the user's, which no release may
// reach.
struct guarded_fixture : fixture {
  guarded_fixture() {
    fs::create_directories(tmp / "outside");
    EXPECT_TRUE(replace_file_whole(tmp / "outside" / "keep.txt", "the user's", 0644));
  }
  // Nothing but the two folders, each as it was.
  void expect_untouched() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app", "outside"}));
    EXPECT_EQ(read_file_whole(tmp / "outside" / "keep.txt").value_or(""), "the user's");
    EXPECT_EQ(*read_file_whole(layout.install_dir / "corvandel"), "#!old program");
  }
};

struct attack {
  const char* name;
  std::vector<zip_entry> entries;
  std::string want;  // the failure text, or its end where it names a temporary path
  unpack_limits limits{};
};

void expect_refused(const std::vector<attack>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guarded_fixture f;
    const std::string zip = test::make_zip(c.entries);
    auto staged = stage_release(test::bytes_of(zip), f.layout, c.limits);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(display_text(staged.error()).ends_with(c.want)) << display_text(staged.error());
    f.expect_untouched();
  }
}

// `count` links, chain/0 -> chain/1 -> ... -> the program: resolving the
// first follows count - 1 others.
std::vector<zip_entry> link_chain(int count) {
  std::vector<zip_entry> out;
  for (int i = 0; i + 1 < count; ++i) out.push_back(link_entry("chain/" + std::to_string(i), std::to_string(i + 1)));
  out.push_back(link_entry("chain/" + std::to_string(count - 1), "../corvandel"));
  return out;
}

// Links judged through all the release's links once every entry is in,
// whatever their order in the archive.
TEST(UpdateInstall, LinkChainsOutOfTheFolderAreRefused) {
  const auto up = link_entry("engine/up", "..");
  expect_refused({
      {"link_through_a_link_to_the_parent", update_install_with(good_release(), {up, link_entry("esc", "engine/up/..")}),
       "link \"esc\" points outside the folder"},
      {"link_through_a_link_to_a_file_outside",
       update_install_with(good_release(), {up, link_entry("esc_outside", "engine/up/../outside/keep.txt")}),
       "link \"esc_outside\" points outside the folder"},
      {"later_link_leads_an_earlier_one_outside",
       update_install_with(good_release(), {link_entry("a", "d/x/../.."), zip_entry{"d/", "", 040755}, link_entry("d/x", "..")}),
       "link \"a\" points outside the folder"},
      {"link_to_an_absolute_link", update_install_with(good_release(), {link_entry("etc", "/etc"), link_entry("pw", "etc/passwd")}),
       "link \"etc\" points outside the folder"},
      {"links_in_a_loop", update_install_with(good_release(), {link_entry("a", "b"), link_entry("b", "a")}),
       "link \"a\" points outside the folder"},
      {"chain_of_more_links_than_a_path_may_follow", update_install_with(good_release(), link_chain(max_link_hops + 2)),
       "link \"chain/0\" points outside the folder"},
      {"file_written_through_a_link", update_install_with(good_release(), {up, file_entry("engine/up/outside/new.txt", "x")}),
       "/engine/up: not a folder"},
  });
}

TEST(UpdateInstall, LinksThroughLinksThatStayInsideAreKept) {
  fixture f;
  auto entries = update_install_with(
      good_release(), {link_entry("engine/up", ".."), link_entry("pins", "engine/up/runtime-pins.json"),
                       link_entry("share/doc/top", "../../engine/up/share/doc/readme.txt")});
  // Through the first of the chain each via/ link follows as many links as a
  // path may, and the chain is met again each time.
  entries = update_install_with(entries, link_chain(max_link_hops));
  for (int i = 0; i < 3; ++i) entries.push_back(link_entry("via/" + std::to_string(i), "../chain/0"));
  // A target as long as a path may be: made as it is.
  std::string longest;
  while (longest.size() + 201 < max_link_target_bytes) longest += std::string(200, 'a') + "/";
  longest += std::string(max_link_target_bytes - longest.size(), 'b');
  entries.push_back(link_entry("longest", longest));
  const std::string zip = test::make_zip(entries);
  auto staged = stage_release(test::bytes_of(zip), f.layout);
  ASSERT_TRUE(staged) << display_text(staged.error());
  EXPECT_EQ(read_file_whole(*staged / "pins").value_or(""), test::pins_for(sha256_hex(engine_bytes)));
  EXPECT_EQ(read_file_whole(*staged / "share" / "doc" / "top").value_or(""),
            "nested folders without their own entries");
  EXPECT_EQ(read_file_whole(*staged / "chain" / "0").value_or(""), "#!new program");
  EXPECT_EQ(fs::read_symlink(*staged / "longest").string(), longest);
}

// Bounds injected small; each refused before the entry that passes them is
// written.
TEST(UpdateInstall, SizeAndRatioBombsAreRefused) {
  const auto limits = [](std::uint64_t entry, std::uint64_t total, std::uint64_t ratio, std::uint64_t floor) {
    return unpack_limits{entry, total, ratio, floor};
  };
  const std::string zeros(4 << 20, '\0');
  expect_refused({
      {"entry_above_its_bound", update_install_with(good_release(), {file_entry("big", std::string(2000, 'x'))}),
       "entry \"big\": larger than the 1000 bytes one entry may unpack to", limits(1000, 1 << 20, 1000, 0)},
      {"entries_above_the_total", update_install_with(good_release(), {file_entry("a", std::string(900, 'x')), file_entry("b", std::string(900, 'y'))}),
       "entry \"b\": the release unpacks to more than 1500 bytes", limits(1000, 1500, 1000, 0)},
      {"zeros_above_the_ratio", update_install_with(good_release(), {file_entry("zeros", zeros)}),
       "entry \"zeros\": the release unpacks to more than 16 times its packed size", limits(8 << 20, 8 << 20, 16, 0)},
      {"link_target_above_a_path", update_install_with(good_release(), {link_entry("long", std::string(5000, 'a'))}),
       "entry \"long\": a link target longer than 4095 bytes", {}},
      {"link_target_a_byte_above_a_path",
       update_install_with(good_release(), {link_entry("long", std::string(max_link_target_bytes + 1, 'a'))}),
       "entry \"long\": a link target longer than 4095 bytes", {}},
  });
}

// Names and the paths they make are bounded before the list of the
// release's paths is kept or written: a folder a name passes through counts
// as much as an entry, and empty entries as much as full ones.
TEST(UpdateInstall, NamesAndPathsAreBoundedBeforeTheListIsMade) {
  // A name of `bytes` bytes, `prefix` then "a/a/.../x".
  const auto deep_name = [](const std::string& prefix, std::size_t bytes) {
    std::string name = prefix;
    while (name.size() + 3 <= bytes) name += "a/";
    return name + std::string(bytes - name.size(), 'x');
  };
  std::vector<zip_entry> empty_files;
  for (std::size_t i = 0; i <= max_release_entries; ++i) empty_files.push_back(file_entry("f/" + std::to_string(i), ""));
  std::vector<zip_entry> deep_names;
  for (int i = 0; i < 20; ++i) deep_names.push_back(file_entry(deep_name("d" + std::to_string(i) + "/", 1024), ""));
  expect_refused({
      {"name_longer_than_the_bound", update_install_with(good_release(), {file_entry(deep_name("", 65000), "x")}),
       "an entry's name is longer than 1024 bytes"},
      {"more_entries_than_the_bound", update_install_with(good_release(), empty_files),
       "the release has more than 10000 files, links and folders"},
      {"folders_made_by_deep_names", update_install_with(good_release(), deep_names),
       "the release has more than 10000 files, links and folders"},
  });
  // A name at the bound, through 511 folders, is unpacked.
  fixture f;
  const std::string longest = deep_name("", max_entry_name_bytes);
  const std::string zip = test::make_zip(update_install_with(good_release(), {file_entry(longest, "deep")}));
  auto staged = stage_release(test::bytes_of(zip), f.layout);
  ASSERT_TRUE(staged) << display_text(staged.error());
  EXPECT_EQ(read_file_whole(*staged / longest).value_or(""), "deep");
}

// The bounds built in, against archives that lie about their size: refused
// from the announcement alone, without the memory it asks for.
TEST(UpdateInstall, AnnouncedSizesAreRefusedWithTheDefaultBounds) {
  const auto peak_kib = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  const std::vector<std::pair<std::string, std::pair<std::uint32_t, std::string>>> cases = {
      {"three_gib", {3u << 30, "entry \"claims\": larger than the 1024 MiB one entry may unpack to"}},
      {"one_gib_from_a_small_archive",
       {1u << 30, "entry \"claims\": the release unpacks to more than 64 MiB"}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    guarded_fixture f;
    const std::string zip =
        test::with_announced_size(test::make_zip(update_install_with(good_release(), {file_entry("claims", "tiny")})),
                                  "claims", c.first);
    const long before = peak_kib();
    auto staged = stage_release(test::bytes_of(zip), f.layout);
    ASSERT_FALSE(staged);
    EXPECT_EQ(display_text(staged.error()), c.second);
    EXPECT_LT(peak_kib() - before, 256 * 1024);
    f.expect_untouched();
  }
}

// Runs `body` in a child process as an ordinary user, in a folder of that
// user's below `tmp`: as root (as the tests may run) the child becomes
// nobody (uid and gid 65534), for whom permission bits count as they do for
// a user of the program. `body` answers what went wrong; empty when nothing.
std::string as_ordinary_user(const testkit::temp_dir& tmp, const std::function<std::string(const fs::path& home)>& body) {
  const fs::path home = tmp / "user";
  fs::create_directories(home);
  constexpr uid_t nobody = 65534;
  const bool root = ::geteuid() == 0;
  // The user may pass through the test's folder to reach its own.
  if (root && (::chmod(tmp.path().c_str(), 0711) != 0 || ::chown(home.c_str(), nobody, nobody) != 0)) {
    return "handing the user's folder over failed";
  }
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(out[0]);
    std::string failure;
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
      failure = "dropping root failed";
    } else {
      failure = body(home);
    }
    (void)!::write(out[1], failure.data(), failure.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string failure;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) failure.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the child did not end normally";
  return failure;
}

// A folder the user made read-only goes into the new version's folder with
// its mode, and stays in the old version's folder beside it: the sweep
// empties and removes that one all the same, without root, and leaves the
// user's copy as it was.
TEST(UpdateInstall, SweepRemovesTheOldCopyOfAReadOnlyFolderOfTheUser) {
  testkit::temp_dir tmp;
  const std::string failure = as_ordinary_user(tmp, [](const fs::path& home) -> std::string {
    const install_layout layout{home / "app", "corvandel"};
    const fs::path app = layout.install_dir;
    fs::create_directories(app / "photos");
    if (!replace_file_whole(app / "corvandel", "#!old program", 0755) ||
        !replace_file_whole(app / "photos" / "a.jpg", "jpeg", 0644) || ::chmod((app / "photos").c_str(), 0555) != 0) {
      return "making the install folder failed";
    }
    const std::string zip = test::make_zip(good_release());
    auto staged = stage_release(test::bytes_of(zip), layout);
    if (!staged) return display_text(staged.error());
    if (auto r = adopt_foreign_entries(*staged, app); !r) return display_text(r.error());
    if (auto r = exchange_folders(*staged, app); !r) return display_text(r.error());
    // Cut short here: the old version, with the user's folder, is left
    // beside the program for the next check to sweep.
    sweep_leftover_stagings(layout);
    std::string wrong;
    for (const auto& e : fs::directory_iterator(home)) {
      if (e.path().filename() != "app") wrong += "left beside the program: " + e.path().filename().string() + "\n";
    }
    if (read_file_whole(app / "photos" / "a.jpg").value_or("") != "jpeg") wrong += "the user's photo is gone\n";
    if (perms(app / "photos") != 0555) wrong += "the user's folder lost its mode\n";
    if (read_file_whole(app / "corvandel").value_or("") != "#!new program") wrong += "the program was not replaced\n";
    return wrong;
  });
  EXPECT_EQ(failure, "");
}

TEST(UpdateInstall, NotAnArchive) {
  fixture f;
  auto staged = stage_release(test::bytes_of("PK but not really"), f.layout);
  ASSERT_FALSE(staged);
  EXPECT_NE(display_text(staged.error()).find("not a ZIP archive"), std::string::npos);
  EXPECT_EQ(f.entries(), 1u);
}

TEST(UpdateInstall, ExchangeNeedsBothFolders) {
  testkit::temp_dir tmp;
  fs::create_directories(tmp / "a");
  auto r = exchange_folders(tmp / "a", tmp / "b");
  ASSERT_FALSE(r);
  EXPECT_NE(display_text(r.error()).find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(fs::exists(tmp / "a"));
}

TEST(UpdateInstall, OwnArgumentsAndLayout) {
  const auto args = own_arguments();
  ASSERT_FALSE(args.empty());
  const auto layout = running_install_layout();
  ASSERT_TRUE(layout);
  EXPECT_EQ(fs::path(args.front()).filename(), layout->program_name);
}

}  // namespace
}  // namespace cvn::desktop
