#pragma once
// The outstation's point database and its events: the values, their copies from the last detection
// pass, the event ring, and the flags a restart and a time write change.
//
// Lock order: a command may hold the application's `outstation` lock and then take `Database::mutex`;
// nothing takes another lock while holding `Database::mutex`, and nobody holds it across a suspension
// or any input or output.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "dnp3/types.hpp"

namespace dnp3 {

inline constexpr std::size_t kMaxBufferedEvents = 1024;
// A change of this size or less between two detection passes is no change.
inline constexpr double kChangeThreshold = 1e-9;

// Class and object group of each point type's events.
inline constexpr std::uint8_t kAnalogEventClass = 1;
inline constexpr std::uint8_t kCounterEventClass = 2;
inline constexpr std::uint8_t kBinaryEventClass = 3;

struct OutstationState {
  OutstationState() = default;
  // A new database: everything off or zero, each copy equal to its list, no events, no flags.
  OutstationState(std::size_t binary_count, std::size_t analog_count, std::size_t counter_count);
  explicit OutstationState(const OutstationConfig& config)
      : OutstationState(config.binary_count, config.analog_count, config.counter_count) {
    analog_deadband = config.analog_deadband;
    counter_deadband = config.counter_deadband;
  }

  std::vector<bool> binary_inputs;
  std::vector<double> analog_inputs;
  std::vector<double> counters;
  // The values as they stood after the last detection pass.
  std::vector<bool> prev_binary_inputs;
  std::vector<double> prev_analog_inputs;
  std::vector<double> prev_counters;
  // Oldest first, never more than kMaxBufferedEvents: the oldest is dropped to make room.
  std::deque<OutstationEvent> events;
  std::uint32_t event_sequence = 0;  // number of the most recent event
  bool time_synced = false;
  bool device_restart = false;
  // The counts as the last freeze left them (the standard profile's frozen counters).
  std::vector<double> frozen_counters;
  // Set when the buffer dropped an event to make room; cleared once the master has taken events.
  bool events_lost = false;
  // Events dropped to make room since the database was made, for a station's status.
  std::uint64_t events_dropped = 0;
  // With a deadband, a value's copy holds the value last reported by an event, so a slow drift
  // still makes an event once it has moved far enough.
  double analog_deadband = 0.0;
  double counter_deadband = 0.0;
};

// The database and the blocking mutex every user takes around each read, write and detection pass.
struct Database {
  Database() = default;
  explicit Database(OutstationState initial) : state(std::move(initial)) {}

  std::mutex mutex;
  OutstationState state;
};

// Compares every point with its copy from the previous pass, records one event per change (analog,
// then binary, then counter, each from index 0) with one timestamp, then refreshes the copies.
void detect_events(OutstationState& state);
// As above with a given timestamp.
void detect_events(OutstationState& state, std::uint64_t timestamp);

// The points one writer writes, by type, each list ascending and without repeats.
struct TouchedPoints {
  std::vector<std::uint16_t> analog;
  std::vector<std::uint16_t> binary;
  std::vector<std::uint16_t> counter;
};
// As above, comparing only the touched points, so a pass costs what the writer wrote rather than the
// size of the database. The events are the same as a full pass would record, since every writer
// runs a detection pass before it lets go of the mutex: outside it, every other point equals its copy.
void detect_events(OutstationState& state, const TouchedPoints& touched, std::uint64_t timestamp);

// Removes and returns the buffered events of one class, oldest first; the others keep their order.
std::vector<OutstationEvent> drain_events(OutstationState& state, std::uint8_t event_class);
// Removes the buffered events with these numbers (ascending), once the master has confirmed them.
void remove_events(OutstationState& state, std::span<const std::uint32_t> sequences);

// Numbers and appends one event, dropping the oldest beyond kMaxBufferedEvents.
void record_event(OutstationState& state, std::uint8_t event_class, std::uint8_t group, std::uint16_t index,
                  double value, std::uint64_t timestamp);

// Empties the event buffer and restarts the numbering, as a restart request does; cold also forgets
// that the time was written.
void apply_restart(OutstationState& state, bool cold);

}  // namespace dnp3
