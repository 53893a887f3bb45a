#pragma once
// The fragments a standard (IEEE 1815) master sends, and the object headers they and the
// outstation's responses are written with.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dnp3/ieee1815_application.hpp"
#include "dnp3/ieee1815_objects.hpp"

namespace dnp3::ieee1815 {

namespace qualifier {
inline constexpr std::uint8_t kStartStop8 = 0x00;
inline constexpr std::uint8_t kStartStop16 = 0x01;
inline constexpr std::uint8_t kAll = 0x06;
inline constexpr std::uint8_t kCount8 = 0x07;
inline constexpr std::uint8_t kCount16 = 0x08;
inline constexpr std::uint8_t kCountPrefixed8 = 0x17;
inline constexpr std::uint8_t kCountPrefixed16 = 0x28;
}  // namespace qualifier

// ---- Object headers ---------------------------------------------------------------------------
// Each writes group, variation, qualifier and range. Ranges and counts take the one-octet form when
// they fit it and the two-octet form otherwise.

void put_header_all(std::uint8_t group, std::uint8_t variation, std::vector<std::uint8_t>& out);
void put_header_range(std::uint8_t group, std::uint8_t variation, std::uint16_t start, std::uint16_t stop,
                      std::vector<std::uint8_t>& out);
void put_header_count(std::uint8_t group, std::uint8_t variation, std::uint16_t count,
                      std::vector<std::uint8_t>& out);
// A count with an index before every object: one-octet indices (0x17) when `wide` is false.
void put_header_indexed(std::uint8_t group, std::uint8_t variation, std::uint16_t count, bool wide,
                        std::vector<std::uint8_t>& out);
void put_index(std::uint16_t index, bool wide, std::vector<std::uint8_t>& out);

// ---- Master requests --------------------------------------------------------------------------
// Each is one whole fragment (FIR and FIN) with application sequence `seq`.

// Class 1, 2, 3 and then class 0: every event, then every static value.
std::vector<std::uint8_t> integrity_poll(std::uint8_t seq);
// Events of one class (1, 2 or 3).
std::vector<std::uint8_t> event_scan(std::uint8_t seq, std::uint8_t event_class);
// Every point of one group and variation (variation 0: in whatever variation the device chooses).
std::vector<std::uint8_t> read_all(std::uint8_t seq, std::uint8_t group, std::uint8_t variation);
// Points `start` to `stop` of one group and variation.
std::vector<std::uint8_t> read_range(std::uint8_t seq, std::uint8_t group, std::uint8_t variation,
                                     std::uint16_t start, std::uint16_t stop);

// A control relay output block on one index with select, operate, direct operate or direct operate
// without acknowledgement. Always written with a two-octet count and index.
std::vector<std::uint8_t> crob_request(std::uint8_t seq, Function function, std::uint16_t index,
                                       const Crob& crob);
// An analog output (group 41 `variation`) on one index.
std::vector<std::uint8_t> analog_output_request(std::uint8_t seq, Function function, std::uint8_t variation,
                                                std::uint16_t index, double value);

std::vector<std::uint8_t> delay_measurement(std::uint8_t seq);
std::vector<std::uint8_t> record_current_time(std::uint8_t seq);
// Writes the time: g50v1 (absolute) after a delay measurement, g50v3 (last recorded) after
// record current time.
std::vector<std::uint8_t> write_absolute_time(std::uint8_t seq, std::uint64_t epoch_ms);
std::vector<std::uint8_t> write_last_recorded_time(std::uint8_t seq, std::uint64_t epoch_ms);
// Immediate freeze of every counter (g20v0, all).
std::vector<std::uint8_t> immediate_freeze(std::uint8_t seq);
std::vector<std::uint8_t> cold_restart(std::uint8_t seq);
std::vector<std::uint8_t> warm_restart(std::uint8_t seq);
// Writes IIN1.7 (device restart) back to 0.
std::vector<std::uint8_t> clear_restart(std::uint8_t seq);
// Enables or disables unsolicited responses of classes 1, 2 and 3.
std::vector<std::uint8_t> enable_unsolicited(std::uint8_t seq);
std::vector<std::uint8_t> disable_unsolicited(std::uint8_t seq);
// Confirms a fragment that asked for it; `unsolicited` for an unsolicited response's fragment.
std::vector<std::uint8_t> application_confirm(std::uint8_t seq, bool unsolicited);
// The same appended to `out`: a master confirms every fragment of a long answer, into one buffer.
void append_application_confirm(std::uint8_t seq, bool unsolicited, std::vector<std::uint8_t>& out);

// The one-way delay of the non-LAN time procedure: half of the round trip of the delay measurement
// (sent at `send_ms`, answered at `receive_ms`) less the outstation's own processing time. The
// master writes its clock plus this delay. Never negative.
std::uint64_t propagation_delay_ms(std::uint64_t send_ms, std::uint64_t receive_ms,
                                   std::uint32_t outstation_delay_ms);
}  // namespace dnp3::ieee1815
