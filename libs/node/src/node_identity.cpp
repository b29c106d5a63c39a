#include "cvn/node/node_identity.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <variant>

#include "cvn/identity/peer_id.hpp"
#include "cvn/types/unique_fd.hpp"

namespace cvn::node {
namespace {

namespace fs = std::filesystem;
using identity::ed25519_seed;
using identity::ed25519_seed_size;

constexpr std::string_view seed_event_field_value = "identity.seed";

std::error_code last_errno() { return {errno, std::generic_category()}; }

// Wipes a seed buffer when it goes out of scope.
struct seed_buffer {
  ed25519_seed bytes{};
  ~seed_buffer() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

struct seed_missing {};
struct seed_read {
  std::uint64_t size = 0;  // the file's whole length
};
using read_outcome = std::variant<seed_missing, seed_read, std::error_code>;

// Reads the whole file, keeping its first 32 bytes in `out` and counting the
// rest, so that a file of the wrong length can be reported with its size.
read_outcome read_seed(const fs::path& path, seed_buffer& out) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return seed_missing{};
    return last_errno();
  }
  unique_fd fd(raw);
  std::array<std::uint8_t, 4096> buf;
  seed_read r;
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::explicit_bzero(buf.data(), buf.size());
      return last_errno();
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (r.size + static_cast<std::uint64_t>(i) < ed25519_seed_size) out.bytes[r.size + i] = buf[i];
    }
    r.size += static_cast<std::uint64_t>(n);
  }
  ::explicit_bzero(buf.data(), buf.size());
  return r;
}

enum class write_outcome { created, already_there };

// Writes `seed` to `path` without ever exposing a partial file and without
// replacing a seed that appeared meanwhile.
result<write_outcome, std::error_code> write_seed_exclusive(const fs::path& data_dir, const fs::path& path,
                                                            const ed25519_seed& seed) {
  std::string tmpl = (data_dir / "identity.seed.tmp-XXXXXX").string();
  const int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600, exclusive
  if (raw < 0) return unexpected(last_errno());
  unique_fd fd(raw);
  const fs::path tmp = tmpl;
  auto fail = [&](std::error_code ec) {
    ::unlink(tmp.c_str());
    return unexpected(ec);
  };
  std::size_t written = 0;
  while (written < seed.size()) {
    const ssize_t n = ::write(fd.get(), seed.data() + written, seed.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_errno());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(last_errno());
  if (::close(fd.release()) != 0) return fail(last_errno());

  // Publish only if no seed exists: a rename that refuses to replace, or a
  // hard link where the file system lacks that flag.
  int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    rc = ::link(tmp.c_str(), path.c_str());
    const int link_errno = errno;
    ::unlink(tmp.c_str());
    errno = link_errno;
  }
  if (rc != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return write_outcome::already_there;
    return unexpected(std::error_code(err, std::generic_category()));
  }
  // Make the new name durable; a failure here does not undo the seed.
  if (const int dir = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return write_outcome::created;
}

}  // namespace

std::string node_identity::installation_id() const {
  return identity::installation_id_for_key(keys_.public_key());
}

std::string node_identity::peer_id() const { return identity::peer_id_for_key(keys_.public_key()); }

result<node_identity, node_error> load_or_create_identity(const fs::path& data_dir,
                                                          telemetry::telemetry& telemetry) {
  const fs::path path = data_dir / identity_seed_file;
  // Two rounds at most: a creator that loses the race loads the winner's
  // seed in the second.
  for (int round = 0; round < 2; ++round) {
    seed_buffer seed;
    const auto read = read_seed(path, seed);
    if (const auto* ec = std::get_if<std::error_code>(&read)) return unexpected(io_error(*ec));
    if (const auto* r = std::get_if<seed_read>(&read)) {
      if (r->size != ed25519_seed_size) {
        return unexpected(io_error(path.string() + " has " + std::to_string(r->size) +
                                   " bytes; expected exactly 32 \u2014 move it aside to re-enroll"));
      }
      telemetry.record_event(telemetry::telemetry_level::info, "identity.loaded",
                             {{"file", seed_event_field_value}});
      return node_identity(identity::key_pair::from_seed(seed.bytes));
    }
    auto fresh = identity::generate_identity();
    if (!fresh) return unexpected(io_error(std::string(identity::display_text(fresh.error()))));
    auto written = write_seed_exclusive(data_dir, path, fresh->seed());
    if (!written) return unexpected(io_error(written.error()));
    if (*written == write_outcome::created) {
      telemetry.record_event(telemetry::telemetry_level::info, "identity.created",
                             {{"file", seed_event_field_value}});
      return node_identity(std::move(*fresh));
    }
  }
  // The seed appeared and vanished again between the two rounds.
  return unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
}

}  // namespace cvn::node
