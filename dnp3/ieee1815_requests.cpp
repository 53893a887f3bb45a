/*
 * Builds a master's request fragments as octet vectors. Most builders call request() for the
 * application header, then append an object header through the put_header functions and, where the
 * request carries data, the object's octets. Append order is wire order, so each header has to go
 * in before its objects. No state is kept between calls, so the caller supplies the sequence
 * number. propagation_delay_ms stands apart and only does the arithmetic for a time write.
 */
#include "dnp3/ieee1815_requests.hpp"

#include <array>

namespace dnp3::ieee1815 {
namespace {

constexpr std::uint16_t kMaxOneOctet = 0xFF;
constexpr std::uint8_t kVariationAny = 0;

// Low octet first, as DNP3 sends its integers: 0x1234 goes out as 34 12.
void put_u16(std::uint16_t value, std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::vector<std::uint8_t> request(std::uint8_t seq, Function function) {
  std::vector<std::uint8_t> out;
  out.reserve(32);
  // FIR and FIN are set because the request is a single fragment; the confirm and unsolicited bits
  // stay clear.
  write_request_header({AppControl{true, true, false, false, seq}, static_cast<std::uint8_t>(function)}, out);
  return out;
}

// Classes 1, 2 and 3 as the variations of group 60 that name them.
constexpr std::array<std::uint8_t, 3> kEventClassVariations{2, 3, 4};
constexpr std::uint8_t kClass0Variation = 1;

}  // namespace

void put_header_all(std::uint8_t group, std::uint8_t variation, std::vector<std::uint8_t>& out) {
  out.insert(out.end(), {group, variation, qualifier::kAll});
}

void put_header_range(std::uint8_t group, std::uint8_t variation, std::uint16_t start, std::uint16_t stop,
                      std::vector<std::uint8_t>& out) {
  // Only stop is tested, so start must not exceed it, or the short form would cut start to its low
  // octet. A range of 0 to 255 takes two octets (00 FF); 0 to 256 takes four (00 00 00 01).
  if (stop <= kMaxOneOctet) {
    out.insert(out.end(), {group, variation, qualifier::kStartStop8, static_cast<std::uint8_t>(start),
                           static_cast<std::uint8_t>(stop)});
    return;
  }
  out.insert(out.end(), {group, variation, qualifier::kStartStop16});
  put_u16(start, out);
  put_u16(stop, out);
}

void put_header_count(std::uint8_t group, std::uint8_t variation, std::uint16_t count,
                      std::vector<std::uint8_t>& out) {
  if (count <= kMaxOneOctet) {
    out.insert(out.end(), {group, variation, qualifier::kCount8, static_cast<std::uint8_t>(count)});
    return;
  }
  out.insert(out.end(), {group, variation, qualifier::kCount16});
  put_u16(count, out);
}

// Here the caller picks the width, not the count. With wide false the count and every index must
// be at most 255, since only their low octets are written. Pass the same wide to put_index for
// each object, because the qualifier tells the reader how long the indices are.
void put_header_indexed(std::uint8_t group, std::uint8_t variation, std::uint16_t count, bool wide,
                        std::vector<std::uint8_t>& out) {
  if (!wide) {
    out.insert(out.end(), {group, variation, qualifier::kCountPrefixed8, static_cast<std::uint8_t>(count)});
    return;
  }
  out.insert(out.end(), {group, variation, qualifier::kCountPrefixed16});
  put_u16(count, out);
}

void put_index(std::uint16_t index, bool wide, std::vector<std::uint8_t>& out) {
  if (wide) {
    put_u16(index, out);
  } else {
    out.push_back(static_cast<std::uint8_t>(index));
  }
}

std::vector<std::uint8_t> integrity_poll(std::uint8_t seq) {
  auto out = request(seq, Function::Read);
  for (const std::uint8_t variation : kEventClassVariations)
    put_header_all(group::kClassData, variation, out);
  // Static data is asked for last, so that current values follow the older events and are what the
  // master ends up with.
  put_header_all(group::kClassData, kClass0Variation, out);
  return out;
}

std::vector<std::uint8_t> event_scan(std::uint8_t seq, std::uint8_t event_class) {
  auto out = request(seq, Function::Read);
  // Maps class 1, 2 or 3 to array position 0, 1 or 2, so class 3 asks for variation 4. Any other
  // class falls back to class 1, which keeps the index inside the array.
  const std::size_t at = event_class >= 1 && event_class <= 3 ? event_class - 1U : 0U;
  put_header_all(group::kClassData, kEventClassVariations[at], out);
  return out;
}

std::vector<std::uint8_t> read_all(std::uint8_t seq, std::uint8_t group, std::uint8_t variation) {
  auto out = request(seq, Function::Read);
  put_header_all(group, variation, out);
  return out;
}

std::vector<std::uint8_t> read_range(std::uint8_t seq, std::uint8_t group, std::uint8_t variation,
                                     std::uint16_t start, std::uint16_t stop) {
  auto out = request(seq, Function::Read);
  put_header_range(group, variation, start, stop, out);
  return out;
}

std::vector<std::uint8_t> crob_request(std::uint8_t seq, Function function, std::uint16_t index,
                                       const Crob& crob) {
  auto out = request(seq, function);
  // One object in the wide form: for index 5 the octets after the variation are 28 01 00 05 00,
  // and then the encoded block.
  put_header_indexed(group::kBinaryCommand, 1, 1, true, out);
  put_index(index, true, out);
  encode_crob(crob, out);
  return out;
}

std::vector<std::uint8_t> analog_output_request(std::uint8_t seq, Function function, std::uint8_t variation,
                                                std::uint16_t index, double value) {
  auto out = request(seq, function);
  put_header_indexed(group::kAnalogOutputCommand, variation, 1, true, out);
  put_index(index, true, out);
  // The variation goes to the encoder as well as the header, so the value is written in the format
  // the header announces.
  encode_analog_command(variation, AnalogCommand{value, 0}, out);
  return out;
}

std::vector<std::uint8_t> delay_measurement(std::uint8_t seq) {
  return request(seq, Function::DelayMeasurement);
}

std::vector<std::uint8_t> record_current_time(std::uint8_t seq) {
  return request(seq, Function::RecordCurrentTime);
}

std::vector<std::uint8_t> write_absolute_time(std::uint8_t seq, std::uint64_t epoch_ms) {
  auto out = request(seq, Function::Write);
  put_header_count(group::kTime, 1, 1, out);
  // The time goes out as given; any propagation delay must already be added by the caller.
  put_time48(epoch_ms, out);
  return out;
}

std::vector<std::uint8_t> write_last_recorded_time(std::uint8_t seq, std::uint64_t epoch_ms) {
  auto out = request(seq, Function::Write);
  put_header_count(group::kTime, 3, 1, out);
  // This is the master's clock at the moment it sent record current time, not now; the outstation
  // adds the time elapsed since then.
  put_time48(epoch_ms, out);
  return out;
}

std::vector<std::uint8_t> immediate_freeze(std::uint8_t seq) {
  auto out = request(seq, Function::ImmediateFreeze);
  put_header_all(group::kCounter, kVariationAny, out);
  return out;
}

std::vector<std::uint8_t> cold_restart(std::uint8_t seq) {
  return request(seq, Function::ColdRestart);
}

std::vector<std::uint8_t> warm_restart(std::uint8_t seq) {
  return request(seq, Function::WarmRestart);
}

std::vector<std::uint8_t> clear_restart(std::uint8_t seq) {
  auto out = request(seq, Function::Write);
  // Start and stop are the same index, so the range covers one bit. Packed bits still fill a whole
  // octet, and its lowest bit, 0, is the value written.
  put_header_range(group::kInternalIndications, 1, kDeviceRestartIinIndex, kDeviceRestartIinIndex, out);
  out.push_back(0x00);
  return out;
}

std::vector<std::uint8_t> enable_unsolicited(std::uint8_t seq) {
  auto out = request(seq, Function::EnableUnsolicited);
  // Class 0 is left out because unsolicited responses report events, not static data.
  for (const std::uint8_t variation : kEventClassVariations)
    put_header_all(group::kClassData, variation, out);
  return out;
}

std::vector<std::uint8_t> disable_unsolicited(std::uint8_t seq) {
  auto out = request(seq, Function::DisableUnsolicited);
  for (const std::uint8_t variation : kEventClassVariations)
    put_header_all(group::kClassData, variation, out);
  return out;
}

std::vector<std::uint8_t> application_confirm(std::uint8_t seq, bool unsolicited) {
  std::vector<std::uint8_t> out;
  append_application_confirm(seq, unsolicited, out);
  return out;
}

// Both seq and unsolicited must repeat those of the fragment being confirmed, since solicited and
// unsolicited fragments are numbered separately. Existing content of out is kept.
void append_application_confirm(std::uint8_t seq, bool unsolicited, std::vector<std::uint8_t>& out) {
  write_request_header(
      {AppControl{true, true, false, unsolicited, seq}, static_cast<std::uint8_t>(Function::Confirm)}, out);
}

std::uint64_t propagation_delay_ms(std::uint64_t send_ms, std::uint64_t receive_ms,
                                   std::uint32_t outstation_delay_ms) {
  // The subtraction is unsigned, so a clock that stepped back between the two readings would wrap
  // to a huge delay.
  if (receive_ms < send_ms) return 0;
  const std::uint64_t round_trip = receive_ms - send_ms;
  if (round_trip <= outstation_delay_ms) return 0;
  // Sent at 1000, answered at 1250, with 50 ms spent in the outstation: (250 - 50) / 2 = 100. An
  // odd remainder loses its half millisecond.
  return (round_trip - outstation_delay_ms) / 2;
}

}  // namespace dnp3::ieee1815
