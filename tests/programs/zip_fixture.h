#pragma once

// Builds zip archives in memory for the bundle tests and the benchmark: stored, deflate,
// bzip2 and zstd entries (compressed with libarchive's raw writer), with knobs for the
// faults a bundle can carry.

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::test {

enum class ZipMethod : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

struct ZipEntry {
  std::string name;
  std::string data;
  ZipMethod method = ZipMethod::Deflate;
  bool corrupt_crc = false;     // store a CRC-32 that does not match the content
  bool encrypted = false;       // set the "encrypted" flag (content left as is)
  std::uint32_t unix_mode = 0;  // e.g. 0120777 for a symbolic link; 0: none recorded
  // The size the headers state, when it is not the true one.
  std::optional<std::uint32_t> declared_size = std::nullopt;
};

inline std::uint32_t crc32_of(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// One compressed stream of `data` through a libarchive write filter.
inline std::string compress_stream(std::string_view data, ZipMethod method) {
  if (method == ZipMethod::Stored) return std::string(data);
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  int r = ARCHIVE_FATAL;
  switch (method) {
    case ZipMethod::Deflate:
      r = archive_write_add_filter_gzip(a);
      break;
    case ZipMethod::Bzip2:
      r = archive_write_add_filter_bzip2(a);
      break;
    case ZipMethod::Zstd:
      r = archive_write_add_filter_zstd(a);
      break;
    default:
      break;
  }
  if (r != ARCHIVE_OK) throw std::runtime_error("libarchive filter unavailable");
  archive_write_set_bytes_per_block(a, 0);  // no padding after the stream
  std::string out;
  auto writer = [](archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, writer, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = archive_write_data(a, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("libarchive write failed");
    done += static_cast<std::size_t>(n);
  }
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  if (method == ZipMethod::Deflate) {
    // gzip wraps the raw deflate stream zip wants in a 10-byte header (no name) and an
    // 8-byte trailer.
    if (out.size() < 18 || (static_cast<unsigned char>(out[3]) & 0x1E) != 0) {
      throw std::runtime_error("unexpected gzip header");
    }
    out = out.substr(10, out.size() - 18);
  }
  return out;
}

namespace detail {
inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
}  // namespace detail

// A zip archive with the entries in the given order (local headers and central directory
// alike), names flagged as UTF-8.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  using detail::put16;
  using detail::put32;
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    std::string body = compress_stream(e.data, e.method);
    std::uint32_t crc = crc32_of(e.data) ^ (e.corrupt_crc ? 0x1u : 0x0u);
    std::uint16_t flags = 0x0800 | (e.encrypted ? 0x0001 : 0);
    std::uint16_t version =
        e.method == ZipMethod::Zstd ? 63 : (e.method == ZipMethod::Bzip2 ? 46 : 20);
    auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));

    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, flags);
    put16(out, static_cast<std::uint16_t>(e.method));
    put16(out, 0);     // time
    put16(out, 0x21);  // date 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += body;

    put32(central, 0x02014b50);
    put16(central, e.unix_mode != 0 ? (3u << 8) | 63 : 63);  // made by: Unix when a mode is set
    put16(central, version);
    put16(central, flags);
    put16(central, static_cast<std::uint16_t>(e.method));
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(body.size()));
    put32(central, size);
    put16(central, static_cast<std::uint16_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.unix_mode << 16);
    put32(central, offset);
    central += e.name;
  }
  auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace zorvane::test
