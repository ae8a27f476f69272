#include <malloc.h>

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "app/agent.h"
#include "app/check.h"
#include "app/context.h"
#include "app/status.h"
#include "app/support_bundle.h"
#include "core/settings.h"

int main(int argc, char** argv) {
  // One heap for every thread, set before any thread starts: the agent runs months on small
  // devices, and per-thread heaps hold freed memory apart (under a soak's churn they kept
  // about 0.6 MiB more resident and grew about three times as fast). Its threads allocate
  // little at a time.
  mallopt(M_ARENA_MAX, 1);
  // Blocks of 1 MiB and more (tunnel bodies and frames) are mapped and go back to the system
  // when freed. Left dynamic, the threshold rises to the largest block freed, and then such
  // blocks stay in the heap after use: 32 large requests and replies peaked about 26 MiB
  // higher. Idle and log-shipping memory measured the same either way.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  // The environment's settings are read once, here, for every command, and the context
  // (configuration file, cloud and engine clients) is built once from them: no area reads
  // the environment again.
  const auto context = zorvane::app::make_agent_context(zorvane::Settings::from_environment());
  CLI::App cli("Remote management agent for the Zorvane service", "Zorvane Agent");
  cli.require_subcommand(0, 1);
  auto* start = cli.add_subcommand("start", "Starts the agent");
  start->alias("s");
  auto* version = cli.add_subcommand("version", "Returns the current version");
  version->alias("v");
  bool check_json = false;
  std::optional<std::string> config;
  const char* config_help =
      "The agent's folder or its config/default.yml (default: /etc/zorvane-agent for the "
      "installed agent, else the current folder's)";
  auto* check = cli.add_subcommand("check", "Checks what the agent needs, one line each");
  check->add_flag("--json", check_json, "Prints one JSON document");
  check->add_option("--config", config, config_help);
  bool status_json = false;
  auto* status = cli.add_subcommand("status", "Asks the running agent for its state");
  status->add_flag("--json", status_json, "Prints the agent's JSON document");
  status->add_option("--config", config, config_help);
  std::optional<std::string> bundle_output;
  auto* bundle = cli.add_subcommand("support-bundle", "Writes one archive for a support engineer");
  bundle->add_option("--output,-o", bundle_output, "The archive to write (.tar.gz)");
  bundle->add_option("--config", config, config_help);
  CLI11_PARSE(cli, argc, argv);

  if (version->parsed()) {
    zorvane::app::print_version();
    return 0;
  }
  if (check->parsed()) return zorvane::app::check_main(check_json, config, context);
  if (status->parsed()) return zorvane::app::status_main(status_json, config, *context);
  if (bundle->parsed()) return zorvane::app::support_bundle_main(bundle_output, config, *context);
  zorvane::app::start_main_runtime(context);
}
