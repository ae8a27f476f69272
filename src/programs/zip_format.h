#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The zip container's own records, read straight from the archive's bytes (held in memory or
// mapped from the staged file): what the extractor needs beyond what libarchive tells it.
namespace zorvane::programs::zip {

// Little-endian unsigned fields; the caller has checked the bounds.
std::uint32_t read_le(std::string_view s, std::size_t pos, int bytes);
std::uint64_t read_le64(std::string_view s, std::size_t pos);

inline constexpr std::uint16_t kMethodZstd = 93;

// One entry of the central directory, with zip64 sizes and offsets already applied.
struct CentralEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
};

// Offset of the end-of-central-directory record whose comment ends the archive exactly.
std::optional<std::size_t> find_end_of_directory(std::string_view body);

// An archive without entries (only the end record, optionally with a comment).
bool is_empty_zip(std::string_view body);

// The central directory in local-header order (the order libarchive's seekable reader
// walks); none when it cannot be read plainly.
std::optional<std::vector<CentralEntry>> read_central_directory(std::string_view body);

// Where an entry's data starts (after its local header); none when the archive is too short
// to hold the local header and the compressed data.
std::optional<std::uint64_t> entry_data_offset(std::string_view body, const CentralEntry& e);

// CRC-32 (the zip polynomial) continued over `data`; start from 0.
std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* data, std::size_t size);

}  // namespace zorvane::programs::zip
