#include "control/link_mode.h"

#include <cassert>
#include <chrono>

namespace zorvane::control {

LinkMode::LinkMode() : LinkMode(make_watch(PublishedMode{})) {}

void LinkMode::publish(const AsyncMutex::Guard& held, ConnectionMode mode) {
  assert(held.owns_lock());
  (void)held;
  const auto now = reader_.get();
  if (now.since && now.mode == mode) return;
  sender_.send(PublishedMode{mode, std::chrono::system_clock::now()});
  if (now.mode == mode) return;
  std::lock_guard l(listeners_mutex_);
  std::erase_if(listeners_, [](auto& w) { return w.expired(); });
  for (auto& w : listeners_)
    if (auto s = w.lock()) s->notify();
}

awaitable<void> LinkMode::set(ConnectionMode mode) {
  auto held = co_await hold();
  publish(held, mode);
}

void LinkMode::subscribe(const std::shared_ptr<ChangeSignal>& signal) {
  std::lock_guard l(listeners_mutex_);
  listeners_.push_back(signal);
}

}  // namespace zorvane::control
