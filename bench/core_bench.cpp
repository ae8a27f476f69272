// Micro benchmarks of the hot core helpers on the tunnel's path: a log line (its time
// formatted once per second) and base64 decoding of request bodies.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/base64.h"
#include "core/logging.h"

namespace {

using namespace zorvane;

// Lines a request writes: many in the same second.
void BM_FormatLineSameSecond(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto line = log::format_line(now, log::Level::Info, "Received request for 127.0.0.1:8080/x");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLineSameSecond);

// Each line in a new second: the cost when the time text is formatted every time.
void BM_FormatLineNewSecond(benchmark::State& state) {
  auto when = std::chrono::system_clock::now();
  for (auto _ : state) {
    when += std::chrono::seconds(1);
    auto line = log::format_line(when, log::Level::Info, "Received request for 127.0.0.1:8080/x");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLineNewSecond);

void BM_Base64Decode(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  const auto text = base64::encode(bytes);
  for (auto _ : state) {
    auto decoded = base64::decode(text);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(4096)->Arg(1 << 20)->Arg(8 << 20);

void BM_Base64Encode(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  for (auto _ : state) {
    auto text = base64::encode(bytes);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
