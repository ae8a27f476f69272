#include "channels/channel_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "channels/log_payload.h"
#include "core/interval.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/metrics.h"
#include "core/task_group.h"
#include "core/watch.h"

namespace zorvane::channels {

namespace {

std::string_view kind_name(ChannelProviderErr::Kind kind) {
  using K = ChannelProviderErr::Kind;
  switch (kind) {
    case K::WebSocketConnErr:
      return "WebSocketConnErr";
    case K::UnknownWebSocketTypeReturned:
      return "UnknownWebSocketTypeReturned";
    case K::CannotSendMsgErr:
      return "CannotSendMsgErr";
    case K::NoChannelFound:
      return "NoChannelFound";
    case K::NoGrants:
      return "NoGrants";
    case K::TimeoutErr:
      return "TimeoutErr";
    case K::NoAcknowledgmentErr:
      return "NoAcknowledgmentErr";
    case K::SocketErr:
      return "SocketErr";
  }
  return "SocketErr";
}

std::string_view display_text(ChannelProviderErr::Kind kind) {
  using K = ChannelProviderErr::Kind;
  switch (kind) {
    case K::WebSocketConnErr:
      return "WebSocket connection failed: ";
    case K::UnknownWebSocketTypeReturned:
      return "Unknown type of web socket returned: ";
    case K::CannotSendMsgErr:
      return "Cannot send message: ";
    case K::NoChannelFound:
      return "No channel found for the given parameter: ";
    case K::NoGrants:
      return "No channel grants: ";
    case K::TimeoutErr:
      return "Timeout error: ";
    case K::NoAcknowledgmentErr:
      return "No ack received error: ";
    case K::SocketErr:
      return "Socket error: ";
  }
  return "Socket error: ";
}

// A string literal with the usual escapes, as a debug form shows it.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

ChannelProviderErr make_error(ChannelProviderErr::Kind kind, std::string detail) {
  return ChannelProviderErr{kind, std::move(detail)};
}

}  // namespace

std::string ChannelProviderErr::display() const {
  return std::string(display_text(kind)) + detail;
}

std::string ChannelProviderErr::debug() const {
  return std::string(kind_name(kind)) + "(" + debug_quoted(detail) + ")";
}

struct ChannelManager::State {
  std::shared_ptr<ChannelApiProvider> api;
  ChannelTimings timings;
  ChannelEvents events;
  // The one lock: guards `channels` and `executor`; never held across I/O or a pause.
  AsyncMutex mutex;
  std::map<std::string, SocketCell> channels;
  // Set while the background tasks run: channels opened then get a reader.
  std::optional<asio::any_io_executor> executor;
  // Told of every channel added: the keep-alive waits on it while the table is empty
  // instead of waking each period for nothing (an idle device's wake-ups).
  WatchSender<bool> added = make_watch(false).first;
  // The tasks keep the state alive while they run; the manager's destructor and stop()
  // cancel them, so none outlives the manager.
  TaskGroup tasks;

  KeepAlive keep_alive() const { return {timings.keep_alive_period, kMaxPingsInFlight}; }
};

namespace {

using StatePtr = std::shared_ptr<ChannelManager::State>;

bool holds(const ChannelManager::State& state, const std::string& name, const SocketCell& cell) {
  auto it = state.channels.find(name);
  return it != state.channels.end() && it->second == cell;
}

// Forgets the channel (unless it has been replaced meanwhile) and drops its connection.
awaitable<void> remove_channel(StatePtr state, std::string name, SocketCell cell) {
  metrics::add(metrics::Id::ChannelsLost);
  bool removed = true;
  {
    auto guard = co_await state->mutex.lock();
    if (!holds(*state, name, cell))
      removed = false;
    else
      state->channels.erase(name);
  }
  cell->stream->close();
  if (removed && state->events.channel_removed) state->events.channel_removed(cell->program_id);
}

// The first channel (in name order) that carries the program's logs.
awaitable<SocketCell> channel_of(StatePtr state, std::string program_id) {
  auto guard = co_await state->mutex.lock();
  for (auto& [name, cell] : state->channels) {
    if (cell->program_id == program_id) co_return cell;
  }
  co_return nullptr;
}

// The message task's work for one channel: waits for the channel's own traffic, holding
// no lock meanwhile. Ends with the connection or once the channel has left the table.
awaitable<void> handle_message_processing(StatePtr state, std::string name, SocketCell cell) {
  for (;;) {
    auto next = cell->stream->next_frame();
    net::WsFrame frame = co_await std::move(next);
    // A read error or the end: nothing more will come; the keep-alive decides its fate.
    if (frame.kind == net::WsFrame::Kind::Error || frame.kind == net::WsFrame::Kind::End) {
      co_return;
    }
    {
      auto guard = co_await state->mutex.lock();
      if (!holds(*state, name, cell)) co_return;
      cell->pings.answered();
    }
    if (frame.kind == net::WsFrame::Kind::Text) {
      if (state->events.channel_answered) state->events.channel_answered(cell->program_id);
    } else if (frame.kind == net::WsFrame::Kind::Pong) {
      // The channel carried all that went before its ping: a hold raised for a pong that was
      // late, not lost, comes down, or on a slow link the position stays frozen for good and
      // every restart of the followers sends again all lines since.
      if (state->events.channel_ponged) state->events.channel_ponged(cell->program_id);
      if (state->events.channel_answered) state->events.channel_answered(cell->program_id);
    } else {
      log::debug(kChannelManagerTarget, "Unsupported message type received on channel {}.", name);
    }
  }
}

// Under the lock.
void start_reader(const StatePtr& state, const std::string& name, const SocketCell& cell) {
  state->tasks.start(*state->executor, "channel messages " + name,
                     handle_message_processing(state, name, cell));
}

// One keep-alive visit: pings the channel, or removes it after kMaxPingsInFlight
// unanswered pings. The 2 s pause after a raised flag holds no lock, so that no other
// channel's sender waits for it.
awaitable<void> keep_alive(StatePtr state, std::string name, SocketCell cell) {
  std::uint16_t pings = 0;
  auto decision = PingCounter::Decision::Ping;
  {
    auto guard = co_await state->mutex.lock();
    if (!holds(*state, name, cell)) co_return;
    pings = cell->pings.unanswered();
    decision = cell->pings.ping_due();
  }
  if (decision == PingCounter::Decision::GiveUp) {
    log::debug(kChannelManagerTarget, "Channel '{}' failed to respond after {} pings. Removing it.",
               name, pings);
    auto remove = remove_channel(state, name, cell);
    co_await std::move(remove);
    co_return;
  }
  if (state->events.channel_pinged) state->events.channel_pinged(cell->program_id);
  auto ping = cell->stream->send_ping(std::string());
  error_code ec = co_await std::move(ping);
  if (ec) {
    auto remove = remove_channel(state, name, cell);
    co_await std::move(remove);
    co_return;
  }
  if (pings > 0) {
    if (state->events.channel_silent) state->events.channel_silent(cell->program_id);
    log::debug(kChannelManagerTarget, "Instructed to re-position the logs for program_id {}",
               cell->program_id);
    co_await sleep_for(state->timings.reposition_pause);
  }
}

// Whether the table is empty.
awaitable<bool> no_channels(StatePtr state) {
  auto guard = co_await state->mutex.lock();
  co_return state->channels.empty();
}

awaitable<void> handle_keep_alives(StatePtr state) {
  WatchReceiver<bool> added = state->added.subscribe();
  for (;;) {
    log::debug(kChannelManagerTarget, "Pinging program channels.");
    // Marked before the look at the table, so an addition in between is not missed.
    added.get_and_mark_seen();
    auto check = no_channels(state);
    if (co_await std::move(check)) {
      auto wait = added.changed();
      co_await std::move(wait);
    }
    // The period, ending on the grid the agent's other periodic work shares (first pass
    // 2.5-3.5 s, then the period itself).
    co_await sleep_until(state->keep_alive().next_ping(std::chrono::steady_clock::now()));
    std::vector<std::pair<std::string, SocketCell>> visits;
    std::vector<std::pair<std::string, std::uint16_t>> rows;
    {
      auto guard = co_await state->mutex.lock();
      for (auto& [name, cell] : state->channels) {
        visits.emplace_back(name, cell);
        rows.emplace_back(name, cell->pings.unanswered());
      }
    }
    if (log::enabled(log::Level::Debug, kChannelManagerTarget)) {
      const std::string table = channel_table_text(rows);
      log::debug(kChannelManagerTarget, "\n{}", log::Block{table});
    }
    for (auto& [name, cell] : visits) {
      auto visit = keep_alive(state, name, cell);
      co_await std::move(visit);
    }
  }
}

awaitable<ChannelResult<void>> add_channel(StatePtr state, ChannelGrant grant) {
  if (grant.channel_type.type != kProgramLogChannelKind) {
    co_return make_error(ChannelProviderErr::Kind::UnknownWebSocketTypeReturned,
                         grant.channel_type.type);
  }
  auto connect = get_web_socket(grant.url);
  auto stream = co_await std::move(connect);
  if (!stream) co_return stream.error();
  metrics::add(metrics::Id::ChannelsOpened);
  auto cell =
      std::make_shared<Socket>(Socket{std::move(*stream), std::move(grant.channel_type.program_id),
                                      PingCounter(state->keep_alive())});
  SocketCell replaced;
  {
    auto guard = co_await state->mutex.lock();
    replaced = std::exchange(state->channels[grant.channel_name], cell);
    if (state->executor) start_reader(state, grant.channel_name, cell);
    state->added.send(true);
  }
  // The replaced channel's connection is dropped; its reader ends with it.
  if (replaced) {
    replaced->stream->close();
    if (state->events.channel_removed) state->events.channel_removed(replaced->program_id);
  }
  if (state->events.channel_added) state->events.channel_added();
  co_return ChannelResult<void>();
}

// Each grant is taken on its own: one that cannot be opened (an unknown kind, a channel
// that does not answer) must not keep the programs listed after it from their channels.
// The first failure is the result; any later one is logged here.
void keep_first_failure(ChannelResult<void>& first, const ChannelResult<void>& added) {
  if (added) return;
  if (first) {
    first = added.error();
  } else {
    log::debug(kChannelManagerTarget, "Failed to update managed channels: {}",
               added.error().display());
  }
}

awaitable<ChannelResult<void>> update_channels(StatePtr state) {
  auto fetch = state->api->get_channel_grants();
  auto grants = co_await std::move(fetch);
  if (!grants) {
    co_return make_error(ChannelProviderErr::Kind::NoGrants, "No channel grants found.");
  }
  ChannelResult<void> result;
  for (auto& grant : *grants) {
    bool held = false;
    {
      auto guard = co_await state->mutex.lock();
      held = state->channels.contains(grant.channel_name);
    }
    if (held) continue;
    log::info(kChannelManagerTarget, "New channel with name {} discovered. Adding to managed list.",
              grant.channel_name);
    auto add = add_channel(state, std::move(grant));
    auto added = co_await std::move(add);
    keep_first_failure(result, added);
  }
  co_return result;
}

// After a failed start the first refresh waits a period: the start was the first attempt.
awaitable<void> handle_channels(StatePtr state, bool started) {
  Interval interval(co_await asio::this_coro::executor, state->timings.refresh_period);
  if (!started) co_await interval.tick();
  for (;;) {
    co_await interval.tick();
    auto update = update_channels(state);
    auto result = co_await std::move(update);
    if (!result) {
      log::debug(kChannelManagerTarget, "Failed to update managed channels: {}",
                 result.error().display());
    }
  }
}

}  // namespace

ChannelManager::ChannelManager() : state_(std::make_shared<State>()) {}

ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> api, ChannelTimings timings,
                               ChannelEvents events)
    : state_(std::make_shared<State>()) {
  state_->api = std::move(api);
  state_->timings = timings;
  state_->events = std::move(events);
}

ChannelManager::~ChannelManager() {
  if (state_) state_->tasks.cancel_all();
}

awaitable<ChannelResult<std::shared_ptr<net::WebSocket>>> get_web_socket(std::string url) {
  auto op = net::ws_connect(std::move(url));
  auto connected = co_await std::move(op);
  if (!connected) {
    co_return make_error(ChannelProviderErr::Kind::WebSocketConnErr, connected.error());
  }
  co_return std::move(*connected);
}

awaitable<ChannelResult<void>> ChannelManager::add_managed_channel(ChannelGrant grant) {
  auto add = add_channel(state_, std::move(grant));
  co_return co_await std::move(add);
}

awaitable<ChannelResult<void>> ChannelManager::initialize() {
  ChannelResult<void> result;
  auto fetch = state_->api->get_channel_grants();
  auto grants = co_await std::move(fetch);
  if (!grants) {
    result = make_error(ChannelProviderErr::Kind::NoGrants,
                        "Failed to retrieve channel grants during initialisation. The API "
                        "returned no data.");
  } else {
    for (auto& grant : *grants) {
      auto add = add_channel(state_, std::move(grant));
      auto added = co_await std::move(add);
      keep_first_failure(result, added);
    }
  }
  // The tasks run whatever the outcome: a cloud that cannot be reached at start-up, or one
  // bad grant, must not leave the channels unrefreshed and unpinged for good.
  auto ex = co_await asio::this_coro::executor;
  {
    auto guard = co_await state_->mutex.lock();
    state_->executor = ex;
    for (auto& [name, cell] : state_->channels) start_reader(state_, name, cell);
  }
  state_->tasks.start(ex, "channel keep-alive", handle_keep_alives(state_));
  state_->tasks.start(ex, "channel refresh", handle_channels(state_, bool(result)));
  co_return result;
}

awaitable<ChannelResult<void>> ChannelManager::update_managed_channels() {
  auto update = update_channels(state_);
  co_return co_await std::move(update);
}

awaitable<bool> ChannelManager::has_channel(std::string name) {
  auto guard = co_await state_->mutex.lock();
  co_return state_->channels.contains(name);
}

awaitable<std::size_t> ChannelManager::channel_count() {
  auto guard = co_await state_->mutex.lock();
  co_return state_->channels.size();
}

awaitable<ChannelResult<void>> ChannelManager::send_program_batch_logs(
    std::string program_id, std::vector<std::string> messages) {
  auto find = channel_of(state_, program_id);
  SocketCell cell = co_await std::move(find);
  if (!cell) co_return make_error(ChannelProviderErr::Kind::NoChannelFound, program_id);
  const std::size_t count = messages.size();
  error_code failure;
  for (std::size_t start = 0; start < count && !failure; start += kChunkSize) {
    std::size_t end = std::min(count, start + kChunkSize);
    std::vector<std::string> chunk(std::make_move_iterator(messages.begin() + start),
                                   std::make_move_iterator(messages.begin() + end));
    auto send = cell->stream->send_texts(std::move(chunk));
    failure = co_await std::move(send);
    if (!failure) co_await sleep_for(state_->timings.chunk_pause);
  }
  log::debug(kChannelManagerTarget, "Sent {} logs for batching.", count);
  if (failure) co_return make_error(ChannelProviderErr::Kind::CannotSendMsgErr, failure.message());
  co_return ChannelResult<void>();
}

awaitable<ChannelResult<void>> ChannelManager::send_program_log(std::string program_id,
                                                                std::string message,
                                                                std::string timestamp) {
  auto find = channel_of(state_, program_id);
  SocketCell cell = co_await std::move(find);
  if (!cell) co_return make_error(ChannelProviderErr::Kind::NoChannelFound, program_id);
  auto send = cell->stream->send_text(create_payload_text(message, timestamp));
  error_code failure = co_await std::move(send);
  log::debug(kChannelManagerTarget, "sent PROGRAM_LOG: {} with the timestamp: {}", message,
             timestamp);
  if (failure) co_return make_error(ChannelProviderErr::Kind::CannotSendMsgErr, failure.message());
  co_return ChannelResult<void>();
}

awaitable<void> ChannelManager::stop() {
  state_->tasks.cancel_all();
  co_await state_->tasks.wait();
  std::map<std::string, SocketCell> channels;
  {
    auto guard = co_await state_->mutex.lock();
    state_->executor.reset();
    channels = std::move(state_->channels);
    state_->channels.clear();
  }
  for (auto& [name, cell] : channels) cell->stream->close();
}

std::string channel_table_text(const std::vector<std::pair<std::string, std::uint16_t>>& rows) {
  std::string h1 = "Channel", h2 = "Pings in flight";
  std::size_t w1 = h1.size(), w2 = h2.size();
  std::vector<std::pair<std::string, std::string>> cells;
  for (auto& [raw_name, count] : rows) {
    // Channel names come from the cloud: escaped, they cannot add a line to the table.
    const std::string name = log::escape_controls(raw_name);
    cells.emplace_back(name, std::to_string(count));
    w1 = std::max(w1, name.size());
    w2 = std::max(w2, cells.back().second.size());
  }
  auto rule = [&](char c) {
    return "+" + std::string(w1 + 2, c) + "+" + std::string(w2 + 2, c) + "+\n";
  };
  auto row = [&](const std::string& a, const std::string& b) {
    return fmt::format("| {:<{}} | {:<{}} |\n", a, w1, b, w2);
  };
  std::string out = rule('-') + row(h1, h2) + rule('=');
  for (auto& [a, b] : cells) out += row(a, b) + rule('-');
  out.pop_back();  // the last rule's newline
  return out;
}

}  // namespace zorvane::channels
