/*
 * Checks the pool of kept connections and the watchdog timer without any network. The pool tests
 * fill a KeptConnections through keep, change age or state afterwards through the returned
 * pointer, and compare the ids of what take, put and release hand back. Connections the pool gives
 * up land in a vector of the caller. The watchdog tests run their timers on an io_context driven
 * by run_until.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/connection_pool.h"
#include "net/transport.h"

namespace zorvane::net::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeConn {
  int id = 0;
  // Read by kQuiet; false makes take pass the connection over.
  bool quiet = true;
  Clock::time_point idle_since{};
};
using Ptr = std::unique_ptr<FakeConn>;
using Pool = KeptConnections<Ptr>;

std::vector<int> ids(const std::vector<Ptr>& conns) {
  std::vector<int> out;
  for (const auto& c : conns) out.push_back(c->id);
  return out;
}

// Puts a connection and returns it for the test to age or mark.
FakeConn* keep(Pool& pool, const std::string& origin, int id, std::vector<Ptr>& dropped) {
  // Moving the owning pointer leaves the object in place, so raw stays valid while the pool or
  // dropped holds it. Tests change the age only after put, which starts the idle time.
  auto conn = std::make_unique<FakeConn>(FakeConn{id});
  auto* raw = conn.get();
  pool.put(origin, std::move(conn), dropped);
  return raw;
}

// The flag says whether to look at the socket; there is none here, so it is ignored.
const auto kQuiet = [](FakeConn& c, bool) { return c.quiet; };

TEST(KeptConnectionsTest, TakesTheNewestFitOneAndHandsOverThoseItPassed) {
  Pool pool({4, 30s, {}});
  std::vector<Ptr> dropped;
  keep(pool, "b", 4, dropped);
  keep(pool, "a", 1, dropped);
  auto* aged = keep(pool, "a", 2, dropped);
  keep(pool, "a", 3, dropped)->quiet = false;  // the peer closed it or sent something
  aged->idle_since -= 31s;                     // past its lifetime
  std::vector<Ptr> stale;
  // Goes from newest to oldest: 3 is not quiet, 2 is past 30 s, 1 fits.
  auto got = pool.take("a", kQuiet, stale);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 1);
  EXPECT_EQ(ids(stale), (std::vector<int>{3, 2}));
  EXPECT_TRUE(dropped.empty());
  stale.clear();
  EXPECT_FALSE(pool.take("a", kQuiet, stale));
  EXPECT_FALSE(pool.take("c", kQuiet, stale));
  // Connection 4 of origin "b" is left, untouched by the takes for "a" and "c".
  EXPECT_EQ(pool.size(), 1u);
}

TEST(KeptConnectionsTest, LooksAtTheSocketOnlyOnceTheUncheckedWindowIsOver) {
  // The third value is the unchecked window: a connection just put is passed with look false, one
  // idle for 2 s with look true.
  Pool pool({4, 90s, 1s});
  std::vector<Ptr> dropped, stale;
  std::vector<bool> looks;
  auto record = [&](FakeConn&, bool look) {
    looks.push_back(look);
    return true;
  };
  keep(pool, "a", 1, dropped);
  EXPECT_TRUE(pool.take("a", record, stale));
  keep(pool, "a", 2, dropped)->idle_since -= 2s;
  EXPECT_TRUE(pool.take("a", record, stale));
  EXPECT_EQ(looks, (std::vector<bool>{false, true}));

  // With a window of zero even a fresh connection is looked at.
  Pool always({4, 30s, {}});
  looks.clear();
  keep(always, "a", 1, dropped);
  EXPECT_TRUE(always.take("a", record, stale));
  EXPECT_EQ(looks, (std::vector<bool>{true}));
}

TEST(KeptConnectionsTest, PutDropsTheOldestBeyondTheBoundAndExpiredOnesOfEveryOrigin) {
  Pool pool({2, 30s, {}});
  std::vector<Ptr> dropped;
  keep(pool, "a", 1, dropped);
  keep(pool, "a", 2, dropped);
  keep(pool, "a", 3, dropped);
  EXPECT_EQ(ids(dropped), (std::vector<int>{1}));
  dropped.clear();
  keep(pool, "b", 4, dropped)->idle_since -= 30s;
  // The bound of 2 holds per origin, so adding 4 pushed out nothing of "a". This put drops 4 as
  // expired, then 2 as the oldest of 2, 3 and 5.
  keep(pool, "a", 5, dropped);
  EXPECT_EQ(ids(dropped), (std::vector<int>{4, 2}));
  EXPECT_EQ(pool.size(), 2u);
  auto all = pool.release();
  EXPECT_EQ(all.count("b"), 0u);  // an origin left without connections is forgotten
  EXPECT_EQ(ids(all["a"]), (std::vector<int>{3, 5}));
  EXPECT_EQ(pool.size(), 0u);
}

// Runs `io` until `done` holds, at most 10 s.
template <typename Done>
bool run_until(asio::io_context& io, Done done) {
  // Each turn waits at most 50 ms for a handler, so done is checked again even when nothing is
  // ready.
  const auto limit = Clock::now() + 10s;
  while (!done() && Clock::now() < limit) io.run_one_for(50ms);
  return done();
}

TEST(WatchdogTest, FiresAtItsDeadlineAndNotWhileTheDeadlineKeepsMoving) {
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  auto abort = std::make_shared<Abort>();
  int actions = 0;
  abort->set([&] { ++actions; });
  Watchdog dog(strand, Clock::now() + 400ms, abort);
  // Moved well before it comes due, ten times; then left alone.
  int moves = 0;
  bool fired_while_moving = false;
  asio::steady_timer mover(strand);
  // Ten moves 20 ms apart take about 200 ms, so the last deadline falls about 600 ms after the
  // start.
  std::function<void()> move = [&] {
    mover.expires_after(20ms);
    mover.async_wait([&](error_code) {
      fired_while_moving = fired_while_moving || abort->fired;
      dog.move_to(Clock::now() + 400ms);
      if (++moves < 10) move();
    });
  };
  move();
  ASSERT_TRUE(run_until(io, [&] { return abort->fired; }));
  EXPECT_EQ(moves, 10);
  EXPECT_FALSE(fired_while_moving);
  EXPECT_TRUE(dog.fired());
  EXPECT_EQ(actions, 1);
}

TEST(WatchdogTest, AStoppedOrDestroyedOneNeverFiresAndAnotherPartysAbortIsNotItsOwn) {
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  auto stopped_abort = std::make_shared<Abort>();
  auto destroyed_abort = std::make_shared<Abort>();
  Watchdog stopped(strand, Clock::now() + 10ms, stopped_abort);
  stopped.stop();
  { Watchdog destroyed(strand, Clock::now() + 10ms, destroyed_abort); }
  // Without a deadline the watchdog is not armed at all.
  EXPECT_FALSE(start_watchdog(strand, std::nullopt, stopped_abort).armed());
  // One that fires later shows that the others' time has passed.
  Watchdog later(strand, Clock::now() + 100ms, std::make_shared<Abort>());
  ASSERT_TRUE(run_until(io, [&] { return later.fired(); }));
  EXPECT_FALSE(stopped.fired());
  EXPECT_FALSE(stopped_abort->fired);
  EXPECT_FALSE(destroyed_abort->fired);

  auto other = std::make_shared<Abort>();
  Watchdog waiting(strand, Clock::now() + 1h, other);
  other->fire();  // as a shutdown does
  // The abort fired, but not through this watchdog, so a caller can tell a timeout from a
  // shutdown.
  EXPECT_FALSE(waiting.fired());
}

}  // namespace
}  // namespace zorvane::net::detail
