#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dnp3 {

// Ordered, so records are written with their keys in declared order.
using Json = nlohmann::ordered_json;

// Settings of one master connection.
struct Dnp3Config {
  std::string id;
  std::string host;
  std::uint16_t port = 20000;
  std::uint16_t master_address = 1;
  std::uint16_t outstation_address = 10;
  std::uint64_t poll_interval_ms = 1000;

  bool operator==(const Dnp3Config&) const = default;
};

// One tag: a point of the outstation named by object group, variation and index.
struct Dnp3Point {
  std::string name;
  std::uint8_t group = 0;
  std::uint8_t variation = 0;
  std::uint16_t index = 0;
  double scale = 1.0;  // carried, never applied by the back end

  bool operator==(const Dnp3Point&) const = default;
};

// A tag with a value; NaN means "the response held no value" and is written as null.
struct Dnp3Value {
  Dnp3Point point;
  double value = 0.0;

  bool operator==(const Dnp3Value&) const = default;
};

std::string default_bind_addr();

// Settings of the outstation server; every field has a default.
struct OutstationConfig {
  std::uint16_t port = 20000;
  std::string bind_addr = default_bind_addr();
  std::uint16_t master_address = 1;
  std::uint16_t outstation_address = 10;
  std::uint16_t analog_count = 10;
  std::uint16_t binary_count = 10;
  std::uint16_t counter_count = 4;

  bool operator==(const OutstationConfig&) const = default;
};

// One buffered change event. `class_` is written under the JSON key "class".
struct OutstationEvent {
  std::uint8_t class_ = 0;
  std::uint8_t group = 0;
  std::uint16_t index = 0;
  double value = 0.0;
  std::uint64_t timestamp = 0;
  std::uint32_t sequence = 0;

  bool operator==(const OutstationEvent&) const = default;
};

// One line of the outstation's activity log.
struct OutstationLogEntry {
  std::uint64_t timestamp = 0;
  std::uint8_t function_code = 0;
  std::string message;

  bool operator==(const OutstationLogEntry&) const = default;
};

// One simulated point of a device template. `period_ms` and `is_bool` use the JSON keys
// "periodMs" and "isBool".
struct SimDnp3PointDef {
  std::string key;
  std::string label;
  std::uint8_t group = 0;
  std::uint8_t variation = 0;
  std::uint16_t index = 0;
  double base = 0.0;
  double variance = 0.0;
  double noise = 0.0;
  std::uint64_t period_ms = 0;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::uint32_t> decimals;
  std::optional<std::string> unit;
  bool is_bool = false;

  bool operator==(const SimDnp3PointDef&) const = default;
};

// A device template for the simulator.
struct SimDnp3Profile {
  std::string id;
  std::string name;
  std::string description;
  std::vector<SimDnp3PointDef> points;

  bool operator==(const SimDnp3Profile&) const = default;
};

// ---- Reading ---------------------------------------------------------------------------------
//
// Records arrive from the interface as JSON objects (keys matched exactly, unknown keys skipped)
// or as arrays in declared order with trailing defaults. The error text names the missing or
// repeated key, or the offending value and the expected type, e.g. "missing field `host`",
// "duplicate field `port`", "invalid value: integer `70000`, expected u16",
// "invalid type: string \"x\", expected f64".

template <class T>
std::expected<T, std::string> read_record(const Json& json);

// A JSON array of records, each read by `read_record`.
template <class T>
std::expected<std::vector<T>, std::string> read_list(const Json& json);

// The scalar readers behind the records, shared with the command layer's argument extraction.
std::expected<std::uint8_t, std::string> read_u8(const Json& json);
std::expected<std::uint16_t, std::string> read_u16(const Json& json);
std::expected<std::uint32_t, std::string> read_u32(const Json& json);
std::expected<std::uint64_t, std::string> read_u64(const Json& json);
std::expected<double, std::string> read_f64(const Json& json);
std::expected<bool, std::string> read_bool(const Json& json);
std::expected<std::string, std::string> read_string(const Json& json);

// A plain JSON parser drops all but one of a repeated key, so the command bridge parses with this
// one instead: it keeps the last value of a repeated key (in the place of its first appearance)
// and records the repetition inside the object under `kDuplicateKeyMarker`, valued with the array
// of repeated keys in the order they were repeated. The record readers and the argument extraction
// turn a repeated key they know into "duplicate field `key`"; a repeated key nobody reads is
// harmless. The marker is not valid UTF-8, so no parsed key can collide with it. Malformed text,
// and nesting deeper than `kMaxJsonDepth`, is an error.
inline const std::string kDuplicateKeyMarker{
    "\xFF"
    "duplicate-key"};
inline constexpr std::size_t kMaxJsonDepth = 128;
std::expected<Json, std::string> parse_json(std::string_view text);

// The first repeated key of an object parsed by `parse_json`, if any.
std::optional<std::string> duplicate_key(const Json& object);

// Whether `key` was repeated in an object parsed by `parse_json`.
bool is_duplicate_key(const Json& object, std::string_view key);

// ---- Writing ---------------------------------------------------------------------------------
//
// Compact, keys in declared order, floats in the shortest form that reads back, non-finite
// floats as null.

Json to_json(const Dnp3Point& point);
Json to_json(const Dnp3Value& value);
Json to_json(const OutstationEvent& event);
Json to_json(const OutstationLogEntry& entry);

// Non-finite floats become null; finite ones are kept exactly.
Json float_json(double value);

// Compact text of a JSON value.
std::string write_json(const Json& json);

}  // namespace dnp3
