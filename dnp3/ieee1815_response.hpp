#pragma once
// What a standard (IEEE 1815) response carries, collected object by object as the object-header
// walker visits it: points as typed records, command echoes, delays and times.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dnp3/ieee1815_objects.hpp"

namespace dnp3::ieee1815 {

// A control relay output block or analog output as the outstation echoed it.
struct CommandEcho {
  std::uint8_t group = 0;
  std::uint8_t variation = 0;
  std::uint16_t index = 0;
  std::uint8_t status = 0;
  Crob crob;             // group 12
  AnalogCommand analog;  // group 41
  bool operator==(const CommandEcho&) const = default;
};

struct ResponseContent {
  std::vector<DecodedPoint> points;
  std::vector<CommandEcho> commands;
  std::optional<std::uint32_t> delay_ms;                       // group 52
  std::optional<std::uint64_t> time_ms;                        // group 50
  std::vector<std::pair<std::uint8_t, std::uint8_t>> unknown;  // objects the catalogue does not know
};

// The walker's visitor on the master's side. A walker calls begin_object for each object header,
// then point for each object of a fixed-size layout (with its index) or packed once for a packed
// layout's run of points.
class ResponseCollector {
 public:
  explicit ResponseCollector(ResponseContent& out) : out_(out) {}

  // The entry the walker sizes the object's points by; nullptr for an object the catalogue does not
  // know, which the walker cannot step over.
  const ObjectInfo* begin_object(std::uint8_t group, std::uint8_t variation);
  void point(std::uint16_t index, std::span<const std::uint8_t> octets);
  void packed(std::uint16_t start, std::uint16_t count, std::span<const std::uint8_t> octets);

 private:
  ResponseContent& out_;
  const ObjectInfo* info_ = nullptr;
  DecodeContext context_;
};

}  // namespace dnp3::ieee1815
