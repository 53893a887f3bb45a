#include "dnp3/database.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "dnp3/application.hpp"

namespace dnp3 {
namespace {

bool changed(double now, double before) {
  // A difference that is not a number compares false: no change.
  return std::fabs(now - before) > kChangeThreshold;
}

// Moved further than the deadband allows; a value that becomes or stops being a number has moved.
bool beyond(double now, double before, double deadband) {
  if (std::isnan(now) != std::isnan(before)) return true;
  return std::fabs(now - before) > deadband;
}

// Compares a list of values with its copy block by block: blocks whose octets are identical cannot
// hold a change and are skipped, so a quiet database costs little more than a memory compare. A
// block that differs is compared point by point, then copied.
// With a deadband, a copy moves only with an event, so the values inside the deadband keep their
// block different from its copy and compared point by point on every pass.
template <class Record>
void scan_values(const std::vector<double>& values, std::vector<double>& previous, double deadband,
                 Record record) {
  constexpr std::size_t kBlock = 64;
  const std::size_t n = values.size();
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t length = std::min(kBlock, n - start);
    if (std::memcmp(&values[start], &previous[start], length * sizeof(double)) == 0) continue;
    for (std::size_t i = start; i < start + length; ++i) {
      if (deadband > 0.0) {
        if (!beyond(values[i], previous[i], deadband)) continue;
        previous[i] = values[i];
        record(i);
      } else if (changed(values[i], previous[i])) {
        record(i);
      }
    }
    if (deadband <= 0.0) std::memcpy(&previous[start], &values[start], length * sizeof(double));
  }
}

// Compares one touched value with its copy, records its event and brings the copy up to date as
// scan_values does.
template <class Record>
void detect_one(double value, double& previous, double deadband, Record record) {
  if (deadband > 0.0) {
    if (!beyond(value, previous, deadband)) return;
    previous = value;
    record();
    return;
  }
  if (changed(value, previous)) record();
  previous = value;
}

}  // namespace

OutstationState::OutstationState(std::size_t binary_count, std::size_t analog_count,
                                 std::size_t counter_count)
    : binary_inputs(binary_count, false),
      analog_inputs(analog_count, 0.0),
      counters(counter_count, 0.0),
      prev_binary_inputs(binary_count, false),
      prev_analog_inputs(analog_count, 0.0),
      prev_counters(counter_count, 0.0),
      frozen_counters(counter_count, 0.0) {}

void record_event(OutstationState& state, std::uint8_t event_class, std::uint8_t event_group,
                  std::uint16_t index, double value, std::uint64_t timestamp) {
  ++state.event_sequence;  // wraps after 4294967295
  state.events.push_back(
      OutstationEvent{event_class, event_group, index, value, timestamp, state.event_sequence});
  if (state.events.size() > kMaxBufferedEvents) {
    state.events.pop_front();
    state.events_lost = true;
    ++state.events_dropped;
  }
}

void detect_events(OutstationState& state) {
  detect_events(state, now_ms());
}

void detect_events(OutstationState& state, std::uint64_t timestamp) {
  // Recording while comparing gives the same events as collecting first: each event takes the
  // present value, and afterwards every copy equals its list.
  scan_values(state.analog_inputs, state.prev_analog_inputs, state.analog_deadband, [&](std::size_t i) {
    record_event(state, kAnalogEventClass, group::kAnalogInput, static_cast<std::uint16_t>(i),
                 state.analog_inputs[i], timestamp);
  });
  // Packed booleans compare a word at a time; only walk them when something differs.
  if (state.binary_inputs != state.prev_binary_inputs) {
    for (std::size_t i = 0; i < state.binary_inputs.size(); ++i) {
      if (state.binary_inputs[i] != state.prev_binary_inputs[i]) {
        record_event(state, kBinaryEventClass, group::kBinaryInput, static_cast<std::uint16_t>(i),
                     state.binary_inputs[i] ? 1.0 : 0.0, timestamp);
      }
    }
    state.prev_binary_inputs = state.binary_inputs;  // same size: copies in place
  }
  scan_values(state.counters, state.prev_counters, state.counter_deadband, [&](std::size_t i) {
    record_event(state, kCounterEventClass, group::kCounter, static_cast<std::uint16_t>(i), state.counters[i],
                 timestamp);
  });
}

void detect_events(OutstationState& state, const TouchedPoints& touched, std::uint64_t timestamp) {
  for (const std::uint16_t i : touched.analog) {
    if (i >= state.analog_inputs.size()) continue;
    detect_one(state.analog_inputs[i], state.prev_analog_inputs[i], state.analog_deadband, [&] {
      record_event(state, kAnalogEventClass, group::kAnalogInput, i, state.analog_inputs[i], timestamp);
    });
  }
  for (const std::uint16_t i : touched.binary) {
    if (i >= state.binary_inputs.size() || state.binary_inputs[i] == state.prev_binary_inputs[i]) continue;
    record_event(state, kBinaryEventClass, group::kBinaryInput, i, state.binary_inputs[i] ? 1.0 : 0.0,
                 timestamp);
    state.prev_binary_inputs[i] = state.binary_inputs[i];
  }
  for (const std::uint16_t i : touched.counter) {
    if (i >= state.counters.size()) continue;
    detect_one(state.counters[i], state.prev_counters[i], state.counter_deadband, [&] {
      record_event(state, kCounterEventClass, group::kCounter, i, state.counters[i], timestamp);
    });
  }
}

std::vector<OutstationEvent> drain_events(OutstationState& state, std::uint8_t event_class) {
  std::vector<OutstationEvent> drained;
  std::deque<OutstationEvent> kept;
  for (auto& event : state.events) {
    if (event.class_ == event_class) {
      drained.push_back(event);
    } else {
      kept.push_back(event);
    }
  }
  if (!drained.empty()) state.events = std::move(kept);
  return drained;
}

void remove_events(OutstationState& state, std::span<const std::uint32_t> sequences) {
  if (sequences.empty()) return;
  std::erase_if(state.events, [&](const OutstationEvent& event) {
    return std::ranges::binary_search(sequences, event.sequence);
  });
}

void apply_restart(OutstationState& state, bool cold) {
  state.device_restart = true;
  state.events.clear();
  state.events_lost = false;
  state.event_sequence = 0;
  if (cold) state.time_synced = false;
}

}  // namespace dnp3
