#include "logs/program_logs.h"

#include <boost/json/parse.hpp>
#include <set>
#include <utility>

#include "channels/log_payload.h"
#include "cloud/agent_api.h"
#include "core/agent_status.h"
#include "core/bounded_queue.h"
#include "core/cancel_wait.h"
#include "core/interval.h"
#include "core/json_read.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/metrics.h"
#include "core/task_group.h"
#include "core/time.h"
#include "core/utf8.h"
#include "docker/docker_manager.h"
#include "docker/engine_client.h"
#include "logs/log_stream.h"
#include "positions/log_positions.h"

namespace zorvane::logs {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// What the engine says about a program's container.
struct ContainerFacts {
  bool running = false;
  bool tty = false;
};

enum class Inspected { Facts, Unreachable, Unknown };

struct Inspection {
  Inspected outcome = Inspected::Unknown;
  ContainerFacts facts;
  std::string error;
};

awaitable<Inspection> inspect(docker::EngineClient& client, const std::string& program_id) {
  auto request = client.request(http::verb::get, "/containers/" + program_id + "/json");
  auto reply = co_await std::move(request);
  if (!reply) co_return Inspection{Inspected::Unreachable, {}, reply.error().message};
  if (reply->status != 200) co_return Inspection{};
  auto doc = parse_json(reply->body);
  const boost::json::object* root = doc ? doc->if_object() : nullptr;
  if (root == nullptr) co_return Inspection{};
  ContainerFacts facts;
  if (const auto* state = object_member(*root, "State")) {
    facts.running = bool_member(*state, "Running").value_or(false);
  }
  if (const auto* config = object_member(*root, "Config")) {
    facts.tty = bool_member(*config, "Tty").value_or(false);
  }
  co_return Inspection{Inspected::Facts, facts, {}};
}

// A piece of the log stream as the reader hands it over; `error` set ends the stream.
struct StreamPiece {
  std::string bytes;
  std::optional<std::string> error;
};

using PieceQueue = BoundedQueue<StreamPiece>;
constexpr std::size_t kStreamPieces = 1024;

// After a short piece the reader lets the stream gather for a moment, so that a program
// printing line by line costs one wake-up per pause instead of one per line. A full piece
// means the program is busy: the next read follows at once. Batches wait up to a second
// anyway, so the pause adds nothing a channel would notice.
constexpr std::size_t kShortPiece = 8 * 1024;
constexpr auto kGatherPause = std::chrono::milliseconds(100);

// Reads the engine's stream into the queue, so that the follower can wait for it and its
// timer together; ends with the stream or once the queue is closed.
awaitable<void> pump_stream(std::shared_ptr<net::HttpStream> stream,
                            std::shared_ptr<PieceQueue> queue) {
  for (;;) {
    auto read = stream->read_some();
    auto part = co_await std::move(read);
    if (!part) {
      queue->force_push(StreamPiece{{}, part.error().message});
      queue->close();
      co_return;
    }
    if (part->empty()) {
      queue->close();
      co_return;
    }
    const bool short_piece = part->size() < kShortPiece;
    auto push = queue->push(StreamPiece{std::move(*part), std::nullopt});
    if (!co_await std::move(push)) co_return;
    if (short_piece) co_await sleep_for(kGatherPause);
  }
}

enum class StreamEnd { Error, Reopen };

// One follower's state for the life of one stream.
class Follower {
 public:
  Follower(std::filesystem::path root, std::string program_id,
           channels::ChannelManagerHandle manager, LogsTimings timings,
           docker::EngineClient& client, std::shared_ptr<RepositionFlags> flags)
      : root_(std::move(root)),
        program_id_(std::move(program_id)),
        manager_(std::move(manager)),
        timings_(timings),
        client_(client),
        flags_(std::move(flags)) {}

  // process_logs: returns after a stream error, or when the container runs again after
  // its stream ended.
  awaitable<StreamEnd> process_logs(std::shared_ptr<PieceQueue> queue, bool tty,
                                    std::optional<std::string> position) {
    position_ = std::move(position);
    batch_.clear();
    first_timestamp_.clear();
    taken_position_.clear();
    // A new stream starts from the stored position: what did not go out comes again.
    held_ = false;
    newest_sent_.clear();
    if (flags_) flags_->stream_opened(program_id_);
    last_send_ = Clock::now();
    bool ended = false;
    MultiplexedDecoder decoder;
    std::vector<LogRecord> records;
    for (;;) {
      std::optional<StreamPiece> piece;
      if (!ended && batch_.empty() && sent_position_.empty()) {
        // With nothing to flush the timer would find nothing to do: wait for the stream
        // alone, so that a quiet program costs no wake-ups.
        auto pop = queue->pop();
        piece = co_await std::move(pop);
        // The end of the stream: from now on the timer alone paces the loop.
        ended = !piece;
        if (ended) continue;
      } else if (!ended) {
        auto pop = queue->pop_for(timings_.tick);
        piece = co_await std::move(pop);
        ended = !piece && queue->closed();
        if (ended) continue;
      } else {
        co_await sleep_for(timings_.tick);
      }
      if (piece) {
        // Everything the reader buffered while the last batch was out joins this pass, so
        // that one batch takes all of it: a steady program never falls behind the pauses.
        for (; piece; piece = queue->try_pop()) {
          if (piece->error) {
            log::debug(kProgramLogsTarget, "Error fetching logs: {}", *piece->error);
            co_await settle();
            co_return StreamEnd::Error;  // the batch is dropped; its lines are read again
          }
          // Raw output of a container with a terminal is not forwarded.
          if (tty) continue;
          records.clear();
          decoder.feed(piece->bytes, records);
          for (auto& record : records) {
            if (record.source == LogRecord::Source::Stdout ||
                record.source == LogRecord::Source::Stderr) {
              handle_line(record.data);
            }
          }
        }
        if (batch_.size() > kBatchLimit ||
            (!batch_.empty() && Clock::now() - last_send_ >= timings_.batch_age)) {
          co_await send_batch();
        }
        continue;
      }
      // The timer fired.
      if (!batch_.empty()) {
        co_await send_batch();
      } else {
        co_await store_position(Clock::now() - last_line_ >= timings_.quiet_after);
      }
      if (ended) {
        // A restarted container: follow its new run from the stored position.
        auto look = inspect(client_, program_id_);
        auto seen = co_await std::move(look);
        if (seen.outcome == Inspected::Facts && seen.facts.running) {
          co_await settle();
          co_return StreamEnd::Reopen;
        }
      }
    }
  }

 private:
  void handle_line(const std::string& data) {
    metrics::add(metrics::Id::LogLinesRead, program_id_);
    std::string text = utf8_lossy(data);
    auto line = split_line(text);
    if (!line) return;
    // A line not stamped by the engine cannot be placed: dropped, the position stays.
    if (!parse_rfc3339(line->timestamp)) return;
    if (position_ && !is_after_position(line->timestamp, *position_)) return;
    log::debug(kProgramLogsTarget, "Sent for batching: {}", text);
    if (batch_.empty()) first_timestamp_ = line->timestamp;
    batch_.push_back(channels::create_payload_text(line->message, line->timestamp));
    taken_position_ = line->timestamp;
    last_line_ = Clock::now();
  }

  // The position of the newest line of the batches that went out, written at most once
  // per interval while the program prints (the first at once), and once it falls quiet:
  // the stored position trails it by the replay minute, so a line sent just before the
  // agent dies is read again.
  awaitable<void> store_position(bool now) {
    if (sent_position_.empty()) co_return;
    const auto at = Clock::now();
    if (!now && at < next_store_) co_return;
    if (held()) {
      sent_position_.clear();
      co_return;
    }
    auto advance = positions::advance_log_position(root_, program_id_, std::move(sent_position_));
    sent_position_.clear();
    next_store_ = next_store_after(at, timings_.position_interval);
    co_await std::move(advance);
  }

  // The last multiple of `period` on the steady clock up to `at + period`, so that every
  // follower's writes fall on the same instants (one journal commit for all of them), and
  // no sooner than half a period after `at` (only the first write after a start is off the
  // grid by more than the write's own delay).
  static Clock::time_point next_store_after(Clock::time_point at, Clock::duration period) {
    if (period <= Clock::duration::zero()) return at;
    const auto due = (at + period).time_since_epoch();
    return std::max(Clock::time_point(due / period * period), at + period / 2);
  }

  // Once a batch has not gone out (no channel, or a failed write) this follower moves the
  // position no more: the next one reads those lines again from the stored position.
  awaitable<void> send_batch() {
    std::string newest = std::move(taken_position_);
    taken_position_.clear();
    auto batch = std::move(batch_);
    batch_.clear();
    const std::size_t lines = batch.size();
    // A stop waits for the send: once frames may be on the wire, only its outcome tells
    // which position the next follower starts from.
    auto send = run_to_end(send_batch_logs(root_, program_id_, std::move(batch), manager_,
                                           std::move(first_timestamp_), flags_));
    first_timestamp_.clear();
    const bool delivered = co_await std::move(send);
    metrics::add(delivered ? metrics::Id::LogLinesShipped : metrics::Id::LogLinesHeld, program_id_,
                 lines);
    if (!delivered) {
      held_ = true;
      sent_position_.clear();
    } else if (!held_) {
      // Recorded before the pause, so that a follower stopped during it counts the batch.
      // After a failed batch nothing more counts: the lines before it in the stream did not
      // all go.
      if (flags_) flags_->handed_over(program_id_, newest);
      newest_sent_ = newest;
      sent_position_ = std::move(newest);
    }
    co_await sleep_for(timings_.send_pause);
    last_send_ = Clock::now();
    co_await store_position(false);
  }

 public:
  // The follower's stream ends (an error, a restart of the container, or the follower is
  // stopped): the position becomes the newest line known to have arrived (the newest sent,
  // without the shipper's confirmations), with no replay margin, so that the next follower
  // sends again only what may not have arrived. A line handed over is not known to have
  // arrived until a pong answered a ping sent after it: the channel may be dying with it.
  awaitable<void> settle() {
    sent_position_.clear();
    if (flags_) {
      newest_sent_.clear();
      // Confirmed lines arrived whatever the hold says: a restart during a hold keeps the
      // replay short.
      auto confirmed = flags_->confirmed(program_id_);
      if (!confirmed) co_return;
      auto write = positions::confirm_log_position(root_, program_id_, *confirmed,
                                                   positions::PositionMove::Forward);
      co_await std::move(write);
      co_return;
    }
    if (held_ || newest_sent_.empty() || held()) co_return;
    auto write = positions::settle_log_position(root_, program_id_, newest_sent_);
    newest_sent_.clear();
    co_await std::move(write);
  }

 private:
  // The program's channel missed a ping answer: its position stays.
  bool held() const { return flags_ && flags_->held(program_id_); }

  std::filesystem::path root_;  // the programs root, where the positions are
  std::string program_id_;
  channels::ChannelManagerHandle manager_;
  LogsTimings timings_;
  docker::EngineClient& client_;
  std::shared_ptr<RepositionFlags> flags_;
  std::optional<std::string> position_;
  std::vector<std::string> batch_;
  std::string first_timestamp_;
  std::string taken_position_;  // the newest line in the batch
  std::string sent_position_;   // the newest line of the sent batches, not yet stored
  std::string newest_sent_;     // the newest line sent since the stream opened
  bool held_ = false;           // a batch did not go out: the position stays
  Clock::time_point last_send_;
  Clock::time_point last_line_{};   // the newest line taken
  Clock::time_point next_store_{};  // a busy program's position is not written before
};

// The follower as the program-logs task runs it: ended by cancellation when the stop
// signal changes.
awaitable<void> follow(AgentContextPtr context, std::string program_id,
                       channels::ChannelManagerHandle manager, WatchReceiver<bool> stop,
                       LogsTimings timings, std::shared_ptr<RepositionFlags> flags) {
  // For the operator's status: this program's logs are being shipped while this runs.
  struct Noted {
    std::string id;
    explicit Noted(std::string i) : id(std::move(i)) { agent_status::note_log_follower(id, true); }
    ~Noted() { agent_status::note_log_follower(id, false); }
  } noted(program_id);
  try {
    auto tail = tail_logs(std::move(context), std::move(program_id), std::move(manager), timings,
                          std::move(flags));
    co_await std::move(tail);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    if (stop.get())
      log::debug(kProgramLogsTarget, "Cancellation signal received for program logs.");
  }
}

}  // namespace

awaitable<void> tail_logs(AgentContextPtr context, std::string program_id,
                          channels::ChannelManagerHandle manager, LogsTimings timings,
                          std::shared_ptr<RepositionFlags> flags) {
  // The same engine client as every other engine call (its socket, version fallback).
  docker::EngineClient& client = *context->engine;
  auto first = inspect(client, program_id);
  auto facts = co_await std::move(first);
  if (facts.outcome == Inspected::Unreachable) {
    log::error(kProgramLogsTarget, "Failed to connect to Docker: {}", facts.error);
    co_return;
  }
  if (facts.outcome != Inspected::Facts || !facts.facts.running) co_return;
  bool tty = facts.facts.tty;

  const std::filesystem::path root = context->settings.programs_dir;
  Follower follower(root, program_id, manager, timings, client, std::move(flags));
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto load = positions::LogPositions::load(root, program_id);
    auto loaded = co_await std::move(load);
    auto stored = loaded ? loaded->get_timestamp(program_id) : std::nullopt;
    std::int64_t since = 0;
    if (stored) {
      std::int64_t seconds = position_value(*stored) / 1'000'000;
      log::debug(kProgramLogsTarget,
                 "Backtracking logs for program_id: {} with the position timestamp: {}", program_id,
                 seconds);
      co_await sleep_for(timings.backtrack_pause);
      since = seconds - 60;
    }
    // No idle limit: a followed log stays quiet as long as its program does.
    auto open =
        client.stream(http::verb::get, logs_target(program_id, since), {}, {}, std::nullopt);
    auto opened = co_await std::move(open);
    std::optional<std::string> failure;
    if (!opened) {
      failure = opened.error().message;
    } else if (opened->status >= 300) {
      failure =
          docker::EngineError{opened->status, docker::engine_message(opened->error_body)}.text();
    }
    StreamEnd end = StreamEnd::Error;
    if (failure) {
      log::debug(kProgramLogsTarget, "Error fetching logs: {}", *failure);
    } else {
      // Room for what a busy program prints during a hand-over and its pause: each piece is
      // one read of the stream, often a single line.
      auto queue = std::make_shared<PieceQueue>(kStreamPieces);
      std::shared_ptr<net::HttpStream> stream(std::move(opened->body));
      TaskGroup reader;
      reader.start(ex, "log stream " + program_id, pump_stream(stream, queue));
      std::exception_ptr stopped;
      try {
        auto process = follower.process_logs(queue, tty, stored);
        end = co_await std::move(process);
      } catch (...) {
        stopped = std::current_exception();
      }
      // However the follower leaves, the stream and its reader end before it does.
      queue->close();
      stream->close();
      if (stopped) co_await asio::this_coro::reset_cancellation_state();
      auto cancel = cancel_and_wait(reader);
      co_await std::move(cancel);
      if (stopped) {
        co_await follower.settle();
        std::rethrow_exception(stopped);
      }
    }
    // A failing engine is asked again at the follower's pace, not in a tight loop.
    if (end == StreamEnd::Error) co_await sleep_for(timings.tick);
  }
}

awaitable<bool> send_batch_logs(std::filesystem::path programs_root, std::string program_id,
                                std::vector<std::string> batch,
                                channels::ChannelManagerHandle manager, std::string first_timestamp,
                                std::shared_ptr<RepositionFlags> flags) {
  auto look = manager->has_channel(channels::log_channel_name(program_id));
  if (!co_await std::move(look)) co_return false;
  auto send = manager->send_program_batch_logs(program_id, std::move(batch));
  auto sent = co_await std::move(send);
  if (!sent) {
    log::debug(kProgramLogsTarget, "Failed to send batch logs for program_id: {}, Error: {}",
               program_id, sent.error().debug());
    // Frames may have gone before the failure: the next follower reads the whole batch
    // again. A channel gone meanwhile keeps the position (its lines go once it is back).
    if (sent.error().kind == channels::ChannelProviderErr::Kind::CannotSendMsgErr) {
      // A minute before the batch may still be past lines lost with the connection; the
      // newest confirmed line is not. The rewind lowers the hold, as it lowers the file flag.
      auto confirmed = flags ? flags->confirmed(program_id) : std::nullopt;
      if (flags) flags->release(program_id);
      if (confirmed) {
        auto back = positions::confirm_log_position(std::move(programs_root), program_id,
                                                    *confirmed, positions::PositionMove::Any);
        co_await std::move(back);
      } else {
        auto back = positions::update_log_position(std::move(programs_root), program_id,
                                                   std::move(first_timestamp));
        co_await std::move(back);
      }
    }
    co_return false;
  }
  co_return true;
}

awaitable<channels::ChannelResult<void>> send_log(std::filesystem::path programs_root,
                                                  std::string program_id, std::string log_line,
                                                  channels::ChannelManagerHandle manager,
                                                  LogsTimings timings) {
  auto look = manager->has_channel(channels::log_channel_name(program_id));
  if (!co_await std::move(look)) co_return channels::ChannelResult<void>();
  auto line = split_line(log_line);
  if (!line) co_return channels::ChannelResult<void>();
  auto send = manager->send_program_log(program_id, line->message, line->timestamp);
  auto sent = co_await std::move(send);
  if (!sent) {
    log::debug(kProgramLogsTarget, "Failed to send log: {} to channel: {}, Error: {}", log_line,
               program_id, sent.error().debug());
    auto back = positions::update_log_position(std::move(programs_root), program_id,
                                               std::move(line->timestamp));
    co_await std::move(back);
    co_return sent.error();
  }
  co_await sleep_for(timings.send_pause);
  co_return channels::ChannelResult<void>();
}

awaitable<void> start_program_logs(AgentContextPtr context, WatchReceiver<bool> stop,
                                   channels::ChannelManagerHandle manager, LogsTimings timings,
                                   std::shared_ptr<RepositionFlags> flags) {
  log::info(kProgramLogsTarget,
            "Starting fetching and sending program logs for any active program channels.");
  auto docker = docker::DockerManager(context->engine);
  auto list = docker.list_containers();
  // Without a container list no program can be followed (the failure is logged there).
  auto listed = co_await std::move(list);
  docker::ContainerMap containers;
  if (listed) containers = std::move(*listed);

  auto query = context->cloud->get_device_programs();
  auto programs = co_await std::move(query);
  if (!programs) {
    log::error(kProgramLogsTarget, "Could not get remote state, so didn't start program logging.");
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  TaskGroup followers;
  // A program listed twice (the last entry decides its settings) still has one follower.
  std::set<std::string> followed;
  for (const auto& program : *programs) {
    if (!containers.contains(program.id) || !followed.insert(program.id).second) continue;
    followers.start(ex, "log follower " + program.id,
                    follow(context, program.id, manager, stop, timings, flags));
  }

  std::exception_ptr failure;
  bool ending = false;
  try {
    for (;;) {
      auto change = stop.changed();
      bool changed = co_await std::move(change);
      // Any write, and the writer's end, ends the followers; once, so that a later write
      // does not cut their last position write short.
      if (!std::exchange(ending, true)) followers.cancel_all();
      if (!changed) break;
      if (stop.get()) {
        log::debug(kProgramLogsTarget, "Shutdown signal received for program logs, exiting.");
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await asio::this_coro::reset_cancellation_state();
    auto cancel = cancel_and_wait(followers);
    co_await std::move(cancel);
    std::rethrow_exception(failure);
  }
  co_await followers.wait();
  log::info(kProgramLogsTarget, "Stopped fetching and sending program logs.");
}

void RepositionFlags::hold(const std::string& program_id) {
  std::lock_guard l(mutex_);
  held_.insert(program_id);
}

void RepositionFlags::release(const std::string& program_id) {
  std::lock_guard l(mutex_);
  held_.erase(program_id);
}

bool RepositionFlags::held(const std::string& program_id) const {
  std::lock_guard l(mutex_);
  return held_.contains(program_id);
}

namespace {
// Pings outstanding on a channel are few (it is dropped after three); more notes than this
// are from pings that were never answered.
constexpr std::size_t kPingNotes = 16;
}  // namespace

void RepositionFlags::stream_opened(const std::string& program_id) {
  std::lock_guard l(mutex_);
  auto& carried = carried_[program_id];
  carried.handed_over.reset();
  carried.cut = false;
}

void RepositionFlags::handed_over(const std::string& program_id, const std::string& timestamp) {
  auto nanos = line_position_nanos(timestamp);
  std::lock_guard l(mutex_);
  auto& carried = carried_[program_id];
  if (!carried.cut) carried.handed_over = nanos;
}

void RepositionFlags::pinged(const std::string& program_id) {
  std::lock_guard l(mutex_);
  auto& carried = carried_[program_id];
  carried.unanswered.push_back(carried.handed_over);
  if (carried.unanswered.size() > kPingNotes) carried.unanswered.pop_front();
}

void RepositionFlags::ponged(const std::string& program_id) {
  std::lock_guard l(mutex_);
  auto& carried = carried_[program_id];
  if (carried.unanswered.empty()) return;
  auto answered = carried.unanswered.front();
  carried.unanswered.pop_front();
  if (answered && (!carried.confirmed || *answered > *carried.confirmed))
    carried.confirmed = answered;
}

void RepositionFlags::channel_removed(const std::string& program_id) {
  std::lock_guard l(mutex_);
  // What went on the removed channel is not on the next one, nor is the rest of the stream
  // before a line sent there: only a stream opened afresh counts again.
  auto& carried = carried_[program_id];
  carried.unanswered.clear();
  carried.handed_over.reset();
  carried.cut = true;
}

void RepositionFlags::floor(const std::string& program_id, std::int64_t micros) {
  std::lock_guard l(mutex_);
  auto& confirmed = carried_[program_id].confirmed;
  confirmed = std::max(confirmed.value_or(micros * 1000), micros * 1000);
}

std::optional<std::int64_t> RepositionFlags::confirmed(const std::string& program_id) const {
  std::lock_guard l(mutex_);
  auto it = carried_.find(program_id);
  if (it == carried_.end() || !it->second.confirmed) return std::nullopt;
  return micros_rounded_up(*it->second.confirmed);
}

struct LogShipper::Restarts {
  mutable std::mutex mutex;
  std::uint64_t count = 0;                            // guarded by mutex
  std::vector<std::weak_ptr<ChangeSignal>> watchers;  // guarded by mutex
};

LogShipper::LogShipper(AgentContextPtr context, LogsTimings timings)
    : context_(std::move(context)),
      timings_(timings),
      flags_(std::make_shared<RepositionFlags>()),
      restarts_(std::make_shared<Restarts>()) {}

awaitable<void> LogShipper::run(WatchReceiver<bool> stop, channels::ChannelManagerHandle manager) {
  auto task = start_program_logs(context_, std::move(stop), std::move(manager), timings_, flags_);
  co_await std::move(task);
}

void LogShipper::restart() {
  ask_restart(*restarts_);
}

void LogShipper::ask_restart(Restarts& restarts) {
  std::vector<std::shared_ptr<ChangeSignal>> told;
  {
    std::lock_guard l(restarts.mutex);
    ++restarts.count;
    std::erase_if(restarts.watchers, [](auto& w) { return w.expired(); });
    for (auto& w : restarts.watchers)
      if (auto signal = w.lock()) told.push_back(std::move(signal));
  }
  for (auto& signal : told) signal->notify();
}

std::uint64_t LogShipper::restarts() const {
  std::lock_guard l(restarts_->mutex);
  return restarts_->count;
}

void LogShipper::watch_restarts(const std::shared_ptr<ChangeSignal>& changes) {
  std::lock_guard l(restarts_->mutex);
  restarts_->watchers.push_back(changes);
}

channels::ChannelEvents LogShipper::channel_events() {
  channels::ChannelEvents events;
  // The events hold the shipper's parts, not the shipper.
  events.channel_added = [restarts = restarts_] { ask_restart(*restarts); };
  events.channel_silent = [flags = flags_](const std::string& id) { flags->hold(id); };
  events.channel_answered = [flags = flags_](const std::string& id) { flags->release(id); };
  events.channel_pinged = [flags = flags_](const std::string& id) { flags->pinged(id); };
  events.channel_ponged = [flags = flags_](const std::string& id) { flags->ponged(id); };
  events.channel_removed = [flags = flags_](const std::string& id) { flags->channel_removed(id); };
  return events;
}

awaitable<void> LogShipper::program_started(std::string program_id,
                                            std::chrono::system_clock::time_point at) {
  flags_->release(program_id);
  // What the earlier run printed counts as sent: a rewind or a stopping follower does not
  // take the position back before the start.
  flags_->floor(program_id, unix_micros(at));
  auto reset =
      positions::reset_log_position(context_->settings.programs_dir, std::move(program_id), at);
  co_await std::move(reset);
}

awaitable<channels::ChannelResult<void>> LogShipper::send_log(
    std::string program_id, std::string log_line, channels::ChannelManagerHandle manager) {
  auto send = logs::send_log(context_->settings.programs_dir, std::move(program_id),
                             std::move(log_line), std::move(manager));
  co_return co_await std::move(send);
}

}  // namespace zorvane::logs
