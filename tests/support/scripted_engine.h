#pragma once

// The container-engine operations against a scripted engine: the engine answers with the
// handler a test gives, the operations speak API 1.43 to it (no version fallback), and
// everything logged meanwhile is captured.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "core/logging.h"
#include "core/shared_cells.h"
#include "docker/docker_manager.h"
#include "docker/docker_test_util.h"
#include "support/fake_engine.h"

namespace zorvane::test {

class ScriptedEngineTest : public ::testing::Test {
 protected:
  // Starts the engine with `handler` and returns the manager that talks to it.
  docker::DockerManager& script(FakeEngine::Handler handler) {
    manager_.reset();
    engine_ = std::make_unique<FakeEngine>(std::move(handler));
    manager_.emplace(docker::EngineClient(engine_->socket_path(), "1.43"));
    return *manager_;
  }

  FakeEngine& engine() { return *engine_; }
  docker::DockerManager& manager() { return *manager_; }

  // Whether no operation has reported a found container (through on_found()).
  bool logs_current() const { return found_ == 0; }
  std::function<void()> on_found() {
    return [this] { ++found_; };
  }

  log::Capture capture_;
  int found_ = 0;

 private:
  std::unique_ptr<FakeEngine> engine_;
  std::optional<docker::DockerManager> manager_;  // ends before the engine it talks to
};

}  // namespace zorvane::test
