/*
 * Hands the command line to dev_cloud_main and exits with its result.
 */
#include "dev-cloud/operator.h"

int main(int argc, char** argv) {
  return zorvane::devcloud::dev_cloud_main(argc, argv);
}
