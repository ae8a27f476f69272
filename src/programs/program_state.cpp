#include "programs/program_state.h"

#include <boost/json.hpp>

#include "cloud/rest.h"
#include "core/error_code.h"
#include "core/log_targets.h"
#include "core/logging.h"

namespace zorvane::programs {

namespace {
constexpr const char* kReportPath = "/agent/authenticated/programs/report-status";
constexpr const char* kNotDeployed = "not-deployed";
}  // namespace

std::vector<ProgramOverview> build_program_overviews(
    const std::vector<cloud::DeviceProgram>& programs, const docker::ContainerMap& containers) {
  std::vector<ProgramOverview> out;
  out.reserve(programs.size());
  for (const auto& p : programs) {
    // The map is looked up by program id: with programs a and b and a container for b only, a
    // becomes "not-deployed" without a creation time and b takes its container's state.
    auto it = containers.find(p.id);
    if (it == containers.end()) {
      out.push_back({p.id, p.name, kNotDeployed, std::nullopt});
    } else {
      out.push_back({p.id, p.name, it->second.state, it->second.created});
    }
  }
  return out;
}

std::string program_overview_response_json(const std::vector<ProgramOverview>& programs) {
  boost::json::array list;
  for (const auto& p : programs) {
    boost::json::object o;
    o["id"] = p.id;
    o["name"] = p.name;
    o["state"] = p.state;
    if (p.created_at) {
      o["createdAt"] = *p.created_at;
    } else {
      // An explicit null keeps createdAt present in every entry.
      o["createdAt"] = nullptr;
    }
    list.push_back(std::move(o));
  }
  boost::json::object body;
  body["programs"] = std::move(list);
  return boost::json::serialize(body);
}

awaitable<void> send_local_program_state_to_cloud(AgentContextPtr context) {
  auto docker = docker::DockerManager(context->engine);
  auto containers = co_await docker.list_containers();
  // Without the engine's list every program would look undeployed; skip this round
  // (the listing has logged why).
  if (!containers) co_return;

  const cloud::AgentApi& api = *context->cloud;
  auto programs = co_await api.get_device_programs();
  if (!programs) {
    log::error(kProgramStateTarget,
               "Could not get remote state, so didn't check local program state.");
    co_return;
  }
  auto overviews = build_program_overviews(*programs, *containers);
  if (overviews.empty()) co_return;
  co_await push_local_programs_state_to_cloud(api, std::move(overviews));
}

awaitable<void> push_local_programs_state_to_cloud(const cloud::AgentApi& api,
                                                   std::vector<ProgramOverview> programs) {
  cloud::RestRequest request;
  request.method = boost::beast::http::verb::post;
  request.path = kReportPath;
  request.body = program_overview_response_json(programs);
  auto send = api.send(std::move(request));
  auto response = co_await std::move(send);
  if (!response || response->status == 200) co_return;
  log::error(kProgramStateTarget, "{} - {}. {}", code(ErrorCode::LocalStateNotifyFailed),
             message(ErrorCode::LocalStateNotifyFailed), response->body);
}

awaitable<void> handle_request_program_overview_message(AgentContextPtr context) {
  co_await send_local_program_state_to_cloud(std::move(context));
}

}  // namespace zorvane::programs
