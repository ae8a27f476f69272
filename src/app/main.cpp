#include <CLI/CLI.hpp>

#include "app/agent.h"

int main(int argc, char** argv) {
  CLI::App cli("Remote management agent for the Zorvane service", "Zorvane Agent");
  cli.require_subcommand(0, 1);
  auto* start = cli.add_subcommand("start", "Starts the agent");
  start->alias("s");
  auto* version = cli.add_subcommand("version", "Returns the current version");
  version->alias("v");
  CLI11_PARSE(cli, argc, argv);

  if (version->parsed()) {
    zorvane::app::get_version();
    return 0;
  }
  zorvane::app::start_main_runtime();
}
