#include "dnp3/object_header.hpp"

#include "dnp3/bytes.hpp"

namespace dnp3 {

namespace {

// The largest index a one-octet index prefix can carry.
constexpr std::uint16_t kMaxOneOctetPrefix = 255;
constexpr std::uint8_t kBinaryStateBit0 = 0x01;
constexpr std::uint8_t kFlagsStateBit7 = 0x80;
constexpr unsigned kFlagsDoubleBitShift = 6;

// How a qualifier's range fields read: octets per field, fields, octets of index prefix.
struct QualifierShape {
  std::uint8_t field_size = 0;
  std::uint8_t fields = 0;
  std::uint8_t prefix_size = 0;
};

std::optional<QualifierShape> shape_of(std::uint8_t qualifier) {
  switch (qualifier) {
    case kQualifierStartStop8:
      return QualifierShape{1, 2, 0};
    case kQualifierStartStop16:
      return QualifierShape{2, 2, 0};
    case kQualifierAll:
      return QualifierShape{0, 0, 0};
    case kQualifierCount8:
      return QualifierShape{1, 1, 0};
    case kQualifierCount16:
      return QualifierShape{2, 1, 0};
    case kQualifierCountPrefixed8:
      return QualifierShape{1, 1, 1};
    case kQualifierCountPrefixed16:
      return QualifierShape{2, 1, 2};
    default:
      return std::nullopt;
  }
}

double value_of(ValueForm form, bytes::Reader& in, std::optional<std::uint8_t> flags) {
  switch (form) {
    case ValueForm::None:
    case ValueForm::PackedBit:
    case ValueForm::PackedDoubleBit:
      return 0.0;
    case ValueForm::OctetBit0:
      return (in.u8() & kBinaryStateBit0) != 0 ? 1.0 : 0.0;
    case ValueForm::FlagsBit7:
      return (flags.value_or(0) & kFlagsStateBit7) != 0 ? 1.0 : 0.0;
    case ValueForm::FlagsDoubleBit:
      return static_cast<double>(flags.value_or(0) >> kFlagsDoubleBitShift);
    case ValueForm::U16:
      return in.u16();
    case ValueForm::U32:
      return in.u32();
    case ValueForm::S16:
      return in.s16();
    case ValueForm::S32:
      return in.s32();
    case ValueForm::F32:
      return static_cast<double>(in.f32());
    case ValueForm::F64:
      return in.f64();
    case ValueForm::Time48:
      return static_cast<double>(in.u48());
    case ValueForm::Time64:
      return static_cast<double>(in.u64());
    case ValueForm::Crob:
      return in.u8();  // the control code
  }
  return 0.0;
}

}  // namespace

HeaderRead read_object_header(std::span<const std::uint8_t> fragment, std::size_t offset,
                              const ObjectCatalogue& catalogue, Sizing sizing) {
  ObjectHeader h;
  h.group = fragment[offset];
  h.variation = fragment[offset + 1];
  h.qualifier = fragment[offset + 2];
  h.offset = offset;
  const auto shape = catalogue.accepts(h.qualifier) ? shape_of(h.qualifier) : std::nullopt;
  if (!shape) return {std::nullopt, WalkEnd::UnsupportedQualifier};

  bytes::Reader fields(fragment.subspan(offset + kObjectHeaderPrefix));
  h.field_size = shape->field_size;
  h.prefix_size = shape->prefix_size;
  if (shape->fields == 2) {
    h.start = static_cast<std::uint16_t>(fields.number(shape->field_size));
    h.stop = static_cast<std::uint16_t>(fields.number(shape->field_size));
    h.count = static_cast<std::uint16_t>(h.stop - h.start + 1);
  } else if (shape->fields == 1) {
    h.count = static_cast<std::uint16_t>(fields.number(shape->field_size));
  }
  if (fields.ran_short()) return {std::nullopt, WalkEnd::TruncatedHeader};

  h.header_size = kObjectHeaderPrefix + fields.position();
  h.kind = catalogue.find(h.group, h.variation);
  h.data = fragment.subspan(offset + h.header_size);
  h.length = std::min(object_data_length(h.kind, sizing, h.count, h.prefix_size), h.data.size());
  return {h, WalkEnd::Complete};
}

DecodedPoint read_point(const ObjectKind& kind, std::span<const std::uint8_t> octets) {
  DecodedPoint point;
  point.type = kind.type;
  point.group = kind.group;
  point.variation = kind.variation;
  bytes::Reader in(octets);
  if (kind.flags) point.flags = in.u8();
  point.value = value_of(kind.value, in, point.flags);
  if (kind.time == TimeForm::Absolute48) point.time_ms = in.u48();
  if (kind.time == TimeForm::Relative16) point.time_ms = in.u16();
  return point;
}

void decode_points(const ObjectHeader& header, std::vector<DecodedPoint>& out,
                   std::optional<std::uint64_t> common_time_ms) {
  const ObjectKind* const kind = header.kind;
  if (kind == nullptr || kind->value == ValueForm::None || kind->type == PointType::None) return;
  const auto base = [&](std::uint16_t index) {
    DecodedPoint point;
    point.type = kind->type;
    point.index = index;
    point.group = header.group;
    point.variation = header.variation;
    return point;
  };
  for_each_point(header, [&](std::uint16_t index, std::span<const std::uint8_t> octets, std::uint8_t bits) {
    if (kind->packed_bits != 0) {
      DecodedPoint point = base(index);
      point.value = bits;
      out.push_back(point);
      return;
    }
    DecodedPoint point = read_point(*kind, octets);
    point.index = index;
    if (kind->time == TimeForm::Relative16) {
      // A relative time without a common time before it says nothing.
      if (common_time_ms) {
        point.time_ms = *common_time_ms + *point.time_ms;
      } else {
        point.time_ms.reset();
      }
    }
    out.push_back(point);
  });
}

void put_range_header(std::vector<std::uint8_t>& out, std::uint8_t group, std::uint8_t variation,
                      std::uint16_t start, std::uint16_t stop, bool wide) {
  out.push_back(group);
  out.push_back(variation);
  out.push_back(wide ? kQualifierStartStop16 : kQualifierStartStop8);
  const std::size_t size = wide ? 2 : 1;
  bytes::put_le(out, start, size);
  bytes::put_le(out, stop, size);
}

void put_count_header(std::vector<std::uint8_t>& out, std::uint8_t group, std::uint8_t variation,
                      std::uint8_t qualifier, std::uint16_t count) {
  out.push_back(group);
  out.push_back(variation);
  out.push_back(qualifier);
  if (const auto shape = shape_of(qualifier); shape && shape->fields == 1) {
    bytes::put_le(out, count, shape->field_size);
  }
}

void put_single_point_header(std::vector<std::uint8_t>& out, std::uint8_t group, std::uint8_t variation,
                             std::uint16_t index) {
  const bool wide = index > kMaxOneOctetPrefix;
  put_count_header(out, group, variation, wide ? kQualifierCountPrefixed16 : kQualifierCountPrefixed8, 1);
  bytes::put_le(out, index, wide ? 2 : 1);
}

}  // namespace dnp3
