/*
 * Builds an outstation's answers in the system's own dialect from its stored points, its pending
 * events or a plain status. Every application response starts with the same four-octet header,
 * with the function before the control octet, and then carries its objects, if it has any. The
 * _into functions clear and refill a buffer the caller can reuse, and the functions of the same
 * name without the suffix wrap them for a fresh vector. The link status answer is different: it is
 * a complete link frame made through the shared dialect profile.
 */
#include "dnp3/responses.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

#include "dnp3/application.hpp"
#include "dnp3/bytes.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/profile_dialect.hpp"

namespace dnp3 {
namespace {

constexpr std::uint8_t kResponseFunction = static_cast<std::uint8_t>(FunctionCode::Response);
// The second indication octet is the same in every response built here; the first alone varies.
constexpr std::uint8_t kIin2 = 0x00;
// Event objects go out with these same variation numbers, as event_variation shows, so changing
// one alters both kinds of response.
constexpr std::uint8_t kStaticBinaryVariation = 2;
constexpr std::uint8_t kStaticAnalogVariation = 4;
constexpr std::uint8_t kStaticCounterVariation = 1;
constexpr std::uint8_t kRestartDelayGroup = 52;
constexpr std::uint8_t kRestartDelayVariation = 1;
constexpr std::uint8_t kBinaryOn = 0x01;
constexpr std::uint8_t kBinaryOff = 0x00;
// Types of up to this many points are described with one-octet start and stop.
constexpr std::size_t kMaxOneOctetRange = 256;
// Parts of up to this many events are described with a one-octet count.
constexpr std::size_t kMaxOneOctetCount = 255;

using bytes::put_u16;
using bytes::put_u32;

// The value is narrowed to single precision, so digits beyond a float's precision are lost.
void put_f32(std::vector<std::uint8_t>& out, double value) {
  bytes::put_f32(out, static_cast<float>(value));
}

// Appends one 32-bit number per value, growing the buffer once rather than octet by octet.
template <class Convert>
void put_u32_values(std::vector<std::uint8_t>& out, const std::vector<double>& values, Convert convert) {
  // The start is kept as an offset because resize may move the storage; the pointer is taken only
  // afterwards.
  const std::size_t start = out.size();
  out.resize(start + 4 * values.size());
  std::uint8_t* p = out.data() + start;
  for (const double value : values) {
    bytes::store_le(p, convert(value), 4);
    p += 4;
  }
}

void put_header(std::vector<std::uint8_t>& out, std::uint8_t seq, std::uint8_t iin1) {
  out.push_back(kResponseFunction);
  // Masking keeps an oversized sequence number out of the FIR and FIN bits. Both of those are set,
  // so each response is a complete message in one fragment.
  out.push_back(static_cast<std::uint8_t>(kAppControlFirFin | (seq & kAppSeqMask)));
  out.push_back(iin1);
  out.push_back(kIin2);
}

// The header of all n points of one type, from index 0.
void put_range_header(std::vector<std::uint8_t>& out, std::uint8_t object_group, std::uint8_t variation,
                      std::size_t n) {
  out.push_back(object_group);
  out.push_back(variation);
  // n must be from 1 to 65536: with 0 the subtraction would wrap and stop would become 65535,
  // which is why callers skip empty types. 256 points give stop 255 in the short form, and 257
  // give stop 256 in the long one.
  const auto stop = static_cast<std::uint16_t>(n - 1);
  if (n <= kMaxOneOctetRange) {
    out.push_back(kQualifierStartStop8);
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(stop));
  } else {
    out.push_back(kQualifierStartStop16);
    put_u16(out, 0);
    put_u16(out, stop);
  }
}

void put_event_value(std::vector<std::uint8_t>& out, const OutstationEvent& event) {
  // The octets written must fit the variation that event_variation names for the same group, so
  // the two switches have to change together.
  switch (event.group) {
    case group::kBinaryInput:
      out.push_back(binary_event_octet(event.value));
      break;
    case group::kAnalogInput:
      put_f32(out, event.value);
      break;
    default:
      put_u32(out, counter_to_u32(event.value));
      break;
  }
}

std::uint8_t event_variation(std::uint8_t event_group) {
  switch (event_group) {
    case group::kBinaryInput:
      return kStaticBinaryVariation;
    case group::kAnalogInput:
      return kStaticAnalogVariation;
    default:
      return kStaticCounterVariation;
  }
}

// One object holding every event of `event_group`, in their order.
void put_event_part(std::vector<std::uint8_t>& out, std::span<const OutstationEvent> events,
                    std::uint8_t event_group) {
  // A first pass counts the events and finds the highest index, since the qualifier and the count
  // are written before the events themselves.
  std::size_t count = 0;
  std::uint16_t highest_index = 0;
  for (const auto& event : events) {
    if (event.group != event_group) continue;
    ++count;
    highest_index = std::max(highest_index, event.index);
  }
  if (count == 0) return;
  // One width applies to the count and to every index prefix, so both must fit. 300 events with
  // low indexes take the long form, and so does a single event whose index is too high.
  const bool one_octet = count <= kMaxOneOctetCount && highest_index <= kMaxOneOctetIndex;
  out.push_back(event_group);
  out.push_back(event_variation(event_group));
  if (one_octet) {
    out.push_back(kQualifierCountPrefixed8);
    out.push_back(static_cast<std::uint8_t>(count));
  } else {
    out.push_back(kQualifierCountPrefixed16);
    put_u16(out, static_cast<std::uint16_t>(count));
  }
  // Uses the same filter as the counting pass; if they differed, the count would no longer match
  // the events that follow.
  for (const auto& event : events) {
    if (event.group != event_group) continue;
    if (one_octet) {
      out.push_back(static_cast<std::uint8_t>(event.index));
    } else {
      put_u16(out, event.index);
    }
    put_event_value(out, event);
  }
}

}  // namespace

// Fractions are cut off and values outside the range are clamped: 7.9 gives 7, -5 gives 0 and
// 5000000000 gives 4294967295. The tests must come before the cast, which is undefined for a
// double that does not fit.
std::uint32_t counter_to_u32(double value) {
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  if (!(value > 0.0)) return 0;  // also not-a-number
  if (value >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Anything from 0.5 up counts as on; a not-a-number value compares false and counts as off.
std::uint8_t binary_event_octet(double value) {
  return value >= 0.5 ? kBinaryOn : kBinaryOff;
}

// A class bit is set as soon as one event of that class is waiting, and further ones change
// nothing. The restart and time bits depend on the state alone, so they can be set with no events
// at all.
std::uint8_t static_iin1(const OutstationState& state) {
  std::uint8_t iin = 0;
  for (const auto& event : state.events) {
    switch (event.class_) {
      case kAnalogEventClass:
        iin |= iin1::kClass1Events;
        break;
      case kCounterEventClass:
        iin |= iin1::kClass2Events;
        break;
      case kBinaryEventClass:
        iin |= iin1::kClass3Events;
        break;
      default:
        break;
    }
  }
  if (state.device_restart) iin |= iin1::kDeviceRestart;
  if (!state.time_synced) iin |= iin1::kNeedTime;
  return iin;
}

std::vector<std::uint8_t> build_ack_response(std::uint8_t seq) {
  std::vector<std::uint8_t> out;
  out.reserve(kFragmentHeaderSize);
  put_header(out, seq, 0x00);
  return out;
}

void build_read_response_into(const OutstationState& state, std::uint8_t seq,
                              std::vector<std::uint8_t>& out) {
  // Clearing a vector keeps its capacity, so a buffer reused for each poll soon needs no new
  // allocation.
  out.clear();
  // Group, variation and qualifier take one octet each, and start and stop two each, which makes
  // 7. The reservation assumes this longest form for all three types.
  constexpr std::size_t kLongRangeHeader = 7;
  out.reserve(kFragmentHeaderSize + 3 * kLongRangeHeader + state.binary_inputs.size() +
              4 * (state.analog_inputs.size() + state.counters.size()));
  put_header(out, seq, static_iin1(state));
  if (!state.binary_inputs.empty()) {
    put_range_header(out, group::kBinaryInput, kStaticBinaryVariation, state.binary_inputs.size());
    // Each binary point takes a whole octet, not a bit, which is why the reservation counts one
    // per input.
    for (const bool on : state.binary_inputs) out.push_back(on ? kBinaryOn : kBinaryOff);
  }
  if (!state.analog_inputs.empty()) {
    put_range_header(out, group::kAnalogInput, kStaticAnalogVariation, state.analog_inputs.size());
    put_u32_values(out, state.analog_inputs,
                   [](double v) { return std::bit_cast<std::uint32_t>(static_cast<float>(v)); });
  }
  if (!state.counters.empty()) {
    put_range_header(out, group::kCounter, kStaticCounterVariation, state.counters.size());
    put_u32_values(out, state.counters, counter_to_u32);
  }
}

std::vector<std::uint8_t> build_read_response(const OutstationState& state, std::uint8_t seq) {
  std::vector<std::uint8_t> out;
  build_read_response_into(state, seq, out);
  return out;
}

// Events are grouped by type, so their order is kept within a group but not between groups. Events
// of any other group are left out, and with no matching events only the header remains.
void build_event_response_into(std::uint8_t seq, std::span<const OutstationEvent> events,
                               std::vector<std::uint8_t>& out) {
  out.clear();
  put_header(out, seq, 0x00);
  put_event_part(out, events, group::kBinaryInput);
  put_event_part(out, events, group::kAnalogInput);
  put_event_part(out, events, group::kCounter);
}

std::vector<std::uint8_t> build_event_response(std::uint8_t seq, std::span<const OutstationEvent> events) {
  std::vector<std::uint8_t> out;
  build_event_response_into(seq, events, out);
  return out;
}

std::vector<std::uint8_t> build_restart_response(std::uint8_t seq, bool cold) {
  std::vector<std::uint8_t> out;
  // Four octets of header, four of object header and four for the delay.
  out.reserve(12);
  put_header(out, seq, iin1::kDeviceRestart);
  out.insert(out.end(), {kRestartDelayGroup, kRestartDelayVariation, kQualifierCount8, 0x01});
  put_u32(out, cold ? kColdRestartDelayMs : kWarmRestartDelayMs);
  return out;
}

std::vector<std::uint8_t> build_link_status_response(std::uint16_t source, std::uint16_t destination) {
  // Dereferencing relies on the dialect profile having a frame for LinkStatus. The final false
  // marks the sender as the outstation.
  return encode(*dialect_profile().link_frame(LinkFunction::LinkStatus, source, destination, false));
}

}  // namespace dnp3
