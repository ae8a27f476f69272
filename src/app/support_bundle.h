#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace zorvane::app {

// `zorvane-agent support-bundle`: one gzip tar holding what a support engineer asks for
// first, with every secret the device keeps replaced.

inline constexpr std::string_view kRedacted = "<redacted>";

// The configuration as YAML with the agent secret and every key that names a secret,
// password or token replaced; none when the text is no YAML mapping (then it is left out).
std::optional<std::string> redact_config(const std::string& yaml_text);

// A container's inspect document with the value of each environment entry replaced
// ("NAME=<redacted>"); the text unchanged when it is no JSON object.
std::string redact_inspect(const std::string& inspect_json);

// Values that follow a key naming a password, secret, token or authorization
// ("password=x", "Authorization: Bearer x", "\"token\":\"x\"") and the values of
// `Environment=` assignments, replaced in free text (journal lines, systemctl show).
std::string redact_text(std::string text);

// Every occurrence of each secret, plain, base64 and URL-encoded, replaced.
std::string scrub(std::string text, const std::vector<std::string>& secrets);

// `zorvane-agent-support-<host>-<UTC time>.tar.gz`, e.g. time 20270104T061500Z.
std::string default_bundle_name();

// The command: writes the bundle (to `output`, else the default name in the current
// folder), prints its path and returns 0; 1 when the archive could not be written.
int support_bundle_main(const std::optional<std::string>& output,
                        const std::optional<std::string>& config, const AgentContext& context);

}  // namespace zorvane::app
