#include "cvn/desktop/core/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/settings_file_steps.hpp"
#include "cvn/types/unique_fd.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

fs::path folder_of(const fs::path& path) {
  auto dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Makes a completed rename durable. A failure here cannot undo the rename,
// so it is not reported: the new file is in place either way.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writes `content` to a new temporary file beside `path`, synced and closed.
// Answers its name; on failure nothing is left behind.
result<fs::path, std::error_code> write_temporary(const fs::path& path, std::string_view content,
                                                  mode_t mode) {
  std::string name = path.string() + ".tmp-XXXXXX";
  const int raw = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600, exclusively
  if (raw < 0) return unexpected(last_error());
  unique_fd fd(raw);
  const fs::path tmp = name;
  auto fail = [&](std::error_code ec) {
    ::unlink(tmp.c_str());
    return unexpected(ec);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(last_error());
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (::close(fd.release()) != 0) return fail(last_error());
  return tmp;
}

}  // namespace

result<std::string, std::error_code> read_file_whole(const fs::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return unexpected(last_error());
  unique_fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return unexpected(std::error_code(EISDIR, std::generic_category()));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace detail {

result<void, std::error_code> replace_file_whole(const fs::path& path, std::string_view content,
                                                 mode_t mode, const replace_steps& steps) {
  auto tmp = write_temporary(path, content, mode);
  if (!tmp) return unexpected(tmp.error());
  const int rc = steps.rename ? steps.rename(tmp->c_str(), path.c_str())
                              : ::rename(tmp->c_str(), path.c_str());
  if (rc != 0) {
    const auto ec = last_error();
    ::unlink(tmp->c_str());
    return unexpected(ec);
  }
  sync_folder(folder_of(path));
  return {};
}

}  // namespace detail

result<void, std::error_code> replace_file_whole(const fs::path& path, std::string_view content,
                                                 mode_t mode) {
  return detail::replace_file_whole(path, content, mode, {});
}

result<bool, std::error_code> create_file_whole(const fs::path& path, std::string_view content,
                                                mode_t mode) {
  auto tmp = write_temporary(path, content, mode);
  if (!tmp) return unexpected(tmp.error());
  // A rename that refuses to replace, or a hard link where the file system
  // lacks that flag: either way an entry that appeared meanwhile wins.
  int rc = ::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    rc = ::link(tmp->c_str(), path.c_str());
    const int link_errno = errno;
    ::unlink(tmp->c_str());
    errno = link_errno;
  }
  if (rc != 0) {
    const int err = errno;
    ::unlink(tmp->c_str());
    if (err == EEXIST) return false;
    return unexpected(std::error_code(err, std::generic_category()));
  }
  sync_folder(folder_of(path));
  return true;
}

std::string io_error_text(std::error_code ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
    return ec.message();
  }
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(ec.value(), buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace cvn::desktop
