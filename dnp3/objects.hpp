#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dnp3/object_header.hpp"

namespace dnp3 {

// One decoded point, filed under the canonical group and variation of its object.
struct Dnp3PointValue {
  double value = 0.0;
  std::uint16_t index = 0;
  std::uint8_t group = 0;
  std::uint8_t variation = 0;
  // Where the profile reports a point's quality: its flag octet and its own time.
  std::optional<std::uint8_t> flags{};
  std::optional<std::uint64_t> time_ms{};

  bool operator==(const Dnp3PointValue&) const = default;
};

// Decodes the points of one object. Unsupported objects give no points (with a debug line);
// points that run past the end of the data are left out.
std::vector<Dnp3PointValue> parse_objects(std::uint8_t group, std::uint8_t variation, std::uint16_t start,
                                          std::uint16_t count, std::uint8_t prefix_size,
                                          std::span<const std::uint8_t> data);

// The same, appending to `out`: a caller that decodes every response into one list it keeps
// allocates nothing once that list has grown.
void parse_objects_into(std::uint8_t group, std::uint8_t variation, std::uint16_t start, std::uint16_t count,
                        std::uint8_t prefix_size, std::span<const std::uint8_t> data,
                        std::vector<Dnp3PointValue>& out);

// Both as above, by a wire profile's catalogue instead of the dialect's.
std::vector<Dnp3PointValue> parse_objects(const ObjectCatalogue& catalogue, std::uint8_t group,
                                          std::uint8_t variation, std::uint16_t start, std::uint16_t count,
                                          std::uint8_t prefix_size, std::span<const std::uint8_t> data);
void parse_objects_into(const ObjectCatalogue& catalogue, std::uint8_t group, std::uint8_t variation,
                        std::uint16_t start, std::uint16_t count, std::uint8_t prefix_size,
                        std::span<const std::uint8_t> data, std::vector<Dnp3PointValue>& out);

// Said once per object the master keeps no points of.
void debug_unsupported_object(std::uint8_t group, std::uint8_t variation);

// Calls `visit(const Dnp3PointValue&)` for each point of `object` the master keeps, filed under its
// kind's filed group and variation. With `quality` (a profile whose points carry it) the point
// brings its flags and time too, a relative time counted from `common_time_ms`.
template <class Visit>
void for_each_filed_point(const ObjectHeader& object, bool quality,
                          std::optional<std::uint64_t> common_time_ms, std::vector<DecodedPoint>& scratch,
                          Visit&& visit) {
  const ObjectKind* const kind = object.kind;
  if (kind == nullptr || kind->filed_group == 0 || kind->value == ValueForm::None) {
    debug_unsupported_object(object.group, object.variation);
    return;
  }
  if (!quality) {
    for_each_value(object, [&](std::uint16_t index, double value, std::span<const std::uint8_t>) {
      visit(Dnp3PointValue{value, index, kind->filed_group, kind->filed_variation});
    });
    return;
  }
  scratch.clear();
  decode_points(object, scratch, common_time_ms);
  for (const auto& point : scratch) {
    visit(Dnp3PointValue{point.value, point.index, kind->filed_group, kind->filed_variation, point.flags,
                         point.time_ms});
  }
}

std::vector<Dnp3PointValue> parse_binary_input_packed(std::span<const std::uint8_t> data, std::uint16_t start,
                                                      std::uint16_t count);
std::vector<Dnp3PointValue> parse_binary_output_packed(std::span<const std::uint8_t> data,
                                                       std::uint16_t start, std::uint16_t count);

}  // namespace dnp3
