#pragma once
// A station: many outstations in one process, each with its own wire profile, port, link addresses,
// point counts, device template and tick, described by a station file.
//
// A station file is a JSON object whose `outstations` key holds a list of outstations. Each is an
// OutstationConfig record (its keys, with its defaults) plus `name` (required), `template` (a
// built-in template's id, or the path of a template file, relative to the station file) and
// `tick_ms` (the simulation's tick, with a template only). Reading is strict: a key nobody reads is
// refused, since in a file written by hand it is a misspelt one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dnp3/types.hpp"

namespace app {

inline constexpr std::uint64_t kDefaultStationTickMs = 1000;

struct StationOutstation {
  std::string name;
  dnp3::OutstationConfig config;
  // The device template that drives the points, when one is named; the point counts are raised to
  // fit it, as the interface does when a template is picked.
  std::optional<dnp3::SimDnp3Profile> simulated;
  std::uint64_t tick_ms = kDefaultStationTickMs;
};

// Reads the text of a station file. `file` names the file in every error text and is where a
// relative template path starts. Errors name the file, the outstation (by position, and by name once
// it is known) and the field, e.g.
// "station.json: outstation 2 `relay-2`: field `port`: invalid value: integer `70000`, expected u16".
std::expected<std::vector<StationOutstation>, std::string> read_station(std::string_view text,
                                                                        const std::filesystem::path& file);

// Reads and checks a station file.
std::expected<std::vector<StationOutstation>, std::string> load_station_file(
    const std::filesystem::path& file);

// The device templates built into the interface, in its order.
const std::vector<dnp3::SimDnp3Profile>& built_in_templates();

}  // namespace app
