#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace dnp3 {

struct ObjectCatalogue;

// One decoded point, filed under the canonical group and variation of its object.
struct Dnp3PointValue {
  double value = 0.0;
  std::uint16_t index = 0;
  std::uint8_t group = 0;
  std::uint8_t variation = 0;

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

std::vector<Dnp3PointValue> parse_binary_input_packed(std::span<const std::uint8_t> data, std::uint16_t start,
                                                      std::uint16_t count);
std::vector<Dnp3PointValue> parse_binary_output_packed(std::span<const std::uint8_t> data,
                                                       std::uint16_t start, std::uint16_t count);

}  // namespace dnp3
