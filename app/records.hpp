#pragma once
// The bridge's records: the plain structs of dnp3/types as the interface sends and reads them in
// JSON, and the strict JSON parser the bridge reads every message with.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnp3/object_header.hpp"
#include "dnp3/types.hpp"

namespace app {

// Ordered, so records are written with their keys in declared order.
using Json = nlohmann::ordered_json;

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

Json to_json(const dnp3::Dnp3Point& point);
Json to_json(const dnp3::Dnp3Value& value);
// {"type", "index", "group", "variation", "value", "flags", "time"}; null where unknown.
Json to_json(const dnp3::DecodedPoint& point);
Json to_json(const dnp3::OutstationEvent& event);
Json to_json(const dnp3::OutstationLogEntry& entry);
// The records the interface sends, written back in the form it sent them.
Json to_json(const dnp3::Dnp3Config& config);
Json to_json(const dnp3::OutstationConfig& config);
Json to_json(const dnp3::SimDnp3Profile& profile);

// Non-finite floats become null; finite ones are kept exactly.
Json float_json(double value);

// Compact text of a JSON value.
std::string write_json(const Json& json);

// ---- Writing text straight away ------------------------------------------------------------------
//
// For results too large to build as a tree first: each appends exactly the text `write_json` gives
// for the same values in a tree.

// `float_json(value)`
void append_float_json(std::string& out, double value);
// A JSON array of `float_json` values.
void append_float_array(std::string& out, std::span<const double> values);
// A JSON array of booleans.
void append_bool_array(std::string& out, const std::vector<bool>& values);

}  // namespace app
