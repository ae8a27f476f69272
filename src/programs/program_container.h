#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "docker/docker_manager.h"

namespace zorvane::programs {

// What a program's container is created from.
struct ContainerSpec {
  std::string program_id;
  std::string registry_host;  // with trailing "/"
  std::string image_name;
  docker::ContainerLabels labels;
  bool hard_real_time = false;
  // The programs root (the context's settings), where the program's folder is.
  std::string programs_root;
};

// The command of a hard-real-time program.
std::vector<std::string> hard_real_time_command();

// The create request body: "Cmd" (hard real time only), "Image", "Labels", "HostConfig" with
// the program's folder under its programs root bound at /usr/src/app.
boost::json::object container_config(const ContainerSpec& program);

}  // namespace zorvane::programs
