#pragma once
// The device simulator: a profile of points, advanced once per tick by a fixed formula and written
// into the outstation's database, where event detection turns the movements into events.
//
// Lock order: the database's mutex and the published values' mutex are never held together.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dnp3/server.hpp"
#include "dnp3/types.hpp"

namespace dnp3 {

struct Dnp3Simulation {
  // Every value starts at its point's `base`.
  explicit Dnp3Simulation(SimDnp3Profile simulated);

  SimDnp3Profile profile;
  std::vector<double> values;  // one per point, in profile order
  TouchedPoints touched;       // the database points a write of the values sets
};

// The latest values of a simulation, for the interface to read.
struct PublishedValues {
  PublishedValues() = default;
  explicit PublishedValues(std::vector<double> initial) : values(std::move(initial)) {}

  std::mutex mutex;
  std::vector<double> values;
};

struct SimulationHandles {
  std::shared_ptr<std::atomic<bool>> running;  // the run flag: clear it to stop
  std::shared_ptr<PublishedValues> values;
};

inline constexpr std::uint64_t kRngSeed = 0xDEADBEEF;

// A 32-bit xorshift draw from this thread's generator, in (0, 1]. Every thread starts from kRngSeed.
double rand_f64();

// Advances every value to simulated time `t_ms`.
void tick_values(Dnp3Simulation& simulation, std::uint64_t t_ms);

// Writes the values into the database (points outside it are skipped) and runs event detection, in
// one hold of the database lock.
void write_to_outstation(const Dnp3Simulation& simulation, Database& database);

// Writes the base values at once, then ticks every `interval_ms` (the first tick at once) until the
// run flag is cleared; once `stop_simulation` has returned, nothing more is written to the database
// or the published values. An interval of 0, or of more than a day, is refused.
std::expected<SimulationHandles, std::string> start_simulation(boost::asio::any_io_executor executor,
                                                               Dnp3Simulation simulation,
                                                               std::shared_ptr<Database> database,
                                                               std::uint64_t interval_ms);

// One simulation of a batch and the database it writes to.
struct SimulationTarget {
  Dnp3Simulation simulation;
  std::shared_ptr<Database> database;
};

// Runs many simulations of one tick on one timer, each as `start_simulation` runs one: each has its
// own handles and stops on its own; the timer goes once every one has stopped. The handles are in
// the order of the targets.
std::expected<std::vector<SimulationHandles>, std::string> start_simulations(
    boost::asio::any_io_executor executor, std::vector<SimulationTarget> targets, std::uint64_t interval_ms);

void stop_simulation(std::atomic<bool>& running);

}  // namespace dnp3
