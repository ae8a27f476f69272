/*
 * Provides the agent's version string as a compile-time constant.
 */
#pragma once

namespace zorvane {

inline constexpr const char* kAgentVersion = "1.0.20";

}  // namespace zorvane
