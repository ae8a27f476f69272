#pragma once

namespace zorvane {

// The configuration key `send_kernel_config`, read from the file as every AgentConfig is
// (a changed file is read again). False only when the key is a YAML boolean false: a
// metered link's way to keep the kernel configuration out of every authorization.
bool get_send_kernel_config();

}  // namespace zorvane
