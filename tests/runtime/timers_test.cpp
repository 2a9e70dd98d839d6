// The built-in Timer and the event loop, on the platform's virtual clock (and once on
// the real one).
#include "runtime/support.h"
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace rtest {
namespace {

// Each test starts with the virtual clock at exactly 1 s, the fixture plug-in loaded and one
// FixtureKTZ object made, so firing times can be compared as exact microsecond counts.
class Timers : public Host {
 protected:
  void SetUp() override {
    Host::SetUp();
    // The clock is chosen and set before load() creates the runtime, so the runtime lives on
    // virtual time from its start.
    pt::use_virtual_clock(true);
    pt::set_clock(std::chrono::microseconds(1'000'000));
    load();
    obj = rt->make("FixtureKTZ");
  }
  void TearDown() override {
    // The object has to go before the base TearDown, which expects no live host objects and then
    // destroys the runtime.
    obj.reset();
    Host::TearDown();
  }
  int64_t t0() const { return 1'000'000; }
  // The tests use the result as a temporary that ends with its statement, so no handle of theirs
  // keeps the timer alive when the live count is expected to be 0.
  Object timer() { return Object::retain(data(obj)->timer); }
  Object obj;
};

using namespace std::chrono_literals;

TEST_F(Timers, MultipleModeFiresEveryPeriod) {
  rt->call(obj, "MakeTimer", {50, 2, false});
  ASSERT_EQ(ht::live(*rt, "FixtureTimerKTZ"), 1);
  EXPECT_EQ(std::get<int32_t>(rt->get(timer(), "Mode")), 2);  // set by the plug-in by name
  EXPECT_EQ(std::get<int32_t>(rt->get(timer(), "period")), 50);
  rt->run_for(500ms);
  std::vector<int64_t> expect;
  for (int i = 1; i <= 10; ++i) expect.push_back(t0() + i * 50'000);
  EXPECT_EQ(state()->timer_fires, expect);
  EXPECT_EQ(pt::now().count(), t0() + 500'000);  // the loop moved the clock to the end
  rt->run_for(20ms);
  EXPECT_EQ(state()->timer_fires.size(), 10u);
  rt->run_for(30ms);
  EXPECT_EQ(state()->timer_fires.size(), 11u);
}

TEST_F(Timers, SingleModeFiresOnceAndTurnsOff) {
  rt->call(obj, "MakeTimer", {30, 1, false});
  rt->run_for(200ms);
  EXPECT_EQ(state()->timer_fires, std::vector<int64_t>{t0() + 30'000});
  EXPECT_EQ(std::get<int32_t>(rt->get(timer(), "Mode")), 0);
  rt->set(timer(), "Mode", 1);  // arming again counts from now
  rt->run_for(100ms);
  // Armed at 200 ms with the period still 30 ms, so it fires at 230 ms.
  EXPECT_EQ(state()->timer_fires.back(), t0() + 230'000);
}

TEST_F(Timers, ReleasedOrOffTimersStopFiring) {
  rt->call(obj, "MakeTimer", {10, 2, false});
  rt->run_for(35ms);
  EXPECT_EQ(state()->timer_fires.size(), 3u);
  rt->set(timer(), "Mode", 0);
  rt->run_for(100ms);
  EXPECT_EQ(state()->timer_fires.size(), 3u);
  rt->set(timer(), "Mode", 2);
  rt->run_for(10ms);
  EXPECT_EQ(state()->timer_fires.size(), 4u);
  rt->call(obj, "DropTimer");
  EXPECT_EQ(ht::live(*rt, "FixtureTimerKTZ"), 0);
  rt->run_for(100ms);
  EXPECT_EQ(state()->timer_fires.size(), 4u);
}

TEST_F(Timers, ATimerMayReleaseItselfInsideAction) {
  rt->call(obj, "MakeTimer", {10, 2, true});
  rt->run_for(100ms);
  EXPECT_EQ(state()->timer_fires.size(), 1u);
  EXPECT_EQ(ht::live(*rt, "FixtureTimerKTZ"), 0);
}

TEST_F(Timers, HostTimersFireInTimeOrder) {
  std::vector<std::pair<char, int64_t>> log;
  Object a = rt->make("Timer");
  Object b = rt->make("Timer");
  EXPECT_EQ(ht::live(*rt, "Timer"), 2);
  rt->on_event(a, "Action", [&] { log.push_back({'a', pt::now().count() - t0()}); });
  rt->on_event(b, "Action", [&] { log.push_back({'b', pt::now().count() - t0()}); });
  rt->set(a, "Period", 30);
  rt->set(a, "Mode", 2);
  rt->set(b, "Period", 20);
  rt->set(b, "Mode", 2);
  rt->run_for(60ms);
  // At 60 ms both are due: a goes first, its last firing (30 ms) being the earlier.
  const std::vector<std::pair<char, int64_t>> expect{{'b', 20'000}, {'a', 30'000}, {'b', 40'000}, {'a', 60'000},
                                                     {'b', 60'000}};
  EXPECT_EQ(log, expect);
}

TEST_F(Timers, RunUntilStopsWhenDoneOrAtTheTimeout) {
  Object t = rt->make("Timer");
  int n = 0;
  rt->on_event(t, "Action", [&] { ++n; });
  rt->set(t, "Period", 25);
  rt->set(t, "Mode", 2);
  EXPECT_TRUE(rt->run_until([&] { return n >= 3; }, 1s));
  EXPECT_EQ(n, 3);
  // The third firing comes at 3 x 25 = 75 ms, and the clock stays there instead of moving on to
  // the 1 s timeout.
  EXPECT_EQ(pt::now().count(), t0() + 75'000);
  EXPECT_FALSE(rt->run_until([] { return false; }, 40ms));
  EXPECT_EQ(pt::now().count(), t0() + 115'000);
  // The 40 ms wait ran from 75 to 115 ms and took in the firing at 100 ms.
  EXPECT_EQ(n, 4);
  EXPECT_TRUE(rt->run_until([] { return true; }, 1s));  // already done: no time passes
  EXPECT_EQ(pt::now().count(), t0() + 115'000);

  // A handler's exception comes out of the loop.
  rt->on_event(t, "Action", [] { throw Error("stop"); });
  EXPECT_THROW(rt->run_for(1s), Error);
}

// A program's own loop (the desktop's) asks when the next timer is due and fires what
// is due: a timer that fell behind fires once, not once for each period it missed, and
// is due a period from now, as run_for does on the real clock.
TEST_F(Timers, AnOutsideLoopFiresWhatIsDue) {
  EXPECT_EQ(rt->next_timer(), std::nullopt);
  rt->call(obj, "MakeTimer", {50, 2, false});
  EXPECT_EQ(rt->next_timer(), std::chrono::microseconds(t0() + 50'000));
  rt->fire_due_timers();
  EXPECT_TRUE(state()->timer_fires.empty());
  pt::set_clock(std::chrono::microseconds(t0() + 120'000));
  rt->fire_due_timers();
  EXPECT_EQ(state()->timer_fires, std::vector<int64_t>{t0() + 120'000});
  EXPECT_EQ(rt->next_timer(), std::chrono::microseconds(t0() + 170'000));
  rt->set(timer(), "Mode", 0);
  EXPECT_EQ(rt->next_timer(), std::nullopt);
}

TEST_F(Timers, RealClockSleeps) {
  pt::use_virtual_clock(false);
  Object t = rt->make("Timer");
  int n = 0;
  rt->on_event(t, "Action", [&] { ++n; });
  rt->set(t, "Period", 5);
  rt->set(t, "Mode", 1);
  auto before = pt::now();
  // The 5 s only bound a hang; the loop returns as soon as the single firing has been counted.
  EXPECT_TRUE(rt->run_until([&] { return n == 1; }, 5s));
  EXPECT_GE((pt::now() - before).count(), 5'000);
}

}  // namespace
}  // namespace rtest
