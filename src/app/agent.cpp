#include "app/agent.h"

#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "control/command_control.h"
#include "core/cancel_wait.h"
#include "core/config.h"
#include "core/error_code.h"
#include "core/log_hold.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/service_notify.h"
#include "core/shared_cells.h"
#include "core/task_group.h"
#include "core/version.h"
#include "logs/program_logs.h"
#include "network/tunnel.h"
#include "network/wireguard.h"
#include "programs/deployment.h"
#include "programs/program_control.h"
#include "programs/program_state.h"
#include "web/web_server.h"

namespace zorvane::app {

namespace {

// The deployment's view of the program channels and log shipping: the link's channel
// manager, the log sender that uses it and the shipper.
awaitable<bool> update_managed_channels(control::ChannelManagerHandle manager) {
  if (!manager) co_return false;
  auto update = manager->update_managed_channels();
  auto updated = co_await std::move(update);
  co_return updated.has_value();
}

awaitable<Outcome> send_log(control::ChannelManagerHandle manager,
                            std::shared_ptr<logs::LogShipper> shipper, std::string program_id,
                            std::string line) {
  if (!manager) co_return std::string("no channel manager");
  auto send = shipper->send_log(std::move(program_id), std::move(line), std::move(manager));
  auto sent = co_await std::move(send);
  if (!sent) co_return sent.error().debug();
  co_return Outcome();
}

programs::DeploymentLinks deployment_links(control::ChannelManagerHandle manager,
                                           std::shared_ptr<logs::LogShipper> shipper) {
  programs::DeploymentLinks links;
  links.update_managed_channels = [manager] { return update_managed_channels(manager); };
  links.send_log = [manager, shipper](std::string program_id, std::string line) {
    return send_log(manager, shipper, std::move(program_id), std::move(line));
  };
  links.restart_program_logs = [shipper] { shipper->restart(); };
  return links;
}

programs::LogShippingLinks log_shipping_links(const std::shared_ptr<logs::LogShipper>& shipper) {
  programs::LogShippingLinks links;
  links.restart = [shipper] { shipper->restart(); };
  links.program_started = [shipper](std::string program_id,
                                    std::chrono::system_clock::time_point at) {
    return shipper->program_started(std::move(program_id), at);
  };
  return links;
}

// The areas behind the command-and-control link's calls out.
control::CommandControlHooks make_hooks(const asio::any_io_executor& ex,
                                        const AgentContextPtr& context,
                                        const std::shared_ptr<logs::LogShipper>& shipper) {
  control::CommandControlHooks hooks;
  auto& h = hooks.handlers;
  h.deploy_advise = [context, shipper](std::string message_text, control::HandlerContext c) {
    return programs::handle_deployment_advise_message(context, std::move(message_text),
                                                      deployment_links(c.channel_manager, shipper));
  };
  h.start_program = [context, shipper](control::StartProgramMessage m, control::HandlerContext) {
    return programs::handle_start_program_message(context, std::move(m.program_id),
                                                  log_shipping_links(shipper));
  };
  h.stop_program = [context, shipper](control::StopOrRemoveProgramMessage m,
                                      control::HandlerContext) {
    return programs::handle_stop_program_message(context, std::move(m.program_id),
                                                 log_shipping_links(shipper));
  };
  h.remove_program = [context, shipper](control::StopOrRemoveProgramMessage m,
                                        control::HandlerContext) {
    return programs::handle_remove_program_message(context, std::move(m.program_id),
                                                   log_shipping_links(shipper));
  };
  h.program_overview = [context] {
    return programs::handle_request_program_overview_message(context);
  };
  h.latest_wireguard_config = [ex, context] {
    network::handle_request_to_get_latest_wireguard_config(ex, context);
  };
  hooks.get_latest_wireguard_config = [context] {
    return network::get_latest_wireguard_config(context);
  };
  hooks.send_local_program_state_to_cloud = [context] {
    return programs::send_local_program_state_to_cloud(context);
  };
  hooks.start_program_logs = [shipper](WatchReceiver<bool> stop,
                                       control::ChannelManagerHandle manager) {
    return shipper->run(std::move(stop), std::move(manager));
  };
  hooks.program_logs_restarts = [shipper] { return shipper->restarts(); };
  hooks.watch_program_logs_restarts = [shipper](const std::shared_ptr<ChangeSignal>& changes) {
    shipper->watch_restarts(changes);
  };
  hooks.channel_events = shipper->channel_events();
  return hooks;
}

// Keeps the server alive for as long as it serves.
awaitable<void> run_web_server(std::shared_ptr<web::WebServer> server) {
  co_await server->run();
}

}  // namespace

struct Agent::State {
  AgentContextPtr context;
  std::optional<control::CommandControl> command_control;
  std::shared_ptr<web::WebServer> web_server;
  TaskGroup tasks;  // the web server and the tunnel
  bool started = false;
  bool stopped = false;
};

Agent::Agent(AgentContextPtr context) : state_(std::make_unique<State>()) {
  state_->context = std::move(context);
}

Agent::~Agent() {
  assert(!state_->started || state_->stopped);
}

awaitable<void> Agent::start() {
  state_->started = true;
  // Built once: the one owner of the log followers and their positions.
  const auto& context = state_->context;
  auto shipper = std::make_shared<logs::LogShipper>(context);
  log::init();

  // Reads the configuration first, so a broken file ends the agent before anything starts.
  // Every handler is wired: the dispatcher reports an unset one as missing, never as done.
  auto ex = co_await asio::this_coro::executor;
  state_->command_control.emplace(
      control::CommandControl::create(context, make_hooks(ex, context, shipper)));
  // Ready as soon as the loop turns, not after the start-up's cloud calls: a cloud that
  // accepts and stays silent would hold them past the service manager's start timeout, and
  // an offline device would be restarted for ever instead of running its programs.
  state_->tasks.start(ex, "service_notify",
                      run_service_notifier(ServiceNotifier::from_environment()));
  auto initialize = state_->command_control->initialize();
  auto initialized = co_await std::move(initialize);
  if (!initialized) fatal_error(initialized.error());

  log::info(kAgentTarget, "Agent version {}", kAgentVersion);

  const auto mode = state_->command_control->mode();
  const auto http_port = context->config->read().get_http_port();
  state_->web_server = std::make_shared<web::WebServer>(
      context, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), http_port), mode);
  state_->tasks.start(ex, "web_server", run_web_server(state_->web_server));
  state_->tasks.start(ex, "vistrel_tunnel", network::vistrel_tunnel_task(context, mode));
}

awaitable<void> Agent::stop() {
  state_->stopped = true;
  if (state_->web_server) state_->web_server->stop();
  auto cancel = cancel_and_wait(state_->tasks);
  co_await std::move(cancel);
  if (state_->command_control) {
    auto stop = state_->command_control->stop();
    co_await std::move(stop);
  }
}

void start_main_runtime(AgentContextPtr context) {
  // One event-loop thread. Every task is asynchronous and blocking work goes to the blocking
  // pool, so more loop threads would only hand work to each other: on a small device each
  // hand-off (a futex wake and a context switch) costs more than the work it hands over.
  asio::io_context ioc(1);
  auto work = asio::make_work_guard(ioc);
  std::thread loop([&ioc] {
    log::HoldOnLoopThread hold([&ioc] { asio::post(ioc, [] { log::flush(); }); });
    ioc.run();
  });

  // Lives as long as the process and is never destroyed: the agent ends only when killed or
  // through fatal_error, so there is no one to stop it.
  static auto* agent = new Agent(std::move(context));
  auto done = asio::co_spawn(ioc, agent->start(), asio::use_future);
  try {
    done.get();
  } catch (const std::exception& e) {
    fatal_error(e.what());
  }
  // The agent ends only when killed or through fatal_error. This thread waits on the loop
  // rather than on a timer: an idle device should not wake it every second for nothing.
  loop.join();
  for (;;) ::pause();
}

void print_version() {
  std::printf("%s\n", kAgentVersion);
}

}  // namespace zorvane::app
