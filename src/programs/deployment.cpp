#include "programs/deployment.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "cloud/agent_api.h"
#include "cloud/build_log.h"
#include "core/config.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/metrics.h"
#include "core/task.h"
#include "core/time.h"
#include "core/version.h"
#include "programs/program_container.h"

namespace zorvane::programs {

namespace {

// Build logs are awaited one after the other; their failures have been logged by the call.
awaitable<void> build_log(const cloud::AgentApi& api, const std::string& build_id, std::string line,
                          bool is_error = false) {
  auto op = cloud::add_log_to_build_deployment(api, build_id, std::move(line), is_error);
  (void)co_await std::move(op);
}

awaitable<void> send_marker(DeploymentLinks links, std::string program_id, std::string line) {
  if (!links.send_log) co_return;  // no channel to carry it: dropped, as for a closed one
  auto op = links.send_log(std::move(program_id), std::move(line));
  auto sent = co_await std::move(op);
  if (!sent) log::debug(kDeployTarget, "Error while sending log: {}", sent.error());
}

}  // namespace

std::string deployment_marker_line(std::chrono::system_clock::time_point now,
                                   const std::string& build_id) {
  // Whole seconds from core's UTC formatter, the microseconds put before its "Z".
  std::string time = rfc3339_utc_seconds(now);
  // Only the part below one second is kept. A time before the epoch gives a negative remainder,
  // which is lifted by a million below: -1 becomes 999999.
  const auto micros = unix_micros(now) % 1'000'000;
  // The insertion point is just before the last character, so this relies on the formatter ending
  // in "Z". With a remainder of 42, a time ending in 12:00:05Z becomes 12:00:05.000042Z; the zero
  // padding keeps it from reading as .42.
  time.insert(time.size() - 1, fmt::format(".{:06}", micros < 0 ? micros + 1'000'000 : micros));
  return fmt::format("{} ########### Deployment ID {} Deployed #############", time, build_id);
}

BundleLimits bundle_limits(const AgentConfig& config) {
  BundleLimits limits;
  limits.allow_http = config.get_allow_http_bundles();
  // Without a configured ceiling the default of BundleLimits stays in force.
  if (auto ceiling = config.get_bundle_max_unpacked_bytes()) limits.max_unpacked_bytes = *ceiling;
  return limits;
}

awaitable<void> DeploymentService::deploy(DeploymentManifest manifest) {
  const std::string& program_id = manifest.program.id;
  const std::string& build_id = manifest.build_id;
  const cloud::AgentApi& api = *context_->cloud;
  metrics::DeploymentScope counted;

  // The id names the program's folder below the programs root: one that is no single
  // folder name, or one the agent uses itself (the log positions, the staging folder),
  // would reach other programs' files.
  if (!ZipManager::can_name_program_folder(program_id)) {
    log::error(kDeployTarget,
               "Refusing to deploy program '{}': the id cannot name a program "
               "folder.",
               program_id);
    // The cloud's build would stay open for ever otherwise.
    auto report = build_log(
        api, build_id, "Deployment failed. The program id cannot name a program folder.", true);
    co_await std::move(report);
    co_return;
  }

  auto programs_query = api.get_device_programs();
  auto device_programs = co_await std::move(programs_query);
  if (!device_programs) {
    log::error(kDeployTarget, "Could not get device programs.");
    co_return;
  }

  api.config().set_device_name(manifest.device_name);

  bool hard_real_time = false;
  for (const auto& p : *device_programs) {
    if (p.id == program_id) hard_real_time = p.hard_realtime;  // the last entry decides
  }

  const bool visible = manifest.accessibility.is_visible_on_device_app_screen;
  log::info(kDeployTarget, "Accessibility set: {}", visible ? "true" : "false");

  log::info(kDeployTarget, "Fetching new program channels.");
  bool channels_updated = false;
  if (links_.update_managed_channels) {
    auto update = links_.update_managed_channels();
    channels_updated = co_await std::move(update);
  }
  if (!channels_updated) log::error(kDeployTarget, "Unable to update managed channels");

  log::info(kDeployTarget, "Starting to process deployment manifest");
  const std::string registry_host = ZipManager::ensure_trailing_slash(manifest.registry.host);

  co_await build_log(
      api, build_id,
      fmt::format("Received deployment request. Agent version is {}.", kAgentVersion));
  co_await build_log(api, build_id,
                     "Pulling down image from Zorvane's servers. This may take some time "
                     "depending on their size.");

  // Both run to their end, even when one has already failed.
  auto pull = docker_.pull_image(manifest.program.image_name, registry_host,
                                 manifest.registry.username, manifest.registry.password);
  auto bundle = zip_.download_and_extract_zip(manifest.program.bundle_url, program_id);
  using namespace asio::experimental::awaitable_operators;
  auto both = std::move(pull) && std::move(bundle);
  auto [pulled, unbundled] = co_await std::move(both);

  if (!unbundled) {
    std::string line = "Deployment failed. Could not perform un-bundle step successfully.";
    if (!unbundled.refusal.empty()) line += " " + unbundled.refusal;
    auto report = build_log(api, build_id, std::move(line), true);
    co_await std::move(report);
    co_return;
  }
  if (!pulled) {
    co_await zip_.discard_staged_bundle();
    co_await build_log(api, build_id,
                       "Deployment failed. Could not perform image pull step successfully.", true);
    co_return;
  }

  co_await build_log(api, build_id, "Stopping existing program, if required.");
  auto removal = docker_.remove_container(program_id, links_.restart_program_logs);
  auto removed = co_await std::move(removal);
  if (!removed) {
    // The earlier files stay under a container that may still run them.
    auto discard = zip_.discard_staged_bundle();
    co_await std::move(discard);
    auto report = build_log(api, build_id,
                            fmt::format("Deployment failed. Could not remove the "
                                        "earlier container: {}",
                                        removed.error().text()),
                            true);
    co_await std::move(report);
    co_return;
  }

  // The earlier container is gone: its files can be replaced now.
  auto install = zip_.install_staged_bundle(program_id);
  if (!co_await std::move(install)) {
    co_await build_log(api, build_id,
                       "Deployment failed. Could not perform un-bundle step successfully.", true);
    co_return;
  }

  ContainerSpec container_spec;
  container_spec.program_id = program_id;
  container_spec.registry_host = registry_host;
  container_spec.image_name = manifest.program.image_name;
  container_spec.labels.is_visible = visible;
  container_spec.labels.app_url = manifest.accessibility.device_screen_app_url;
  container_spec.labels.app_icon = manifest.accessibility.app_icon;
  container_spec.labels.app_name = manifest.program.name;
  container_spec.hard_real_time = hard_real_time;
  container_spec.programs_root = context_->settings.programs_dir;
  auto config = container_config(container_spec);
  log::info(kDeployTarget, "Setting bind path to {}",
            config.at("HostConfig").at("Binds").at(0).as_string().c_str());
  if (hard_real_time) log::info(kDeployTarget, "Hard realtime enabled.");

  auto create = docker_.create_container(program_id, std::move(config));
  auto created = co_await std::move(create);
  if (!created) {
    const auto reason = created.error().text();
    log::error(kDeployTarget, "Failed to create container: {}", reason);
    // Without this the cloud would keep the build open for ever.
    co_await build_log(api, build_id,
                       fmt::format("Deployment failed. Could not create the "
                                   "container: {}",
                                   reason),
                       true);
    co_return;
  }
  co_await build_log(api, build_id, fmt::format("Starting container {} on device.", *created));

  auto start = docker_.send_start(program_id);
  auto started = co_await std::move(start);
  if (!started) {
    const auto reason = started.error().text();
    log::error(kDeployTarget, "Failed to start container: {}", reason);
    co_await build_log(api, build_id,
                       fmt::format("Deployment failed. Could not start the "
                                   "container: {}",
                                   reason),
                       true);
    co_return;
  }
  log::info(kDeployTarget, "Container started successfully.");

  auto executor = co_await asio::this_coro::executor;
  spawn_task(executor, "deployment marker",
             send_marker(links_, program_id,
                         deployment_marker_line(std::chrono::system_clock::now(), build_id)));

  asio::steady_timer settle(executor, settle_wait_);
  co_await settle.async_wait(asio::use_awaitable);

  if (links_.restart_program_logs) links_.restart_program_logs();

  counted.succeeded();
  co_await build_log(api, build_id, "Done.");
  auto completion = cloud::mark_build_deployment_as_completed(api, build_id);
  (void)co_await std::move(completion);

  // Last, so the cloud sees the deployment end when it did; the new container already uses
  // its own image, so an unchanged image is kept by the same check.
  auto image_removal = docker_.remove_unused_image(std::move(*removed));
  co_await std::move(image_removal);
}

awaitable<void> handle_deployment_advise_message(AgentContextPtr context, std::string message_text,
                                                 DeploymentLinks links) {
  auto manifest = DeploymentManifest::from_message(message_text);
  if (!manifest) {
    log::error(kCcTarget,
               "Got an advisory to start deployment but could not deserialize the request.");
    metrics::add(metrics::Id::Deployments, "failed");
    co_return;
  }
  log::info(kCcTarget, "Parsing manifest as part of advisory to start deployment.");

  auto docker = docker::DockerManager(context->engine);
  auto ping = docker.client().request(boost::beast::http::verb::get, "/_ping");
  auto answer = co_await std::move(ping);
  if (!answer) {
    log::error(kCcTarget, "Could not connect to the container engine at {}: {}",
               docker.client().socket_path(), answer.error().message);
    metrics::add(metrics::Id::Deployments, "failed");
    // As for every other failure, so that the cloud closes the build.
    auto report = build_log(*context->cloud, manifest->build_id,
                            fmt::format("Deployment failed. Could not connect to the container "
                                        "engine: {}",
                                        answer.error().message),
                            true);
    co_await std::move(report);
    co_return;
  }
  ZipManager zip(context->settings.programs_dir, bundle_limits(context->config->read()));
  DeploymentService service(context, std::move(docker), zip, std::move(links));
  auto deployment = service.deploy(std::move(*manifest));
  co_await std::move(deployment);
}

}  // namespace zorvane::programs
