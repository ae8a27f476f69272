#include "core/keep_alive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a sequence of 'p' (a ping falls due) and 'a' (the peer answers) and writes down each
// decision: 'P' ping, 'G' give up.
std::string decisions(PingCounter& counter, std::string_view events) {
  std::string out;
  for (char e : events) {
    if (e == 'a') {
      counter.answered();
    } else {
      out += counter.ping_due() == PingCounter::Decision::Ping ? 'P' : 'G';
    }
  }
  return out;
}

TEST(PingCounterTest, GivesUpOnceTheAllowedMissesAreUsedUp) {
  const struct {
    const char* name;
    std::optional<std::uint16_t> allowed;
    const char* events;
    const char* decided;
    std::uint16_t unanswered;
    bool given_up;
  } cases[] = {
      {"answered on time", 3, "papapapa", "PPPP", 0, false},
      {"answered before any ping", 3, "aap", "P", 1, false},
      {"answered late, the count starts again", 3, "ppappp", "PPPPP", 3, false},
      {"late by the last allowed miss", 3, "pppapppp", "PPPPPPG", 3, true},
      {"never answered", 3, "pppp", "PPPG", 3, true},
      {"answered after giving up", 3, "ppppapa", "PPPGG", 3, true},
      {"no miss allowed", 0, "p", "G", 0, true},
      {"one miss allowed", 1, "papp", "PPG", 1, true},
      {"no limit", std::nullopt, "pppppppp", "PPPPPPPP", 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PingCounter counter(KeepAlive{1s, c.allowed});
    EXPECT_EQ(decisions(counter, c.events), c.decided);
    EXPECT_EQ(counter.unanswered(), c.unanswered);
    EXPECT_EQ(counter.given_up(), c.given_up);
  }
}

TEST(PingCounterTest, WithoutALimitTheCountStopsAtItsLargestValue) {
  PingCounter counter(KeepAlive{1s, std::nullopt});
  for (int i = 0; i < 70'000; ++i) ASSERT_EQ(counter.ping_due(), PingCounter::Decision::Ping);
  EXPECT_EQ(counter.unanswered(), 65'535);
  counter.answered();
  EXPECT_EQ(counter.unanswered(), 0);
}

// The pings of whole-second periods share the grid of the agent's other periodic work; a
// chain of next_ping from each due time keeps the period exactly.
TEST(KeepAliveTest, PingsFallDueOnTheGridAtTheirPeriod) {
  const Clock::time_point start(1000s + 300ms);
  const struct {
    Clock::duration period;
    Clock::time_point first;
  } cases[] = {
      {2s, Clock::time_point(1002s)},
      {3s, Clock::time_point(1003s)},
      {60s, Clock::time_point(1060s)},
      // Other periods (tests shrink them) keep the time they are given.
      {300ms, start + 300ms},
      {1500ms, start + 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.period).count());
    const KeepAlive keep_alive{c.period, 3};
    const auto first = keep_alive.next_ping(start);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(keep_alive.next_ping(first), first + c.period);
    EXPECT_EQ(keep_alive.next_ping(keep_alive.next_ping(first)), first + 2 * c.period);
  }
}

}  // namespace
}  // namespace zorvane
