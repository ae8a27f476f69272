#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/shared_cells.h"

namespace zorvane::metrics {

// Counters and gauges moved by the tasks as the work happens, read by the local server's
// loopback /metrics route in the text exposition format. Process-wide, as the status notes
// are, so that a site needs no handle: one call, one short lock, no allocation for labels
// that fit the small-string buffer.
enum class Id : std::uint8_t {
  // counters; the label each takes is in the table of metrics.cpp
  Authorizations,      // result: ok, failed
  CommandLinkOpened,   //
  CommandLinkLost,     //
  Commands,            // type (the dispatcher's own names, or "unknown"), outcome
  Deployments,         // outcome: succeeded, failed
  BundleBytes,         //
  LogLinesRead,        // program
  LogLinesShipped,     // program
  LogLinesHeld,        // program
  ChannelsOpened,      //
  ChannelsLost,        //
  PositionWrites,      //
  TunnelRequests,      // class: 1xx..5xx, other
  WireguardRestarts,   // result: ok, failed
  CloudBytesSent,      //
  CloudBytesReceived,  //
  // gauges
  DeploymentLastSeconds,  //
  TunnelForwards,         //
  TunnelBudgetBytes,      //
  kCount
};

void add(Id id, std::uint64_t n = 1);
void add(Id id, std::string_view label, std::uint64_t n = 1);
void add(Id id, std::string_view label, std::string_view label2, std::uint64_t n = 1);
// Gauges: moved by a signed amount, or set.
void shift(Id id, std::int64_t delta);
void set(Id id, double value);

// "2xx" for 204; "other" outside 100-599.
std::string_view status_class(unsigned status);

// The whole exposition: the kept series, then the mode as the link publishes it and the
// process's own figures, read from the kernel at the call.
std::string render(const PublishedMode& mode);

// Test use only: every kept series forgotten.
void reset_for_test();

// One deployment, counted when it ends: failed unless succeeded() was called first; its
// duration becomes the last deployment's.
class DeploymentScope {
 public:
  DeploymentScope() = default;
  DeploymentScope(const DeploymentScope&) = delete;
  DeploymentScope& operator=(const DeploymentScope&) = delete;
  ~DeploymentScope();
  void succeeded() { ok_ = true; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool ok_ = false;
};

}  // namespace zorvane::metrics
