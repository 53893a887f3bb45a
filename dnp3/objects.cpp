#include "dnp3/objects.hpp"

#include <spdlog/spdlog.h>

#include "dnp3/application.hpp"
#include "dnp3/object_header.hpp"
#include "dnp3/profile_dialect.hpp"

namespace dnp3 {
namespace {

// The object as the walker would have read it, from the fields of a parsed response.
ObjectHeader object_of(const ObjectKind& kind, std::uint16_t start, std::uint16_t count,
                       std::uint8_t prefix_size, std::span<const std::uint8_t> data) {
  ObjectHeader header;
  header.group = kind.group;
  header.variation = kind.variation;
  header.start = start;
  header.count = count;
  header.prefix_size = prefix_size;
  header.kind = &kind;
  header.data = data;
  return header;
}

// Values are filed under one canonical group and variation, so a tag finds them whichever
// variation the outstation chose.
void append_points(const ObjectKind& kind, const ObjectHeader& header, std::vector<Dnp3PointValue>& out) {
  // Room for every point first, then each written in place: a push per point would cost a call
  // and a capacity check each, several times the decoding itself.
  const std::size_t first = out.size();
  out.resize(first + points_available(header));
  Dnp3PointValue* point = out.data() + first;
  const std::size_t visited =
      for_each_value(header, [&](std::uint16_t index, double value, std::span<const std::uint8_t>) {
        *point++ = {value, index, kind.filed_group, kind.filed_variation};
      });
  out.resize(first + visited);
}

std::vector<Dnp3PointValue> parse_packed(std::span<const std::uint8_t> data, std::uint16_t start,
                                         std::uint16_t count, std::uint8_t object_group) {
  std::vector<Dnp3PointValue> points;
  const ObjectKind* const kind = dialect_catalogue().find(object_group, kPackedVariation);
  append_points(*kind, object_of(*kind, start, count, 0, data), points);
  return points;
}

}  // namespace

// The one line this layer writes to the logging facade.
void debug_unsupported_object(std::uint8_t object_group, std::uint8_t variation) {
  spdlog::debug("Unsupported DNP3 object: Group {} Var {}", object_group, variation);
}

std::vector<Dnp3PointValue> parse_binary_input_packed(std::span<const std::uint8_t> data, std::uint16_t start,
                                                      std::uint16_t count) {
  return parse_packed(data, start, count, group::kBinaryInput);
}

std::vector<Dnp3PointValue> parse_binary_output_packed(std::span<const std::uint8_t> data,
                                                       std::uint16_t start, std::uint16_t count) {
  return parse_packed(data, start, count, group::kBinaryOutput);
}

void parse_objects_into(std::uint8_t object_group, std::uint8_t variation, std::uint16_t start,
                        std::uint16_t count, std::uint8_t prefix_size, std::span<const std::uint8_t> data,
                        std::vector<Dnp3PointValue>& out) {
  parse_objects_into(dialect_catalogue(), object_group, variation, start, count, prefix_size, data, out);
}

void parse_objects_into(const ObjectCatalogue& catalogue, std::uint8_t object_group, std::uint8_t variation,
                        std::uint16_t start, std::uint16_t count, std::uint8_t prefix_size,
                        std::span<const std::uint8_t> data, std::vector<Dnp3PointValue>& out) {
  // The master keeps the points of the objects its catalogue files somewhere; every other object is
  // unsupported here, whatever else the catalogue says of it.
  const ObjectKind* const kind = catalogue.find(object_group, variation);
  if (kind == nullptr || kind->filed_group == 0 || kind->value == ValueForm::None) {
    debug_unsupported_object(object_group, variation);
    return;
  }
  append_points(*kind, object_of(*kind, start, count, prefix_size, data), out);
}

std::vector<Dnp3PointValue> parse_objects(std::uint8_t object_group, std::uint8_t variation,
                                          std::uint16_t start, std::uint16_t count, std::uint8_t prefix_size,
                                          std::span<const std::uint8_t> data) {
  return parse_objects(dialect_catalogue(), object_group, variation, start, count, prefix_size, data);
}

std::vector<Dnp3PointValue> parse_objects(const ObjectCatalogue& catalogue, std::uint8_t object_group,
                                          std::uint8_t variation, std::uint16_t start, std::uint16_t count,
                                          std::uint8_t prefix_size, std::span<const std::uint8_t> data) {
  std::vector<Dnp3PointValue> points;
  parse_objects_into(catalogue, object_group, variation, start, count, prefix_size, data, points);
  return points;
}

}  // namespace dnp3
