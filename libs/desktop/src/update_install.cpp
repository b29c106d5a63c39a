/*
 * Stages a downloaded release archive in a hidden folder beside the install folder, swaps folders
 * and restarts the program. stage_release creates the staging folder and unpacks every entry into
 * it, using the checks from update_entries. It then confirms the release carries the executable
 * and the engines its pins file accepts; any failure, thrown or returned, removes the folder.
 * exchange_folders swaps two folders in one rename. start_after_exit forks a child that waits for
 * this process to end before running the program; own_arguments and running_install_layout supply
 * the arguments and the program's place.
 */
#include "cvn/desktop/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "cvn/desktop/settings_file.hpp"
#include "cvn/runtime/engine_pins.hpp"
#include "update_entries.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int e) { return io_error_text({e, std::generic_category()}); }

// Lets unique_ptr drop the opened archive with zip_discard, which writes nothing back, on every
// return of unpack.
struct zip_discarder {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};

// The components come from safe_components, so each is a single name and the joined path cannot
// climb above root.
fs::path join(const fs::path& root, const std::vector<std::string>& components) {
  fs::path p = root;
  for (const auto& c : components) p /= c;
  return p;
}

// Creates the folders of `components` below `root` that are missing.
result<void, std::string> make_folders(const fs::path& root, const std::vector<std::string>& components,
                                       std::size_t count) {
  fs::path p = root;
  // Only the first count components are made: unpack passes all of them for a folder entry and all
  // but the last for a file or link.
  for (std::size_t i = 0; i < count; ++i) {
    p /= components[i];
    // An existing folder is accepted, but lstat then refuses a component that is a link or a file,
    // so after a link entry "lib", a later entry "lib/x" fails here instead of being written
    // through the link.
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return unexpected(p.string() + ": " + errno_text(errno));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return unexpected(p.string() + ": not a folder");
    }
  }
  return {};
}

result<void, std::string> write_new_file(const fs::path& path, std::string_view content, mode_t mode) {
  // O_EXCL with O_NOFOLLOW: an entry named twice, or a name that already is
  // a link, is refused instead of written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(path.string() + ": " + errno_text(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried, and a short write continues from done.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The file is created 0600 and set to mode afterwards, because fchmod is not reduced by the
  // umask as open's mode is; the first error of write, fchmod, fsync or close is the one reported.
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return unexpected(path.string() + ": " + errno_text(err));
  return {};
}

result<void, std::string> unpack(std::span<const std::uint8_t> bytes, const fs::path& root) {
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0 the buffer is neither copied nor freed by libzip, so bytes must outlive the
  // archive, which is discarded before unpack returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (src == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return unexpected("not a ZIP archive: " + text);
  }
  std::unique_ptr<zip_t, zip_discarder> za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!za) {
    // A failed open leaves the source with the caller, so it is freed here; after success the
    // archive owns it.
    zip_source_free(src);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return unexpected("not a ZIP archive: " + text);
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // The first bad entry ends the whole unpack, leaving whatever was written for the caller to
    // remove.
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return unexpected(std::string("entry ") + std::to_string(i) + ": " + zip_strerror(za.get()));
    }
    const std::string_view name = st.name;
    const auto components = safe_components(name);
    if (!components) return unexpected("entry \"" + std::string(name) + "\" would land outside the folder");
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    mode_t mode = 0;
    if (zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // For an archive made on Unix the mode is the upper 16 bits of the external attributes, e.g.
      // 0100755 for an executable file; any other origin leaves mode 0.
      mode = static_cast<mode_t>(attributes >> 16);
    }
    const fs::path target = join(root, *components);
    // A folder entry is recognised by a trailing slash or by its Unix mode.
    if (name.back() == '/' || S_ISDIR(mode)) {
      if (auto r = make_folders(root, *components, components->size()); !r) return r;
      continue;
    }
    if (auto r = make_folders(root, *components, components->size() - 1); !r) return r;
    // Without a recorded size, 0 is announced, so any entry that has bytes is refused as longer
    // than announced.
    auto content = read_entry(za.get(), index, (st.valid & ZIP_STAT_SIZE) ? st.size : 0);
    if (!content) return unexpected("entry \"" + std::string(name) + "\": " + content.error());
    // A link's content is its target text; it is checked by its text against the link's place, and
    // symlink fails if the name already exists.
    if (S_ISLNK(mode)) {
      if (!link_stays_inside(*components, *content)) {
        return unexpected("link \"" + std::string(name) + "\" points outside the folder");
      }
      if (::symlink(content->c_str(), target.c_str()) != 0) {
        return unexpected(target.string() + ": " + errno_text(errno));
      }
      continue;
    }
    // Permission bits only: no set-id or sticky bits from an archive.
    const mode_t perms = mode != 0 ? (mode & 0777) : 0644;
    // Without a Unix mode a file gets 0644; a mode of 0104755 is written as 0755.
    if (auto r = write_new_file(target, *content, perms); !r) return r;
  }
  return {};
}

result<void, std::string> check_staged(const fs::path& staged, const install_layout& layout) {
  struct stat st {};
  const fs::path program = staged / layout.program_name;
  // stat follows links; the program must be a regular file with at least one execute bit, under
  // the running program's name.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return unexpected("the release has no executable " + layout.program_name.string());
  }
  auto pins = read_file_whole(staged / release_pins_file);
  if (!pins) return unexpected("the release has no " + std::string(release_pins_file));
  // The CPU engine must match its pin for this platform; the Vulkan engine is checked against its
  // pin only when the release includes it.
  auto cpu = runtime::resolve_pinned_engine(*pins, runtime::this_platform_key,
                                            staged / "engine" / "llama-server", std::nullopt);
  if (!cpu) return unexpected(runtime::display_text(cpu.error()));
  const fs::path vulkan = staged / "engine-vulkan" / "llama-server";
  if (::stat(vulkan.c_str(), &st) == 0) {
    auto v = runtime::resolve_pinned_engine(*pins, runtime::this_platform_key, vulkan, std::string("vulkan"));
    if (!v) return unexpected(runtime::display_text(v.error()));
  }
  return {};
}

}  // namespace

std::optional<install_layout> running_install_layout() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Reading the link fails, or the path lacks a folder or file name: no layout.
  if (ec || !exe.has_parent_path() || !exe.has_filename()) return std::nullopt;
  // The kernel marks a program file replaced under the running process;
  // the name it was started from is the one a release must bring.
  std::string name = exe.filename().string();
  constexpr std::string_view deleted = " (deleted)";
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return install_layout{exe.parent_path(), name};
}

result<fs::path, std::string> stage_release(std::span<const std::uint8_t> zip, const install_layout& layout) {
  const fs::path install = layout.install_dir;
  // The staging folder is made in the install folder's parent, so "/" or a path with no parent is
  // refused.
  if (!install.has_parent_path() || !install.has_filename() || install.parent_path() == install) {
    return unexpected("the install folder " + install.string() + " has no parent folder");
  }
  // mkdtemp replaces the six X's and creates the folder with mode 0700; /opt/app stages in
  // /opt/.app.update-XXXXXX.
  std::string name = (install.parent_path() / ("." + install.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return unexpected("staging folder: " + errno_text(errno));
  const fs::path staged = name;
  // The install folder's own permissions, so the exchange changes nothing
  // but the content.
  struct stat st {};
  // If stat or chmod fails, the staging folder keeps mkdtemp's 0700.
  if (::stat(install.c_str(), &st) == 0) (void)::chmod(staged.c_str(), st.st_mode & 07777);
  result<void, std::string> r;
  try {
    r = unpack(zip, staged);
    // The checks run only on a fully unpacked tree.
    if (r) r = check_staged(staged, layout);
  } catch (const std::exception& e) {
    // An entry announcing more than memory holds.
    r = unexpected(std::string("unpacking: ") + e.what());
  }
  if (!r) {
    remove_tree(staged);
    return unexpected(std::move(r).error());
  }
  return staged;
}

result<void, std::string> exchange_folders(const fs::path& a, const fs::path& b) {
  // RENAME_EXCHANGE swaps the two names in one step; both must already exist, and neither path is
  // missing in between.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return unexpected("exchanging " + a.string() + " and " + b.string() + ": " + errno_text(errno));
  }
  return {};
}

result<void, std::string> start_after_exit(const fs::path& program, const std::vector<std::string>& args) {
  struct stat st {};
  // Checked here, because once the child runs, a failing execv can only end it with status 127,
  // which no caller sees.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    return unexpected(program.string() + " is not an executable file");
  }
  // Everything the child needs is made before fork: after it, in a process
  // with many threads, only async-signal-safe calls are allowed.
  const std::string path = program.string();
  // The first argument is always the program's path; with no arguments the path is the only one.
  std::vector<std::string> argv_text = args.empty() ? std::vector<std::string>{path} : args;
  argv_text.front() = path;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return unexpected("starting " + path + ": " + errno_text(errno));
  // The child closes every descriptor from 3 up, so files and sockets stay out of the new program,
  // and setsid takes it out of the parent's session.
  if (pid == 0) {
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::setsid();
    // Poll for the parent's end: getppid changes once it has exited and
    // this process has been handed to another parent.
    const timespec step{0, 20 * 1000 * 1000};
    // At most 1500 steps of 20 ms, 30 seconds, then the program runs even if the parent is still
    // alive.
    for (int i = 0; i < 1500 && ::getppid() == parent; ++i) ::nanosleep(&step, nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  return {};
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  // The list is NUL-separated with a trailing NUL: "app\0--x\0" gives {"app", "--x"}, with no
  // empty last element since the loop ends once rest is empty; an unreadable file gives none.
  auto text = read_file_whole("/proc/self/cmdline");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    out.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

void remove_tree(const fs::path& dir) noexcept {
  std::error_code ec;
  // Errors are swallowed, so a tree that cannot be removed stays as it is.
  fs::remove_all(dir, ec);
}

}  // namespace cvn::desktop
