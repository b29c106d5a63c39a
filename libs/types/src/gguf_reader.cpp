/*
 * Reads the header and key/value metadata of a GGUF file, from a path or from a byte span, without
 * reading any tensor data. Both entry points wrap their bytes in a byte_source, and read_metadata
 * pulls little-endian fields through a buffered reader that turns any short or failed read into a
 * labelled text. Values are decoded by type code. 32-bit integers, floats, bools, strings and
 * top-level int32 and string arrays are kept; other fixed-width values and nested arrays are
 * consumed and recorded as gguf_skipped. Declared lengths are checked against the bytes left
 * whenever the source knows that count, so an oversized length fails before memory is reserved for
 * it.
 */
#include "cvn/types/gguf_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include "cvn/types/text.hpp"
#include "lossy_utf8.hpp"

namespace cvn {
namespace {

constexpr std::string_view short_read = "failed to fill whole buffer";

// Strings are read in pieces of at most this many bytes, so memory only grows
// with bytes that really arrived, even when the declared length cannot be
// checked against the file size (a pipe).
constexpr std::size_t string_piece_bytes = 1 << 20;
// Upper bound of what is reserved ahead for an array's elements.
constexpr std::size_t max_reserve_elements = 1 << 20;

// Where the bytes come from: a file descriptor or a memory span.
class byte_source {
 public:
  virtual ~byte_source() = default;
  // Reads up to `n` bytes into `dst`; 0 at the end. An error carries the
  // system's text.
  virtual result<std::size_t, std::string> read_some(std::uint8_t* dst, std::size_t n) = 0;
  // Moves `n` bytes forward; only called when size_left() is known and at
  // least `n`.
  virtual result<void, std::string> advance(std::uint64_t n) = 0;
  // Bytes from the current position to the end, when known.
  virtual std::optional<std::uint64_t> size_left() const = 0;
};

class memory_source final : public byte_source {
 public:
  // A span is a view, so the bytes must outlive this source.
  explicit memory_source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  result<std::size_t, std::string> read_some(std::uint8_t* dst, std::size_t n) override {
    // As long as advance keeps its precondition, pos_ never passes the end and the subtraction
    // cannot wrap; at the end k is 0, which the reader treats as a short read.
    const std::size_t k = std::min(n, bytes_.size() - pos_);
    if (k > 0) std::memcpy(dst, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  result<void, std::string> advance(std::uint64_t n) override {
    pos_ += static_cast<std::size_t>(n);
    return {};
  }
  // Always known for memory, so the reader can check every declared length against it.
  std::optional<std::uint64_t> size_left() const override { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Turns an errno value into the platform's message text through the generic category.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

class file_source final : public byte_source {
  struct opened {};  // passkey: only open() makes one

 public:
  static result<std::unique_ptr<file_source>, std::string> open(const std::filesystem::path& p) {
    int fd = -1;
    // open is retried while a signal interrupts it (EINTR), so an interruption is not reported as
    // a failure to open the file.
    do {
      fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(errno_text(errno));
    auto src = std::make_unique<file_source>(fd, opened{});
    struct stat st {};
    // Only regular files get a known size. For pipes and other descriptors, or when fstat fails,
    // left_ stays empty and open still succeeds.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
      src->left_ = static_cast<std::uint64_t>(st.st_size);
    }
    return src;
  }

  file_source(int fd, opened) : fd_(fd) {}
  // The descriptor is closed exactly once, here; copying is deleted so two objects never close the
  // same descriptor.
  ~file_source() override { ::close(fd_); }
  file_source(const file_source&) = delete;
  file_source& operator=(const file_source&) = delete;

  result<std::size_t, std::string> read_some(std::uint8_t* dst, std::size_t n) override {
    for (;;) {
      const ssize_t k = ::read(fd_, dst, n);
      if (k >= 0) {
        // The subtraction is clamped so that a read returning more than the count fstat reported
        // leaves left_ at 0 instead of wrapping.
        if (left_) *left_ -= std::min<std::uint64_t>(*left_, static_cast<std::uint64_t>(k));
        return static_cast<std::size_t>(k);
      }
      if (errno != EINTR) return unexpected(errno_text(errno));
    }
  }
  result<void, std::string> advance(std::uint64_t n) override {
    // The seek is relative to the current offset. left_ is dereferenced without a check, relying
    // on advance being called only when size_left() is known.
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return unexpected(errno_text(errno));
    *left_ -= n;
    return {};
  }
  std::optional<std::uint64_t> size_left() const override { return left_; }

 private:
  int fd_;  // owned
  std::optional<std::uint64_t> left_;  // known for regular files
};

// Buffered, exact reads over a source. Every failure is a text: the read's
// label, ": " and the cause.
class reader {
 public:
  // The reader keeps a reference to the source, which must outlive it.
  explicit reader(byte_source& src) : src_(src) {}

  std::optional<std::uint64_t> remaining() const {
    auto left = src_.size_left();
    if (!left) return std::nullopt;
    // Adds bytes already pulled into buf_ but not yet consumed, which the source no longer counts.
    // Example: with 100 bytes left in the file and 30 of 40 buffered bytes unread, this gives 130.
    return *left + (len_ - pos_);
  }

  result<void, std::string> read_exact(std::uint8_t* dst, std::size_t n, std::string_view label) {
    while (n > 0) {
      if (pos_ == len_) {
        // This path is reached only with the buffer empty. A request at least as large as the
        // buffer goes straight to dst, saving a copy, and may take several read_some calls.
        if (n >= buf_.size()) {  // large read: skip the buffer
          auto k = src_.read_some(dst, n);
          if (!k) return unexpected(labelled(label, k.error()));
          // A read of zero bytes means the input ended before n bytes arrived.
          if (*k == 0) return unexpected(labelled(label, short_read));
          dst += *k;
          n -= *k;
          continue;
        }
        auto k = src_.read_some(buf_.data(), buf_.size());
        if (!k) return unexpected(labelled(label, k.error()));
        if (*k == 0) return unexpected(labelled(label, short_read));
        pos_ = 0;
        len_ = *k;
      }
      // Example: 5 bytes buffered and n = 12 copies 5 here, then refills the buffer for the
      // remaining 7.
      const std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return {};
  }

  // Passes over `n` bytes. Fails like a short read, without reading, when the
  // input is known to hold fewer.
  result<void, std::string> skip(std::uint64_t n, std::string_view label) {
    // When every skipped byte is already buffered, the cursor moves with no I/O.
    const std::uint64_t buffered = len_ - pos_;
    if (n <= buffered) {
      pos_ += static_cast<std::size_t>(n);
      return {};
    }
    // With a known size, n is checked against the whole remaining count, which includes the
    // buffered bytes. Those are then dropped and the source moves only by the rest. Example: 30
    // buffered and n = 100 gives advance(70).
    if (auto left = remaining()) {
      if (n > *left) return unexpected(labelled(label, short_read));
      n -= buffered;
      pos_ = len_ = 0;
      if (auto r = src_.advance(n); !r) return unexpected(labelled(label, r.error()));
      return {};
    }
    // With an unknown size (a pipe), bytes are read and thrown away in 4096-byte chunks, so an
    // overlong skip ends in a short read instead of a seek.
    std::array<std::uint8_t, 4096> scratch{};
    while (n > 0) {
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
      if (auto r = read_exact(scratch.data(), k, label); !r) return r;
      n -= k;
    }
    return {};
  }

 private:
  static std::string labelled(std::string_view label, std::string_view cause) {
    std::string s(label);
    s += ": ";
    s += cause;
    return s;
  }

  // pos_ and len_ bound the unread bytes in buf_ as [pos_, len_); both are 0 until the first
  // buffered read.
  byte_source& src_;
  std::array<std::uint8_t, gguf_read_buffer_bytes> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The last field is the version, which only unsupported_version errors use.
gguf_error malformed(std::string detail) { return {gguf_errc::malformed, std::move(detail), 0}; }

template <class T>
result<T, gguf_error> read_le(reader& r, std::string_view label) {
  std::array<std::uint8_t, sizeof(T)> b{};
  if (auto ok = r.read_exact(b.data(), b.size(), label); !ok) {
    return unexpected(malformed(std::move(ok).error()));
  }
  T v = 0;
  // Little-endian: byte i is shifted up by 8*i. Example: the bytes 01 02 00 00 read as a u32 give
  // 0x0201 = 513.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[i]) << (8 * i);
  return v;
}

result<std::uint32_t, gguf_error> read_u32(reader& r) { return read_le<std::uint32_t>(r, "u32"); }
result<std::uint64_t, gguf_error> read_u64(reader& r) { return read_le<std::uint64_t>(r, "u64"); }

// A GGUF string's raw bytes.
result<std::string, gguf_error> read_string_bytes(reader& r) {
  auto len = read_u64(r);
  if (!len) return unexpected(std::move(len).error());
  // With a known size, a declared length beyond the input fails before any allocation.
  if (auto left = r.remaining(); left && *len > *left) {
    return unexpected(malformed(std::string("string: ") + std::string(short_read)));
  }
  std::string out;
  std::uint64_t todo = *len;
  // The string grows by at most string_piece_bytes per step, and only after the previous piece has
  // fully arrived. Example: a declared 3 MiB length on a pipe takes three 1 MiB pieces.
  while (todo > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(todo, string_piece_bytes));
    const std::size_t at = out.size();
    out.resize(at + piece);
    if (auto ok = r.read_exact(reinterpret_cast<std::uint8_t*>(out.data() + at), piece, "string");
        !ok) {
      return unexpected(malformed(std::move(ok).error()));
    }
    todo -= piece;
  }
  return out;
}

// Passes over a string without allocating it; skip checks the length against a known size or reads
// through it in chunks.
result<void, gguf_error> skip_string(reader& r) {
  auto len = read_u64(r);
  if (!len) return unexpected(std::move(len).error());
  if (auto ok = r.skip(*len, "string"); !ok) return unexpected(malformed(std::move(ok).error()));
  return {};
}

constexpr std::uint32_t type_int32 = 5;
constexpr std::uint32_t type_string = 8;
constexpr std::uint32_t type_array = 9;
constexpr std::uint32_t last_type = 12;

struct fixed_width {
  std::size_t bytes;
  std::string_view label;
};

// Width and read label of the fixed-size types (all but string and array).
constexpr std::optional<fixed_width> fixed_width_of(std::uint32_t t) {
  switch (t) {
    case 0: case 1: case 7: return fixed_width{1, "u8/bool"};
    case 2: case 3: return fixed_width{2, "u16/i16"};
    case 4: return fixed_width{4, "u32"};
    case 5: return fixed_width{4, "i32"};
    case 6: return fixed_width{4, "f32"};
    case 10: case 11: case 12: return fixed_width{8, "u64/i64/f64"};
    default: return std::nullopt;
  }
}

gguf_error unsupported_type(std::uint32_t t) {
  return malformed("unsupported value type " + std::to_string(t));
}

result<gguf_value, gguf_error> read_value(reader& r, std::uint32_t type, int depth);

// Reads an array (element type, count, elements). At depth 1 (a key's own
// value) arrays of int32 and string are kept; everything nested is read only
// to move past it.
result<gguf_value, gguf_error> read_array(reader& r, int depth) {
  // The depth counts array levels: a key's own array is level 1 and each nested array adds one.
  if (depth > gguf_max_array_depth) {
    return unexpected(malformed("arrays nested deeper than " +
                                std::to_string(gguf_max_array_depth) + " levels"));
  }
  auto elem = read_u32(r);
  if (!elem) return unexpected(std::move(elem).error());
  auto count = read_u64(r);
  if (!count) return unexpected(std::move(count).error());
  // Only a key's own array is kept; nested arrays are consumed but not stored.
  const bool keep = depth == 1;
  const auto left = r.remaining();

  // An empty array returns before its element type is checked, so any element type is accepted
  // when the count is 0.
  if (*count == 0) {
    if (keep && *elem == type_int32) return gguf_value(std::vector<std::int32_t>{});
    if (keep && *elem == type_string) return gguf_value(gguf_string_array{});
    return gguf_value(gguf_skipped{});
  }
  if (*elem > last_type) return unexpected(unsupported_type(*elem));

  if (*elem == type_int32) {
    constexpr std::string_view label = "i32 element";
    // Dividing the remaining count avoids overflow in count*4. Example: with 10 bytes left, at
    // most 2 elements fit.
    if (left && *count > *left / 4) {
      return unexpected(malformed(std::string(label) + ": " + std::string(short_read)));
    }
    if (!keep) {
      if (auto ok = r.skip(*count * 4, label); !ok) {
        return unexpected(malformed(std::move(ok).error()));
      }
      return gguf_value(gguf_skipped{});
    }
    std::vector<std::int32_t> out;
    // The reserve is capped, so a large declared count does not reserve memory up front; the
    // vector grows only as elements are actually read.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, max_reserve_elements)));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto v = read_le<std::uint32_t>(r, label);
      if (!v) return unexpected(std::move(v).error());
      out.push_back(static_cast<std::int32_t>(*v));
    }
    return gguf_value(std::move(out));
  }

  if (*elem == type_string) {
    if (!keep) {
      for (std::uint64_t i = 0; i < *count; ++i) {
        if (auto ok = skip_string(r); !ok) return unexpected(std::move(ok).error());
      }
      return gguf_value(gguf_skipped{});
    }
    gguf_string_array out;
    // Every element takes at least its 8-byte length, so this is bounded by
    // the input as well as by max_reserve_elements.
    std::uint64_t ahead = std::min<std::uint64_t>(*count, max_reserve_elements);
    // Example: with 80 bytes left, at most 10 strings can fit, so no more than 10 slots are
    // reserved.
    if (left) ahead = std::min<std::uint64_t>(ahead, *left / 8);
    out.bytes.reserve(static_cast<std::size_t>(ahead));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto s = read_string_bytes(r);
      if (!s) return unexpected(std::move(s).error());
      out.bytes.push_back(std::move(*s));
    }
    return gguf_value(std::move(out));
  }

  if (*elem == type_array) {
    // Each element takes at least 12 bytes (its element type and count), so
    // a count beyond the input ends in a short read after linear work.
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto v = read_array(r, depth + 1);
      if (!v) return unexpected(std::move(v).error());
    }
    return gguf_value(gguf_skipped{});
  }

  // Every remaining code from 0 to last_type, apart from 8 and 9, has a fixed width.
  const fixed_width w = *fixed_width_of(*elem);
  // The first test stops count*w.bytes from wrapping. Example: with 8-byte elements, a count of
  // 2^62 would wrap, so it is rejected before the product is used.
  if (*count > std::numeric_limits<std::uint64_t>::max() / w.bytes ||
      (left && *count * w.bytes > *left)) {
    return unexpected(malformed(std::string(w.label) + ": " + std::string(short_read)));
  }
  if (auto ok = r.skip(*count * w.bytes, w.label); !ok) {
    return unexpected(malformed(std::move(ok).error()));
  }
  return gguf_value(gguf_skipped{});
}

result<gguf_value, gguf_error> read_value(reader& r, std::uint32_t type, int depth) {
  if (type > last_type) return unexpected(unsupported_type(type));
  // read_metadata passes depth 0, so a key's own array arrives at read_array as depth 1 and is
  // kept.
  if (type == type_array) return read_array(r, depth + 1);
  if (type == type_string) {
    auto s = read_string_bytes(r);
    if (!s) return unexpected(std::move(s).error());
    // Top-level strings are converted with lossy_utf8 here, while string arrays keep their raw
    // bytes until text() is called.
    return gguf_value(detail::lossy_utf8(*s));
  }
  const fixed_width w = *fixed_width_of(type);
  switch (type) {
    case 4: {
      auto v = read_le<std::uint32_t>(r, w.label);
      if (!v) return unexpected(std::move(v).error());
      return gguf_value(std::in_place_type<std::uint32_t>, *v);
    }
    case 5: {
      auto v = read_le<std::uint32_t>(r, w.label);
      if (!v) return unexpected(std::move(v).error());
      return gguf_value(std::in_place_type<std::int32_t>, static_cast<std::int32_t>(*v));
    }
    case 6: {
      auto v = read_le<std::uint32_t>(r, w.label);
      if (!v) return unexpected(std::move(v).error());
      // The float is stored as raw bits and turned into a float only by gguf_f32::value.
      return gguf_value(gguf_f32{*v});
    }
    case 7: {
      auto v = read_le<std::uint8_t>(r, w.label);
      if (!v) return unexpected(std::move(v).error());
      // Any non-zero byte counts as true.
      return gguf_value(std::in_place_type<bool>, *v != 0);
    }
    // The remaining codes (0 to 3 and 10 to 12) are read into an 8-byte scratch, the widest fixed
    // width, and then discarded.
    default: {
      std::array<std::uint8_t, 8> scratch{};
      if (auto ok = r.read_exact(scratch.data(), w.bytes, w.label); !ok) {
        return unexpected(malformed(std::move(ok).error()));
      }
      return gguf_value(gguf_skipped{});
    }
  }
}

result<gguf_metadata, gguf_error> read_metadata(byte_source& src) {
  reader r(src);
  std::array<std::uint8_t, 4> magic{};
  if (auto ok = r.read_exact(magic.data(), magic.size(), "magic"); !ok) {
    // Only a failure to read the magic is reported as io; later short reads are malformed.
    return unexpected(gguf_error{gguf_errc::io, std::move(ok).error(), 0});
  }
  if (magic != std::array<std::uint8_t, 4>{'G', 'G', 'U', 'F'}) {
    return unexpected(gguf_error{gguf_errc::bad_magic, {}, 0});
  }
  auto version = read_u32(r);
  if (!version) return unexpected(std::move(version).error());
  if (*version != gguf_supported_version) {
    return unexpected(gguf_error{gguf_errc::unsupported_version, {}, *version});
  }
  // The tensor count is read only to move past it.
  auto tensors = read_u64(r);  // not used: tensors are never read
  if (!tensors) return unexpected(std::move(tensors).error());
  auto entries = read_u64(r);
  if (!entries) return unexpected(std::move(entries).error());

  // Each entry takes at least 12 bytes, so a count beyond the input ends in
  // a short read after work linear in the input.
  gguf_metadata out;
  for (std::uint64_t i = 0; i < *entries; ++i) {
    auto key = read_string_bytes(r);
    if (!key) return unexpected(std::move(key).error());
    auto type = read_u32(r);
    if (!type) return unexpected(std::move(type).error());
    auto value = read_value(r, *type, 0);
    if (!value) return unexpected(std::move(value).error());
    // When a key appears twice, the later value replaces the earlier one.
    out.insert_or_assign(detail::lossy_utf8(*key), std::move(*value));
  }
  return out;
}

}  // namespace

// Starts from the text for the error code and appends the detail that belongs to it; bad_magic
// adds nothing.
std::string display_text(const gguf_error& e) {
  std::string s(display_text(e.code));
  switch (e.code) {
    case gguf_errc::io:
    case gguf_errc::malformed:
      s += e.detail;
      break;
    case gguf_errc::bad_magic:
      break;
    case gguf_errc::unsupported_version:
      s += std::to_string(e.version);
      s += " (only v3)";
      break;
    case gguf_errc::missing_key:
      s += debug_quote(e.detail);
      s += " (fail-closed)";
      break;
    case gguf_errc::unusable_value_type:
      s += debug_quote(e.detail);
      s += " has an unusable value type";
      break;
  }
  return s;
}

// Reinterprets the stored bits as an IEEE float, with no conversion.
float gguf_f32::value() const noexcept { return std::bit_cast<float>(bits); }

std::string gguf_string_array::text(std::size_t i) const { return detail::lossy_utf8(bytes.at(i)); }

// A failure to open the file is reported as io, carrying the system's message.
result<gguf_metadata, gguf_error> read_gguf_metadata(const std::filesystem::path& path) {
  auto src = file_source::open(path);
  if (!src) return unexpected(gguf_error{gguf_errc::io, std::move(src).error(), 0});
  return read_metadata(**src);
}

result<gguf_metadata, gguf_error> decode_gguf_metadata(std::span<const std::uint8_t> bytes) {
  // The span is read in place, so it must stay valid until the call returns.
  memory_source src(bytes);
  return read_metadata(src);
}

}  // namespace cvn
