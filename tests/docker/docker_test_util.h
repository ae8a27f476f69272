#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.h"
#include "core/process.h"
#include "support/runtime.h"

namespace zorvane::docker::test {

using zorvane::test::run;

// Runs the docker command line; true when it exited with 0.
inline bool docker_cli(const std::vector<std::string>& args) {
  auto r = run_process(args);
  return r && r->exit_code == 0;
}

// A name no other test process uses at the same time.
inline std::string unique_name(std::string_view what) {
  static std::atomic<int> counter{0};
  return fmt::format("zvn-test-{}-{}-{}", what, ::getpid(), counter++);
}

}  // namespace zorvane::docker::test
