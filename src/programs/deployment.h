#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/asio.h"
#include "core/config.h"
#include "core/context.h"
#include "docker/docker_manager.h"
#include "programs/deployment_manifest.h"
#include "programs/zip_manager.h"

namespace zorvane::programs {

// What a deployment asks of the program channels and logs; the application binds these to
// the channel manager it shares with the command-and-control link. Unset entries count as
// failed (channels) or as a closed channel (the marker line is then dropped).
struct DeploymentLinks {
  // update_managed_channels of the channel manager; false when the update failed.
  std::function<awaitable<bool>()> update_managed_channels;
  // send_log: one line "<RFC 3339 time> <text>" into the program's log channel; the error's
  // debug text when it could not be sent.
  std::function<awaitable<Outcome>(std::string program_id, std::string line)> send_log;
  // The programs' containers changed: the log followers start over.
  std::function<void()> restart_program_logs;
};

// Carries out one deployment: built afresh for each advisory and dropped afterwards.
class DeploymentService {
 public:
  DeploymentService(AgentContextPtr context, docker::DockerManager docker, ZipManager zip,
                    DeploymentLinks links)
      : context_(std::move(context)),
        docker_(std::move(docker)),
        zip_(zip),
        links_(std::move(links)) {}

  // Every outcome is reported through log lines and build logs.
  awaitable<void> deploy(DeploymentManifest manifest);

  // The pause between the marker line and the program-logs restart (3 s); tests shorten it.
  void set_settle_wait(std::chrono::milliseconds wait) { settle_wait_ = wait; }

 private:
  AgentContextPtr context_;
  docker::DockerManager docker_;
  ZipManager zip_;
  DeploymentLinks links_;
  std::chrono::milliseconds settle_wait_{3000};
};

// "deploy:advise": reads the manifest from the command's text (strictly: a member named
// twice makes it unreadable), then runs the deployment through the context's clients.
awaitable<void> handle_deployment_advise_message(AgentContextPtr context, std::string message_text,
                                                 DeploymentLinks links);

// The bundle limits and URL policy the configuration sets, the rest at their defaults.
BundleLimits bundle_limits(const AgentConfig& config);

// The text of the marker line written into a program's log when a deployment is done.
std::string deployment_marker_line(std::chrono::system_clock::time_point now,
                                   const std::string& build_id);

}  // namespace zorvane::programs
