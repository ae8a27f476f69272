#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdlib>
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

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A name no other test process uses at the same time.
inline std::string unique_name(std::string_view what) {
  static std::atomic<int> counter{0};
  return fmt::format("zvn-test-{}-{}-{}", what, ::getpid(), counter++);
}

}  // namespace zorvane::docker::test
