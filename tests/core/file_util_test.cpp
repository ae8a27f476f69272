#include "core/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "support/agent_process.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;

// A rewrite keeps the old file's mode. The old file may be larger than 2 GiB, where a stat()
// with a 32-bit off_t (32-bit ARM) fails with EOVERFLOW: the sizes below straddle that line
// (the large file is sparse).
TEST(WriteFileAtomicallyTest, KeepsTheOldModeWhateverTheOldSize) {
  test::TempDir dir;
  const std::uintmax_t sizes[] = {0, 1024, std::uintmax_t{3} << 30};
  for (std::uintmax_t size : sizes) {
    const fs::path path = dir.path() / ("file-" + std::to_string(size));
    std::ofstream(path).close();
    std::error_code ec;
    fs::resize_file(path, size, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    ASSERT_TRUE(write_file_atomically(path, "small\n", std::nullopt, /*sync=*/false)) << size;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << size;
    EXPECT_EQ(read_file(path), "small\n") << size;
  }
}

}  // namespace
}  // namespace zorvane
