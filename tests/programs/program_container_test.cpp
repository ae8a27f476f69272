// The create request body of a program's container.
#include "programs/program_container.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/settings.h"
#include "docker/docker_test_util.h"

namespace zorvane::programs {
namespace {

TEST(ContainerConfig, BodyHasExactlyTheFourMembersInOrder) {
  ContainerSpec program{"prog-1",   "r1/",
                        "vision:2", {true, "http://x:8080", std::nullopt, "Vision"},
                        false,      kDefaultProgramsDir};
  EXPECT_EQ(
      boost::json::serialize(container_config(program)),
      R"({"Image":"r1/vision:2","Labels":{"zvn.app.isVisible":"true",)"
      R"("zvn.app.appUrl":"http://x:8080","zvn.app.appIcon":"none","zvn.app.appName":"Vision"},)"
      R"("HostConfig":{"Binds":["/opt/zorvane/programs/prog-1:/usr/src/app:rw"],)"
      R"("NetworkMode":"host","RestartPolicy":{"Name":"always","MaximumRetryCount":0},)"
      R"("Privileged":true}})");

  program.hard_real_time = true;
  program.labels = {false, std::nullopt, "icon.png", "Rt"};
  auto config = container_config(program);
  EXPECT_EQ(boost::json::serialize(config.at("Cmd")),
            R"(["chrt","-r","99","python","-u","./init.py"])");
  EXPECT_EQ(config.begin()->key(), "Cmd");
  EXPECT_EQ(boost::json::serialize(config.at("Labels")),
            R"({"zvn.app.isVisible":"false","zvn.app.appUrl":"none",)"
            R"("zvn.app.appIcon":"icon.png","zvn.app.appName":"Rt"})");
}

}  // namespace
}  // namespace zorvane::programs
