/*
 * Exercises the per-program log position store on real files in a temporary directory: loading,
 * saving, and the free functions that update, advance, settle, confirm or reset a position. Tests
 * seed a file with put(), run each coroutine to its end on rt_, then compare the exact JSON text
 * on disk or load it back. Two values run through the cases: the position, a decimal string of
 * microseconds since the Unix epoch, and refresh_tailing, which while raised holds back advance,
 * settle and forward confirms. Update and advance store a timestamp less one minute, while confirm
 * and reset store their time unshifted.
 */
#include "positions/log_positions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "core/file_util.h"
#include "core/logging.h"
#include "support/agent_process.h"
#include "support/runtime.h"

namespace zorvane::positions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Runtime;

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
// results compare directly with octal modes. A path that cannot be examined gives 0, which matches
// none of the modes expected below.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class LogPositionsTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is pinned here and put back in TearDown. With
  // 022 a directory created as 0777 would come out as 0755, so a root of 0700 shows that the mode
  // was chosen, while 0750 and 0640 pass through 022 unchanged.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  fs::path root() const { return tmp_.path() / "programs"; }
  fs::path dir() const { return root() / "log_positions"; }
  fs::path file(const std::string& id) const { return dir() / (id + ".json"); }
  std::string content(const std::string& id) const {
    // A file that cannot be read yields a text that is not JSON, so an absent file fails a content
    // comparison with a clear message.
    return read_file(file(id)).value_or("<missing>");
  }
  // Seeds the store behind its back, with the same file mode the store uses. It returns void
  // because ASSERT_TRUE needs that; a failed write ends this helper, not the calling test.
  void put(const std::string& id, const std::string& text) const {
    fs::create_directories(dir());
    ASSERT_TRUE(write_file_atomically(file(id), text, 0640));
  }

  // Declared before rt_, so the runtime is destroyed before the directory its coroutines write to.
  test::TempDir tmp_;
  Runtime rt_;
  mode_t old_umask_ = 0;
};

// Compared as text, so member order and the absence of spaces are part of what is checked.
constexpr const char* kEmpty = R"({"last_position":{},"refresh_tailing":false})";

TEST_F(LogPositionsTest, LoadOfMissingFileCreatesFolderAndFileWithModes) {
  // Loading is not read-only: for a program without a file it writes the empty value, which the
  // content and mode checks below rely on.
  auto loaded = rt_.run(LogPositions::load(root(), "abc"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_FALSE(loaded->timestamp.has_value());
  EXPECT_FALSE(loaded->refresh_tailing);
  EXPECT_FALSE(loaded->get_timestamp("abc").has_value());
  EXPECT_EQ(content("abc"), kEmpty);
  // Under a umask of 022: the root that a position write makes is private all the same.
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(dir()), 0750u);
  EXPECT_EQ(mode_of(file("abc")), 0640u);
  // No temporary file is left next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(LogPositionsTest, UpdateStoresMicrosecondsOneMinuteEarlierAndClearsFlag) {
  // Each result is the instant in UTC less 60 s, cut to whole microseconds. For example
  // 14:01:00.123456789+02:00 is 12:01:00.123456789Z, and a minute earlier that is 1714564800 s
  // plus 123456 us, the last three digits being dropped. An instant 59.5 s after the epoch becomes
  // -0.5 s, stored as -500000, so positions may be negative. Lower-case t and z are accepted too.
  struct Case {
    const char* timestamp;
    const char* digits;
  };
  // 2024-05-01T12:00:00Z is 1714564800 s.
  const Case cases[] = {
      {"2024-05-01T12:01:00Z", "1714564800000000"},
      {"2024-05-01T14:01:00.123456789+02:00", "1714564800123456"},
      {"2024-05-01t12:01:00.5z", "1714564800500000"},
      {"2024-05-01T08:31:00.000001-03:30", "1714564800000001"},
      {"1970-01-01T00:00:59.5Z", "-500000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp);
    // Starts from an old position and a raised flag, so that both changes show; with the flag
    // already down its clearing would go unnoticed.
    put("abc", R"({"last_position":{"abc":{"timestamp":"1"}},"refresh_tailing":true})");
    rt_.run(update_log_position(root(), "abc", c.timestamp));
    EXPECT_EQ(content("abc"), fmt::format(R"({{"last_position":{{"abc":{{"timestamp":"{}"}}}},)"
                                          R"("refresh_tailing":false}})",
                                          c.digits));
    auto loaded = rt_.run(LogPositions::load(root(), "abc"));
    ASSERT_TRUE(loaded);
    // get_timestamp() returns an optional, and an empty one never equals the digits, so a missing
    // entry fails here as well.
    EXPECT_EQ(loaded->get_timestamp("abc"), c.digits);
  }
}

TEST_F(LogPositionsTest, UnparsableTimestampIsLoggedAndNothingIsSaved) {
  log::Capture capture;
  rt_.run(update_log_position(root(), "abc", "yesterday"));
  EXPECT_EQ(content("abc"), kEmpty);  // created by the load, nothing more
  auto records = capture.records();
  auto it = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "Failed to parse log timestamp: yesterday";
  });
  // Fatal on purpose, since the iterator is dereferenced next.
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->level, log::Level::Debug);
  EXPECT_EQ(it->target, "quodrin::parts::cc::program_logs");

  // An empty timestamp is unparsable as well. The flag starts raised to show that a rejected
  // update neither moves the position nor lowers the flag.
  put("abc", R"({"last_position":{"abc":{"timestamp":"42"}},"refresh_tailing":true})");
  rt_.run(update_log_position(root(), "abc", ""));
  EXPECT_EQ(content("abc"),
            R"({"last_position":{"abc":{"timestamp":"42"}},"refresh_tailing":true})");
}

TEST_F(LogPositionsTest, MalformedFilesFailLoadAndAreReplacedByTheNextUpdate) {
  // Covers broken or empty text, trailing characters, repeated keys at both levels, missing
  // members and members of the wrong type. Repeated keys matter because a lenient parser would
  // silently keep one of the two values.
  const char* bad[] = {
      "{not json",
      "",
      R"({"last_position":{},"refresh_tailing":false} x)",
      R"({"last_position":{},"refresh_tailing":false,"refresh_tailing":true})",
      R"({"last_position":{"abc":{"timestamp":"1","timestamp":"2"}},"refresh_tailing":false})",
      R"({"last_position":{}})",
      R"({"refresh_tailing":false})",
      R"({"last_position":{"abc":{}},"refresh_tailing":false})",
      R"({"last_position":{"abc":{"timestamp":5}},"refresh_tailing":false})",
      R"({"last_position":[],"refresh_tailing":false})",
      R"({"last_position":{},"refresh_tailing":"no"})",
      "[]",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    put("abc", text);
    auto loaded = rt_.run(LogPositions::load(root(), "abc"));
    EXPECT_FALSE(loaded);
    if (!loaded) {
      EXPECT_FALSE(loaded.error().message.empty());
    }
    EXPECT_EQ(content("abc"), text);  // a failed load leaves the file alone

    // The update does not give up on the failed load: it starts from an empty value, so nothing of
    // the bad text survives in the result.
    rt_.run(update_log_position(root(), "abc", "2024-05-01T12:01:00Z"));
    EXPECT_EQ(
        content("abc"),
        R"({"last_position":{"abc":{"timestamp":"1714564800000000"}},"refresh_tailing":false})");
  }
}

TEST_F(LogPositionsTest, ExtraMembersLoadButAreNotWrittenBack) {
  // Surrounding white space, a different member order, unknown members at both levels and a
  // negative position are all acceptable input.
  put("abc", R"(  {"extra":[1,{"a":null}],"refresh_tailing":true,)"
             R"("last_position":{"abc":{"note":"x","timestamp":"-17"}}} )"
             "\n");
  auto loaded = rt_.run(LogPositions::load(root(), "abc"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(loaded->refresh_tailing);
  EXPECT_EQ(loaded->get_timestamp("abc"), "-17");
  EXPECT_FALSE(loaded->get_timestamp("other").has_value());

  // Nothing was changed after the load, yet saving writes the value in its plain form: fixed
  // order, no spaces, without "extra" and "note".
  auto saved = rt_.run(loaded->save(root(), "abc"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(content("abc"),
            R"({"last_position":{"abc":{"timestamp":"-17"}},"refresh_tailing":true})");
}

TEST_F(LogPositionsTest, IdsThatWouldLeaveTheFolderTouchNothing) {
  test::TempDir outside;
  // Appending an absolute path to a std::filesystem path replaces the left side, so this id would
  // name x.json inside `outside` if it were joined unchecked.
  const std::string escaping_abs = (outside.path() / "x").string();
  // The explicit length of 3 keeps the NUL inside the last id; built from the literal alone, the
  // string would end at "a".
  const std::string ids[] = {"../x", escaping_abs, "", ".", "..", "a/b", std::string("a\0b", 3)};
  log::Capture capture;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(rt_.run(LogPositions::load(root(), id)));
    EXPECT_FALSE(LogPositions::load_blocking(root(), id));
    EXPECT_FALSE(rt_.run(LogPositions::create().save(root(), id)));
    rt_.run(update_log_position(root(), id, "2024-05-01T12:01:00Z"));
    rt_.run(reset_log_position(root(), id));
    rt_.run(confirm_log_position(root(), id, 1714564800000000, PositionMove::Any));
  }
  // The fixture never creates root(), so its absence proves that no call made a folder. It also
  // covers "../x", which would resolve to x.json directly under root().
  EXPECT_FALSE(fs::exists(root())) << "the programs tree was touched";
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.json"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(capture.contains(
      "Error saving log positions for program ../x: invalid program id for a log position "
      "file: '../x'"));
}

TEST_F(LogPositionsTest, SaveFailuresAreLoggedUnderTheCallersTarget) {
  // The programs root is a plain file, so the folder cannot be created.
  fs::create_directories(tmp_.path());
  { std::ofstream(root()) << "not a folder"; }
  log::Capture capture;
  rt_.run(update_log_position(root(), "abc", "2024-05-01T12:01:00Z"));
  rt_.run(reset_log_position(root(), "abc"));
  rt_.run(confirm_log_position(root(), "abc", 1714564800000000, PositionMove::Any));

  std::vector<std::string> targets;
  for (const auto& r : capture.records()) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The size check below then requires a reason after the prefix.
    if (r.message.rfind("Error saving log positions for program abc: ", 0) == 0) {
      EXPECT_EQ(r.level, log::Level::Debug);
      EXPECT_GT(r.message.size(),
                std::string("Error saving log positions for program abc: ").size());
      targets.push_back(r.target);
    }
  }
  // Comparing the whole list checks the order of the calls and that each logged one failure. Reset
  // reports under the deploy target, update and confirm under the log target.
  EXPECT_EQ(targets,
            (std::vector<std::string>{"quodrin::parts::cc::program_logs", "quodrin::parts::deploy",
                                      "quodrin::parts::cc::program_logs"}));
}

TEST_F(LogPositionsTest, ResetStoresNowWithoutMarginAndClearsFlag) {
  put("abc", R"({"last_position":{"abc":{"timestamp":"5"}},"refresh_tailing":true})");
  // Read in the store's own unit just before and just after the reset, so the stored value must
  // fall between the two. A margin of one minute would put it 60000000 below, under `before`.
  auto now_us = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto before = now_us();
  rt_.run(reset_log_position(root(), "abc"));
  auto after = now_us();
  auto loaded = rt_.run(LogPositions::load(root(), "abc"));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->refresh_tailing);
  auto stored = std::stoll(loaded->get_timestamp("abc").value());
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, after);
}

// A flag that an older agent left raised holds the follower's moves; the writes that place
// the position outright lower it.
TEST_F(LogPositionsTest, RaisedFlagHoldsFollowerMovesUntilAnOutrightWrite) {
  constexpr const char* kRaised =
      R"({"last_position":{"abc":{"timestamp":"1714564800000000"}},"refresh_tailing":true})";
  struct Case {
    const char* name;
    // A function rather than a ready coroutine, so that each write is created only when its case
    // runs, after the file has been seeded.
    std::function<awaitable<void>()> write;
    bool lowers;
  };
  const Case cases[] = {
      {"advance", [this] { return advance_log_position(root(), "abc", "2024-05-01T12:05:00Z"); },
       false},
      {"settle", [this] { return settle_log_position(root(), "abc", "2024-05-01T12:05:00Z"); },
       false},
      {"confirm forward",
       [this] {
         // This is 12:05:00, 300 s past the stored 12:00:00. The move does go forward, so only the
         // raised flag can be what holds it.
         return confirm_log_position(root(), "abc", 1714565100000000, PositionMove::Forward);
       },
       false},
      {"update", [this] { return update_log_position(root(), "abc", "2024-05-01T12:06:00Z"); },
       true},
      {"confirm any",
       [this] { return confirm_log_position(root(), "abc", 1714565100000000, PositionMove::Any); },
       true},
      {"reset", [this] { return reset_log_position(root(), "abc"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded anew for each case, since a write that lowers the flag would change the starting
    // point of the next one.
    put("abc", kRaised);
    rt_.run(c.write());
    auto loaded = rt_.run(LogPositions::load(root(), "abc"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->refresh_tailing, !c.lowers);
    if (c.lowers) {
      EXPECT_NE(loaded->get_timestamp("abc"), "1714564800000000");
    } else {
      EXPECT_EQ(content("abc"), kRaised);
    }
  }
}

// A rewrite replaces the file (a new inode); a change that leaves the value as it was
// replaces nothing, whoever asks for it (a peer's text frames lower a flag that is down).
TEST_F(LogPositionsTest, UnchangedValueIsNotWrittenAgain) {
  // Returns 0 when the file cannot be examined; the ASSERT_NE on the first value keeps two failed
  // lookups from passing as an unchanged file.
  auto inode = [&] {
    struct stat st {};
    return ::stat(file("abc").c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  rt_.run(update_log_position(root(), "abc", "2024-05-01T12:01:00Z"));
  const std::string stored = content("abc");
  const ino_t first = inode();
  ASSERT_NE(first, ino_t(0));
  // This update and the advance below turn 12:01:00 into 12:00:00, and the confirm gives that
  // instant directly as 1714564800000000, so all three arrive at the value already stored.
  rt_.run(update_log_position(root(), "abc", "2024-05-01T12:01:00Z"));
  rt_.run(confirm_log_position(root(), "abc", 1714564800000000, PositionMove::Any));
  rt_.run(advance_log_position(root(), "abc", "2024-05-01T12:01:00Z"));
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(content("abc"), stored);
  // A real change is still written.
  rt_.run(confirm_log_position(root(), "abc", 1714564900000000, PositionMove::Forward));
  EXPECT_NE(inode(), first);
  EXPECT_NE(content("abc").find("1714564900000000"), std::string::npos);
}

TEST_F(LogPositionsTest, ConcurrentWritersNeverLeaveAPartialOrInvalidFile) {
  // Many writers of one program on several threads while a reader keeps loading: every
  // read must parse, and the final file must hold one of the written positions.
  rt_.run(LogPositions::load(root(), "abc"));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = read_file(file("abc"));
      if (!text || !LogPositions::from_json(*text, "abc")) ++bad_reads;
      ++reads;
    }
  });

  constexpr int kWriters = 64;
  std::vector<std::future<void>> done;
  // The minute wraps at 60, so writers 60 to 63 repeat the positions of writers 0 to 3.
  for (int i = 0; i < kWriters; ++i) {
    auto ts = fmt::format("2024-05-01T12:{:02}:00Z", i % 60 + 0);
    // One writer in four confirms, alternating between Any (3, 11, ...) and Forward (7, 15, ...).
    // The confirm subtracts the minute itself to match an update: writer 7 stores 12:06, as an
    // update for 12:07 would.
    if (i % 4 == 3) {
      const auto move = i % 8 == 3 ? PositionMove::Any : PositionMove::Forward;
      done.push_back(asio::co_spawn(
          rt_.ioc,
          confirm_log_position(root(), "abc", 1714564800000000 + (i % 60 - 1) * 60'000'000LL, move),
          asio::use_future));
    } else {
      done.push_back(
          asio::co_spawn(rt_.ioc, update_log_position(root(), "abc", ts), asio::use_future));
    }
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  stop = true;
  reader.join();

  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  auto loaded = rt_.run(LogPositions::load(root(), "abc"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto ts = loaded->get_timestamp("abc");
  ASSERT_TRUE(ts.has_value());
  // Undoes the one-minute margin to get back the writer's minute. Writer 0 stores 11:59, which
  // gives -1 + 1 = 0, and writer 59 stores 12:58, which gives 58 + 1 = 59.
  auto minutes_after_noon = (std::stoll(*ts) - 1714564800000000LL) / 60'000'000 + 1;
  EXPECT_GE(minutes_after_noon, 0);
  EXPECT_LT(minutes_after_noon, 60);
  // Nothing but the one file: no stray temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(LogPositionsTest, StaleSaveNeverWipesAnotherWritersUpdate) {
  auto stale = rt_.run(LogPositions::load(root(), "abc"));
  ASSERT_TRUE(stale);
  rt_.run(update_log_position(root(), "abc", "2024-05-01T12:01:00Z"));
  // Changed so that the stale value has something of its own to write; saving it would otherwise
  // also put back the empty positions it was loaded with.
  stale->refresh_tailing = true;
  auto saved = rt_.run(stale->save(root(), "abc"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "the log positions of program abc changed since they were loaded");
  EXPECT_EQ(
      content("abc"),
      R"({"last_position":{"abc":{"timestamp":"1714564800000000"}},"refresh_tailing":false})");
  // A value loaded after the last write saves.
  auto fresh = rt_.run(LogPositions::load(root(), "abc"));
  fresh->refresh_tailing = true;
  EXPECT_TRUE(rt_.run(fresh->save(root(), "abc")));
  EXPECT_TRUE(rt_.run(LogPositions::load(root(), "abc"))->refresh_tailing);
}

TEST_F(LogPositionsTest, AdvanceMovesThePositionOnlyWhileTheFlagIsDown) {
  // No file exists yet, which counts as an empty value with the flag down, so the first advance
  // sets the position.
  rt_.run(advance_log_position(root(), "abc", "2024-05-01T12:01:00Z"));
  EXPECT_EQ(rt_.run(LogPositions::load(root(), "abc"))->get_timestamp("abc"), "1714564800000000");
  put("abc",
      R"({"last_position":{"abc":{"timestamp":"1714564800000000"}},"refresh_tailing":true})");
  // With the flag down this would store 12:04:00; with it raised, both the position and the flag
  // stay as seeded.
  rt_.run(advance_log_position(root(), "abc", "2024-05-01T12:05:00Z"));
  auto held = rt_.run(LogPositions::load(root(), "abc"));
  EXPECT_EQ(held->get_timestamp("abc"), "1714564800000000");
  EXPECT_TRUE(held->refresh_tailing);
}

}  // namespace
}  // namespace zorvane::positions
