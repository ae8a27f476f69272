// Driver for bundle_unpack.sh.
//   bundle_unpack make-deflate OUT.zip TARGET_MB   many small files, deflate
//   bundle_unpack make-zstd OUT.zip FILES MB_EACH  a few large files, zstd
//   bundle_unpack fetch URL PROGRAMS_ROOT ID       download_and_extract_zip, as the agent runs it
// "fetch" prints "seconds=<wall time of the call> ok=<0|1>" on stdout.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/asio.h"
#include "programs/zip_fixture.h"
#include "programs/zip_manager.h"

namespace {

using zorvane::test::ZipEntry;
using zorvane::test::ZipMethod;

// Deterministic, moderately compressible content (hex words, as in logs and assets).
std::string make_content(std::size_t size, std::uint64_t& seed) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    for (int i = 0; i < 8 && out.size() < size; ++i) out += kHex[(seed >> (i * 4)) & 0xF];
    if (out.size() < size) out += (seed & 0x700) == 0 ? '\n' : ' ';
  }
  return out;
}

bool write_out(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

int make_deflate(const std::string& out, std::size_t target_mb) {
  std::vector<ZipEntry> entries;
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  std::size_t uncompressed = 0;
  // Content compresses to roughly 0.55 of its size with deflate.
  const std::size_t target = target_mb * 1024 * 1024 * 100 / 55;
  for (std::size_t i = 0; uncompressed < target; ++i) {
    if (i % 50 == 0) {
      entries.push_back(
          {.name = "dir" + std::to_string(i / 50) + "/", .data = "", .method = ZipMethod::Stored});
    }
    std::size_t size = 1024 + (seed % (160 * 1024));
    entries.push_back(
        {.name = "dir" + std::to_string(i / 50) + "/file" + std::to_string(i) + ".txt",
         .data = make_content(size, seed),
         .method = ZipMethod::Deflate});
    uncompressed += size;
  }
  std::string zip = zorvane::test::make_zip(entries);
  std::printf("entries=%zu uncompressed=%zu archive=%zu\n", entries.size(), uncompressed,
              zip.size());
  return write_out(out, zip) ? 0 : 1;
}

int make_zstd(const std::string& out, std::size_t files, std::size_t mb_each) {
  std::vector<ZipEntry> entries;
  std::uint64_t seed = 0xD1B54A32D192ED03ull;
  std::size_t uncompressed = 0;
  for (std::size_t i = 0; i < files; ++i) {
    entries.push_back({.name = "model" + std::to_string(i) + ".bin",
                       // Off a multiple of 128 KiB: bsdtar (libarchive 3.6) fails those.
                       .data = make_content(mb_each * 1024 * 1024 + 4099, seed),
                       .method = ZipMethod::Zstd});
    uncompressed += entries.back().data.size();
  }
  std::string zip = zorvane::test::make_zip(entries);
  std::printf("entries=%zu uncompressed=%zu archive=%zu\n", entries.size(), uncompressed,
              zip.size());
  return write_out(out, zip) ? 0 : 1;
}

int fetch(const std::string& url, const std::string& root, const std::string& id) {
  // The agent's runtime: a few worker threads plus the blocking pool.
  zorvane::asio::io_context ioc;
  auto work = zorvane::asio::make_work_guard(ioc);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { ioc.run(); });

  zorvane::programs::ZipManager zip(root);
  auto start = std::chrono::steady_clock::now();
  auto done = zorvane::asio::co_spawn(ioc, zip.download_and_extract_zip(url, id),
                                      zorvane::asio::use_future);
  bool ok = static_cast<bool>(done.get());
  if (ok) {
    auto install =
        zorvane::asio::co_spawn(ioc, zip.install_staged_bundle(id), zorvane::asio::use_future);
    ok = install.get();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  work.reset();  // run() returns once the blocking pool has let go of the context too
  for (auto& t : workers) t.join();
  std::printf("seconds=%.3f ok=%d\n", seconds, ok ? 1 : 0);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "make-deflate") {
    return make_deflate(args[1], std::stoul(args[2]));
  }
  if (args.size() == 4 && args[0] == "make-zstd") {
    return make_zstd(args[1], std::stoul(args[2]), std::stoul(args[3]));
  }
  if (args.size() == 4 && args[0] == "fetch") return fetch(args[1], args[2], args[3]);
  std::cerr << "usage: bundle_unpack make-deflate OUT TARGET_MB | make-zstd OUT FILES MB_EACH"
               " | fetch URL PROGRAMS_ROOT ID\n";
  return 2;
}
