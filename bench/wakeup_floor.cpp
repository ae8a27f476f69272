// The floor under the idle figures on this machine: the CPU one wake-up costs a process that
// sleeps a second and then touches N distinct 4 KiB pages of its own memory, with and without
// transparent huge pages behind them. On a virtual machine whose TLB and caches are cold after
// each sleep, the page count, not the work, sets the cost of an idle wake-up.
//
//   wakeup_floor [seconds=20]
#include <sys/mman.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <thread>

namespace {

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHuge = 2u << 20;

// Microseconds of CPU per wake-up: sleep 1 s, write one byte into each of `pages` pages.
double per_wakeup_us(std::size_t pages, bool huge, int seconds) {
  const std::size_t size = (pages * kPage + kHuge - 1) / kHuge * kHuge;
  void* raw =
      size ? mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
           : nullptr;
  if (raw == MAP_FAILED) return -1;
  auto* base = reinterpret_cast<volatile char*>(
      (reinterpret_cast<std::uintptr_t>(raw) + kHuge - 1) & ~(std::uintptr_t(kHuge) - 1));
  if (size) {
    madvise(const_cast<char*>(base), size, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    for (std::size_t i = 0; i < size; i += kPage) base[i] = 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double start = thread_cpu_us();
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (std::size_t p = 0; p < pages; ++p) base[p * kPage] = base[p * kPage] + 1;
  }
  const double used = thread_cpu_us() - start;
  if (raw) munmap(raw, size + kHuge);
  return used / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  for (std::size_t pages : {0, 256, 1024}) {
    for (bool huge : {false, true}) {
      if (pages == 0 && huge) continue;
      const double us = per_wakeup_us(pages, huge, seconds);
      std::printf("pages=%zu huge_pages=%s cpu_us_per_wakeup=%.0f cpu_percent_at_1_per_s=%.3f\n",
                  pages, huge ? "yes" : "no", us, us / 1e4);
    }
  }
  return 0;
}
