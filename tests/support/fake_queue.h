#pragma once

#include "dev-cloud/queue.h"
#include "support/test_server.h"

namespace zorvane::test {

// The dev cloud's queue endpoint with the test CA.
class FakeQueue : public devcloud::Queue {
 public:
  FakeQueue() : FakeQueue(Options{}) {}
  explicit FakeQueue(Options options)
      : devcloud::Queue(std::move(options), TestCa::get().server()) {}
};

}  // namespace zorvane::test
