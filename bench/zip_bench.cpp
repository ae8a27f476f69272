// In-memory bundle extraction and log position writes. Figures, not tests:
//   build/release/bench/zip_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/asio.h"
#include "positions/log_positions.h"
#include "programs/zip_fixture.h"
#include "programs/zip_manager.h"

namespace {

namespace fs = std::filesystem;
using zorvane::programs::ZipManager;
using zorvane::test::ZipEntry;
using zorvane::test::ZipMethod;

// Text of exactly `size` bytes: groups of eight hex digits with a space after each, drawn from an
// xorshift sequence. The same seed gives the same text, so runs stay comparable. The seed must not
// be 0: shifts and XORs would keep it 0 and each digit would be '0'. build() passes i + 1.
std::string content(std::size_t size, std::uint64_t seed) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    // Uses the low 32 bits, lowest four first. The size test cuts a group short: for 10 bytes,
    // eight digits, a space and one digit.
    for (int i = 0; i < 8 && out.size() < size; ++i) out += kHex[(seed >> (i * 4)) & 0xF];
    if (out.size() < size) out += ' ';
  }
  return out;
}

struct Fixture {
  std::string zip;
  std::size_t uncompressed = 0;
};

Fixture build(std::size_t files, std::size_t size, ZipMethod method) {
  std::vector<ZipEntry> entries;
  Fixture f;
  for (std::size_t i = 0; i < files; ++i) {
    // Spreads the files over at most 16 folders: file 17 becomes d1/f17.
    entries.push_back({.name = "d" + std::to_string(i % 16) + "/f" + std::to_string(i),
                       .data = content(size, i + 1),
                       .method = method});
    f.uncompressed += size;
  }
  f.zip = zorvane::test::make_zip(entries);
  return f;
}

fs::path scratch() {
  static const fs::path dir = [] {
    auto p = fs::temp_directory_path() / ("zorvane-zip-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return dir;
}

// The folder is emptied inside the timed loop, so its cost is part of the figure. The two calls
// report in opposite senses: recreate_directory is true on an error, extract_zip on success.
void extract(benchmark::State& state, const Fixture& f) {
  const std::string dir = (scratch() / "abc").string();
  for (auto _ : state) {
    if (ZipManager::recreate_directory(dir)) state.SkipWithError("recreate failed");
    if (!ZipManager::extract_zip(f.zip, "abc", dir)) state.SkipWithError("extract failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.uncompressed));
  state.counters["archive_MB"] = static_cast<double>(f.zip.size()) / 1e6;
}

void BM_ExtractDeflateSmallFiles(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the archive is built once, outside the timed loop.
  static const Fixture f = build(1000, 32 * 1024, ZipMethod::Deflate);
  extract(state, f);
}
BENCHMARK(BM_ExtractDeflateSmallFiles)->Unit(benchmark::kMillisecond);

void BM_ExtractZstdLargeFiles(benchmark::State& state) {
  static const Fixture f = build(2, 16 * 1024 * 1024, ZipMethod::Zstd);
  extract(state, f);
}
BENCHMARK(BM_ExtractZstdLargeFiles)->Unit(benchmark::kMillisecond);

void BM_ExtractStoredLargeFiles(benchmark::State& state) {
  static const Fixture f = build(2, 16 * 1024 * 1024, ZipMethod::Stored);
  extract(state, f);
}
BENCHMARK(BM_ExtractStoredLargeFiles)->Unit(benchmark::kMillisecond);

// One position update as the log follower makes it for every forwarded line. The runtime
// lives for the whole process: blocking-pool threads may still hold work on it for a moment
// after a call has returned, so it is never torn down between runs.
void BM_UpdateLogPosition(benchmark::State& state) {
  static zorvane::asio::io_context& ioc = *[] {
    auto* context = new zorvane::asio::io_context;
    // Never deleted: the guard keeps run() from returning while no update is queued.
    auto* guard = new auto(zorvane::asio::make_work_guard(*context));
    (void)guard;
    std::thread([context] { context->run(); }).detach();
    return context;
  }();
  for (auto _ : state) {
    auto done = zorvane::asio::co_spawn(
        ioc,
        zorvane::positions::update_log_position(scratch(), "abc", "2024-05-01T12:01:00.123456Z"),
        zorvane::asio::use_future);
    done.get();
  }
}
// The work happens on other threads while this one waits in get(), so wall time is the figure that
// counts, not this thread's CPU time.
BENCHMARK(BM_UpdateLogPosition)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("LOG_FILTER_LEVEL", "error", 1);  // one Info line per entry would dominate
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
