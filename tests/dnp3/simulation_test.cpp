/*
 * Checks the simulated outstation points in three stages: how a tick moves the values, how a write
 * carries them into a database, and how the timer task repeats both. The helpers build a template
 * of points and turn it into a simulation, whose values are then ticked with explicit millisecond
 * times, so most tests need no clock. Write tests pass those values to a database and look at its
 * lists, change events and previous copies. The last tests run the real task on an io_context,
 * where the database mutex and a stop flag decide which tick is the last.
 */
#include "dnp3/simulation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Group 20 is what makes the point tick as a counter; fields not set here, such as index and max,
// keep their defaults unless a test changes them.
dnp3::SimDnp3PointDef counter_point(double base, double variance, std::uint64_t period_ms) {
  dnp3::SimDnp3PointDef point;
  point.group = 20;
  point.base = base;
  point.variance = variance;
  point.period_ms = period_ms;
  return point;
}

dnp3::SimDnp3PointDef analog_point(double base, double variance, double noise, std::uint64_t period_ms) {
  dnp3::SimDnp3PointDef point;
  point.group = 30;
  point.base = base;
  point.variance = variance;
  point.noise = noise;
  point.period_ms = period_ms;
  return point;
}

// The simulation's values follow the order of `points`, not their index fields, and start at each
// point's base, so a test can write or compare them before the first tick.
dnp3::Dnp3Simulation simulation_of(std::vector<dnp3::SimDnp3PointDef> points) {
  dnp3::SimDnp3Profile profile;
  profile.points = std::move(points);
  return dnp3::Dnp3Simulation(std::move(profile));
}

TEST(Simulation, FirstDrawOnAFreshThread) {
  double first = 0.0;
  // A new thread keeps draws made by earlier tests on the main thread from shifting the result.
  // The join comes before the read, so `first` is settled when it is compared.
  std::thread([&] { first = dnp3::rand_f64(); }).join();
  EXPECT_EQ(first, 0x477D20B7 / 4294967295.0);
}

TEST(Simulation, CounterRisesByTheFractionOfThePeriod) {
  auto sim = simulation_of({counter_point(0.0, 2.0, 1500)});
  // Each tick adds variance times the elapsed part of the period. At 1000 ms that is 2 * 1000/1500
  // = 4/3; at 2000 ms, 500 ms into the second period, 2/3 more gives 2.0; at 3000 ms the fraction
  // is 0, so the floor of 0.001 applies.
  const double expected[] = {4.0 / 3.0, 2.0, 2.001};
  for (int tick = 1; tick <= 3; ++tick) {
    dnp3::tick_values(sim, tick * 1000);
    EXPECT_NEAR(sim.values[0], expected[tick - 1], 1e-12) << "tick " << tick;
  }
}

TEST(Simulation, CounterRestartsFromBaseAfterPassingMax) {
  auto point = counter_point(5.0, 1.0, 1000);
  point.max = 99999.0;
  auto sim = simulation_of({point});
  sim.values[0] = 99998.9;
  dnp3::tick_values(sim, 500);  // +0.5 passes max
  // The overshoot is dropped, not carried over: 99998.9 + 0.5 = 99999.4 exceeds 99999, and the
  // value becomes exactly the base.
  EXPECT_EQ(sim.values[0], 5.0);
}

TEST(Simulation, ZeroPeriodCounterRisesByTheFloor) {
  auto sim = simulation_of({counter_point(0.0, 2.0, 0)});
  dnp3::tick_values(sim, 1000);
  EXPECT_DOUBLE_EQ(sim.values[0], 0.001);
}

TEST(Simulation, AnalogIsDrawnBackToBase) {
  // With variance and noise at zero only the pull towards base is left: 1% of the distance per
  // tick, so 10.0 becomes 9.9 while the point already at base stays put.
  auto sim = simulation_of({analog_point(0.0, 0.0, 0.0, 1000), analog_point(0.0, 0.0, 0.0, 1000)});
  sim.values[1] = 10.0;
  dnp3::tick_values(sim, 1000);
  EXPECT_EQ(sim.values[0], 0.0);
  EXPECT_DOUBLE_EQ(sim.values[1], 9.9);
}

TEST(Simulation, AnalogStaysWithinItsBounds) {
  // Noise of 1000 dwarfs the 35-wide band from 50 to 85, so the thousand ticks below should land
  // on both limits.
  auto point = analog_point(70.0, 50.0, 1000.0, 700);
  point.min = 50.0;
  point.max = 85.0;
  auto sim = simulation_of({point});
  bool saw_min = false;
  bool saw_max = false;
  for (std::uint64_t t = 100; t <= 100000; t += 100) {
    dnp3::tick_values(sim, t);
    ASSERT_GE(sim.values[0], 50.0);
    ASSERT_LE(sim.values[0], 85.0);
    saw_min = saw_min || sim.values[0] == 50.0;
    saw_max = saw_max || sim.values[0] == 85.0;
  }
  EXPECT_TRUE(saw_min && saw_max) << "the noise should have pushed it against both bounds";
}

TEST(Simulation, WritesIntoTheRightListsAndSkipsOutsideIndices) {
  auto on = analog_point(1.0, 0, 0, 1000);
  on.is_bool = true;
  on.index = 2;
  auto off = analog_point(0.4, 0, 0, 1000);
  off.is_bool = true;
  off.index = 3;
  auto frozen = counter_point(3.0, 1.0, 1000);
  frozen.group = 21;  // ticked as a counter, written as an analog input
  frozen.index = 4;
  auto counter = counter_point(6.0, 1.0, 1000);
  counter.index = 1;
  auto outside = analog_point(5.0, 0, 1.0, 1000);
  // Past the end of the ten analog inputs, yet the point still holds position 4 in the
  // simulation's values.
  outside.index = 12;
  auto sim = simulation_of({on, off, frozen, counter, outside});

  dnp3::Database database(dnp3::OutstationState(10, 10, 4));
  dnp3::write_to_outstation(sim, database);
  auto& s = database.state;
  EXPECT_TRUE(s.binary_inputs[2]);
  EXPECT_FALSE(s.binary_inputs[3]);
  EXPECT_EQ(s.analog_inputs[4], 3.0);
  EXPECT_EQ(s.counters[1], 6.0);
  EXPECT_EQ(s.events.size(), 3u) << "binary 2, analog 4 and counter 1 changed";

  // A master's operate on a simulated binary point is undone by the next write.
  s.binary_inputs[2] = false;
  // Records the forced false as the state last seen, so the next write has a real change to make.
  dnp3::detect_events(s);
  dnp3::tick_values(sim, 1500);
  dnp3::write_to_outstation(sim, database);
  EXPECT_TRUE(s.binary_inputs[2]);
  EXPECT_NE(sim.values[4], 5.0) << "an outside point still moves in the values";
  EXPECT_EQ(std::count(s.analog_inputs.begin(), s.analog_inputs.end(), 0.0), 9)
      << "only analog 4 was written";
}

// A write compares only the points the template writes, and must record exactly what a pass over the
// whole database would: the same events in the same order, the same copies afterwards. The template
// mixes every type, repeats indices, and reaches past the database's end.
TEST(Simulation, AWriteRecordsWhatAFullPassWould) {
  std::vector<dnp3::SimDnp3PointDef> points;
  for (std::uint16_t i = 0; i < 60; ++i) {
    auto point = i % 3 == 0 ? counter_point(i, 2.0, 700) : analog_point(i, 40.0, 3.0, 900 + i);
    point.index = static_cast<std::uint16_t>((i * 37) % 70);  // repeats, and some beyond 50
    if (i % 5 == 1) point.group = 21;                         // ticked as a counter, written as analog
    // The conditions overlap on purpose of coverage: i = 6 is built as a counter, regrouped as 21
    // and then flagged as bool.
    if (i % 4 == 2) point.is_bool = true;
    points.push_back(point);
  }
  auto sim = simulation_of(points);
  dnp3::Database database(dnp3::OutstationState(50, 50, 50));
  // Reduces events to the four fields compared below, in their recorded order.
  auto events_of = [](const dnp3::OutstationState& s) {
    std::vector<std::tuple<int, int, int, double>> out;
    for (const auto& e : s.events) out.emplace_back(e.class_, e.group, e.index, e.value);
    return out;
  };
  for (std::uint64_t t = 0; t < 4000; t += 100) {
    // Must be copied before the write, which updates the previous copies; taken afterwards, the
    // reference would find no changes to detect.
    dnp3::OutstationState before = database.state;
    dnp3::tick_values(sim, t);
    dnp3::write_to_outstation(sim, database);
    // The same values, detected by a pass over everything.
    dnp3::OutstationState reference = before;
    reference.analog_inputs = database.state.analog_inputs;
    reference.binary_inputs = database.state.binary_inputs;
    reference.counters = database.state.counters;
    dnp3::detect_events(reference, 0);
    ASSERT_EQ(events_of(database.state), events_of(reference)) << "t=" << t;
    ASSERT_EQ(database.state.prev_analog_inputs, reference.prev_analog_inputs);
    ASSERT_EQ(database.state.prev_binary_inputs, reference.prev_binary_inputs);
    ASSERT_EQ(database.state.prev_counters, reference.prev_counters);
  }
  // Guards against a vacuous pass, since two empty event lists would also compare equal.
  EXPECT_GT(database.state.events.size(), 100u) << "the template moved";
}

// A zero period would spin and a huge one overflows the timer's clock arithmetic; both are refused
// before anything is written.
TEST(Simulation, IntervalsOutsideOneMsToOneDayAreRefused) {
  struct Case {
    std::uint64_t interval_ms;
    std::string_view error;
  };
  constexpr Case kCases[] = {
      {0, "Simulation interval must be at least 1 ms"},
      {86'400'001, "Simulation interval must be at most 86400000 ms (one day)"},
      {std::numeric_limits<std::uint64_t>::max(),
       "Simulation interval must be at most 86400000 ms (one day)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.interval_ms);
    asio::io_context ctx;
    auto database = std::make_shared<dnp3::Database>(dnp3::OutstationState(1, 1, 1));
    // The context is never run, so the refusal has to come back from the call itself.
    auto started = dnp3::start_simulation(ctx.get_executor(), simulation_of({analog_point(5, 0, 0, 1000)}),
                                          database, c.interval_ms);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_EQ(database->state.analog_inputs[0], 0.0) << "nothing was written";
  }
}

// The longest allowed period starts normally; the first tick is immediate.
TEST(Simulation, OneDayIntervalStarts) {
  asio::io_context ctx;
  auto database = std::make_shared<dnp3::Database>(dnp3::OutstationState(1, 1, 1));
  auto started = dnp3::start_simulation(ctx.get_executor(), simulation_of({analog_point(5, 0, 0, 1000)}),
                                        database, 86'400'000);
  ASSERT_TRUE(started.has_value()) << started.error();
  // Bounded runs, because a task waiting a day for its next tick would keep a plain run() from
  // returning.
  ctx.run_for(std::chrono::milliseconds(50));
  dnp3::stop_simulation(*started->running);
  ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(database->state.analog_inputs[0], 5.0);
}

// With a whole-period tick a counter rises by exactly the floor per tick, so its value counts ticks.
TEST(Simulation, TicksAtOnceAndWritesNothingAfterAStop) {
  constexpr std::uint64_t kInterval = 5;
  asio::io_context ctx;
  // Keeps run() from returning on the runner thread before the simulation has been started.
  auto work = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  auto database = std::make_shared<dnp3::Database>(dnp3::OutstationState(0, 0, 1));
  auto started = dnp3::start_simulation(
      ctx.get_executor(), simulation_of({counter_point(0.0, 1.0, kInterval)}), database, kInterval);
  ASSERT_TRUE(started.has_value());

  const auto ticks = [&] {
    std::lock_guard lock(database->mutex);
    // Rounded because repeated additions of 0.001 are not exact in floating point.
    return std::llround(database->state.counters[0] / 0.001);
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ticks() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_GE(ticks(), 3);

  long at_stop = 0;
  {
    // Stopping under the database lock pins the count: the task reads the flag under that lock
    // before each write.
    std::lock_guard lock(database->mutex);
    // Computed in place, since ticks() would lock the same mutex again on this thread.
    at_stop = std::llround(database->state.counters[0] / 0.001);
    dnp3::stop_simulation(*started->running);
  }
  // The task lets go of the database when it ends.
  while (database.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // One remaining owner, the test's own pointer, means the task can no longer write, which makes
  // the count below final.
  EXPECT_EQ(database.use_count(), 1) << "the simulation task did not end";
  EXPECT_EQ(ticks(), at_stop) << "a tick was written after the stop";
  {
    std::lock_guard lock(started->values->mutex);
    const auto published = std::llround(started->values->values[0] / 0.001);
    // The published values have their own mutex, so they may trail the database by one tick: with
    // at_stop at 7, both 7 and 6 pass.
    EXPECT_TRUE(published == at_stop || published == at_stop - 1) << published << " vs " << at_stop;
  }
  // The guard has to go before the join, or run() would never return and the join would hang.
  work.reset();
  runner.join();
}

}  // namespace
