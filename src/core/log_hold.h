#pragma once

#include <functional>

namespace zorvane::log {

// While it lives, the records written on the thread that made it (an event loop's only
// thread) are held and leave together: `schedule_flush` queues a call of log::flush() behind
// the loop's ready handlers, so a busy pass of the loop costs one write instead of one per
// line. A record of another thread, log::flush(), exit and every signal that ends the process
// by default write the held records first.
class HoldOnLoopThread {
 public:
  explicit HoldOnLoopThread(std::function<void()> schedule_flush);
  ~HoldOnLoopThread();
  HoldOnLoopThread(const HoldOnLoopThread&) = delete;
  HoldOnLoopThread& operator=(const HoldOnLoopThread&) = delete;

 private:
  std::function<void()> schedule_flush_;
};

}  // namespace zorvane::log
