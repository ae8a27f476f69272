#include "programs/program_control.h"

#include "core/log_targets.h"
#include "core/logging.h"
#include "docker/docker_manager.h"

namespace zorvane::programs {

awaitable<void> handle_start_program_message(AgentContextPtr context, std::string program_id,
                                             LogShippingLinks logs) {
  log::info(kProgramControlTarget, "Attempting to start program '{}'.", program_id);
  auto docker = docker::DockerManager(context->engine);
  // The position moves to the instant before the start, not after it: what the container
  // prints while the start request is still being answered belongs to the new run.
  const auto before_start = std::chrono::system_clock::now();
  auto start = docker.start_container(program_id, logs.restart);
  const bool started = co_await std::move(start);
  if (started && logs.program_started) {
    auto reset = logs.program_started(std::move(program_id), before_start);
    co_await std::move(reset);
  }
}

awaitable<void> handle_stop_program_message(AgentContextPtr context, std::string program_id,
                                            LogShippingLinks logs) {
  log::info(kProgramControlTarget, "Attempting to stop program '{}'.", program_id);
  auto docker = docker::DockerManager(context->engine);
  auto stop = docker.stop_container(std::move(program_id), logs.restart);
  co_await std::move(stop);
}

awaitable<void> handle_remove_program_message(AgentContextPtr context, std::string program_id,
                                              LogShippingLinks logs) {
  auto docker = docker::DockerManager(context->engine);
  // Its failure has been logged by the operation itself.
  auto removal = docker.remove_container(std::move(program_id), logs.restart);
  auto removed = co_await std::move(removal);
  if (removed) co_await docker.remove_unused_image(std::move(*removed));
}

}  // namespace zorvane::programs
