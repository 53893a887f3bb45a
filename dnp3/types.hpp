#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dnp3 {

// Settings of one master connection.
struct Dnp3Config {
  std::string id;
  std::string host;
  std::uint16_t port = 20000;
  std::uint16_t master_address = 1;
  std::uint16_t outstation_address = 10;
  std::uint64_t poll_interval_ms = 1000;
  // The wire profile the connection speaks: "tavrin" (the system's own dialect) or "ieee1815".
  std::string profile = "tavrin";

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
  // Where the connection's profile reports them: the point's flag octet and its own time
  // (milliseconds since the Unix epoch).
  std::optional<std::uint8_t> flags{};
  std::optional<std::uint64_t> time_ms{};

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
  // The wire profile the server speaks, as in Dnp3Config.
  std::string profile = "tavrin";
  // How far an analog input or a counter must move from its last reported value to make an event;
  // 0 reports every change.
  double analog_deadband = 0.0;
  double counter_deadband = 0.0;
  // A master that sends nothing for this long is asked for its link status where the profile has
  // such a request, and the connection ends when it stays silent as long again; where the profile
  // has none the connection ends at once. 0: never.
  std::uint32_t idle_timeout_s = 300;

  bool operator==(const OutstationConfig&) const = default;
};

// One buffered change event (the bridge's records call `class_` "class").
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

// One simulated point of a device template (the bridge's records call `period_ms` and `is_bool`
// "periodMs" and "isBool").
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

}  // namespace dnp3
