// Keeps rewriting the agent's files through the agent's own code, as a device does during
// steady work: the configuration (a device name being set) and the log positions of a few
// programs. Runs until killed; tests send it SIGTERM and check that every file still parses.
// Working folder: holds config/default.yml. ZORVANE_PROGRAMS_DIR: the programs root.
#include <iostream>
#include <string>

#include "core/config.h"
#include "core/settings.h"
#include "positions/log_positions.h"

int main(int argc, char** argv) {
  const int programs = argc > 1 ? std::stoi(argv[1]) : 4;
  const zorvane::ConfigSource config(zorvane::kDefaultConfigPath);
  const std::string root = zorvane::Settings::from_environment().programs_dir;
  for (long round = 0;; ++round) {
    config.read().set_device_name("device-" + std::to_string(round));
    for (int p = 0; p < programs; ++p) {
      const std::string id = "program-" + std::to_string(p);
      auto positions = zorvane::positions::LogPositions::load_blocking(root, id);
      if (!positions) {
        std::cerr << "load failed: " << positions.error().message << std::endl;
        return 2;
      }
      positions->timestamp = std::to_string(1700000000000000 + round);
      positions->refresh_tailing = (round % 2) == 1;
      if (auto saved = positions->save_blocking(root, id); !saved) {
        std::cerr << "save failed: " << saved.error().message << std::endl;
        return 2;
      }
    }
    if (round == 10) std::cerr << "steady" << std::endl;
  }
}
