// Records and command arguments as the interface sends them.
//
// Input: one octet that picks a command, then JSON text. The text is read as every record type (and,
// when it is an object, each of its members too, which is how arguments carry records), and then
// handed as the arguments of the picked command to the real dispatcher. The commands that would
// open a connection or a listening port are left out; their arguments are the records read here.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "app/records.hpp"
#include "dnp3/server.hpp"
#include "dnp3/simulation.hpp"
#include "dnp3/types.hpp"
#include "fuzz/fuzz_support.hpp"

using app::Json;
using tavrin::fuzz::InputReader;
using tavrin::fuzz::require;

namespace {

// Every command whose body, with no master connected, stays inside the process. The last name is
// one the table does not know.
constexpr std::array<std::string_view, 21> kCommands = {
    "read_tags",
    "event_scan",
    "write_tag",
    "write_analog",
    "disconnect",
    "time_sync",
    "freeze_counters",
    "cold_restart",
    "warm_restart",
    "outstation_stop",
    "outstation_read_points",
    "outstation_read_events",
    "outstation_write_analog",
    "outstation_write_binary",
    "sim_load_profile",
    "sim_start",
    "sim_stop",
    "sim_read_values",
    "update_check",
    "app_restart",
    "no_such_command",
};
// Given a database, sim_start would start ticking for good; without one it answers at once.
constexpr std::string_view kNeedsNoDatabase = "sim_start";

// A record written out and read back reads the same; compared as text, since a missing value is NaN.
template <class T>
void check_round_trip(const T& record) {
  const Json written = app::to_json(record);
  const auto again = app::read_record<T>(written);
  require(again.has_value(), "a written record reads back");
  require(app::write_json(app::to_json(*again)) == app::write_json(written), "a record reads back the same");
}

// A profile from the interface drives the simulator: a few ticks of it, written into a small database.
void simulate(dnp3::SimDnp3Profile profile) {
  constexpr std::uint64_t kTickMs = 500;
  constexpr int kTicks = 3;
  dnp3::Dnp3Simulation simulation(std::move(profile));
  dnp3::Database database(dnp3::OutstationState(4, 4, 2));
  dnp3::write_to_outstation(simulation, database);
  for (int tick = 1; tick <= kTicks; ++tick) {
    dnp3::tick_values(simulation, tick * kTickMs);
    dnp3::write_to_outstation(simulation, database);
  }
  require(simulation.values.size() == simulation.profile.points.size(), "one value per simulated point");
}

void read_every_record(const Json& json) {
  if (auto point = app::read_record<dnp3::Dnp3Point>(json)) check_round_trip(*point);
  if (auto value = app::read_record<dnp3::Dnp3Value>(json)) check_round_trip(*value);
  (void)app::read_record<dnp3::Dnp3Config>(json);
  (void)app::read_record<dnp3::OutstationConfig>(json);
  (void)app::read_record<dnp3::SimDnp3PointDef>(json);
  if (auto profile = app::read_record<dnp3::SimDnp3Profile>(json)) simulate(std::move(*profile));
  if (auto points = app::read_list<dnp3::Dnp3Point>(json)) {
    for (const auto& point : *points) check_round_trip(point);
  }
  (void)app::read_u8(json);
  (void)app::read_u16(json);
  (void)app::read_u32(json);
  (void)app::read_u64(json);
  (void)app::read_f64(json);
  (void)app::read_bool(json);
  (void)app::read_string(json);
  (void)app::duplicate_key(json);
  (void)app::write_json(json);
}

boost::asio::awaitable<void> run_command(std::shared_ptr<app::AppState> state, std::string name, Json args,
                                         bool* answered) {
  if (name != kNeedsNoDatabase) {
    auto outstation = co_await state->outstation->lock();
    outstation->database = std::make_shared<dnp3::Database>(dnp3::OutstationState(4, 4, 2));
  }
  app::Dispatcher dispatcher(state, [](std::string_view, const Json&) {});
  const app::CommandResult result = co_await dispatcher.call(std::move(name), std::move(args));
  if (!result) require(!result.error().empty(), "a refused command says why");
  *answered = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(std::span<const std::uint8_t>(data, size));
  const std::string name(kCommands[input.octet() % kCommands.size()]);
  auto json = app::parse_json(tavrin::fuzz::as_text(input.remaining()));
  if (!json) return 0;

  read_every_record(*json);
  if (!json->is_object()) return 0;
  for (const auto& member : json->items()) read_every_record(member.value());

  boost::asio::io_context io;
  bool answered = false;
  boost::asio::co_spawn(
      io, run_command(std::make_shared<app::AppState>(), name, std::move(*json), &answered),
      [](std::exception_ptr escaped) { require(!escaped, "no exception escapes a command"); });
  io.run();
  require(answered, "every command is answered");
  return 0;
}
