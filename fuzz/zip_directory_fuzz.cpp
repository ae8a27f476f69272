// A downloaded bundle's zip records: the end record, the central directory, its entry
// names and where each entry's data starts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "programs/zip_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zip = zorvane::programs::zip;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)zip::is_empty_zip(body);
  if (auto end = zip::find_end_of_directory(body); end && *end + 22 > size) __builtin_trap();
  if (auto entries = zip::read_central_directory(body)) {
    for (const auto& e : *entries) {
      if (auto offset = zip::entry_data_offset(body, e)) {
        // The data it points at lies inside the archive.
        if (*offset > size || e.compressed_size > size - *offset) __builtin_trap();
      }
    }
  }
  return 0;
}
