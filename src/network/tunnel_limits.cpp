#include "network/tunnel_limits.h"

#include <algorithm>

namespace zorvane::network {

namespace {
// Taken from the budget in steps of at least this much, so that a streamed body does not
// touch the shared counter for every piece.
constexpr std::size_t kBudgetStep = 256 * 1024;
}  // namespace

ForwardGate::Pass::~Pass() {
  if (gate_) gate_->leave(destination_);
}

std::optional<ForwardGate::Pass> ForwardGate::enter(const std::string& destination) {
  {
    std::lock_guard l(mutex_);
    if (total_ >= limits_.total) return std::nullopt;
    auto& here = per_destination_[destination];
    if (here >= limits_.per_destination) return std::nullopt;
    ++here;
    ++total_;
  }
  metrics::shift(metrics::Id::TunnelForwards, 1);
  return Pass(shared_from_this(), destination);
}

void ForwardGate::leave(const std::string& destination) {
  metrics::shift(metrics::Id::TunnelForwards, -1);
  std::lock_guard l(mutex_);
  --total_;
  auto it = per_destination_.find(destination);
  if (--it->second == 0) per_destination_.erase(it);
}

std::size_t ForwardGate::under_way() const {
  std::lock_guard l(mutex_);
  return total_;
}

bool ForwardGate::reserve(std::size_t bytes) {
  std::size_t now = held_.load();
  do {
    if (bytes > limits_.memory_budget || now > limits_.memory_budget - bytes) return false;
  } while (!held_.compare_exchange_weak(now, now + bytes));
  metrics::shift(metrics::Id::TunnelBudgetBytes, static_cast<std::int64_t>(bytes));
  return true;
}

bool BudgetHold::hold(std::size_t total) {
  if (total <= bytes_) return true;
  const std::size_t cap = gate_->limits().memory_budget;
  // A step ahead when the budget allows it, else exactly what is needed.
  std::size_t want = std::max(total - bytes_, std::min(kBudgetStep, cap));
  if (!gate_->reserve(want)) {
    want = total - bytes_;
    if (!gate_->reserve(want)) return false;
  }
  bytes_ += want;
  return true;
}

}  // namespace zorvane::network
