/*
 * Holds the four-thread pool, built on first use and shared process-wide.
 */
#include "core/blocking.h"

namespace zorvane {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace zorvane
