/*
 * Keeps a compile-time table of DNP3 object variations and uses its rows to convert points,
 * commands and times to and from octets. A caller finds a row by group and variation, then passes
 * it to the sizing, decoding and encoding functions, which mostly branch on the row's layout,
 * value and time fields instead of on group numbers. Objects with their own octets go through the
 * point functions, while bit-packed ones go through the packed functions, where position alone
 * gives the index. Encoders append to the caller's vector, and no mutable state is kept between
 * calls. Relative event times need a base time that the caller supplies in both directions.
 */
#include "dnp3/ieee1815_objects.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "dnp3/bytes.hpp"

namespace dnp3::ieee1815 {
namespace {

using L = Layout;
using P = PointType;
using V = ValueKind;
using T = TimeKind;

// Counts only the octets a value occupies by itself. The two state kinds give 0 because their
// value travels inside the flag octet, which point() counts separately.
constexpr std::size_t value_size(ValueKind value) {
  switch (value) {
    case V::None:
    case V::StateBit:
    case V::DoubleBitPair:
      return 0;
    case V::U16:
    case V::I16:
      return 2;
    case V::U32:
    case V::I32:
    case V::F32:
      return 4;
    case V::F64:
      return 8;
  }
  // Reached only for a number that matches no enumerator; the switch has no default, so a compiler
  // can warn when a new kind is left out.
  return 0;
}

constexpr std::size_t time_size(TimeKind time) {
  switch (time) {
    case T::None:
      return 0;
    case T::Absolute48:
      return kTime48Size;
    case T::Relative16:
      return 2;
  }
  return 0;
}

// A point object: its size follows from its fields.
constexpr ObjectInfo point(std::uint8_t g, std::uint8_t v, PointType type, bool has_flags, ValueKind value,
                           TimeKind time, bool event, std::string_view label) {
  // The sum must match what decode_point reads and encode_point writes. For 2/3 it is 1 flag + 0
  // value + 2 time = 3 octets, and for 32/6 it is 1 + 8 + 0 = 9.
  const auto size = static_cast<std::uint8_t>((has_flags ? 1 : 0) + value_size(value) + time_size(time));
  return {g, v, size, L::Point, type, has_flags, value, time, event, 0, label};
}

// Builds rows that are not plain points, so the size is given by hand. A size of 0 marks layouts
// with no fixed octet count per object, and delay_unit_ms stays 0 except for the delay rows.
constexpr ObjectInfo other(std::uint8_t g, std::uint8_t v, std::uint8_t size, Layout layout, PointType type,
                           std::string_view label, std::uint16_t delay_unit_ms = 0) {
  return {g, v, size, layout, type, false, V::None, T::None, false, delay_unit_ms, label};
}

// Rows whose value is StateBit or DoubleBitPair have to use F, since decode_point takes their
// value from the flag octet without testing that there is one.
constexpr bool F = true;  // has a flag octet
constexpr bool N = false;

// Sorted by group then variation, so a look-up is a binary search.
constexpr auto kCatalogue = std::to_array<ObjectInfo>({
    other(1, 0, 0, L::Any, P::BinaryInput, "Binary Input - Any Variation"),
    other(1, 1, 0, L::PackedBits, P::BinaryInput, "Binary Input - Packed Format"),
    point(1, 2, P::BinaryInput, F, V::StateBit, T::None, false, "Binary Input - With Flags"),
    other(2, 0, 0, L::Any, P::BinaryInput, "Binary Input Event - Any Variation"),
    point(2, 1, P::BinaryInput, F, V::StateBit, T::None, true, "Binary Input Event - Without Time"),
    point(2, 2, P::BinaryInput, F, V::StateBit, T::Absolute48, true,
          "Binary Input Event - With Absolute Time"),
    point(2, 3, P::BinaryInput, F, V::StateBit, T::Relative16, true,
          "Binary Input Event - With Relative Time"),
    other(3, 0, 0, L::Any, P::DoubleBitInput, "Double-bit Input - Any Variation"),
    other(3, 1, 0, L::PackedDoubleBits, P::DoubleBitInput, "Double-bit Input - Packed Format"),
    point(3, 2, P::DoubleBitInput, F, V::DoubleBitPair, T::None, false, "Double-bit Input - With Flags"),
    other(4, 0, 0, L::Any, P::DoubleBitInput, "Double-bit Input Event - Any Variation"),
    point(4, 1, P::DoubleBitInput, F, V::DoubleBitPair, T::None, true,
          "Double-bit Input Event - Without Time"),
    point(4, 2, P::DoubleBitInput, F, V::DoubleBitPair, T::Absolute48, true,
          "Double-bit Input Event - With Absolute Time"),
    point(4, 3, P::DoubleBitInput, F, V::DoubleBitPair, T::Relative16, true,
          "Double-bit Input Event - With Relative Time"),
    other(10, 0, 0, L::Any, P::BinaryOutput, "Binary Output - Any Variation"),
    other(10, 1, 0, L::PackedBits, P::BinaryOutput, "Binary Output - Packed Format"),
    point(10, 2, P::BinaryOutput, F, V::StateBit, T::None, false, "Binary Output Status - With Flags"),
    other(11, 0, 0, L::Any, P::BinaryOutput, "Binary Output Event - Any Variation"),
    point(11, 1, P::BinaryOutput, F, V::StateBit, T::None, true, "Binary Output Event - Without Time"),
    point(11, 2, P::BinaryOutput, F, V::StateBit, T::Absolute48, true, "Binary Output Event - With Time"),
    other(12, 1, kCrobSize, L::Crob, P::None, "Control Relay Output Block"),
    other(20, 0, 0, L::Any, P::Counter, "Counter - Any Variation"),
    point(20, 1, P::Counter, F, V::U32, T::None, false, "Counter - 32-bit With Flag"),
    point(20, 2, P::Counter, F, V::U16, T::None, false, "Counter - 16-bit With Flag"),
    point(20, 5, P::Counter, N, V::U32, T::None, false, "Counter - 32-bit Without Flag"),
    point(20, 6, P::Counter, N, V::U16, T::None, false, "Counter - 16-bit Without Flag"),
    other(21, 0, 0, L::Any, P::FrozenCounter, "Frozen Counter - Any Variation"),
    point(21, 1, P::FrozenCounter, F, V::U32, T::None, false, "Frozen Counter - 32-bit With Flag"),
    point(21, 2, P::FrozenCounter, F, V::U16, T::None, false, "Frozen Counter - 16-bit With Flag"),
    point(21, 5, P::FrozenCounter, F, V::U32, T::Absolute48, false,
          "Frozen Counter - 32-bit With Flag and Time"),
    point(21, 6, P::FrozenCounter, F, V::U16, T::Absolute48, false,
          "Frozen Counter - 16-bit With Flag and Time"),
    point(21, 9, P::FrozenCounter, N, V::U32, T::None, false, "Frozen Counter - 32-bit Without Flag"),
    point(21, 10, P::FrozenCounter, N, V::U16, T::None, false, "Frozen Counter - 16-bit Without Flag"),
    other(22, 0, 0, L::Any, P::Counter, "Counter Event - Any Variation"),
    point(22, 1, P::Counter, F, V::U32, T::None, true, "Counter Event - 32-bit With Flag"),
    point(22, 2, P::Counter, F, V::U16, T::None, true, "Counter Event - 16-bit With Flag"),
    point(22, 5, P::Counter, F, V::U32, T::Absolute48, true, "Counter Event - 32-bit With Flag and Time"),
    point(22, 6, P::Counter, F, V::U16, T::Absolute48, true, "Counter Event - 16-bit With Flag and Time"),
    other(23, 0, 0, L::Any, P::FrozenCounter, "Frozen Counter Event - Any Variation"),
    point(23, 1, P::FrozenCounter, F, V::U32, T::None, true, "Frozen Counter Event - 32-bit With Flag"),
    point(23, 2, P::FrozenCounter, F, V::U16, T::None, true, "Frozen Counter Event - 16-bit With Flag"),
    point(23, 5, P::FrozenCounter, F, V::U32, T::Absolute48, true,
          "Frozen Counter Event - 32-bit With Flag and Time"),
    point(23, 6, P::FrozenCounter, F, V::U16, T::Absolute48, true,
          "Frozen Counter Event - 16-bit With Flag and Time"),
    other(30, 0, 0, L::Any, P::AnalogInput, "Analog Input - Any Variation"),
    point(30, 1, P::AnalogInput, F, V::I32, T::None, false, "Analog Input - 32-bit With Flag"),
    point(30, 2, P::AnalogInput, F, V::I16, T::None, false, "Analog Input - 16-bit With Flag"),
    point(30, 3, P::AnalogInput, N, V::I32, T::None, false, "Analog Input - 32-bit Without Flag"),
    point(30, 4, P::AnalogInput, N, V::I16, T::None, false, "Analog Input - 16-bit Without Flag"),
    point(30, 5, P::AnalogInput, F, V::F32, T::None, false, "Analog Input - Single-precision With Flag"),
    point(30, 6, P::AnalogInput, F, V::F64, T::None, false, "Analog Input - Double-precision With Flag"),
    other(32, 0, 0, L::Any, P::AnalogInput, "Analog Input Event - Any Variation"),
    point(32, 1, P::AnalogInput, F, V::I32, T::None, true, "Analog Input Event - 32-bit"),
    point(32, 2, P::AnalogInput, F, V::I16, T::None, true, "Analog Input Event - 16-bit"),
    point(32, 3, P::AnalogInput, F, V::I32, T::Absolute48, true, "Analog Input Event - 32-bit With Time"),
    point(32, 4, P::AnalogInput, F, V::I16, T::Absolute48, true, "Analog Input Event - 16-bit With Time"),
    point(32, 5, P::AnalogInput, F, V::F32, T::None, true, "Analog Input Event - Single-precision"),
    point(32, 6, P::AnalogInput, F, V::F64, T::None, true, "Analog Input Event - Double-precision"),
    point(32, 7, P::AnalogInput, F, V::F32, T::Absolute48, true,
          "Analog Input Event - Single-precision With Time"),
    point(32, 8, P::AnalogInput, F, V::F64, T::Absolute48, true,
          "Analog Input Event - Double-precision With Time"),
    other(40, 0, 0, L::Any, P::AnalogOutput, "Analog Output Status - Any Variation"),
    point(40, 1, P::AnalogOutput, F, V::I32, T::None, false, "Analog Output Status - 32-bit With Flag"),
    point(40, 2, P::AnalogOutput, F, V::I16, T::None, false, "Analog Output Status - 16-bit With Flag"),
    point(40, 3, P::AnalogOutput, F, V::F32, T::None, false,
          "Analog Output Status - Single-precision With Flag"),
    point(40, 4, P::AnalogOutput, F, V::F64, T::None, false,
          "Analog Output Status - Double-precision With Flag"),
    other(41, 1, 5, L::AnalogCommand, P::None, "Analog Output - 32-bit"),
    other(41, 2, 3, L::AnalogCommand, P::None, "Analog Output - 16-bit"),
    other(41, 3, 5, L::AnalogCommand, P::None, "Analog Output - Single-precision"),
    other(41, 4, 9, L::AnalogCommand, P::None, "Analog Output - Double-precision"),
    other(42, 0, 0, L::Any, P::AnalogOutput, "Analog Output Event - Any Variation"),
    point(42, 1, P::AnalogOutput, F, V::I32, T::None, true, "Analog Output Event - 32-bit"),
    point(42, 2, P::AnalogOutput, F, V::I16, T::None, true, "Analog Output Event - 16-bit"),
    point(42, 3, P::AnalogOutput, F, V::I32, T::Absolute48, true, "Analog Output Event - 32-bit With Time"),
    point(42, 4, P::AnalogOutput, F, V::I16, T::Absolute48, true, "Analog Output Event - 16-bit With Time"),
    point(42, 5, P::AnalogOutput, F, V::F32, T::None, true, "Analog Output Event - Single-precision"),
    point(42, 6, P::AnalogOutput, F, V::F64, T::None, true, "Analog Output Event - Double-precision"),
    point(42, 7, P::AnalogOutput, F, V::F32, T::Absolute48, true,
          "Analog Output Event - Single-precision With Time"),
    point(42, 8, P::AnalogOutput, F, V::F64, T::Absolute48, true,
          "Analog Output Event - Double-precision With Time"),
    other(50, 1, kTime48Size, L::Time, P::None, "Time and Date - Absolute Time"),
    other(50, 3, kTime48Size, L::Time, P::None, "Time and Date - Last Recorded Time"),
    other(51, 1, kTime48Size, L::Cto, P::None, "Time and Date CTO - Synchronized"),
    other(51, 2, kTime48Size, L::Cto, P::None, "Time and Date CTO - Unsynchronized"),
    other(52, 1, 2, L::Delay, P::None, "Time Delay - Coarse", 1000),
    other(52, 2, 2, L::Delay, P::None, "Time Delay - Fine", 1),
    other(60, 1, 0, L::ClassData, P::None, "Class Data - Class 0"),
    other(60, 2, 0, L::ClassData, P::None, "Class Data - Class 1"),
    other(60, 3, 0, L::ClassData, P::None, "Class Data - Class 2"),
    other(60, 4, 0, L::ClassData, P::None, "Class Data - Class 3"),
    other(80, 1, 0, L::PackedBits, P::None, "Internal Indications - Packed Format"),
});

// Compares each row with the one before it. Going from 2/3 to 3/0 passes because the group rises;
// 2/3 followed by 2/1 or by a second 2/3 fails.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < kCatalogue.size(); ++i) {
    const auto& a = kCatalogue[i - 1];
    const auto& b = kCatalogue[i];
    if (a.group > b.group || (a.group == b.group && a.variation >= b.variation)) return false;
  }
  return true;
}
// Turns a misplaced or repeated row into a build error. Without it, find_object's binary search
// could miss rows that are in the table.
static_assert(sorted_and_unique());

// The least significant octet comes first, so 0x34 0x12 reads as 0x1234. None of these readers
// checks a length; the caller must have made sure the octets are there.
std::uint16_t get_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}
std::uint32_t get_u32(const std::uint8_t* at) {
  // Each octet is widened to unsigned before the shift, because a plain octet promotes to signed
  // int and 0x80 or more shifted by 24 would reach the sign bit.
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
std::uint64_t get_u64(const std::uint8_t* at) {
  return static_cast<std::uint64_t>(get_u32(at)) | static_cast<std::uint64_t>(get_u32(at + 4)) << 32;
}

// Each value grows the buffer once rather than once per octet: a response of thousands of points
// is mostly these.
void put_u16(std::uint16_t v, std::vector<std::uint8_t>& out) {
  // These wrappers only swap the arguments, so that the output vector comes last as in the other
  // encoders here.
  bytes::put_u16(out, v);
}
void put_u32(std::uint32_t v, std::vector<std::uint8_t>& out) {
  bytes::put_u32(out, v);
}
void put_u64(std::uint64_t v, std::vector<std::uint8_t>& out) {
  bytes::put_u64(out, v);
}

// Brings each numeric kind to a double, which holds every 16-bit and 32-bit integer exactly, so
// integer readings lose nothing on the way in.
double read_value(ValueKind kind, const std::uint8_t* at) {
  switch (kind) {
    case V::U16:
      return get_u16(at);
    case V::U32:
      return get_u32(at);
    case V::I16:
      // The cast to a signed type has to come before the widening to double: 0xFFFF becomes -1
      // here, where the U16 case gives 65535.
      return static_cast<std::int16_t>(get_u16(at));
    case V::I32:
      return static_cast<std::int32_t>(get_u32(at));
    case V::F32:
      // Reuses the bit pattern as a float. An ordinary conversion would give the numeric value of
      // the integer instead.
      return std::bit_cast<float>(get_u32(at));
    case V::F64:
      return std::bit_cast<double>(get_u64(at));
    case V::None:
    case V::StateBit:
    case V::DoubleBitPair:
      break;
  }
  // Kinds without value octets end here, and nothing has been read through the pointer.
  return 0.0;
}

// An integer form of a value: rounded, NaN as 0, held within the type's range.
template <class Int>
Int clamp_to(double value) {
  // NaN is dealt with first because it compares false with both limits and would otherwise reach
  // the integer cast, where the result is undefined.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // The limits are tested before the cast, since converting an out-of-range double to an integer
  // is undefined. For uint16_t, 70000 gives 65535 and -3.2 gives 0; for int16_t, -40000 gives
  // -32768. Infinities are caught the same way, and halves round away from zero, so 2.5 gives 3.
  if (rounded <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(rounded);
}

// Counterpart of read_value, and it must handle the same kinds with the same widths. Kinds without
// value octets append nothing, which lets encode_point call it for any row. Integer kinds round
// and clamp, and F32 narrows, so a decoded value can differ from the one encoded.
void write_value(ValueKind kind, double value, std::vector<std::uint8_t>& out) {
  switch (kind) {
    case V::U16:
      put_u16(clamp_to<std::uint16_t>(value), out);
      break;
    case V::U32:
      put_u32(clamp_to<std::uint32_t>(value), out);
      break;
    case V::I16:
      // Clamping happens in the signed type, and only then is the pattern passed on as unsigned:
      // -1 becomes 0xFFFF. Clamping straight to uint16_t would turn negative values into 0.
      put_u16(static_cast<std::uint16_t>(clamp_to<std::int16_t>(value)), out);
      break;
    case V::I32:
      put_u32(static_cast<std::uint32_t>(clamp_to<std::int32_t>(value)), out);
      break;
    case V::F32:
      put_u32(std::bit_cast<std::uint32_t>(static_cast<float>(value)), out);
      break;
    case V::F64:
      put_u64(std::bit_cast<std::uint64_t>(value), out);
      break;
    case V::None:
    case V::StateBit:
    case V::DoubleBitPair:
      break;
  }
}

// The group 41 rows are built by other() and carry no value kind, so it is derived from the
// variation here. The widths have to agree with the table: each size there is the value plus one
// status octet, for example 2 + 1 = 3 for variation 2. A result of None tells both analog command
// functions that the variation is unknown.
ValueKind analog_command_value(std::uint8_t variation) {
  switch (variation) {
    case 1:
      return V::I32;
    case 2:
      return V::I16;
    case 3:
      return V::F32;
    case 4:
      return V::F64;
    default:
      return V::None;
  }
}

}  // namespace

// The returned views refer to string literals, so callers may keep them for the life of the
// program.
std::string_view point_type_name(PointType type) {
  switch (type) {
    case P::None:
      return "none";
    case P::BinaryInput:
      return "binary_input";
    case P::DoubleBitInput:
      return "double_bit_input";
    case P::BinaryOutput:
      return "binary_output";
    case P::Counter:
      return "counter";
    case P::FrozenCounter:
      return "frozen_counter";
    case P::AnalogInput:
      return "analog_input";
    case P::AnalogOutput:
      return "analog_output";
  }
  return "none";
}

// Returns a pointer into the static table, so it stays valid and must not be freed, or null when
// the pair is not listed.
const ObjectInfo* find_object(std::uint8_t group, std::uint8_t variation) {
  const auto* it =
      std::lower_bound(kCatalogue.begin(), kCatalogue.end(), std::pair{group, variation},
                       [](const ObjectInfo& info, const std::pair<std::uint8_t, std::uint8_t>& key) {
                         return std::pair{info.group, info.variation} < key;
                       });
  // lower_bound gives the first row not below the key, which may be past the end or another
  // object. Looking up 20/3 lands on 20/5, and the comparison turns that into null. The end test
  // must come first, before the iterator is dereferenced.
  if (it == kCatalogue.end() || it->group != group || it->variation != variation) return nullptr;
  return &*it;
}

std::span<const ObjectInfo> object_catalogue() {
  return kCatalogue;
}

// Gives the octets taken by count objects, including the prefix in front of each one. Packed
// layouts ignore prefix_size because their objects share octets and have no room for a prefix
// between them.
std::optional<std::size_t> object_data_size(const ObjectInfo& info, std::size_t count,
                                            std::size_t prefix_size) {
  switch (info.layout) {
    case L::PackedBits:
      // Rounds up to whole octets: 8 points take 1 octet, 9 take 2, and 0 take none.
      return (count + 7) / 8;
    case L::PackedDoubleBits:
      // Four two-bit values fit in an octet, so 5 points take (5 + 3) / 4 = 2 octets.
      return (count + 3) / 4;
    case L::ClassData:
    case L::Any:
      return 0;
    case L::Point:
    case L::Crob:
    case L::AnalogCommand:
    case L::Time:
    case L::Cto:
    case L::Delay:
      // The prefix repeats for each object: three 30/2 objects of 3 octets with a 2-octet prefix
      // take 3 * (3 + 2) = 15.
      return count * (info.size + prefix_size);
  }
  // Reached only for a layout outside the enumerators; an empty result keeps that apart from a
  // layout that has no data, which gives 0.
  return std::nullopt;
}

// Reads flags, value and time in that order, moving one pointer along, so the order of the steps
// below is the order on the wire. Meant for rows built by point(); packed data goes to
// decode_packed.
DecodedPoint decode_point(const ObjectInfo& info, std::uint16_t index, std::span<const std::uint8_t> octets,
                          const DecodeContext& context) {
  DecodedPoint point;
  point.type = info.type;
  point.index = index;
  point.group = info.group;
  point.variation = info.variation;
  // This one test covers all the reads below, because info.size is the sum of the flag, value and
  // time fields. On short input the caller gets a point with its type, index, group and variation
  // filled in but no flags, value or time taken from the data.
  if (octets.size() < info.size) return point;
  const std::uint8_t* at = octets.data();
  if (info.flags) point.flags = *at++;
  switch (info.value) {
    case V::StateBit:
      point.value = (*point.flags & flags::kState) != 0 ? 1.0 : 0.0;
      break;
    case V::DoubleBitPair:
      // The pair fills the top two bits of the octet, so the shift leaves 0 to 3 and no mask is
      // needed.
      point.value = static_cast<double>(*point.flags >> flags::kDoubleBitShift);
      break;
    default:
      point.value = read_value(info.value, at);
      // Steps over the value so that the pointer stands at the time field. The two state cases
      // need no step, as their value was in the flag octet already passed.
      at += value_size(info.value);
      break;
  }
  if (info.time == T::Absolute48) {
    point.time_ms = read_time48(at);
  } else if (info.time == T::Relative16 && context.cto_ms) {
    // The object holds only an offset from the common time: a base of 1000000 and an offset of 250
    // give 1000250. When the context has no base, time_ms is left unset instead of reporting the
    // bare offset as a time.
    point.time_ms = *context.cto_ms + get_u16(at);
  }
  return point;
}

// Appends one point per packed value, numbered upwards from start. These layouts carry neither
// flags nor time, so those fields are not set.
void decode_packed(const ObjectInfo& info, std::uint16_t start, std::uint16_t count,
                   std::span<const std::uint8_t> octets, std::vector<DecodedPoint>& out) {
  const std::size_t bits = info.layout == L::PackedDoubleBits ? 2 : 1;
  const std::size_t per_octet = 8 / bits;
  const std::size_t available = octets.size() * per_octet;
  // Limits the loop to what the octets can hold, so a count larger than the data yields fewer
  // points and never reads past the end. A count of 10 with one octet of single bits gives 8
  // points.
  const std::size_t n = std::min<std::size_t>(count, available);
  const auto mask = static_cast<std::uint8_t>((1U << bits) - 1);
  for (std::size_t i = 0; i < n; ++i) {
    DecodedPoint point;
    point.type = info.type;
    point.index = static_cast<std::uint16_t>(start + i);
    point.group = info.group;
    point.variation = info.variation;
    // The first point sits in the lowest bits. For two-bit values, point 5 is in octet 5 / 4 = 1,
    // shifted right by (5 % 4) * 2 = 2.
    point.value = (octets[i / per_octet] >> ((i % per_octet) * bits)) & mask;
    out.push_back(point);
  }
}

// Appends one object in the field order decode_point reads. Any index prefix is the caller's to
// write, as point.index is not used here.
void encode_point(const ObjectInfo& info, const DecodedPoint& point, std::vector<std::uint8_t>& out,
                  std::uint64_t cto_ms) {
  // A point without flags, such as one decoded from a variation that has none, is sent as online
  // when the chosen variation needs a flag octet.
  std::uint8_t flag_octet = point.flags.value_or(flags::kOnline);
  if (info.value == V::StateBit) {
    // The state bit is rebuilt from point.value, so the value wins if the stored flags disagree
    // with it. The other flag bits are kept.
    flag_octet =
        static_cast<std::uint8_t>((flag_octet & ~flags::kState) | (point.value != 0 ? flags::kState : 0));
  } else if (info.value == V::DoubleBitPair) {
    // 0x3F keeps the six lower flag bits and drops the old pair. The value is rounded and clamped
    // before the & 3, so that it cannot spill into other bits.
    flag_octet = static_cast<std::uint8_t>(
        (flag_octet & 0x3F) | ((clamp_to<std::uint8_t>(point.value) & 3) << flags::kDoubleBitShift));
  }
  if (info.flags) out.push_back(flag_octet);
  write_value(info.value, point.value, out);
  // The time field has a fixed width and cannot be left out, so a missing time is written as 0.
  const std::uint64_t time = point.time_ms.value_or(0);
  if (info.time == T::Absolute48) {
    put_time48(time, out);
  } else if (info.time == T::Relative16) {
    // An event earlier than the base gets offset 0, as the unsigned subtraction would wrap to a
    // huge number. The field holds 16 bits, so the caller has to choose a base no more than 65535
    // ms before the event.
    put_u16(static_cast<std::uint16_t>(time >= cto_ms ? time - cto_ms : 0), out);
  }
}

// Packs values in the order given and ignores each point's index, so the caller must pass them
// sorted and without gaps to match the range it announces.
void encode_packed(const ObjectInfo& info, std::span<const DecodedPoint> points,
                   std::vector<std::uint8_t>& out) {
  const std::size_t bits = info.layout == L::PackedDoubleBits ? 2 : 1;
  const std::size_t per_octet = 8 / bits;
  const auto mask = static_cast<unsigned>((1U << bits) - 1);
  std::uint8_t octet = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // For single bits any nonzero value counts as set; two-bit values are rounded and clamped,
    // then cut to two bits by the mask.
    const unsigned value =
        bits == 1 ? (points[i].value != 0 ? 1U : 0U) : clamp_to<std::uint8_t>(points[i].value);
    // Fills from the lowest bits up. Two-bit values 1, 2, 3 give 1 | 2 << 2 | 3 << 4 = 0x39.
    octet = static_cast<std::uint8_t>(octet | ((value & mask) << ((i % per_octet) * bits)));
    if (i % per_octet == per_octet - 1) {
      out.push_back(octet);
      octet = 0;
    }
  }
  // Writes the last, partly filled octet with its unused high bits at 0. A count that fills whole
  // octets was already written in the loop, and an empty span appends nothing.
  if (points.size() % per_octet != 0) out.push_back(octet);
}

// Tells whether a control code means on or off. The trip/close field is tried first and overrides
// the operation, so LATCH_OFF with CLOSE counts as on. With neither or both of those bits set, the
// operation decides, and one without a direction, such as NUL, gives no answer.
std::optional<bool> control_turns_on(std::uint8_t code) {
  switch (code & control_code::kTripCloseMask) {
    case control_code::kClose:
      return true;
    case control_code::kTrip:
      return false;
    default:
      break;
  }
  switch (code & control_code::kOperationMask) {
    case control_code::kPulseOn:
    case control_code::kLatchOn:
      return true;
    case control_code::kPulseOff:
    case control_code::kLatchOff:
      return false;
    default:
      return std::nullopt;
  }
}

// Entry i names bit i of the flag octet, so the order inside each table matters.
std::span<const std::string_view, 8> flag_names(PointType type) {
  // Bits 0 to 4 mean the same for every type; bits 5 to 7 are the type's own.
  using Names = std::array<std::string_view, 8>;
  static constexpr auto with = [](std::string_view bit5, std::string_view bit6, std::string_view bit7) {
    return Names{"ONLINE", "RESTART", "COMM_LOST", "REMOTE_FORCED", "LOCAL_FORCED", bit5, bit6, bit7};
  };
  // The tables have to be static because the function returns a span onto them; a span onto
  // ordinary locals would dangle once it returned.
  static constexpr Names kBinary = with("CHATTER_FILTER", "", "STATE");
  static constexpr Names kDoubleBit = with("CHATTER_FILTER", "", "");
  static constexpr Names kOutput = with("", "", "STATE");
  static constexpr Names kCounter = with("ROLLOVER", "DISCONTINUITY", "");
  static constexpr Names kAnalog = with("OVER_RANGE", "REFERENCE_ERR", "");
  static constexpr Names kNone{};
  switch (type) {
    case PointType::BinaryInput:
      return kBinary;
    case PointType::DoubleBitInput:
      return kDoubleBit;
    case PointType::BinaryOutput:
      return kOutput;
    case PointType::Counter:
    case PointType::FrozenCounter:
      return kCounter;
    case PointType::AnalogInput:
    case PointType::AnalogOutput:
      return kAnalog;
    case PointType::None:
      break;
  }
  return kNone;
}

// Builds readable text from the separate fields of the code, operation first, for example
// "PULSE_ON, TRIP, CLEAR".
std::string control_code_name(std::uint8_t code) {
  namespace cc = control_code;
  std::string out;
  switch (code & cc::kOperationMask) {
    case cc::kNul:
      out = "NUL";
      break;
    case cc::kPulseOn:
      out = "PULSE_ON";
      break;
    case cc::kPulseOff:
      out = "PULSE_OFF";
      break;
    case cc::kLatchOn:
      out = "LATCH_ON";
      break;
    case cc::kLatchOff:
      out = "LATCH_OFF";
      break;
    default: {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      // Prints the raw operation field as one hex digit, so a field of 10 shows as 0x0A. The mask
      // must not let through more than 15, since the result indexes the digit string directly.
      out = std::string("UNDEFINED (0x0") + kDigits[code & cc::kOperationMask] + ")";
      break;
    }
  }
  switch (code & cc::kTripCloseMask) {
    case cc::kClose:
      out += ", CLOSE";
      break;
    case cc::kTrip:
      out += ", TRIP";
      break;
    // Both bits set is a combination of its own, matching neither close nor trip; with neither bit
    // set nothing is added.
    case cc::kTripCloseMask:
      out += ", RESERVED";
      break;
    default:
      break;
  }
  if ((code & cc::kQueue) != 0) out += ", QUEUE";
  if ((code & cc::kClear) != 0) out += ", CLEAR";
  return out;
}

// Takes the raw octet instead of the enum so that a status received from a peer can be named
// whatever its value. Numbers without a case fall through to the same text as Undefined.
std::string_view command_status_name(std::uint8_t status) {
  switch (static_cast<CommandStatus>(status)) {
    case CommandStatus::Success:
      return "SUCCESS";
    case CommandStatus::Timeout:
      return "TIMEOUT";
    case CommandStatus::NoSelect:
      return "NO_SELECT";
    case CommandStatus::FormatError:
      return "FORMAT_ERROR";
    case CommandStatus::NotSupported:
      return "NOT_SUPPORTED";
    case CommandStatus::AlreadyActive:
      return "ALREADY_ACTIVE";
    case CommandStatus::HardwareError:
      return "HARDWARE_ERROR";
    case CommandStatus::Local:
      return "LOCAL";
    case CommandStatus::TooManyObjects:
      return "TOO_MANY_OBJS";
    case CommandStatus::NotAuthorized:
      return "NOT_AUTHORIZED";
    case CommandStatus::AutomationInhibit:
      return "AUTOMATION_INHIBIT";
    case CommandStatus::ProcessingLimited:
      return "PROCESSING_LIMITED";
    case CommandStatus::OutOfRange:
      return "OUT_OF_RANGE";
    case CommandStatus::DownstreamLocal:
      return "DOWNSTREAM_LOCAL";
    case CommandStatus::AlreadyComplete:
      return "ALREADY_COMPLETE";
    case CommandStatus::Blocked:
      return "BLOCKED";
    case CommandStatus::Canceled:
      return "CANCELLED";
    case CommandStatus::BlockedOtherMaster:
      return "BLOCKED_OTHER_MASTER";
    case CommandStatus::DownstreamFail:
      return "DOWNSTREAM_FAIL";
    case CommandStatus::NonParticipating:
      return "NON_PARTICIPATING";
    case CommandStatus::Undefined:
      return "UNDEFINED";
  }
  return "UNDEFINED";
}

// The field order is fixed and decode_crob reads by offset: code at 0, count at 1, on time at 2,
// off time at 6, status at 10. A change here has to be made there too.
void encode_crob(const Crob& crob, std::vector<std::uint8_t>& out) {
  out.push_back(crob.code);
  out.push_back(crob.count);
  put_u32(crob.on_ms, out);
  put_u32(crob.off_ms, out);
  out.push_back(crob.status);
}

std::optional<Crob> decode_crob(std::span<const std::uint8_t> octets) {
  // Guards the fixed offsets below. Extra octets are accepted and ignored, so the caller advances
  // by the object size itself.
  if (octets.size() < kCrobSize) return std::nullopt;
  return Crob{octets[0], octets[1], get_u32(octets.data() + 2), get_u32(octets.data() + 6), octets[10]};
}

void encode_analog_command(std::uint8_t variation, const AnalogCommand& command,
                           std::vector<std::uint8_t>& out) {
  const ValueKind kind = analog_command_value(variation);
  // An unknown variation appends nothing, not even the status, so the output never holds half an
  // object.
  if (kind == V::None) return;
  write_value(kind, command.value, out);
  out.push_back(command.status);
}

std::optional<AnalogCommand> decode_analog_command(std::uint8_t variation,
                                                   std::span<const std::uint8_t> octets) {
  const ValueKind kind = analog_command_value(variation);
  const std::size_t size = value_size(kind);
  // The extra 1 is the status octet that follows the value. Variation 2 needs 2 + 1 = 3 octets,
  // with the status at index 2.
  if (kind == V::None || octets.size() < size + 1) return std::nullopt;
  return AnalogCommand{read_value(kind, octets.data()), octets[size]};
}

void put_time48(std::uint64_t ms, std::vector<std::uint8_t>& out) {
  bytes::put_le(out, ms, kTime48Size);
}

// Reads kTime48Size octets without a length check; decode_point relies on its size test for this,
// and other callers must make their own.
std::uint64_t read_time48(const std::uint8_t* at) {
  std::uint64_t ms = 0;
  // The octet is widened to 64 bits first because the shifts go past the width of an int. Octets
  // E8 03 followed by zeros give 1000 ms.
  for (std::size_t i = 0; i < kTime48Size; ++i) ms |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return ms;
}

std::optional<std::uint32_t> decode_delay_ms(const ObjectInfo& info, std::span<const std::uint8_t> octets) {
  // Other layouts are refused because their rows have a delay unit of 0, which would turn any
  // reading into a believable delay of 0 ms.
  if (info.layout != L::Delay || octets.size() < 2) return std::nullopt;
  // A reading of 5 gives 5000 ms for 52/1 and 5 ms for 52/2. The largest product, 65535 * 1000,
  // still fits in 32 bits.
  return static_cast<std::uint32_t>(get_u16(octets.data())) * info.delay_unit_ms;
}

}  // namespace dnp3::ieee1815
