#pragma once
// The standard (IEEE 1815) objects: what each group and variation holds, octet for octet, and the
// decoders and encoders of their points. Object headers (qualifier, range, prefixes) are walked
// elsewhere; this file starts where a point's own octets start.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnp3/object_header.hpp"

namespace dnp3::ieee1815 {

// Points are the shared typed records every profile decodes into.
using dnp3::PointType;
std::string_view point_type_name(PointType type);  // "binary_input", ...

// How an object lays out its octets.
enum class Layout : std::uint8_t {
  Point,             // [flags] [value] [time], as the entry's fields say
  PackedBits,        // one bit per point, low bit first
  PackedDoubleBits,  // two bits per point, low pair first
  Crob,              // control code, count, on time, off time, status
  AnalogCommand,     // value, status
  Time,              // 48-bit milliseconds since the Unix epoch
  Cto,               // common time of occurrence for the relative times that follow
  Delay,             // 16-bit delay (seconds or milliseconds, see delay_unit_ms)
  ClassData,         // no octets: the header alone names a class
  Any,               // variation 0 in a read: every variation of the group
};

enum class ValueKind : std::uint8_t {
  None,
  StateBit,       // bit 7 of the flag octet
  DoubleBitPair,  // bits 6 and 7 of the flag octet
  U16,
  U32,
  I16,
  I32,
  F32,
  F64,
};

enum class TimeKind : std::uint8_t { None, Absolute48, Relative16 };

struct ObjectInfo {
  std::uint8_t group = 0;
  std::uint8_t variation = 0;
  std::uint8_t size = 0;  // octets per point; 0 for packed layouts, class data and variation 0
  Layout layout = Layout::Point;
  PointType type = PointType::None;
  bool flags = false;
  ValueKind value = ValueKind::None;
  TimeKind time = TimeKind::None;
  bool event = false;
  std::uint16_t delay_unit_ms = 0;  // group 52: 1000 (seconds) or 1 (milliseconds)
  std::string_view label;
};

// The entry for a group and variation; nullptr for objects the catalogue does not know.
const ObjectInfo* find_object(std::uint8_t group, std::uint8_t variation);
// Every entry, in group then variation order.
std::span<const ObjectInfo> object_catalogue();

// Octets `count` points of an object occupy after its header, each with `prefix_size` index octets.
// Nothing for objects whose size is unknown.
std::optional<std::size_t> object_data_size(const ObjectInfo& info, std::size_t count,
                                            std::size_t prefix_size);

// Object groups the master and outstation name on their own.
namespace group {
inline constexpr std::uint8_t kBinaryInput = 1;
inline constexpr std::uint8_t kBinaryInputEvent = 2;
inline constexpr std::uint8_t kDoubleBitInput = 3;
inline constexpr std::uint8_t kDoubleBitInputEvent = 4;
inline constexpr std::uint8_t kBinaryOutput = 10;
inline constexpr std::uint8_t kBinaryOutputEvent = 11;
inline constexpr std::uint8_t kBinaryCommand = 12;
inline constexpr std::uint8_t kCounter = 20;
inline constexpr std::uint8_t kFrozenCounter = 21;
inline constexpr std::uint8_t kCounterEvent = 22;
inline constexpr std::uint8_t kFrozenCounterEvent = 23;
inline constexpr std::uint8_t kAnalogInput = 30;
inline constexpr std::uint8_t kAnalogInputEvent = 32;
inline constexpr std::uint8_t kAnalogOutputStatus = 40;
inline constexpr std::uint8_t kAnalogOutputCommand = 41;
inline constexpr std::uint8_t kAnalogOutputEvent = 42;
inline constexpr std::uint8_t kTime = 50;
inline constexpr std::uint8_t kCto = 51;
inline constexpr std::uint8_t kDelay = 52;
inline constexpr std::uint8_t kClassData = 60;
inline constexpr std::uint8_t kInternalIndications = 80;
}  // namespace group

// Flag bits of the octet most points carry. Bits 5 to 7 mean different things per point type.
namespace flags {
inline constexpr std::uint8_t kOnline = 0x01;
inline constexpr std::uint8_t kRestart = 0x02;
inline constexpr std::uint8_t kCommLost = 0x04;
inline constexpr std::uint8_t kRemoteForced = 0x08;
inline constexpr std::uint8_t kLocalForced = 0x10;
inline constexpr std::uint8_t kChatterFilter = 0x20;   // binary inputs
inline constexpr std::uint8_t kOverRange = 0x20;       // analog inputs and outputs
inline constexpr std::uint8_t kRollover = 0x20;        // counters
inline constexpr std::uint8_t kReferenceError = 0x40;  // analog inputs
inline constexpr std::uint8_t kDiscontinuity = 0x40;   // counters
inline constexpr std::uint8_t kState = 0x80;           // binary inputs and outputs
inline constexpr int kDoubleBitShift = 6;              // double-bit inputs: the state in bits 6 and 7
}  // namespace flags

// The names of the flag bits of points of `type`, bit 0 first; empty for bits the type leaves
// reserved, and for the two state bits of a double-bit input (its value).
std::span<const std::string_view, 8> flag_names(PointType type);

// Double-bit states as the two bits carry them.
enum class DoubleBit : std::uint8_t {
  Intermediate = 0,
  DeterminedOff = 1,
  DeterminedOn = 2,
  Indeterminate = 3
};

// ---- Points ---------------------------------------------------------------------------------------

// One point as an object reported it: for binaries the value is 0 or 1, for double-bit inputs the
// state 0..3.
using dnp3::DecodedPoint;

// What a fragment's earlier objects tell the later ones: the common time for relative-time events.
struct DecodeContext {
  std::optional<std::uint64_t> cto_ms;
};

// One point of a Layout::Point object from its `info.size` octets. A relative time without a
// common time before it leaves the time empty.
DecodedPoint decode_point(const ObjectInfo& info, std::uint16_t index, std::span<const std::uint8_t> octets,
                          const DecodeContext& context);

// The points of a packed object: `count` points from `start`, bits from the low end of each octet.
void decode_packed(const ObjectInfo& info, std::uint16_t start, std::uint16_t count,
                   std::span<const std::uint8_t> octets, std::vector<DecodedPoint>& out);

// Appends one point of a Layout::Point object: its flags (ONLINE when the point has none), value
// and time (0 when it has none; a relative time is taken from `cto_ms`).
void encode_point(const ObjectInfo& info, const DecodedPoint& point, std::vector<std::uint8_t>& out,
                  std::uint64_t cto_ms = 0);

// Packed points (group 1, 10 or 80 variation 1, group 3 variation 1) from their values in index
// order.
void encode_packed(const ObjectInfo& info, std::span<const DecodedPoint> points,
                   std::vector<std::uint8_t>& out);

// ---- Commands ---------------------------------------------------------------------------------

// Control codes of a control relay output block: an operation in the low four bits, a trip/close
// choice in the top two.
namespace control_code {
inline constexpr std::uint8_t kNul = 0x00;
inline constexpr std::uint8_t kPulseOn = 0x01;
inline constexpr std::uint8_t kPulseOff = 0x02;
inline constexpr std::uint8_t kLatchOn = 0x03;
inline constexpr std::uint8_t kLatchOff = 0x04;
inline constexpr std::uint8_t kQueue = 0x10;
inline constexpr std::uint8_t kClear = 0x20;
inline constexpr std::uint8_t kClose = 0x40;
inline constexpr std::uint8_t kTrip = 0x80;
inline constexpr std::uint8_t kOperationMask = 0x0F;
inline constexpr std::uint8_t kTripCloseMask = 0xC0;
}  // namespace control_code

// A control code by its operation and trip/close choice, with the queue and clear bits where set:
// "LATCH_ON", "PULSE_ON, TRIP", "UNDEFINED (0x0B)" for an operation the standard does not define.
std::string control_code_name(std::uint8_t code);

// Whether a control code turns its point on (pulse on, latch on, close) or off (pulse off, latch
// off, trip); nothing for codes that do neither.
std::optional<bool> control_turns_on(std::uint8_t code);

// Status of a command as the outstation echoes it.
enum class CommandStatus : std::uint8_t {
  Success = 0,
  Timeout = 1,
  NoSelect = 2,
  FormatError = 3,
  NotSupported = 4,
  AlreadyActive = 5,
  HardwareError = 6,
  Local = 7,
  TooManyObjects = 8,
  NotAuthorized = 9,
  AutomationInhibit = 10,
  ProcessingLimited = 11,
  OutOfRange = 12,
  DownstreamLocal = 13,
  AlreadyComplete = 14,
  Blocked = 15,
  Canceled = 16,
  BlockedOtherMaster = 17,
  DownstreamFail = 18,
  NonParticipating = 126,
  Undefined = 127,
};
// "SUCCESS", "NOT_SUPPORTED", ...; "UNDEFINED" for codes the standard does not name.
std::string_view command_status_name(std::uint8_t status);

// Group 12 variation 1.
struct Crob {
  std::uint8_t code = control_code::kLatchOn;
  std::uint8_t count = 1;
  std::uint32_t on_ms = 0;
  std::uint32_t off_ms = 0;
  std::uint8_t status = 0;
  bool operator==(const Crob&) const = default;
};
inline constexpr std::size_t kCrobSize = 11;
void encode_crob(const Crob& crob, std::vector<std::uint8_t>& out);
std::optional<Crob> decode_crob(std::span<const std::uint8_t> octets);

// Group 41 variations 1 to 4: the value in the variation's form, then the status.
struct AnalogCommand {
  double value = 0.0;
  std::uint8_t status = 0;
  bool operator==(const AnalogCommand&) const = default;
};
// Integers are rounded and held within their type's range.
void encode_analog_command(std::uint8_t variation, const AnalogCommand& command,
                           std::vector<std::uint8_t>& out);
std::optional<AnalogCommand> decode_analog_command(std::uint8_t variation,
                                                   std::span<const std::uint8_t> octets);

// ---- Time -------------------------------------------------------------------------------------

inline constexpr std::size_t kTime48Size = 6;
inline constexpr std::uint64_t kTime48Mask = (std::uint64_t{1} << 48) - 1;
void put_time48(std::uint64_t ms, std::vector<std::uint8_t>& out);
std::uint64_t read_time48(const std::uint8_t* at);

// A delay object's value in milliseconds.
std::optional<std::uint32_t> decode_delay_ms(const ObjectInfo& info, std::span<const std::uint8_t> octets);

}  // namespace dnp3::ieee1815
