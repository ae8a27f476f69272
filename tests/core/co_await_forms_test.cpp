// Which expressions may stand inside a co_await under g++ 12 (README: Conventions). The
// forms in the death test are destroyed twice by that compiler; the others are not.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "core/asio.h"

namespace zorvane {
namespace {

// Owns heap memory, so a second destruction is a double free that the allocator (or ASan)
// stops at; the live set also shows an object that is never destroyed.
struct Tracked {
  static inline std::set<const Tracked*> live;
  static inline int extra_destructions = 0;

  std::string text = std::string(40, 'x');
  Tracked() { live.insert(this); }
  Tracked(const Tracked& other) : text(other.text) { live.insert(this); }
  Tracked(Tracked&& other) noexcept : text(std::move(other.text)) { live.insert(this); }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    if (live.erase(this) == 0) ++extra_destructions;
  }
};

struct Aggregate {
  Tracked tracked;
  std::string text;
};

struct Holder {
  Tracked tracked;
  awaitable<int> size() const {
    co_await asio::post(asio::use_awaitable);
    co_return static_cast<int>(tracked.text.size());
  }
};

// The same with a constructor, so not an aggregate.
struct Client {
  Tracked tracked;
  Client() {}
  awaitable<int> size() const {
    co_await asio::post(asio::use_awaitable);
    co_return static_cast<int>(tracked.text.size());
  }
};

awaitable<int> by_value(Tracked t) {
  co_await asio::post(asio::use_awaitable);
  co_return static_cast<int>(t.text.size());
}
awaitable<int> by_cref(const Tracked& t) {
  co_await asio::post(asio::use_awaitable);
  co_return static_cast<int>(t.text.size());
}
awaitable<int> by_string(std::string s) {
  co_await asio::post(asio::use_awaitable);
  co_return static_cast<int>(s.size());
}
awaitable<int> with_default(int n, Tracked t = {}) {
  co_await asio::post(asio::use_awaitable);
  co_return n + static_cast<int>(t.text.size());
}
awaitable<int> by_function(std::function<int()> f) {
  co_await asio::post(asio::use_awaitable);
  co_return f();
}
template <typename F>
awaitable<int> by_template(F f) {
  co_await asio::post(asio::use_awaitable);
  co_return f();
}
awaitable<int> by_aggregate(Aggregate a) {
  co_await asio::post(asio::use_awaitable);
  co_return static_cast<int>(a.tracked.text.size() + a.text.size());
}
Tracked make_tracked() {
  return {};
}

int run(awaitable<int> (*form)()) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, form(), asio::use_future);
  ioc.run();
  return done.get();
}

struct Form {
  const char* name;
  awaitable<int> (*await_it)();
  int expected;
};

TEST(CoAwaitFormsTest, PlainCallsAndNamedOperationsDestroyEachObjectOnce) {
  static std::string text(40, 'y');
  const Form forms[] = {
      {"by value from a constructor call",
       []() -> awaitable<int> { co_return co_await by_value(Tracked{}); }, 40},
      {"by value from a function result",
       []() -> awaitable<int> { co_return co_await by_value(make_tracked()); }, 40},
      {"by value from a moved name",
       []() -> awaitable<int> {
         Tracked named;
         co_return co_await by_value(std::move(named));
       },
       40},
      {"temporary bound to a const reference",
       []() -> awaitable<int> { co_return co_await by_cref(Tracked{}); }, 40},
      {"string built in the call",
       []() -> awaitable<int> { co_return co_await by_string(text + "z"); }, 41},
      {"default argument", []() -> awaitable<int> { co_return co_await with_default(1); }, 41},
      {"named lambda moved into the call",
       []() -> awaitable<int> {
         auto f = [t = Tracked{}] { return static_cast<int>(t.text.size()); };
         co_return co_await by_template(std::move(f));
       },
       40},
      {"lambda capturing by reference only",
       []() -> awaitable<int> {
         co_return co_await by_function([&] { return static_cast<int>(text.size()); });
       },
       40},
      {"aggregate made by a function",
       []() -> awaitable<int> {
         auto make = [] { return Aggregate{Tracked{}, text}; };
         co_return co_await by_aggregate(make());
       },
       80},
      {"awaitable operators over plain calls",
       []() -> awaitable<int> {
         using namespace asio::experimental::awaitable_operators;
         auto [a, b] = co_await (by_value(Tracked{}) && by_string(text));
         co_return a + b;
       },
       80},
      {"member call on a temporary with a constructor",
       []() -> awaitable<int> { co_return co_await Client{}.size(); }, 40},
      {"member call on a function result",
       []() -> awaitable<int> {
         auto make = [] { return Holder{}; };
         co_return co_await make().size();
       },
       40},
      // The breaking forms, named first.
      {"named lambda owning a capture",
       []() -> awaitable<int> {
         auto op = by_template([t = Tracked{}] { return static_cast<int>(t.text.size()); });
         co_return co_await std::move(op);
       },
       40},
      {"named braced aggregate",
       []() -> awaitable<int> {
         auto op = by_aggregate(Aggregate{Tracked{}, text});
         co_return co_await std::move(op);
       },
       80},
      {"member call on a named aggregate",
       []() -> awaitable<int> {
         Holder holder;
         co_return co_await holder.size();
       },
       40},
  };
  for (const auto& form : forms) {
    Tracked::live.clear();
    Tracked::extra_destructions = 0;
    EXPECT_EQ(run(form.await_it), form.expected) << form.name;
    EXPECT_EQ(Tracked::extra_destructions, 0) << form.name;
    EXPECT_TRUE(Tracked::live.empty()) << form.name << ": " << Tracked::live.size() << " left";
  }
}

// ThreadSanitizer's allocator lets the second destruction pass without a word, so the
// deaths are only seen with glibc's or AddressSanitizer's.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12 && !defined(__SANITIZE_THREAD__)
// The object is made inside the co_await expression and its destructor runs twice. If a
// case stops dying, this compiler no longer needs the rule for that form.
TEST(CoAwaitFormsDeathTest, AggregatesAndOwningClosuresInsideTheAwaitDieTwice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::string text(40, 'y');
  const Form forms[] = {
      {"lambda owning a capture, template parameter",
       []() -> awaitable<int> {
         co_return co_await by_template(
             [t = Tracked{}] { return static_cast<int>(t.text.size()); });
       },
       40},
      {"lambda owning a capture, std::function parameter",
       []() -> awaitable<int> {
         co_return co_await by_function([s = text] { return static_cast<int>(s.size()); });
       },
       40},
      {"braced aggregate",
       []() -> awaitable<int> {
         co_return co_await by_aggregate(Aggregate{Tracked{}, text});
       },
       80},
      {"member call on a braced aggregate",
       []() -> awaitable<int> { co_return co_await Holder{}.size(); }, 40},
  };
  for (const auto& form : forms) {
    EXPECT_DEATH(run(form.await_it), "double.free|not malloc") << form.name;
  }
}
#endif

}  // namespace
}  // namespace zorvane
