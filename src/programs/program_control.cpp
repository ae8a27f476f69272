#include "programs/program_control.h"

#include "core/log_targets.h"
#include "core/logging.h"
#include "docker/docker_manager.h"

namespace zorvane::programs {

awaitable<void> handle_start_program_message(std::string program_id,
                                             ProgramLogsCurrentCell program_logs_current) {
  log::info(kProgramControlTarget, "Attempting to start program '{}'.", program_id);
  auto docker = docker::DockerManager::connect_local();
  co_await docker.start_container(std::move(program_id), std::move(program_logs_current));
}

awaitable<void> handle_stop_program_message(std::string program_id,
                                            ProgramLogsCurrentCell program_logs_current) {
  log::info(kProgramControlTarget, "Attempting to stop program '{}'.", program_id);
  auto docker = docker::DockerManager::connect_local();
  co_await docker.stop_container(std::move(program_id), std::move(program_logs_current));
}

awaitable<void> handle_remove_program_message(std::string program_id,
                                              ProgramLogsCurrentCell program_logs_current) {
  auto docker = docker::DockerManager::connect_local();
  // Its failure has been logged by the operation itself.
  auto removal = docker.remove_container(std::move(program_id), std::move(program_logs_current));
  auto removed = co_await std::move(removal);
  if (removed) co_await docker.remove_unused_image(std::move(*removed));
}

}  // namespace zorvane::programs
