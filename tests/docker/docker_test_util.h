#pragma once

#include <boost/asio.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "core/asio.h"

namespace zorvane::docker::test {

// Runs one coroutine to its end on a private event loop and returns its result.
template <typename T>
T run(awaitable<T> task) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return fut.get();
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

}  // namespace zorvane::docker::test
