#include "cvn/desktop/updates/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/runtime/engine_pins.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

unexpected<update_error> install_failure(update_errc code, std::string detail = {}) {
  return unexpected(update_error::of(code, std::move(detail)));
}

// A system call's failure on `path`.
unexpected<update_error> system_failure(const fs::path& path, int e) {
  return unexpected(
      update_error::of_system(update_errc::file_system, path.string(), errno_code(e)));
}

std::string joined(const std::vector<std::string>& components, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += '/';
    out += components[i];
  }
  return out;
}

// Paths below a folder, "/"-joined, searchable by a view.
using path_set = std::set<std::string, std::less<>>;

// Creates the folders of `folder` ("/"-joined safe components below `root`,
// empty for `root` itself) that are missing. `made` holds the folders made
// so far and every folder above each; nothing an unpack writes later takes
// a folder's place (a file or link of that name is refused as existing), so
// the walk starts below the deepest one found there.
result<void, update_error> make_folders(const fs::path& root, std::string_view folder,
                                        path_set& made) {
  std::vector<std::size_t> missing;  // where each missing folder's path ends, deepest first
  for (std::size_t end = folder.size(); end != 0 && !made.contains(folder.substr(0, end));) {
    missing.push_back(end);
    const auto slash = folder.rfind('/', end - 1);
    end = slash == std::string_view::npos ? 0 : slash;
  }
  for (auto end = missing.rbegin(); end != missing.rend(); ++end) {
    const std::string_view rel = folder.substr(0, *end);
    const fs::path p = root / rel;
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return system_failure(p, errno);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return install_failure(update_errc::not_a_folder, p.string());
    made.emplace(rel);
  }
  return {};
}

// A new file written whole from `fill`, which is handed a sink for its
// pieces. O_EXCL with O_NOFOLLOW: an entry named twice, or a name that
// already is a link, is refused instead of written through.
result<void, update_error> write_new_file(
    const fs::path& path, mode_t mode,
    const std::function<result<void, update_error>(const piece_sink&)>& fill) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return system_failure(path, errno);
  int err = 0;
  const piece_sink sink = [&](std::string_view piece) -> result<void, update_error> {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return system_failure(path, err);
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
  auto filled = fill(sink);
  if (filled && ::fchmod(fd, mode) != 0) err = errno;
  if (filled && err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (!filled) return filled;
  if (err != 0) return system_failure(path, err);
  return {};
}

result<void, update_error> write_new_file(const fs::path& path, std::string_view content,
                                          mode_t mode) {
  return write_new_file(path, mode, [&](const piece_sink& sink) { return sink(content); });
}

struct archive_entry {
  zip_uint64_t index;
  std::string name;  // as the archive gives it
  mode_t mode;       // 0 when the archive gives none
  bool folder;

  // The "/"-joined components: the name without a folder's trailing "/".
  std::string_view path() const {
    std::string_view p = name;
    if (p.ends_with('/')) p.remove_suffix(1);
    return p;
  }
};

unexpected<update_error> too_many_entries() {
  return unexpected(
      update_error::of_number(update_errc::release_too_many_entries, max_release_entries));
}

// Every entry's name and kind, checked before anything is written, and the
// list of paths the release owns: its entries and the folders they sit in.
// Both are bounded as they grow, so an archive cannot make either larger
// than its names: a name by max_entry_name_bytes, the list by
// max_release_entries.
result<std::vector<archive_entry>, update_error> read_names(zip_t* za, path_set& owned) {
  std::vector<archive_entry> out;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count > static_cast<zip_int64_t>(max_release_entries)) return too_many_entries();
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return unexpected(
          update_error::of_number(update_errc::entry_unnamed, index, zip_strerror(za)));
    }
    std::string name = st.name;
    if (name.size() > max_entry_name_bytes) {
      return unexpected(
          update_error::of_number(update_errc::entry_name_too_long, max_entry_name_bytes));
    }
    if (!safe_components(name)) return install_failure(update_errc::entry_outside, name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    mode_t mode = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      mode = static_cast<mode_t>(attributes >> 16);
    }
    const bool folder = name.back() == '/' || S_ISDIR(mode);
    archive_entry& e = out.emplace_back(archive_entry{index, std::move(name), mode, folder});
    if (e.path() == release_files_list)
      return install_failure(update_errc::entry_replaces_list, e.name);
    // The path and the folders above it, deepest first: the list holds
    // every folder above each path in it, so the first one found there ends
    // the walk, and a folder a name only passes through counts as an entry
    // (it costs one on disk all the same).
    for (std::string_view p = e.path(); !owned.contains(p);) {
      owned.emplace(p);
      if (owned.size() > max_release_entries) return too_many_entries();
      const auto slash = p.rfind('/');
      if (slash == std::string_view::npos) break;
      p = p.substr(0, slash);
    }
  }
  return out;
}

std::string owned_list_text(const path_set& owned) { return nlohmann::json(owned).dump() + "\n"; }

result<void, update_error> unpack(std::span<const std::uint8_t> bytes, const fs::path& root,
                                  const unpack_limits& limits) {
  auto za = open_archive(bytes);
  if (!za) return unexpected(std::move(za).error());
  path_set owned;
  auto entries = read_names(za->get(), owned);
  if (!entries) return unexpected(std::move(entries).error());
  // The list comes first: a staging folder cut short holds only what it
  // names.
  if (auto r = write_new_file(root / release_files_list, owned_list_text(owned), 0644); !r) return r;
  unpack_budget budget(limits, bytes.size());
  unpacked_links links;
  path_set made;
  for (const auto& e : *entries) {
    const std::string_view path = e.path();
    const fs::path target = root / path;
    // The folder the entry is, or the one it sits in.
    std::string_view folder = path;
    if (!e.folder) {
      const auto slash = path.rfind('/');
      folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    }
    if (auto r = make_folders(root, folder, made); !r) return r;
    if (e.folder) continue;
    // A failure inside one entry names it.
    const auto refused = [&](update_error inner) {
      inner.entry = e.name;
      return unexpected(std::move(inner));
    };
    if (S_ISLNK(e.mode)) {
      std::string link_target;
      auto read = read_entry(za->get(), e.index, budget,
                             [&](std::string_view piece) -> result<void, update_error> {
                               if (link_target.size() + piece.size() > max_link_target_bytes)
                                 return install_failure(update_errc::link_target_too_long);
                               link_target.append(piece);
                               return {};
                             });
      if (!read) return refused(std::move(read).error());
      // Nothing below follows a link while the release is unpacked (folders
      // are checked with lstat, files opened with O_NOFOLLOW), so links are
      // judged once, all together, when every one is in.
      if (::symlink(link_target.c_str(), target.c_str()) != 0) return system_failure(target, errno);
      links.emplace(path, std::move(link_target));
      continue;
    }
    // Permission bits only: no set-id or sticky bits from an archive.
    const mode_t perms = e.mode != 0 ? (e.mode & 0777) : 0644;
    auto written =
        write_new_file(target, perms, [&](const piece_sink& sink) -> result<void, update_error> {
          auto read = read_entry(za->get(), e.index, budget, sink);
          if (!read) return unexpected(std::move(read).error());
          return {};
        });
    if (!written) return refused(std::move(written).error());
  }
  if (auto outside = link_leading_outside(links))
    return install_failure(update_errc::link_outside, *outside);
  return {};
}

result<void, update_error> check_staged(const fs::path& staged, const install_layout& layout) {
  struct stat st {};
  const fs::path program = staged / layout.program_name;
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return install_failure(update_errc::no_program, layout.program_name.string());
  }
  auto pins = read_file_whole(staged / release_pins_file);
  if (!pins) return install_failure(update_errc::no_pins);
  auto cpu = runtime::resolve_pinned_engine(*pins, runtime::this_platform_key,
                                            staged / "engine" / "llama-server", std::nullopt);
  if (!cpu) return install_failure(update_errc::engine_pins, runtime::display_text(cpu.error()));
  const fs::path vulkan = staged / "engine-vulkan" / "llama-server";
  if (::stat(vulkan.c_str(), &st) == 0) {
    auto v = runtime::resolve_pinned_engine(*pins, runtime::this_platform_key, vulkan, std::string("vulkan"));
    if (!v) return install_failure(update_errc::engine_pins, runtime::display_text(v.error()));
  }
  return {};
}

// The paths the list in `dir` names; nothing when it has no list that can
// be read, or one that names no path inside the folder (no release's list).
std::optional<path_set> listed_paths(const fs::path& dir) {
  auto text = read_file_whole(dir / release_files_list);
  if (!text) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_array()) return std::nullopt;
  path_set out;
  for (const auto& item : doc) {
    if (!item.is_string()) continue;
    const auto& path = item.get_ref<const std::string&>();
    if (auto c = safe_components(path); c && joined(*c, c->size()) == path) out.insert(path);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The paths the lists of `folders` name, and the lists themselves. A list
// that cannot be read names nothing, so nothing it would name is deleted.
path_set owned_paths(std::initializer_list<fs::path> folders) {
  path_set out{std::string(release_files_list)};
  for (const auto& dir : folders) {
    if (auto listed = listed_paths(dir)) out.merge(*listed);
  }
  return out;
}

bool owns_something_below(const path_set& owned, const std::string& folder) {
  const std::string prefix = folder + "/";
  const auto it = owned.lower_bound(prefix);
  return it != owned.end() && it->starts_with(prefix);
}

std::string child_path(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

result<std::vector<std::string>, std::error_code> names_in(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  if (ec) return unexpected(ec);
  return out;
}

// Links what the program does not own from the install folder into the
// staged one. The program owns what the installed version's list names;
// where the installed version has no list that can be read (one the user
// unpacked by hand), its files cannot be told from the user's, and what the
// new release's list names is taken for its files.
class adopter {
 public:
  adopter(const fs::path& staged, const fs::path& install, path_set release,
          std::optional<path_set> installed)
      : staged_(staged),
        install_(install),
        release_(std::move(release)),
        installed_(std::move(installed)) {}

  result<void, update_error> run() {
    auto r = walk("");
    // Folder modes last, so that a read-only folder could be filled first.
    for (auto it = modes_.rbegin(); it != modes_.rend(); ++it) (void)::chmod(it->first.c_str(), it->second);
    return r;
  }

 private:
  result<void, update_error> walk(const std::string& rel) {
    auto names = names_in(install_ / rel);
    if (!names) {
      return unexpected(update_error::of_system(update_errc::file_system, (install_ / rel).string(),
                                                names.error()));
    }
    for (const auto& name : *names) {
      const std::string p = child_path(rel, name);
      const fs::path from = install_ / p;
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        return system_failure(from, errno);
      }
      if (S_ISDIR(st.st_mode)) {
        // A folder of the user's is kept even when empty; one of the
        // program's only for what is not the program's in it.
        if (!program_owns(p)) {
          if (auto r = make_folder(p, p); !r) return r;
        }
        if (auto r = walk(p); !r) return r;
        continue;
      }
      if (program_owns(p)) continue;
      // The user's file or link where the release puts a file or a folder:
      // the exchange would leave it behind with the old version, so the
      // install is refused, as for a folder of the user's in a file's place.
      if (release_.contains(p)) return in_the_way(p);
      if (auto r = make_folder(rel, p); !r) return r;
      const fs::path to = staged_ / p;
      if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
        const int e = errno;  // before the copies below
        return unexpected(
            update_error::of_system(update_errc::cannot_keep_entry, p, errno_code(e)));
      }
    }
    return {};
  }

  bool program_owns(const std::string& p) const {
    if (p == release_files_list) return true;
    return installed_ ? installed_->contains(p) : release_.contains(p);
  }

  // The refusal for the user's entry `p` at a place the release fills.
  unexpected<update_error> in_the_way(const std::string& p) const {
    struct stat st {};
    const bool folder = ::lstat((staged_ / p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return unexpected(update_error::of(
        folder ? update_errc::entry_in_the_way_of_folder : update_errc::entry_in_the_way, p, p));
  }

  // Makes the folder `rel` in the staged tree as far as it is missing, for
  // the user's entry `keeping`.
  result<void, update_error> make_folder(const std::string& rel, const std::string& keeping) {
    if (rel.empty()) return {};
    const auto parts = *safe_components(rel);
    fs::path to = staged_;
    fs::path from = install_;
    std::string at;
    for (const auto& part : parts) {
      to /= part;
      from /= part;
      at = child_path(at, part);
      struct stat st {};
      if (::lstat(to.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return unexpected(update_error::of(update_errc::entry_in_the_way, keeping, at));
      }
      if (::mkdir(to.c_str(), 0700) != 0) return system_failure(to, errno);
      mode_t mode = 0755;
      if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mode = st.st_mode & 07777;
      modes_.emplace_back(to, mode);
    }
    return {};
  }

  const fs::path& staged_;
  const fs::path& install_;
  const path_set release_;
  const std::optional<path_set> installed_;
  std::vector<std::pair<fs::path, mode_t>> modes_;
};

// Makes a folder readable, writable and searchable by its owner for the
// sweep: a folder the user made read-only keeps its mode through an install
// (the new version's copy of it gets the same), and an ordinary user could
// not empty, remove or move it otherwise. Answers the mode to put back
// where the folder stays; nothing when it needed no change or could not be
// changed.
std::optional<mode_t> open_folder(const fs::path& dir, const struct stat& st) {
  const mode_t mode = st.st_mode & 07777;
  if ((mode & S_IRWXU) == S_IRWXU || ::chmod(dir.c_str(), mode | S_IRWXU) != 0) return std::nullopt;
  return mode;
}

// Empties a staging folder: see update_install.hpp.
class sweeper {
 public:
  sweeper(const fs::path& staging, const fs::path& install, const path_set& owned)
      : staging_(staging), install_(install), owned_(owned) {}

  void sweep(const std::string& rel) {
    auto names = names_in(staging_ / rel);
    if (!names) return;
    for (const auto& name : *names) {
      const std::string p = child_path(rel, name);
      const fs::path here = staging_ / p;
      const fs::path there = install_ / p;
      struct stat st {};
      if (::lstat(here.c_str(), &st) != 0) continue;
      struct stat other {};
      const bool there_exists = ::lstat(there.c_str(), &other) == 0;
      if (S_ISDIR(st.st_mode)) {
        // Moving a folder to another parent rewrites its "..", which takes
        // write permission on the folder itself.
        const auto opened = open_folder(here, st);
        if (!owned_.contains(p) && !owns_something_below(owned_, p) && !there_exists && install_has_folder(rel)) {
          const bool moved =
              ::renameat2(AT_FDCWD, here.c_str(), AT_FDCWD, there.c_str(), RENAME_NOREPLACE) == 0;
          if (opened) (void)::chmod((moved ? there : here).c_str(), *opened);
          continue;
        }
        sweep(p);
        // Empty now: the program's, or the user's that the install folder
        // also holds.
        const bool removed =
            (owned_.contains(p) || install_has_folder(p)) && ::rmdir(here.c_str()) == 0;
        if (opened && !removed) (void)::chmod(here.c_str(), *opened);
        continue;
      }
      if (owned_.contains(p) || (there_exists && other.st_dev == st.st_dev && other.st_ino == st.st_ino)) {
        (void)::unlink(here.c_str());
      } else if (!there_exists && install_has_folder(rel)) {
        (void)::renameat2(AT_FDCWD, here.c_str(), AT_FDCWD, there.c_str(), RENAME_NOREPLACE);
      }
    }
  }

 private:
  // Whether the install folder holds `rel` as a folder reached through
  // folders only, never through a link.
  bool install_has_folder(const std::string& rel) const {
    fs::path p = install_;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (rel.empty()) return true;
    const auto parts = safe_components(rel);
    for (const auto& part : *parts) {
      p /= part;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
  }

  const fs::path& staging_;
  const fs::path& install_;
  const path_set& owned_;
};

std::string staging_prefix(const fs::path& install) { return "." + install.filename().string() + ".update-"; }

}  // namespace

std::optional<install_layout> running_install_layout() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path() || !exe.has_filename()) return std::nullopt;
  // The kernel marks a program file replaced under the running process;
  // the name it was started from is the one a release must bring.
  std::string name = exe.filename().string();
  constexpr std::string_view deleted = " (deleted)";
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return install_layout{exe.parent_path(), name};
}

result<fs::path, update_error> stage_release(std::span<const std::uint8_t> zip,
                                             const install_layout& layout,
                                             const unpack_limits& limits) {
  const fs::path install = layout.install_dir;
  if (!install.has_parent_path() || !install.has_filename() || install.parent_path() == install) {
    return install_failure(update_errc::no_parent_folder, install.string());
  }
  std::string name = (install.parent_path() / (staging_prefix(install) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    return unexpected(update_error::of_system(update_errc::staging_folder, {}, errno_code(errno)));
  }
  const fs::path staged = name;
  // The install folder's own permissions, so the exchange changes nothing
  // but the content.
  struct stat st {};
  if (::stat(install.c_str(), &st) == 0) (void)::chmod(staged.c_str(), st.st_mode & 07777);
  result<void, update_error> r;
  try {
    r = unpack(zip, staged, limits);
    if (r) r = check_staged(staged, layout);
  } catch (const std::exception& e) {
    r = install_failure(update_errc::unpack_fault, e.what());
  }
  if (!r) {
    remove_tree(staged);
    return unexpected(std::move(r).error());
  }
  return staged;
}

result<void, update_error> adopt_foreign_entries(const fs::path& staged,
                                                 const fs::path& install_dir) {
  adopter a(staged, install_dir, listed_paths(staged).value_or(path_set{}),
            listed_paths(install_dir));
  return a.run();
}

bool sweep_staging_folder(const fs::path& staging, const fs::path& install_dir) noexcept {
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const auto opened = open_folder(staging, st);
  try {
    const auto owned = owned_paths({staging, install_dir});
    sweeper(staging, install_dir, owned).sweep("");
  } catch (const std::exception&) {
    // Out of memory: what is left stays for the next sweep.
  }
  if (::rmdir(staging.c_str()) == 0) return true;
  if (opened) (void)::chmod(staging.c_str(), *opened);
  return false;
}

void sweep_leftover_stagings(const install_layout& layout) noexcept {
  try {
    const fs::path parent = layout.install_dir.parent_path();
    const std::string prefix = staging_prefix(layout.install_dir);
    auto names = names_in(parent);
    if (!names) return;
    for (const auto& name : *names) {
      if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
      struct stat st {};
      if (::lstat((parent / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      sweep_staging_folder(parent / name, layout.install_dir);
    }
  } catch (const std::exception&) {
    // Out of memory: the next check sweeps again.
  }
}

result<void, update_error> exchange_folders(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;  // before the copies below
    return unexpected(update_error::of_system(update_errc::exchange_failed, a.string(),
                                              errno_code(e), b.string()));
  }
  return {};
}

result<void, update_error> start_after_exit(const fs::path& program,
                                            const std::vector<std::string>& args) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    return install_failure(update_errc::not_executable, program.string());
  }
  // Everything the child needs is made before fork: after it, in a process
  // with many threads, only async-signal-safe calls are allowed.
  const std::string path = program.string();
  std::vector<std::string> argv_text = args.empty() ? std::vector<std::string>{path} : args;
  argv_text.front() = path;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;  // before the copy below
    return unexpected(update_error::of_system(update_errc::start_failed, path, errno_code(e)));
  }
  if (pid == 0) {
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::setsid();
    // Poll for the parent's end: getppid changes once it has exited and
    // this process has been handed to another parent.
    const timespec step{0, 20 * 1000 * 1000};
    for (int i = 0; i < 1500 && ::getppid() == parent; ++i) ::nanosleep(&step, nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  return {};
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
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
  fs::remove_all(dir, ec);
}

}  // namespace cvn::desktop
