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

// Compares a list of values with its copy block by block: blocks whose octets are identical cannot
// hold a change and are skipped, so a quiet database costs little more than a memory compare. A
// block that differs is compared point by point, then copied.
template <class Record>
void scan_values(const std::vector<double>& values, std::vector<double>& previous, Record record) {
  constexpr std::size_t kBlock = 64;
  const std::size_t n = values.size();
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t length = std::min(kBlock, n - start);
    if (std::memcmp(&values[start], &previous[start], length * sizeof(double)) == 0) continue;
    for (std::size_t i = start; i < start + length; ++i) {
      if (changed(values[i], previous[i])) record(i);
    }
    std::memcpy(&previous[start], &values[start], length * sizeof(double));
  }
}

}  // namespace

OutstationState::OutstationState(std::size_t binary_count, std::size_t analog_count,
                                 std::size_t counter_count)
    : binary_inputs(binary_count, false),
      analog_inputs(analog_count, 0.0),
      counters(counter_count, 0.0),
      prev_binary_inputs(binary_count, false),
      prev_analog_inputs(analog_count, 0.0),
      prev_counters(counter_count, 0.0) {}

void record_event(OutstationState& state, std::uint8_t event_class, std::uint8_t event_group,
                  std::uint16_t index, double value, std::uint64_t timestamp) {
  ++state.event_sequence;  // wraps after 4294967295
  state.events.push_back(
      OutstationEvent{event_class, event_group, index, value, timestamp, state.event_sequence});
  if (state.events.size() > kMaxBufferedEvents) state.events.pop_front();
}

void detect_events(OutstationState& state) {
  detect_events(state, now_ms());
}

void detect_events(OutstationState& state, std::uint64_t timestamp) {
  // Recording while comparing gives the same events as collecting first: each event takes the
  // present value, and afterwards every copy equals its list.
  scan_values(state.analog_inputs, state.prev_analog_inputs, [&](std::size_t i) {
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
  scan_values(state.counters, state.prev_counters, [&](std::size_t i) {
    record_event(state, kCounterEventClass, group::kCounter, static_cast<std::uint16_t>(i), state.counters[i],
                 timestamp);
  });
}

void detect_events(OutstationState& state, const TouchedPoints& touched, std::uint64_t timestamp) {
  for (const std::uint16_t i : touched.analog) {
    if (i >= state.analog_inputs.size()) continue;
    if (changed(state.analog_inputs[i], state.prev_analog_inputs[i])) {
      record_event(state, kAnalogEventClass, group::kAnalogInput, i, state.analog_inputs[i], timestamp);
    }
    state.prev_analog_inputs[i] = state.analog_inputs[i];
  }
  for (const std::uint16_t i : touched.binary) {
    if (i >= state.binary_inputs.size() || state.binary_inputs[i] == state.prev_binary_inputs[i]) continue;
    record_event(state, kBinaryEventClass, group::kBinaryInput, i, state.binary_inputs[i] ? 1.0 : 0.0,
                 timestamp);
    state.prev_binary_inputs[i] = state.binary_inputs[i];
  }
  for (const std::uint16_t i : touched.counter) {
    if (i >= state.counters.size()) continue;
    if (changed(state.counters[i], state.prev_counters[i])) {
      record_event(state, kCounterEventClass, group::kCounter, i, state.counters[i], timestamp);
    }
    state.prev_counters[i] = state.counters[i];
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

void apply_restart(OutstationState& state, bool cold) {
  state.device_restart = true;
  state.events.clear();
  state.event_sequence = 0;
  if (cold) state.time_synced = false;
}

}  // namespace dnp3
