#include "cvn/node/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace cvn::node {
namespace {

namespace fs = std::filesystem;

constexpr mode_t owner_only_folder = 0700;

// Files moved from the flat layout, in this order; a file already in the
// data directory is replaced.
constexpr std::string_view moved_files[] = {"identity.seed", "state.sqlite", "state.sqlite-wal",
                                            "state.sqlite-shm", "config.json", "session.token",
                                            "lease.id"};
// Folders moved only when the data directory has none of that name.
constexpr std::string_view moved_folders[] = {logs_folder, models_folder};

enum class entry_kind { absent, file, folder, other };

// Follows links; an entry that cannot be examined counts as absent.
entry_kind examine(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return entry_kind::absent;
  if (S_ISREG(st.st_mode)) return entry_kind::file;
  if (S_ISDIR(st.st_mode)) return entry_kind::folder;
  return entry_kind::other;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Moves the entries of the older layout (files straight in `old_dir`) into
// `data_dir` once: a data directory that already has an identity seed or a
// state store ends it at once. Every file-system failure is ignored.
void move_flat_layout(const fs::path& old_dir, const fs::path& data_dir) {
  if (examine(data_dir / "identity.seed") != entry_kind::absent ||
      examine(data_dir / state_store_file) != entry_kind::absent) {
    return;
  }
  if (examine(old_dir / "identity.seed") != entry_kind::file &&
      examine(old_dir / state_store_file) != entry_kind::file) {
    return;
  }
  (void)create_data_dir(data_dir);
  for (auto name : moved_files) {
    const auto from = old_dir / name;
    const auto to = data_dir / name;
    if (examine(from) != entry_kind::file) continue;
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
      // Another file system, or a source we may read but not remove: keep a
      // copy and leave the original where it is.
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    }
  }
  for (auto name : moved_folders) {
    const auto from = old_dir / name;
    const auto to = data_dir / name;
    if (examine(from) != entry_kind::folder || examine(to) == entry_kind::folder) continue;
    std::error_code ec;
    fs::rename(from, to, ec);
  }
}

}  // namespace

data_dir_env read_data_dir_env() { return {env_value("LOCALAPPDATA"), env_value("HOME")}; }

fs::path resolve_data_dir(const data_dir_env& env) {
  if (env.local_app_data) {
    const fs::path old_dir = fs::path(*env.local_app_data) / "Corvandel";
    const fs::path data_dir = old_dir / "Data";
    move_flat_layout(old_dir, data_dir);
    return data_dir;
  }
  if (env.home) return fs::path(*env.home) / ".corvandel";
  return ".corvandel";
}

fs::path resolve_data_dir() { return resolve_data_dir(read_data_dir_env()); }

std::error_code create_data_dir(const fs::path& dir) {
  // Walk down from the first existing ancestor so that every folder made
  // here gets the owner-only mode, not the umask's default.
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built == built.root_path()) continue;
    if (::mkdir(built.c_str(), owner_only_folder) == 0) continue;
    const int err = errno;
    if (err == EEXIST && examine(built) == entry_kind::folder) continue;
    return std::error_code(err, std::generic_category());
  }
  return {};
}

}  // namespace cvn::node
