#include "dnp3/simulation.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <exception>
#include <numbers>

#include "dnp3/application.hpp"

namespace dnp3 {
namespace {

namespace asio = boost::asio;

constexpr std::uint8_t kFrozenCounterGroup = group::kFrozenCounter;
constexpr double kMinCounterVariance = 0.1;
constexpr double kMinCounterIncrement = 0.001;
constexpr double kPullBack = 0.01;  // share of the way back to base per tick
constexpr double kKeep = 0.99;      // the rest
constexpr double kSwingScale = 0.01;
constexpr double kBinaryThreshold = 0.5;
constexpr double kRngRange = 4294967295.0;

constexpr std::string_view kZeroIntervalError = "Simulation interval must be at least 1 ms";
// A day between ticks is already far beyond any use; much larger periods overflow the clock
// arithmetic of the timer (and a period near 2^64 ms would wrap to a past deadline and spin).
constexpr std::uint64_t kMaxIntervalMs = 86'400'000;
constexpr std::string_view kLongIntervalError = "Simulation interval must be at most 86400000 ms (one day)";

thread_local std::uint32_t rng_state = static_cast<std::uint32_t>(kRngSeed);

bool ticks_as_counter(const SimDnp3PointDef& point) {
  return point.group == group::kCounter || point.group == kFrozenCounterGroup;
}

// Writes the values into the database and runs event detection; the caller holds the lock.
void write_values(const Dnp3Simulation& simulation, OutstationState& state) {
  for (std::size_t i = 0; i < simulation.values.size(); ++i) {
    const auto& point = simulation.profile.points[i];
    const std::size_t k = point.index;
    const double value = simulation.values[i];
    if (point.is_bool) {
      if (k < state.binary_inputs.size()) state.binary_inputs[k] = value >= kBinaryThreshold;
    } else if (point.group == group::kCounter) {
      if (k < state.counters.size()) state.counters[k] = value;
    } else {
      if (k < state.analog_inputs.size()) state.analog_inputs[k] = value;
    }
  }
  detect_events(state, simulation.touched, now_ms());
}

// One simulation of a batch with what it writes to and the flag that stops it alone.
struct BatchMember {
  Dnp3Simulation simulation;
  std::shared_ptr<Database> database;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<PublishedValues> published;
};

// Writes one tick of a member; false once the member has been stopped.
bool advance(BatchMember& member, std::uint64_t t) {
  if (!member.running->load()) return false;
  tick_values(member.simulation, t);
  // The flag is read again under each lock, so once `stop_simulation` has returned nothing more
  // is written: a profile loaded after the stop keeps its base values, and the last values stay.
  {
    std::lock_guard lock(member.database->mutex);
    if (!member.running->load()) return false;
    write_values(member.simulation, member.database->state);
  }
  std::lock_guard lock(member.published->mutex);
  if (!member.running->load()) return false;
  member.published->values = member.simulation.values;
  return true;
}

asio::awaitable<void> run_simulations(std::vector<BatchMember> members, std::uint64_t interval_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto interval = std::chrono::milliseconds(interval_ms);
  // Deadlines follow the start, not the previous wake-up, so late ticks catch up.
  auto next = std::chrono::steady_clock::now();
  std::uint64_t t = 0;
  while (!members.empty()) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    next += interval;
    t += interval_ms;
    std::erase_if(members, [t](BatchMember& member) { return !advance(member, t); });
  }
}

}  // namespace

Dnp3Simulation::Dnp3Simulation(SimDnp3Profile simulated) : profile(std::move(simulated)) {
  values.reserve(profile.points.size());
  for (const auto& point : profile.points) {
    values.push_back(point.base);
    // The same choice of list as write_values makes.
    auto& list = point.is_bool                    ? touched.binary
                 : point.group == group::kCounter ? touched.counter
                                                  : touched.analog;
    list.push_back(point.index);
  }
  for (auto* list : {&touched.analog, &touched.binary, &touched.counter}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
}

double rand_f64() {
  std::uint32_t x = rng_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  rng_state = x;
  return x / kRngRange;
}

void tick_values(Dnp3Simulation& simulation, std::uint64_t t_ms) {
  const auto t = static_cast<double>(t_ms);
  for (std::size_t i = 0; i < simulation.values.size(); ++i) {
    const auto& point = simulation.profile.points[i];
    double v = simulation.values[i];
    if (point.is_bool) continue;
    const auto period = static_cast<double>(point.period_ms);
    if (ticks_as_counter(point)) {
      const double r = t / period;
      const double fraction = std::fabs(r - std::trunc(r));
      // fmax ignores a not-a-number operand, so a zero period still gives the floor increment.
      double increment = fraction * std::fmax(point.variance, kMinCounterVariance);
      increment = std::fmax(increment, kMinCounterIncrement);
      v += increment;
      if (point.max && v > *point.max) v = point.base;
    } else {
      const double u = rand_f64();
      const double s = std::sin(t / period * std::numbers::pi * 2.0);
      const double moved = point.variance * s * kSwingScale + v + point.noise * (u - 0.5);
      v = kPullBack * point.base + moved * kKeep;
      if (point.min) v = std::fmax(v, *point.min);
      if (point.max) v = std::fmin(v, *point.max);
    }
    simulation.values[i] = v;
  }
}

void write_to_outstation(const Dnp3Simulation& simulation, Database& database) {
  std::lock_guard lock(database.mutex);
  write_values(simulation, database.state);
}

std::expected<std::vector<SimulationHandles>, std::string> start_simulations(
    asio::any_io_executor executor, std::vector<SimulationTarget> targets, std::uint64_t interval_ms) {
  // A zero period would tick without pause.
  if (interval_ms == 0) return std::unexpected(std::string(kZeroIntervalError));
  if (interval_ms > kMaxIntervalMs) return std::unexpected(std::string(kLongIntervalError));
  std::vector<BatchMember> members;
  std::vector<SimulationHandles> handles;
  members.reserve(targets.size());
  handles.reserve(targets.size());
  for (auto& target : targets) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto published = std::make_shared<PublishedValues>(target.simulation.values);
    write_to_outstation(target.simulation, *target.database);
    handles.push_back(SimulationHandles{running, published});
    members.push_back(BatchMember{std::move(target.simulation), std::move(target.database),
                                  std::move(running), std::move(published)});
  }
  asio::co_spawn(executor, run_simulations(std::move(members), interval_ms), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      spdlog::error("Simulation ended by an exception: {}", e.what());
    } catch (...) {
      spdlog::error("Simulation ended by an exception: unknown exception");
    }
  });
  return handles;
}

std::expected<SimulationHandles, std::string> start_simulation(asio::any_io_executor executor,
                                                               Dnp3Simulation simulation,
                                                               std::shared_ptr<Database> database,
                                                               std::uint64_t interval_ms) {
  std::vector<SimulationTarget> targets;
  targets.push_back(SimulationTarget{std::move(simulation), std::move(database)});
  auto started = start_simulations(std::move(executor), std::move(targets), interval_ms);
  if (!started) return std::unexpected(std::move(started.error()));
  return std::move(started->front());
}

void stop_simulation(std::atomic<bool>& running) {
  running.store(false);
}

}  // namespace dnp3
