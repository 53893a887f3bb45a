/*
 * Reads and writes object headers, and turns the points behind a header into DecodedPoint records.
 * read_object_header comes first: it fixes the count, the object kind and the octets that belong
 * to the header, and decode_points then appends a record for each value it finds there. read_point
 * decodes the octets of a single object without a header. The writers append to the caller's
 * buffer. Nothing is kept between calls, so a common time has to be passed in by the caller.
 */
#include "dnp3/object_header.hpp"

#include "dnp3/bytes.hpp"

namespace dnp3 {

namespace {

// The largest index a one-octet index prefix can carry.
constexpr std::uint16_t kMaxOneOctetPrefix = 255;
// How a qualifier's range fields read: octets per field, fields, octets of index prefix.
struct QualifierShape {
  std::uint8_t field_size = 0;
  std::uint8_t fields = 0;
  std::uint8_t prefix_size = 0;
};

// Serves reading and writing alike, so both agree on field widths; nullopt marks a qualifier whose
// fields cannot be sized.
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

// Turns the run-time form into a compile-time constant, which value_at needs as its template
// argument.
double value_of(ValueForm form, const std::uint8_t* at, std::uint8_t flags) {
  return with_value_form(form, [&](auto f) { return value_at<decltype(f)::value>(at, flags); });
}

constexpr std::size_t time_octets(TimeForm form) {
  switch (form) {
    case TimeForm::Absolute48:
      return 6;
    case TimeForm::Relative16:
      return 2;
    case TimeForm::None:
      break;
  }
  return 0;
}

}  // namespace

// At least three octets must remain at `offset`: group, variation and qualifier are read before
// any length check.
HeaderRead read_object_header(std::span<const std::uint8_t> fragment, std::size_t offset,
                              const ObjectCatalogue& catalogue, Sizing sizing) {
  ObjectHeader h;
  h.group = fragment[offset];
  h.variation = fragment[offset + 1];
  h.qualifier = fragment[offset + 2];
  h.offset = offset;
  // The catalogue may refuse a qualifier that has a known shape, so both must agree.
  const auto shape = catalogue.accepts(h.qualifier) ? shape_of(h.qualifier) : std::nullopt;
  if (!shape) return {std::nullopt, WalkEnd::UnsupportedQualifier};

  bytes::Reader fields(fragment.subspan(offset + kObjectHeaderPrefix));
  h.field_size = shape->field_size;
  h.prefix_size = shape->prefix_size;
  if (shape->fields == 2) {
    h.start = static_cast<std::uint16_t>(fields.number(shape->field_size));
    h.stop = static_cast<std::uint16_t>(fields.number(shape->field_size));
    // Both ends of the range are included: start 3 and stop 7 make 5 points.
    h.count = static_cast<std::uint16_t>(h.stop - h.start + 1);
  } else if (shape->fields == 1) {
    h.count = static_cast<std::uint16_t>(fields.number(shape->field_size));
  }
  // One check covers all the range fields; the numbers read above mean nothing until it has
  // passed.
  if (fields.ran_short()) return {std::nullopt, WalkEnd::TruncatedHeader};

  h.header_size = kObjectHeaderPrefix + fields.position();
  // An object without a catalogue entry still gives a complete header, with a null kind that
  // decode_points turns away.
  h.kind = catalogue.find(h.group, h.variation);
  h.data = fragment.subspan(offset + h.header_size);
  // `data` runs on to the end of the fragment, so `length` marks where this header's objects stop,
  // cut to the octets really there.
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
  const std::size_t size = value_octets(kind.value);
  // Too few octets leave the value at its default instead of reading past the end.
  if (const auto value = in.take(size); value.size() == size) {
    point.value = value_of(kind.value, value.data(), point.flags.value_or(0));
  }
  // A relative time is stored here as the bare offset, with no common time added.
  if (kind.time != TimeForm::None) point.time_ms = in.number(time_octets(kind.time));
  return point;
}

void decode_points(const ObjectHeader& header, std::vector<DecodedPoint>& out,
                   std::optional<std::uint64_t> common_time_ms) {
  const ObjectKind* const kind = header.kind;
  if (kind == nullptr || kind->value == ValueForm::None || kind->type == PointType::None) return;
  // The time follows the flags and the value.
  const std::size_t time_at = (kind->flags ? 1 : 0) + value_octets(kind->value);
  const std::size_t time_size = time_octets(kind->time);
  // The reads below use fixed offsets into each object, so a kind whose size cannot hold flags,
  // value and time is skipped whole. With flags, a four-octet value and a six-octet time, the time
  // starts at 5 and the size must be at least 11.
  if (kind->packed_bits == 0 && kind->size < time_at + time_size) return;
  out.reserve(out.size() + points_available(header));
  for_each_value(header, [&](std::uint16_t index, double value, std::span<const std::uint8_t> octets) {
    DecodedPoint point{kind->type, index, header.group, header.variation, value, std::nullopt, std::nullopt};
    if (!octets.empty()) {
      if (kind->flags) point.flags = octets[0];
      if (time_size != 0) {
        const std::uint64_t time = bytes::load_le(octets.data() + time_at, time_size);
        // A relative time without a common time before it says nothing.
        if (kind->time == TimeForm::Absolute48) point.time_ms = time;
        // A common time of 1000 and an offset of 250 give 1250.
        if (kind->time == TimeForm::Relative16 && common_time_ms) point.time_ms = *common_time_ms + time;
      }
    }
    out.push_back(point);
  });
}

// `wide` must be true when start or stop exceeds 255, as the narrow form writes one octet for
// each.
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
  // Only a qualifier with a single count field gets a count; for others the header ends after the
  // qualifier.
  if (const auto shape = shape_of(qualifier); shape && shape->fields == 1) {
    bytes::put_le(out, count, shape->field_size);
  }
}

void put_single_point_header(std::vector<std::uint8_t>& out, std::uint8_t group, std::uint8_t variation,
                             std::uint16_t index) {
  const bool wide = index > kMaxOneOctetPrefix;
  put_count_header(out, group, variation, wide ? kQualifierCountPrefixed16 : kQualifierCountPrefixed8, 1);
  // The prefix width must match the qualifier chosen above: index 255 goes out as one octet, 256
  // as 00 01, low octet first. The object's own octets are left for the caller to append.
  bytes::put_le(out, index, wide ? 2 : 1);
}

}  // namespace dnp3
