#pragma once

namespace zorvane::devcloud {

// `zorvane-dev-cloud`: `serve` runs the dev cloud; the other subcommands are operator
// commands that talk to a running one through its control API.
int dev_cloud_main(int argc, char** argv);

}  // namespace zorvane::devcloud
