#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <vector>

#include "core/asio.h"

namespace zorvane {

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs a program (looked up in PATH) to completion, capturing both outputs. Fails with
// the spawn error when the program cannot be started. Blocks: call from the blocking pool.
boost::system::result<ProcessResult> run_process(const std::vector<std::string>& argv);

// run_process on the blocking pool.
awaitable<boost::system::result<ProcessResult>> async_run_process(std::vector<std::string> argv);

}  // namespace zorvane
