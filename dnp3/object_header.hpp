#pragma once
// The object layer: what each group and variation is (a profile's catalogue), how an object header
// reads (qualifier, range or count, index prefix), one walker over the headers of a fragment, and
// the decoding of the points an object carries. Everyone who reads objects goes through here.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dnp3/bytes.hpp"

namespace dnp3 {

// Where a binary point's state lies: bit 0 of its own octet (the system's own form), bit 7 of the
// flag octet, or bits 6 and 7 of it for a double-bit point.
inline constexpr std::uint8_t kOctetStateBit = 0x01;
inline constexpr std::uint8_t kFlagsStateBit = 0x80;
inline constexpr unsigned kFlagsDoubleBitShift = 6;

// Qualifiers. The one-octet forms are the everyday ones; the two-octet forms carry databases and
// indices beyond 255.
inline constexpr std::uint8_t kQualifierStartStop8 = 0x00;
inline constexpr std::uint8_t kQualifierStartStop16 = 0x01;
inline constexpr std::uint8_t kQualifierAll = 0x06;
inline constexpr std::uint8_t kQualifierCount8 = 0x07;
inline constexpr std::uint8_t kQualifierCount16 = 0x08;
inline constexpr std::uint8_t kQualifierCountPrefixed8 = 0x17;
inline constexpr std::uint8_t kQualifierCountPrefixed16 = 0x28;

// Group, variation and qualifier: the part of every object header before its range fields.
inline constexpr std::size_t kObjectHeaderPrefix = 3;

// What kind of point an object describes, across profiles.
enum class PointType : std::uint8_t {
  None,
  BinaryInput,
  DoubleBitInput,
  BinaryOutput,
  Counter,
  FrozenCounter,
  AnalogInput,
  AnalogOutput,
};

// How the value of one point is written.
enum class ValueForm : std::uint8_t {
  None,             // no value: class data, or an object only stepped over
  PackedBit,        // one bit per point
  PackedDoubleBit,  // two bits per point
  OctetBit0,        // one octet, the state in bit 0 (the system's own binary form)
  FlagsBit7,        // the flag octet is the point, the state in bit 7
  FlagsDoubleBit,   // the flag octet is the point, the state in bits 6 and 7
  U16,
  U32,
  S16,
  S32,
  F32,
  F64,
  Time48,  // milliseconds since the Unix epoch in six octets
  Time64,  // milliseconds since the Unix epoch in eight octets
  Crob,    // control code, count, on time, off time (and a status octet where `status` says)
};

// Where a point carries a time after its value.
enum class TimeForm : std::uint8_t {
  None,
  Absolute48,  // six octets of milliseconds since the Unix epoch
  Relative16,  // two octets of milliseconds after the object's common time
};

// One group and variation of a profile.
struct ObjectKind {
  std::uint8_t group = 0;
  std::uint8_t variation = 0;
  // Octets one point occupies (flags, value, time, status), not counting an index prefix; 0 for
  // packed and for objects whose points are not described (class data).
  std::uint8_t size = 0;
  // Octets one point is taken to occupy when the master steps over the objects of a response.
  // Equal to `size` except where a profile's response reader was defined with other figures.
  std::uint8_t response_size = 0;
  std::uint8_t packed_bits = 0;  // 1 or 2 for packed variations, else 0
  bool flags = false;            // a flag octet comes first
  ValueForm value = ValueForm::None;
  TimeForm time = TimeForm::None;
  bool status = false;  // a status octet comes last (command objects)
  PointType type = PointType::None;
  // The group and variation the master files a point under, so a tag finds it whichever variation
  // the outstation chose; 0 when the master keeps no points of this object.
  std::uint8_t filed_group = 0;
  std::uint8_t filed_variation = 0;
  std::string_view label{};
  std::string_view unit{};  // of the value, where it has one ("ms")
};

// How much of a fragment an object's points occupy.
enum class Sizing : std::uint8_t {
  Layout,        // by each point's true size (`size`)
  ResponseStep,  // by the master's response figures (`response_size`)
};

// The objects and qualifiers one profile knows.
struct ObjectCatalogue {
  std::span<const ObjectKind> kinds;
  std::span<const std::uint8_t> qualifiers;
  // Whether the master reports a point's flags and time along with its value.
  bool reports_quality = false;

  const ObjectKind* find(std::uint8_t group, std::uint8_t variation) const {
    for (const auto& kind : kinds) {
      if (kind.group == group && kind.variation == variation) return &kind;
    }
    return nullptr;
  }
  bool accepts(std::uint8_t qualifier) const {
    for (const auto q : qualifiers) {
      if (q == qualifier) return true;
    }
    return false;
  }
};

// One object header of a fragment, with where its points lie.
struct ObjectHeader {
  std::uint8_t group = 0;
  std::uint8_t variation = 0;
  std::uint8_t qualifier = 0;
  std::uint16_t start = 0;  // index of the first point; 0 unless the qualifier gives a range
  std::uint16_t stop = 0;   // as written, for the range qualifiers
  // Points the header announces: (stop - start + 1) modulo 65536 for a range, the count otherwise,
  // 0 for "all points".
  std::uint16_t count = 0;
  std::uint8_t field_size = 0;       // octets of each range or count field: 0, 1 or 2
  std::uint8_t prefix_size = 0;      // octets of index before each point: 0, 1 (0x17) or 2 (0x28)
  std::size_t offset = 0;            // where the header starts in the fragment
  std::size_t header_size = 0;       // group, variation, qualifier and range fields
  const ObjectKind* kind = nullptr;  // nothing when the catalogue does not know the pair
  // Octets the points occupy as announced, cut to what the fragment holds. 0 for an object whose
  // points the catalogue does not describe.
  std::size_t length = 0;
  // Every octet from the end of the header to the end of the fragment; the points are its first
  // `length` octets.
  std::span<const std::uint8_t> data;

  bool is_range() const { return qualifier == kQualifierStartStop8 || qualifier == kQualifierStartStop16; }
  std::span<const std::uint8_t> points() const { return data.first(length); }
  std::size_t end() const { return offset + header_size + length; }
};

// Octets an object of `count` points occupies after its header: packed bits, or the point size and
// index prefix per point.
constexpr std::size_t object_data_length(const ObjectKind* kind, Sizing sizing, std::uint16_t count,
                                         std::uint8_t prefix_size) {
  if (kind == nullptr) return std::size_t{prefix_size} * count;
  if (kind->packed_bits != 0) return (std::size_t{count} * kind->packed_bits + 7) / 8;
  const std::size_t size = sizing == Sizing::Layout ? kind->size : kind->response_size;
  return (size + prefix_size) * std::size_t{count};
}

enum class WalkEnd : std::uint8_t {
  Complete,              // every header was read
  TruncatedHeader,       // the last header's range fields were cut off
  UnsupportedQualifier,  // a qualifier the profile does not know; the next header cannot be found
  Stopped,               // the visitor asked to stop
};

struct WalkResult {
  WalkEnd end = WalkEnd::Complete;
  std::size_t offset = 0;  // where the walk stopped: the fragment's end, or the header it could not read
};

// The header at `offset` (which leaves at least kObjectHeaderPrefix octets), or why it cannot be read.
struct HeaderRead {
  std::optional<ObjectHeader> header;
  WalkEnd failure = WalkEnd::Complete;
};
HeaderRead read_object_header(std::span<const std::uint8_t> fragment, std::size_t offset,
                              const ObjectCatalogue& catalogue, Sizing sizing);

// Calls `visit(const ObjectHeader&)` for each object header from `offset` on; a visitor that returns
// bool stops the walk by returning false. An object the catalogue does not know occupies its index
// prefixes only, so the walk goes on at what follows.
template <class Visit>
WalkResult walk_objects(std::span<const std::uint8_t> fragment, std::size_t offset,
                        const ObjectCatalogue& catalogue, Sizing sizing, Visit&& visit) {
  while (offset + kObjectHeaderPrefix <= fragment.size()) {
    const auto read = read_object_header(fragment, offset, catalogue, sizing);
    if (!read.header) return {read.failure, offset};
    if constexpr (std::is_same_v<std::invoke_result_t<Visit&, const ObjectHeader&>, bool>) {
      if (!visit(*read.header)) return {WalkEnd::Stopped, read.header->end()};
    } else {
      visit(*read.header);
    }
    offset = read.header->end();
  }
  return {WalkEnd::Complete, offset};
}

// ---- Points ---------------------------------------------------------------------------------------

// One point as an object carries it.
struct DecodedPoint {
  PointType type = PointType::None;
  std::uint16_t index = 0;
  std::uint8_t group = 0;  // as the object was reported
  std::uint8_t variation = 0;
  double value = 0.0;
  std::optional<std::uint8_t> flags;     // the flag octet, where the object has one
  std::optional<std::uint64_t> time_ms;  // milliseconds since the Unix epoch, where the object has a time

  bool operator==(const DecodedPoint&) const = default;
};

// The value a point's octets (after any index prefix) hold in `kind`'s form; the flags and time
// where the kind carries them. Octets cut off read as 0.
DecodedPoint read_point(const ObjectKind& kind, std::span<const std::uint8_t> octets);

// Octets the value of `form` occupies, after the flag octet where the object has one.
constexpr std::size_t value_octets(ValueForm form) {
  switch (form) {
    case ValueForm::OctetBit0:
    case ValueForm::Crob:  // the control code; the rest of the command is not its value
      return 1;
    case ValueForm::U16:
    case ValueForm::S16:
      return 2;
    case ValueForm::U32:
    case ValueForm::S32:
    case ValueForm::F32:
      return 4;
    case ValueForm::Time48:
      return 6;
    case ValueForm::F64:
    case ValueForm::Time64:
      return 8;
    case ValueForm::None:
    case ValueForm::PackedBit:
    case ValueForm::PackedDoubleBit:
    case ValueForm::FlagsBit7:
    case ValueForm::FlagsDoubleBit:
      break;
  }
  return 0;
}

// The value of one point written in `Form`, whose value octets start at `at`; `flags` is the
// point's flag octet, which holds the state for the forms that keep it there. The one reading of
// every value form.
template <ValueForm Form>
double value_at(const std::uint8_t* at, std::uint8_t flags) {
  using bytes::load_le;
  if constexpr (Form == ValueForm::OctetBit0) {
    return (at[0] & kOctetStateBit) != 0 ? 1.0 : 0.0;
  } else if constexpr (Form == ValueForm::FlagsBit7) {
    return (flags & kFlagsStateBit) != 0 ? 1.0 : 0.0;
  } else if constexpr (Form == ValueForm::FlagsDoubleBit) {
    return static_cast<double>(flags >> kFlagsDoubleBitShift);
  } else if constexpr (Form == ValueForm::U16) {
    return load_le<std::uint16_t>(at);
  } else if constexpr (Form == ValueForm::U32) {
    return load_le<std::uint32_t>(at);
  } else if constexpr (Form == ValueForm::S16) {
    return static_cast<std::int16_t>(load_le<std::uint16_t>(at));
  } else if constexpr (Form == ValueForm::S32) {
    return static_cast<std::int32_t>(load_le<std::uint32_t>(at));
  } else if constexpr (Form == ValueForm::F32) {
    return static_cast<double>(std::bit_cast<float>(load_le<std::uint32_t>(at)));
  } else if constexpr (Form == ValueForm::F64) {
    return std::bit_cast<double>(load_le<std::uint64_t>(at));
  } else if constexpr (Form == ValueForm::Time48 || Form == ValueForm::Time64) {
    return static_cast<double>(load_le(at, value_octets(Form)));
  } else if constexpr (Form == ValueForm::Crob) {
    return at[0];
  } else {
    return 0.0;  // no value of its own: packed points are read bit by bit, class data has none
  }
}

// Calls `visit(std::integral_constant<ValueForm, F>)` for `form`, so that a loop over the points of
// one object settles how to read their values once, before the first point.
template <class Visit>
decltype(auto) with_value_form(ValueForm form, Visit&& visit) {
  const auto as = [&]<ValueForm F>() -> decltype(auto) {
    return visit(std::integral_constant<ValueForm, F>{});
  };
  switch (form) {
    case ValueForm::OctetBit0:
      return as.template operator()<ValueForm::OctetBit0>();
    case ValueForm::FlagsBit7:
      return as.template operator()<ValueForm::FlagsBit7>();
    case ValueForm::FlagsDoubleBit:
      return as.template operator()<ValueForm::FlagsDoubleBit>();
    case ValueForm::U16:
      return as.template operator()<ValueForm::U16>();
    case ValueForm::U32:
      return as.template operator()<ValueForm::U32>();
    case ValueForm::S16:
      return as.template operator()<ValueForm::S16>();
    case ValueForm::S32:
      return as.template operator()<ValueForm::S32>();
    case ValueForm::F32:
      return as.template operator()<ValueForm::F32>();
    case ValueForm::F64:
      return as.template operator()<ValueForm::F64>();
    case ValueForm::Time48:
      return as.template operator()<ValueForm::Time48>();
    case ValueForm::Time64:
      return as.template operator()<ValueForm::Time64>();
    case ValueForm::Crob:
      return as.template operator()<ValueForm::Crob>();
    case ValueForm::None:
    case ValueForm::PackedBit:
    case ValueForm::PackedDoubleBit:
      break;
  }
  return as.template operator()<ValueForm::None>();
}

// How many of the points `header` announces the fragment holds whole.
constexpr std::size_t points_available(const ObjectHeader& header) {
  const ObjectKind* const kind = header.kind;
  if (kind == nullptr) return 0;
  if (kind->packed_bits != 0)
    return std::min<std::size_t>(header.count, header.data.size() * 8 / kind->packed_bits);
  if (kind->size == 0) return 0;
  return std::min<std::size_t>(header.count,
                               header.data.size() / (std::size_t{kind->size} + header.prefix_size));
}

// Calls `visit(index, octets, bits)` for every point in order: for a non-packed object `octets` are
// the point's octets after its index prefix (`kind->size` of them), for a packed one `octets` is
// empty and `bits` holds the point's bits. Points cut
// off by the end of the fragment are left out, and so is every point after them; an object the
// catalogue does not describe has none. Returns how many points were visited.
template <class Visit>
std::size_t for_each_point(const ObjectHeader& header, Visit&& visit) {
  const ObjectKind* const kind = header.kind;
  const std::size_t available = points_available(header);
  if (available == 0) return 0;
  const auto data = header.data;
  if (kind->packed_bits != 0) {
    const std::size_t bits = kind->packed_bits;
    const auto mask = static_cast<std::uint8_t>((1U << bits) - 1);
    for (std::size_t j = 0; j < available; ++j) {
      const std::size_t bit = j * bits;
      visit(static_cast<std::uint16_t>(header.start + j), std::span<const std::uint8_t>{},
            static_cast<std::uint8_t>(data[bit / 8] >> (bit % 8) & mask));
    }
    return available;
  }
  const std::size_t stride = std::size_t{kind->size} + header.prefix_size;
  // Only the low sixteen bits of an index prefix can name a point.
  const std::size_t index_octets = std::min<std::size_t>(header.prefix_size, 2);
  const std::uint8_t* at = data.data();
  for (std::size_t j = 0; j < available; ++j, at += stride) {
    std::uint16_t index = static_cast<std::uint16_t>(header.start + j);
    if (index_octets == 1) index = at[0];
    if (index_octets == 2) index = static_cast<std::uint16_t>(at[0] | at[1] << 8);
    visit(index, std::span<const std::uint8_t>(at + header.prefix_size, kind->size), std::uint8_t{0});
  }
  return available;
}

// Calls `visit(index, value, octets)` for every point of an object whose points carry values, in
// order and cut off as for_each_point: `octets` are the point's octets after its index prefix
// (empty for packed points, whose value is their bits). Returns how many points were visited.
template <class Visit>
std::size_t for_each_value(const ObjectHeader& header, Visit&& visit) {
  const ObjectKind* const kind = header.kind;
  if (kind == nullptr || kind->value == ValueForm::None) return 0;
  if (kind->packed_bits != 0) {
    return for_each_point(header,
                          [&](std::uint16_t index, std::span<const std::uint8_t> octets, std::uint8_t bits) {
                            visit(index, static_cast<double>(bits), octets);
                          });
  }
  const std::size_t value_offset = kind->flags ? 1 : 0;
  // A catalogue entry too small for its own value gives nothing rather than a read past the point.
  if (kind->size < value_offset + value_octets(kind->value)) return 0;
  return with_value_form(kind->value, [&](auto form) {
    return for_each_point(
        header, [&](std::uint16_t index, std::span<const std::uint8_t> octets, std::uint8_t) {
          const std::uint8_t flags = value_offset != 0 ? octets[0] : std::uint8_t{0};
          visit(index, value_at<decltype(form)::value>(octets.data() + value_offset, flags), octets);
        });
  });
}

// Appends the points of one object to `out`; objects without values give none. `common_time_ms`
// is the time relative-time points count from, where a profile has one.
void decode_points(const ObjectHeader& header, std::vector<DecodedPoint>& out,
                   std::optional<std::uint64_t> common_time_ms = std::nullopt);

// ---- Writing headers --------------------------------------------------------------------------

// A range header: one-octet start and stop unless `wide`.
void put_range_header(std::vector<std::uint8_t>& out, std::uint8_t group, std::uint8_t variation,
                      std::uint16_t start, std::uint16_t stop, bool wide);
// A header whose qualifier takes a count (0x07, 0x08, 0x17, 0x28) or nothing (0x06).
void put_count_header(std::vector<std::uint8_t>& out, std::uint8_t group, std::uint8_t variation,
                      std::uint8_t qualifier, std::uint16_t count);
// The header of one point addressed by index: one index octet while it suffices (0x17), two beyond
// that (0x28), so no index is cut short. The caller appends the point after it.
void put_single_point_header(std::vector<std::uint8_t>& out, std::uint8_t group, std::uint8_t variation,
                             std::uint16_t index);

}  // namespace dnp3
