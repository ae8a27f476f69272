#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/metrics.h"

namespace zorvane::network {

// What requests from the cloud may hold of the agent: each forward holds a socket, and its
// reply sits in memory until it is handed to the producer. Tests shrink these.
struct TunnelLimits {
  // Forwards under way to one local service (host and port): a service that hangs holds at
  // most these, and the requests to the other services still go through.
  std::size_t per_destination = 64;
  // Forwards under way in all: a descriptor each, well inside the unit's LimitNOFILE.
  std::size_t total = 512;
  // From the start of an exchange to the reply head: a service that accepted the
  // connection and never answers gets 504 after this.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(60)};
  // Longest silence while a reply body arrives.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // Request bodies and reply frames held in memory by all forwards together, from a
  // request's admission to its reply's write to the producer: three replies of the largest
  // frame, a fraction of a small device's memory (the unit's MemoryMax leaves it room).
  std::size_t memory_budget = 96 * 1024 * 1024;
};

// Admission of forwards and the reply-byte budget, shared by every forward of the tunnel
// (across its connection cycles).
class ForwardGate : public std::enable_shared_from_this<ForwardGate> {
 public:
  explicit ForwardGate(TunnelLimits limits = {}) : limits_(limits) {}
  const TunnelLimits& limits() const { return limits_; }

  // One forward's place; given back when destroyed.
  class Pass {
   public:
    Pass(std::shared_ptr<ForwardGate> gate, std::string destination)
        : gate_(std::move(gate)), destination_(std::move(destination)) {}
    Pass(Pass&& o) noexcept = default;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    std::shared_ptr<ForwardGate> gate_;
    std::string destination_;
  };

  // A place for one more forward to `destination` ("host:port"); nothing when either cap
  // is reached.
  std::optional<Pass> enter(const std::string& destination);
  std::size_t under_way() const;

  // Reply bytes: false (nothing taken) when the budget cannot hold `bytes` more.
  bool reserve(std::size_t bytes);
  void release(std::size_t bytes) {
    held_ -= bytes;
    metrics::shift(metrics::Id::TunnelBudgetBytes, -static_cast<std::int64_t>(bytes));
  }
  std::size_t held() const { return held_; }

 private:
  void leave(const std::string& destination);

  const TunnelLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> per_destination_;  // guarded by mutex_
  std::size_t total_ = 0;                               // guarded by mutex_
  std::atomic<std::size_t> held_{0};
};

// Bytes taken from the budget by one request or reply; given back when destroyed. An
// empty one (no gate) holds nothing.
class BudgetHold {
 public:
  BudgetHold() = default;
  explicit BudgetHold(std::shared_ptr<ForwardGate> gate) : gate_(std::move(gate)) {}
  BudgetHold(BudgetHold&& o) noexcept
      : gate_(std::move(o.gate_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      shrink_to(0);
      gate_ = std::move(o.gate_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BudgetHold() { shrink_to(0); }
  // Holds at least `total` bytes in all; false when the budget has no room for them.
  bool hold(std::size_t total);
  // Gives back what is held beyond `total`.
  void shrink_to(std::size_t total) {
    if (gate_ && bytes_ > total) gate_->release(bytes_ - total);
    if (bytes_ > total) bytes_ = total;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<ForwardGate> gate_;
  std::size_t bytes_ = 0;
};

}  // namespace zorvane::network
