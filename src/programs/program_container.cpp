#include "programs/program_container.h"

#include <boost/json.hpp>

namespace zorvane::programs {

namespace json = boost::json;

std::vector<std::string> hard_real_time_command() {
  return {"chrt", "-r", "99", "python", "-u", "./init.py"};
}

json::object container_config(const ContainerSpec& program) {
  json::object config;
  if (program.hard_real_time) {
    json::array cmd;
    for (const auto& arg : hard_real_time_command()) cmd.emplace_back(arg);
    config["Cmd"] = std::move(cmd);
  }
  config["Image"] = program.registry_host + program.image_name;
  config["Labels"] = docker::label_object(program.labels);
  json::object host;
  json::array binds;
  binds.emplace_back(program.programs_root + "/" + program.program_id + ":/usr/src/app:rw");
  host["Binds"] = std::move(binds);
  host["NetworkMode"] = "host";
  json::object restart;
  restart["Name"] = "always";
  restart["MaximumRetryCount"] = 0;
  host["RestartPolicy"] = std::move(restart);
  host["Privileged"] = true;
  config["HostConfig"] = std::move(host);
  return config;
}

}  // namespace zorvane::programs
