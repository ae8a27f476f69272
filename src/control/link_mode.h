#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/async_mutex.h"
#include "core/shared_cells.h"
#include "core/watch.h"

namespace zorvane::control {

// The connection mode as the link keeps it. The online-state check is its only writer and
// changes it only between commands: a command in hand holds the mode's turn, and so does the
// check for each of its reads and writes, so a change found meanwhile lands once the command
// ends. Everyone outside the link reads the published value at once.
class LinkMode {
 public:
  LinkMode();
  LinkMode(const LinkMode&) = delete;
  LinkMode& operator=(const LinkMode&) = delete;

  ConnectionModeReader reader() const { return sender_.subscribe(); }
  ConnectionMode get() const { return reader_.get().mode; }

  // Returns once no command is in hand; the mode stays as it is until the guard goes.
  awaitable<AsyncMutex::Guard> hold() { return turn_.lock(); }
  // How many tasks wait for the turn now.
  std::size_t waiting() const { return turn_.waiters(); }

  // Publishes `mode`, with the turn in hand. The first write and every change note the time;
  // a change also tells the subscribers.
  void publish(const AsyncMutex::Guard& held, ConnectionMode mode);
  awaitable<void> set(ConnectionMode mode);

  void subscribe(const std::shared_ptr<ChangeSignal>& signal);

 private:
  explicit LinkMode(std::pair<WatchSender<PublishedMode>, ConnectionModeReader> watch)
      : sender_(std::move(watch.first)), reader_(std::move(watch.second)) {}

  AsyncMutex turn_;
  WatchSender<PublishedMode> sender_;
  ConnectionModeReader reader_;
  std::mutex listeners_mutex_;
  std::vector<std::weak_ptr<ChangeSignal>> listeners_;  // guarded by listeners_mutex_
};

using LinkModeHandle = std::shared_ptr<LinkMode>;

}  // namespace zorvane::control
