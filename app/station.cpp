/*
 * Turns the text of a station file into a checked list of outstations, or into one error text; the
 * first problem found ends the reading. The text is parsed, its top level checked, and each entry
 * read alone: name first, then the config record, the template and the tick. Only then is the
 * entry compared with those before it, for names, ports, profiles and link addresses. Error texts
 * grow from the inside out: the innermost reader says what is wrong, and its callers put the
 * field, the outstation and at last the file in front. The built-in templates are built once and
 * looked up before any template file is opened.
 */
#include "app/station.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "app/records.hpp"
#include "dnp3/application.hpp"

namespace app {

namespace {

using dnp3::OutstationConfig;
using dnp3::SimDnp3PointDef;
using dnp3::SimDnp3Profile;

constexpr std::string_view kOutstationsKey = "outstations";
constexpr std::string_view kNameKey = "name";
constexpr std::string_view kTemplateKey = "template";
constexpr std::string_view kTickKey = "tick_ms";
// Every key of an OutstationConfig record; the record reader skips the others, the station reader
// refuses them.
constexpr std::array<std::string_view, 11> kConfigKeys = {
    "port",          "bind_addr", "master_address",  "outstation_address", "analog_count",   "binary_count",
    "counter_count", "profile",   "analog_deadband", "counter_deadband",   "idle_timeout_s",
};
// The simulation refuses a longer tick; the file is refused before anything starts instead.
constexpr std::uint64_t kMaxTickMs = 86'400'000;
// Holds for template files too, as both kinds are read through `read_text_file`. A file of exactly
// this size still passes.
constexpr std::size_t kMaxStationFileSize = 64 * 1024 * 1024;
// The largest value the 16-bit counts of the config can hold. `fit_counts` compares with it in 32
// bits before it narrows.
constexpr std::uint32_t kMaxCount = 65535;

// ---- Texts ---------------------------------------------------------------------------------------
// Every error a station file can get; the caller puts the file's name in front.
namespace text {
std::string cannot_read(const std::filesystem::path& file, int error) {
  return fmt::format("{}: cannot read the file: {}", file.string(), std::strerror(error));
}
std::string too_large(const std::filesystem::path& file) {
  return fmt::format("{}: the file is larger than {} MiB", file.string(),
                     kMaxStationFileSize / (1024 * 1024));
}
std::string not_json(std::string_view why) {
  return fmt::format("not JSON: {}", why);
}
constexpr std::string_view kNotAnObject = "expected a JSON object with the list `outstations`";
constexpr std::string_view kNoList = "missing field `outstations`";
constexpr std::string_view kDuplicateList = "duplicate field `outstations`";
constexpr std::string_view kListNotArray = "field `outstations`: expected a list of outstations";
constexpr std::string_view kEmpty = "field `outstations`: the list is empty";
// A station file has a single key at its top level, so the text can name the whole choice.
std::string unknown_top_key(std::string_view key) {
  return fmt::format("unknown field `{}` (a station file has only `outstations`)", key);
}
constexpr std::string_view kOutstationNotObject = "expected a JSON object";
std::string unknown_field(std::string_view key) {
  return fmt::format("unknown field `{}`", key);
}
std::string field(std::string_view key, std::string_view why) {
  return fmt::format("field `{}`: {}", key, why);
}
constexpr std::string_view kEmptyName = "expected a name that is not empty";
constexpr std::string_view kNameCharacters = "expected a name without spaces or control characters";
std::string name_taken(std::size_t first) {
  return fmt::format("the name is already used by outstation {}", first);
}
std::string address_taken(std::uint16_t address, std::uint16_t port, std::size_t first) {
  return fmt::format(
      "address {} is already used by outstation {} on the same port {} (outstations sharing a port "
      "need addresses of their own)",
      address, first, port);
}
std::string profile_differs(std::string_view profile, std::string_view first_profile, std::uint16_t port,
                            std::size_t first) {
  return fmt::format(
      "`{}` differs from `{}` of outstation {} on the same port {} (outstations sharing a port speak "
      "one profile)",
      profile, first_profile, first, port);
}
std::string port_overlaps(std::string_view bind_addr, std::string_view other_addr, std::uint16_t port,
                          std::size_t other) {
  return fmt::format(
      "`{}` overlaps `{}` of outstation {} on the same port {} (an address of every interface takes the "
      "port on all of them)",
      bind_addr, other_addr, other, port);
}
constexpr std::string_view kTickWithoutTemplate = "a tick needs a `template` to drive";
constexpr std::string_view kZeroTick = "invalid value: integer `0`, expected a tick of at least 1 ms";
std::string long_tick(std::uint64_t tick) {
  return fmt::format("invalid value: integer `{}`, expected a tick of at most {} ms (one day)", tick,
                     kMaxTickMs);
}
constexpr std::string_view kEmptyTemplate = "expected a built-in template's id or a template file's path";
std::string template_file(const std::filesystem::path& path, std::string_view why) {
  return fmt::format("template file {}: {}", path.string(), why);
}
std::string too_many_points(std::string_view kind, std::uint32_t need) {
  return fmt::format("the template needs {} {}, more than the {} an outstation can have", need, kind,
                     kMaxCount);
}
// `position` counts from 1. `name` is null as long as the entry has not given a valid name, and
// the text then goes by position alone: "outstation 2: ..." instead of "outstation 2 `relay-2`:
// ...".
std::string in_outstation(std::size_t position, const std::string* name, std::string_view why) {
  if (name == nullptr) return fmt::format("outstation {}: {}", position, why);
  return fmt::format("outstation {} `{}`: {}", position, *name, why);
}
}  // namespace text

// Whether `bind_addr` names every interface (0.0.0.0 or ::); a host name is taken as one address.
bool every_interface(const std::string& bind_addr) {
  boost::system::error_code ec;
  // With an error code given, text that is no IP literal, such as a host name, sets `ec` instead
  // of throwing, and the function answers false.
  const auto address = boost::asio::ip::make_address(bind_addr, ec);
  return !ec && address.is_unspecified();
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& file) {
  // Binary mode keeps the octets as they are on platforms that would translate line ends.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(text::cannot_read(file, errno));
  std::error_code ec;
  // The size is asked before anything is read, so a file past the limit is refused without being
  // loaded into memory.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(text::cannot_read(file, ec.value()));
  if (size > kMaxStationFileSize) return std::unexpected(text::too_large(file));
  std::ostringstream content;
  // An empty file inserts nothing, which marks `content` as failed and leaves `in` alone. The
  // result is then an empty string, and the JSON parser decides about it.
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(text::cannot_read(file, errno));
  // Called on an rvalue, `str` hands over the buffer instead of copying it, which counts for a
  // file of many MiB.
  return std::move(content).str();
}

bool is_config_key(std::string_view key) {
  return std::ranges::find(kConfigKeys, key) != kConfigKeys.end();
}

// The full set of keys an outstation may have. A new key must be added here or in `kConfigKeys`,
// or `read_outstation` refuses it as unknown. `kDuplicateKeyMarker` is not in the set, so callers
// that walk an entry have to skip it themselves.
bool is_station_key(std::string_view key) {
  return is_config_key(key) || key == kNameKey || key == kTemplateKey || key == kTickKey;
}

// The record reader says what is wrong with a value but not where; reading each of the record's
// keys alone finds the first one that fails, the one the whole reading stopped at.
std::string locate_record_error(const Json& entry, std::string whole_error) {
  for (auto member = entry.begin(); member != entry.end(); ++member) {
    // `name`, `template` and `tick_ms` are no part of the config record, so they cannot be what it
    // failed on.
    if (!is_config_key(member.key())) continue;
    Json alone = Json::object();
    // A record with a single key can be read because the keys left out take their defaults.
    alone[member.key()] = *member;
    if (auto read = read_record<OutstationConfig>(alone); !read)
      return text::field(member.key(), read.error());
  }
  // Reached when every key reads well alone; the error then goes out without a field name.
  return whole_error;
}

std::expected<std::string, std::string> read_name(const Json& value) {
  auto name = read_string(value);
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return std::unexpected(std::string(text::kEmptyName));
  // The status lines are words separated by spaces, and a name is their first word.
  const bool plain = std::ranges::none_of(*name, [](char c) {
    // Where plain `char` is signed, an octet such as 0xC3 would be -61 and pass for a control
    // character. As unsigned it is 195, so names with non-ASCII UTF-8 letters are accepted.
    const auto octet = static_cast<unsigned char>(c);
    // Refuses 0x00 to 0x1F, the space at 0x20, and DEL at 0x7F.
    return octet <= 0x20 || octet == 0x7F;
  });
  if (!plain) return std::unexpected(std::string(text::kNameCharacters));
  return name;
}

// Accepts 1 to 86,400,000 ms, both ends included. Zero and too long a tick have texts of their
// own; any other bad value keeps the text of `read_u64`.
std::expected<std::uint64_t, std::string> read_tick(const Json& value) {
  auto tick = read_u64(value);
  if (!tick) return tick;
  if (*tick == 0) return std::unexpected(std::string(text::kZeroTick));
  if (*tick > kMaxTickMs) return std::unexpected(text::long_tick(*tick));
  return tick;
}

std::expected<SimDnp3Profile, std::string> read_template(const Json& value,
                                                         const std::filesystem::path& file) {
  auto name = read_string(value);
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return std::unexpected(std::string(text::kEmptyTemplate));
  // A built-in id wins over a file of the same name. A file called `feeder` beside the station
  // file can still be named as `./feeder`, which equals no id.
  for (const auto& built_in : built_in_templates()) {
    // Returns a copy, so the caller may move from it without touching the shared list.
    if (built_in.id == *name) return built_in;
  }
  std::filesystem::path path(*name);
  // With the station file `conf/station.json`, the template `t/pump.json` is read from
  // `conf/t/pump.json`. A station file given without a directory has an empty parent, and the path
  // then starts at the working directory.
  if (path.is_relative()) path = file.parent_path() / path;
  auto content = read_text_file(path);
  // This error already begins with the template's path, so it is not wrapped in `template_file` as
  // the two below are.
  if (!content) return std::unexpected(content.error());
  auto json = parse_json(*content);
  if (!json) return std::unexpected(text::template_file(path, text::not_json(json.error())));
  auto profile = read_record<SimDnp3Profile>(*json);
  if (!profile) return std::unexpected(text::template_file(path, profile.error()));
  return profile;
}

// Raises the counts to what the template needs, as the interface does; never lowers one.
std::expected<void, std::string> fit_counts(const SimDnp3Profile& simulated, OutstationConfig& config) {
  // The floors differ: a template without binary points or counters still raises those two counts
  // to 1, while one without analog points leaves the analog count alone.
  std::uint32_t analog = 0;
  std::uint32_t binary = 1;
  std::uint32_t counter = 1;
  for (const SimDnp3PointDef& point : simulated.points) {
    // The highest index decides, not the number of points: a single point at index 40 needs a
    // count of 41. Index 65535 needs 65536, which 32 bits hold and the check below refuses.
    const std::uint32_t need = std::uint32_t{point.index} + 1;
    // Tested before the group, so a boolean point counts as a binary input whatever group it
    // names. Whatever is neither boolean nor in the counter group counts as analog.
    if (point.is_bool) {
      binary = std::max(binary, need);
    } else if (point.group == dnp3::group::kCounter) {
      counter = std::max(counter, need);
    } else {
      analog = std::max(analog, need);
    }
  }
  // Each row points into `config`, so the loop below writes the counts in place.
  const std::array<std::tuple<std::string_view, std::uint32_t, std::uint16_t*>, 3> needs{{
      {"analog inputs", analog, &config.analog_count},
      {"binary inputs", binary, &config.binary_count},
      {"counters", counter, &config.counter_count},
  }};
  for (const auto& [kind, need, count] : needs) {
    // Must come before the cast, which would turn 65536 into 0. When a later row fails, earlier
    // counts may already be raised; the caller drops the whole outstation then.
    if (need > kMaxCount) return std::unexpected(text::too_many_points(kind, need));
    *count = static_cast<std::uint16_t>(std::max<std::uint32_t>(*count, need));
  }
  return {};
}

// Reads one outstation; errors name the field but not yet the outstation.
std::expected<StationOutstation, std::string> read_outstation(const Json& entry,
                                                              const std::filesystem::path& file,
                                                              std::optional<std::string>& name_seen) {
  if (!entry.is_object()) return std::unexpected(std::string(text::kOutstationNotObject));
  StationOutstation outstation;
  // The name first, so that every later error can say which outstation it is.
  if (is_duplicate_key(entry, kNameKey))
    return std::unexpected(fmt::format("duplicate field `{}`", kNameKey));
  const auto name = entry.find(kNameKey);
  if (name == entry.end()) return std::unexpected(fmt::format("missing field `{}`", kNameKey));
  auto read_as_name = read_name(*name);
  if (!read_as_name) return std::unexpected(text::field(kNameKey, read_as_name.error()));
  outstation.name = *read_as_name;
  // Set as soon as the name is valid and kept apart from the result, since a failed result carries
  // only its error text and the caller still needs the name.
  name_seen = *read_as_name;
  // A repeated key that is not a station key is left to the loop below, which reports unknown
  // fields.
  if (auto repeated = duplicate_key(entry); repeated && is_station_key(*repeated)) {
    return std::unexpected(fmt::format("duplicate field `{}`", *repeated));
  }
  for (auto member = entry.begin(); member != entry.end(); ++member) {
    // The marker is not a key of the station's own, and without this line it would be reported as
    // an unknown field.
    if (member.key() == kDuplicateKeyMarker) continue;
    if (!is_station_key(member.key())) return std::unexpected(text::unknown_field(member.key()));
  }
  // Takes the entire entry, as the reader skips `name`, `template` and `tick_ms`. By now no other
  // foreign key can be left in it.
  auto config = read_record<OutstationConfig>(entry);
  // The second, key by key reading costs something only on this failing path.
  if (!config) return std::unexpected(locate_record_error(entry, std::move(config.error())));
  outstation.config = std::move(*config);

  const auto tick = entry.find(kTickKey);
  const auto simulated = entry.find(kTemplateKey);
  // The template comes after the config, whose counts it may raise, and before the tick, which is
  // valid only with a template. The order of the keys in the file does not matter.
  if (simulated != entry.end()) {
    auto read = read_template(*simulated, file);
    if (!read) return std::unexpected(text::field(kTemplateKey, read.error()));
    if (auto fitted = fit_counts(*read, outstation.config); !fitted) {
      return std::unexpected(text::field(kTemplateKey, fitted.error()));
    }
    outstation.simulated = std::move(*read);
  }
  if (tick != entry.end()) {
    auto read = read_tick(*tick);
    if (!read) return std::unexpected(text::field(kTickKey, read.error()));
    // Checked after the value itself, so a tick of 0 without a template is reported as a zero
    // tick. Without `tick_ms` the default of 1000 ms stays.
    if (!outstation.simulated) return std::unexpected(text::field(kTickKey, text::kTickWithoutTemplate));
    outstation.tick_ms = *read;
  }
  return outstation;
}

std::expected<std::vector<StationOutstation>, std::string> read_outstations(
    std::string_view content, const std::filesystem::path& file) {
  auto json = parse_json(content);
  if (!json) return std::unexpected(text::not_json(json.error()));
  if (!json->is_object()) return std::unexpected(std::string(text::kNotAnObject));
  if (is_duplicate_key(*json, kOutstationsKey)) return std::unexpected(std::string(text::kDuplicateList));
  // The marker is let through here as well; the only repetition refused at this level is that of
  // `outstations`, just above.
  for (auto member = json->begin(); member != json->end(); ++member) {
    if (member.key() != kOutstationsKey && member.key() != kDuplicateKeyMarker) {
      return std::unexpected(text::unknown_top_key(member.key()));
    }
  }
  const auto list = json->find(kOutstationsKey);
  if (list == json->end()) return std::unexpected(std::string(text::kNoList));
  if (!list->is_array()) return std::unexpected(std::string(text::kListNotArray));
  if (list->empty()) return std::unexpected(std::string(text::kEmpty));

  std::vector<StationOutstation> outstations;
  outstations.reserve(list->size());
  // Both maps hold positions counted from 1, as the error texts show them. Position p is
  // `outstations[p - 1]`, which holds because each earlier entry was either stored or ended the
  // reading.
  std::map<std::string, std::size_t, std::less<>> positions_by_name;
  // The positions of the outstations on each address and port.
  std::map<std::pair<std::string, std::uint16_t>, std::vector<std::size_t>> positions_by_port;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::size_t position = i + 1;
    std::optional<std::string> name;
    auto outstation = read_outstation((*list)[i], file, name);
    // Points into the local `name`, not into `outstation`, so it is valid even when the reading
    // failed.
    const std::string* known = name ? &*name : nullptr;
    if (!outstation) return std::unexpected(text::in_outstation(position, known, outstation.error()));
    // `try_emplace` leaves an existing entry as it is, so `first` gives the position of the
    // outstation that had the name before. The map keeps its own copy of the name.
    if (const auto [first, inserted] = positions_by_name.try_emplace(outstation->name, position); !inserted) {
      return std::unexpected(
          text::in_outstation(position, known, text::field(kNameKey, text::name_taken(first->second))));
    }
    // Port 0 asks the system for a free port, a different one each time. Outstations on one port
    // are told apart by their address, and a frame is read in the port's one profile.
    const auto& config = outstation->config;
    // An outstation on port 0 is not entered in the map either, so many of them may share an
    // address, a profile and a link address.
    if (config.port != 0) {
      // Caught here rather than at the second bind, after the first has started listening.
      for (const auto& [taken, positions] : positions_by_port) {
        // Another port cannot clash, and the same address text is the sharing case handled further
        // down.
        if (taken.second != config.port || taken.first == config.bind_addr) continue;
        if (!every_interface(taken.first) && !every_interface(config.bind_addr)) continue;
        return std::unexpected(text::in_outstation(
            position, known,
            text::field("bind_addr",
                        text::port_overlaps(config.bind_addr, taken.first, config.port, positions.front()))));
      }
      // Creates an empty group for the first outstation on this address and port. The group is
      // filled before the next entry is read, so the loop above can call `front` on every group.
      auto& sharing = positions_by_port[{config.bind_addr, config.port}];
      if (!sharing.empty()) {
        // Comparing with the first of the group is enough, since every later member had to match
        // it to get in.
        const auto& first = outstations[sharing.front() - 1].config;
        if (config.profile != first.profile) {
          return std::unexpected(text::in_outstation(
              position, known,
              text::field("profile", text::profile_differs(config.profile, first.profile, config.port,
                                                           sharing.front()))));
        }
      }
      // Link addresses, unlike profiles, must differ between all members, so each one is compared.
      for (std::size_t other : sharing) {
        if (outstations[other - 1].config.outstation_address != config.outstation_address) continue;
        return std::unexpected(text::in_outstation(
            position, known,
            text::field("outstation_address",
                        text::address_taken(config.outstation_address, config.port, other))));
      }
      sharing.push_back(position);
    }
    // Comes last because `config` refers into `outstation`, which is moved from here.
    outstations.push_back(std::move(*outstation));
  }
  return outstations;
}

// The interface's built-in templates, point for point.
SimDnp3PointDef point(std::string key, std::string label, std::uint8_t group, std::uint8_t variation,
                      std::uint16_t index, double base, double variance, double noise,
                      std::uint64_t period_ms, std::optional<double> min, std::optional<double> max,
                      std::optional<std::uint32_t> decimals, std::optional<std::string> unit,
                      bool is_bool = false) {
  // The values are matched to the members by position. `base`, `variance` and `noise` are all
  // doubles, so two of them swapped would still compile.
  return SimDnp3PointDef{
      std::move(key), std::move(label), group,  variation, index, base, variance, noise, period_ms, min, max,
      decimals,       std::move(unit),  is_bool};
}

std::vector<SimDnp3Profile> make_built_in_templates() {
  constexpr std::nullopt_t none = std::nullopt;
  // Indexes run from 0 within each kind: ten analog inputs, two binary inputs and four counters.
  // Naming this template raises the counts to at least 10, 2 and 4; a configured analog count of
  // 50 stays 50.
  SimDnp3Profile feeder{
      "feeder",
      "Feeder-1 (13.8kV Distribution)",
      "13.8kV distribution feeder with voltage, current, power, frequency",
      {
          point("v_ab", "Voltage_AB", 30, 4, 0, 13.82, 0.05, 0.02, 20, none, none, 2, "kV"),
          point("v_bc", "Voltage_BC", 30, 4, 1, 13.76, 0.05, 0.02, 22, none, none, 2, "kV"),
          point("v_ca", "Voltage_CA", 30, 4, 2, 13.89, 0.04, 0.02, 21, none, none, 2, "kV"),
          point("i_a", "Current_A", 30, 4, 3, 142.3, 3.5, 1.2, 18, 100, 200, 1, "A"),
          point("i_b", "Current_B", 30, 4, 4, 138.7, 3.2, 1, 19, 100, 200, 1, "A"),
          point("i_c", "Current_C", 30, 4, 5, 145.1, 3.8, 1.3, 18, 100, 200, 1, "A"),
          point("freq", "Frequency", 30, 4, 6, 50.02, 0.01, 0.005, 10, 49.9, 50.1, 2, "Hz"),
          point("mw", "MW", 30, 4, 7, 3.42, 0.12, 0.03, 25, 2.5, 4.5, 2, "MW"),
          point("mvar", "MVAR", 30, 4, 8, 0.85, 0.08, 0.02, 22, 0, 1.5, 2, "MVAR"),
          point("pf", "PowerFactor", 30, 4, 9, 0.97, 0.01, 0.003, 20, 0.9, 1, 3, none),
          point("breaker", "Breaker_52_1", 1, 2, 0, 1, 0, 0, 100, none, none, none, none, true),
          point("recloser", "Recloser", 1, 2, 1, 1, 0, 0, 100, none, none, none, none, true),
          point("energy_kwh", "Energy_kWh", 20, 1, 0, 0, 5, 0, 1000, 0, 999999, 0, "kWh"),
          point("energy_kvarh", "Energy_kvarh", 20, 1, 1, 0, 3, 0, 1000, 0, 999999, 0, "kvarh"),
          point("pulse_1", "PulseCounter_1", 20, 1, 2, 0, 2, 0, 1500, 0, 99999, 0, none),
          point("pulse_2", "PulseCounter_2", 20, 1, 3, 0, 2, 0, 1500, 0, 99999, 0, none),
      }};
  // Seven analog inputs, three binary inputs and no counter, so the counts become at least 7, 3
  // and, from the floor in `fit_counts`, 1.
  SimDnp3Profile transformer{
      "transformer",
      "Transformer-1 (10MVA 69/13.8kV)",
      "Power transformer with oil/winding temp, tap position, load",
      {
          point("oil_temp", "OilTemp", 30, 4, 0, 62.3, 1.5, 0.3, 60, 50, 85, 1, "\u00B0C"),
          point("winding_temp", "WindingTemp", 30, 4, 1, 78.5, 2, 0.5, 45, 60, 105, 1, "\u00B0C"),
          point("tap_pos", "TapPosition", 30, 4, 2, 5, 0, 0, 100, none, none, 0, none),
          point("load_i", "LoadCurrent", 30, 4, 3, 425.7, 12, 3, 20, 300, 550, 1, "A"),
          point("load_mva", "LoadMVA", 30, 4, 4, 10.2, 0.3, 0.1, 25, 7, 12, 1, "MVA"),
          point("v_hv", "Voltage_HV", 30, 4, 5, 69, 0.2, 0.05, 20, none, none, 1, "kV"),
          point("v_lv", "Voltage_LV", 30, 4, 6, 13.8, 0.05, 0.02, 20, none, none, 2, "kV"),
          point("fan1", "FanGroup1", 1, 2, 0, 1, 0, 0, 100, none, none, none, none, true),
          point("fan2", "FanGroup2", 1, 2, 1, 0, 0, 0, 100, none, none, none, none, true),
          point("alarm", "Alarm", 1, 2, 2, 0, 0, 0, 100, none, none, none, none, true),
      }};
  return {std::move(feeder), std::move(transformer)};
}

}  // namespace

const std::vector<SimDnp3Profile>& built_in_templates() {
  // Built on the first call, and only once even if several threads call at the same time. The
  // reference stays valid until the program ends.
  static const std::vector<SimDnp3Profile> templates = make_built_in_templates();
  return templates;
}

// Does not open `file` itself, so the text can come from anywhere; only template files named in it
// are read from disk. This is the one place that puts the station file's name in front of a
// content error.
std::expected<std::vector<StationOutstation>, std::string> read_station(std::string_view content,
                                                                        const std::filesystem::path& file) {
  auto outstations = read_outstations(content, file);
  if (!outstations) return std::unexpected(fmt::format("{}: {}", file.string(), outstations.error()));
  return outstations;
}

std::expected<std::vector<StationOutstation>, std::string> load_station_file(
    const std::filesystem::path& file) {
  auto content = read_text_file(file);
  // `read_text_file` has already named the file, so the error goes out as it is; a second prefix
  // would show the name twice.
  if (!content) return std::unexpected(content.error());
  return read_station(*content, file);
}

}  // namespace app
