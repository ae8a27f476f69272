/*
 * Reads a zip archive's own records from a byte view and computes CRC-32. Lookups start at the
 * back: find_end_of_directory locates the end record, read_central_directory follows it to the
 * entries, and entry_data_offset turns one entry into the position of its data. Offsets are
 * relative to the start of the view, so the same view has to be passed at each step. Records that
 * fail a check give nullopt rather than a partial result.
 */
#include "programs/zip_format.h"

#include <algorithm>
#include <array>

namespace zorvane::programs::zip {

namespace {
constexpr std::size_t kEocdSize = 22;
}  // namespace

std::uint32_t read_le(std::string_view s, std::size_t pos, int bytes) {
  std::uint32_t v = 0;
  // Works from the highest byte down: bytes 34 12 give 0x12, then 0x1234. The cast keeps bytes
  // above 0x7F from sign-extending over the higher bits.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

std::uint64_t read_le64(std::string_view s, std::size_t pos) {
  return static_cast<std::uint64_t>(read_le(s, pos, 4)) |
         (static_cast<std::uint64_t>(read_le(s, pos + 4, 4)) << 32);
}

std::optional<std::size_t> find_end_of_directory(std::string_view body) {
  if (body.size() < kEocdSize) return std::nullopt;
  // The comment length is a 16-bit field, so the record starts at most 22 + 65535 bytes before the
  // end.
  std::size_t lowest = body.size() > kEocdSize + 0xFFFF ? body.size() - kEocdSize - 0xFFFF : 0;
  // The + 1 offsets the decrement in the condition: a 22-byte body starts at 1, tests position 0
  // and stops.
  for (std::size_t pos = body.size() - kEocdSize + 1; pos-- > lowest;) {
    // The signature can also occur inside a comment or file data, so the stated comment length
    // must reach the end exactly.
    if (body.compare(pos, 4, "PK\x05\x06") == 0 &&
        pos + kEocdSize + read_le(body, pos + 20, 2) == body.size()) {
      return pos;
    }
  }
  return std::nullopt;
}

bool is_empty_zip(std::string_view body) {
  const auto eocd = find_end_of_directory(body);
  return eocd && read_le(body, *eocd + 8, 2) == 0 && read_le(body, *eocd + 10, 2) == 0 &&
         read_le(body, *eocd + 12, 4) == 0;
}

std::optional<std::vector<CentralEntry>> read_central_directory(std::string_view body) {
  const auto eocd = find_end_of_directory(body);
  if (!eocd) return std::nullopt;
  std::uint64_t count = read_le(body, *eocd + 10, 2);
  std::uint64_t cd_size = read_le(body, *eocd + 12, 4);
  std::uint64_t cd_offset = read_le(body, *eocd + 16, 4);
  // A zip64 locator takes the 20 bytes before the end record and points to a record with 64-bit
  // values, which replace all three fields.
  if (*eocd >= 20 && body.compare(*eocd - 20, 4, "PK\x06\x07") == 0) {
    std::uint64_t record = read_le64(body, *eocd - 20 + 8);
    // Subtracting after the first test avoids record + 56, which could wrap for a huge 64-bit
    // value.
    if (record > body.size() || body.size() - record < 56 ||
        body.compare(record, 4, "PK\x06\x06") != 0) {
      return std::nullopt;
    }
    count = read_le64(body, record + 32);
    cd_size = read_le64(body, record + 40);
    cd_offset = read_le64(body, record + 48);
  }
  if (cd_offset > body.size() || cd_size > body.size() - cd_offset) return std::nullopt;

  std::vector<CentralEntry> entries;
  std::size_t pos = cd_offset;
  const std::size_t end = cd_offset + cd_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    // pos never passes end, so the subtraction cannot wrap; a count larger than the directory
    // holds fails here.
    if (end - pos < 46 || body.compare(pos, 4, "PK\x01\x02") != 0) return std::nullopt;
    CentralEntry e;
    e.method = static_cast<std::uint16_t>(read_le(body, pos + 10, 2));
    e.crc = read_le(body, pos + 16, 4);
    e.compressed_size = read_le(body, pos + 20, 4);
    e.size = read_le(body, pos + 24, 4);
    std::size_t name_len = read_le(body, pos + 28, 2);
    std::size_t extra_len = read_le(body, pos + 30, 2);
    std::size_t comment_len = read_le(body, pos + 32, 2);
    e.local_offset = read_le(body, pos + 42, 4);
    if (end - pos - 46 < name_len + extra_len + comment_len) return std::nullopt;
    e.name = std::string(body.substr(pos + 46, name_len));
    // Zip64: the fields saturated in the record come from the 0x0001 extra, in this order.
    std::size_t x = pos + 46 + name_len;
    const std::size_t x_end = x + extra_len;
    while (x_end - x >= 4) {
      std::size_t id = read_le(body, x, 2);
      std::size_t len = read_le(body, x + 2, 2);
      if (x_end - x - 4 < len) break;
      if (id == 0x0001) {
        std::size_t f = x + 4;
        auto take = [&](std::uint64_t& field) {
          // Only saturated fields use up 8 bytes: if just size and local_offset are saturated,
          // local_offset comes from the second 8.
          if (field != 0xFFFFFFFFu || f + 8 > x + 4 + len) return;
          field = read_le64(body, f);
          f += 8;
        };
        take(e.size);
        take(e.compressed_size);
        take(e.local_offset);
      }
      x += 4 + len;
    }
    entries.push_back(std::move(e));
    pos += 46 + name_len + extra_len + comment_len;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.local_offset < b.local_offset; });
  return entries;
}

std::optional<std::uint64_t> entry_data_offset(std::string_view body, const CentralEntry& e) {
  std::uint64_t at = e.local_offset;
  if (at > body.size() || body.size() - at < 30 || body.compare(at, 4, "PK\x03\x04") != 0) {
    return std::nullopt;
  }
  // The lengths come from the local header, whose extra field can differ from the central one.
  std::uint64_t data = at + 30 + read_le(body, at + 26, 2) + read_le(body, at + 28, 2);
  if (data > body.size() || body.size() - data < e.compressed_size) return std::nullopt;
  return data;
}

std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      // t[k][i] is byte i's remainder after k further zero bytes, which lets four bytes be folded
      // at once.
      for (int k = 1; k < 4; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
  }();
  // Undoes the final inversion of the previous call, so a result can be passed back in for the
  // next piece.
  crc = ~crc;
  while (size >= 4) {
    crc ^= static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
           (static_cast<std::uint32_t>(data[2]) << 16) |
           (static_cast<std::uint32_t>(data[3]) << 24);
    // The low byte came first and has three bytes after it, hence table[3].
    crc = table[3][crc & 0xFF] ^ table[2][(crc >> 8) & 0xFF] ^ table[1][(crc >> 16) & 0xFF] ^
          table[0][crc >> 24];
    data += 4;
    size -= 4;
  }
  while (size-- > 0) crc = table[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace zorvane::programs::zip
