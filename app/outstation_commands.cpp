#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/commands.hpp"

namespace app::commands {

namespace {

constexpr std::string_view kNotRunning = "Outstation not running";
constexpr std::string_view kStationNotRunning = "Station not running";
constexpr std::string_view kNoProfile = "No profile loaded";
constexpr std::string_view kLogEvent = "outstation-log";
// A station outstation's entry, with its `name`: a page that knows only the single outstation is
// not handed lines of another.
constexpr std::string_view kStationLogEvent = "station-log";
// How long the log's forwarding rests after each batch of entries; the interface shows the log
// this much later at most.
constexpr auto kLogBatchPause = std::chrono::milliseconds(20);

std::string out_of_range(std::uint64_t index) {
  return "Index " + std::to_string(index) + " out of range";
}

// Takes the single server's log from the state; the server task closes it when it ends.
awaitable<void> forward_log(std::shared_ptr<dnp3::AsyncMutex<OutstationServerState>> outstation,
                            EventSink events) {
  std::optional<dnp3::QueueReceiver<dnp3::OutstationLogEntry>> log;
  {
    auto state = co_await outstation->lock();
    log = std::exchange(state->log_rx, std::nullopt);
  }
  if (!log) co_return;
  co_await forward_outstation_log(std::move(*log), std::move(events), std::nullopt);
}

std::string no_station_outstation(std::string_view name) {
  return "No outstation named `" + std::string(name) + "` in the station";
}

// Copies a value out of the running server's database under both locks, in their order: the single
// outstation's, or with a name the station's outstation of that name (under the station's lock
// instead of the outstation's).
template <class Read>
awaitable<CommandResult> with_database(AppState& state, std::optional<std::string> name, Read read) {
  if (name) {
    auto station = co_await state.station->lock();
    if (!station->running) co_return std::unexpected(std::string(kStationNotRunning));
    for (const auto& member : station->running->members()) {
      if (member.name != *name) continue;
      std::lock_guard lock(member.database->mutex);
      co_return read(member.database->state);
    }
    co_return std::unexpected(no_station_outstation(*name));
  }
  auto outstation = co_await state.outstation->lock();
  if (!outstation->database) co_return std::unexpected(std::string(kNotRunning));
  std::lock_guard lock(outstation->database->mutex);
  co_return read(outstation->database->state);
}

}  // namespace

awaitable<void> forward_outstation_log(dnp3::QueueReceiver<dnp3::OutstationLogEntry> log, EventSink events,
                                       std::optional<std::string> station_name) {
  std::vector<dnp3::OutstationLogEntry> batch;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  while (co_await log.receive_all(batch)) {
    for (const auto& entry : batch) {
      Json payload = to_json(entry);
      if (station_name) payload["name"] = *station_name;
      events(station_name ? kStationLogEvent : kLogEvent, payload);
    }
    // Entries that come meanwhile wait for the next wake-up: a master polling back to back then
    // costs this task one wake-up per pause instead of one per request.
    pause.expires_after(kLogBatchPause);
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

void log_forwarding_end(std::exception_ptr escaped) {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    spdlog::error("Outstation log forwarding ended by an exception: {}", e.what());
  }
}

awaitable<CommandResult> outstation_start(AppState& state, const EventSink& events,
                                          dnp3::OutstationConfig config) {
  auto executor = co_await boost::asio::this_coro::executor;
  // A host name is resolved off the pool, so a slow name service holds up only this call.
  auto endpoints = co_await dnp3::resolve_listen_address(config.bind_addr, config.port, state.resolver,
                                                         state.resolve_bound);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  // Bind before taking the lock: a failure leaves the state as it was.
  auto server = dnp3::start_outstation_server(state.network ? state.network : executor, config, *endpoints,
                                              state.tracer);
  if (!server) co_return std::unexpected(std::move(server.error()));
  {
    auto outstation = co_await state.outstation->lock();
    outstation->database = std::move(server->database);
    outstation->shutdown = std::move(server->shutdown);
    outstation->log_rx = std::move(server->log_rx);
    outstation->config = std::move(config);
  }
  boost::asio::co_spawn(executor, forward_log(state.outstation, events), log_forwarding_end);
  co_return Json(nullptr);
}

awaitable<CommandResult> outstation_stop(AppState& state) {
  auto outstation = co_await state.outstation->lock();
  if (auto shutdown = std::exchange(outstation->shutdown, std::nullopt)) shutdown->send(true);
  outstation->database.reset();
  outstation->log_rx.reset();
  outstation->config.reset();
  co_return Json(nullptr);
}

awaitable<CommandResult> outstation_read_points(AppState& state, std::optional<std::string> name) {
  return with_database(state, std::move(name), [](const dnp3::OutstationState& db) -> CommandResult {
    Json analog = Json::array();
    for (double v : db.analog_inputs) analog.push_back(float_json(v));
    Json binary = Json::array();
    for (bool v : db.binary_inputs) binary.push_back(v);
    Json counters = Json::array();
    for (double v : db.counters) counters.push_back(float_json(v));
    return Json::array({std::move(analog), std::move(binary), std::move(counters)});
  });
}

awaitable<CommandAnswer> outstation_read_points_text(AppState& state, std::optional<std::string> name) {
  // The values are copied under the lock and written after it, so the server answering its master
  // waits for a copy, not for the text.
  struct Points {
    std::vector<double> analog;
    std::vector<bool> binary;
    std::vector<double> counters;
  };
  std::optional<Points> points;
  auto copied = co_await with_database(state, std::move(name),
                                       [&points](const dnp3::OutstationState& db) -> CommandResult {
                                         points = Points{db.analog_inputs, db.binary_inputs, db.counters};
                                         return Json(nullptr);
                                       });
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  std::string text;
  // Room for the shortest values ("0.0," and "false,"), which a fresh database holds.
  text.reserve(8 + 4 * (points->analog.size() + points->counters.size()) + 6 * points->binary.size());
  text += '[';
  append_float_array(text, points->analog);
  text += ',';
  append_bool_array(text, points->binary);
  text += ',';
  append_float_array(text, points->counters);
  text += ']';
  co_return CommandAnswer::written(std::move(text));
}

awaitable<CommandResult> outstation_read_events(AppState& state, std::optional<std::string> name) {
  return with_database(state, std::move(name), [](const dnp3::OutstationState& db) -> CommandResult {
    Json events = Json::array();
    for (const auto& event : db.events) events.push_back(to_json(event));
    return events;
  });
}

awaitable<CommandResult> outstation_write_analog(AppState& state, std::uint64_t index, double value,
                                                 std::optional<std::string> name) {
  return with_database(state, std::move(name), [index, value](dnp3::OutstationState& db) -> CommandResult {
    if (index >= db.analog_inputs.size()) return std::unexpected(out_of_range(index));
    db.analog_inputs[index] = value;
    dnp3::detect_events(db);
    return Json(nullptr);
  });
}

awaitable<CommandResult> outstation_write_binary(AppState& state, std::uint64_t index, bool value,
                                                 std::optional<std::string> name) {
  return with_database(state, std::move(name), [index, value](dnp3::OutstationState& db) -> CommandResult {
    if (index >= db.binary_inputs.size()) return std::unexpected(out_of_range(index));
    db.binary_inputs[index] = value;
    dnp3::detect_events(db);
    return Json(nullptr);
  });
}

awaitable<CommandResult> sim_load_profile(AppState& state, dnp3::SimDnp3Profile profile) {
  auto outstation = co_await state.outstation->lock();
  if (auto running = std::exchange(outstation->sim_running, nullptr)) dnp3::stop_simulation(*running);
  if (!outstation->database) co_return std::unexpected(std::string(kNotRunning));
  outstation->sim_profile = profile;
  dnp3::Dnp3Simulation simulation(std::move(profile));
  dnp3::write_to_outstation(simulation, *outstation->database);
  outstation->sim_values = std::make_shared<dnp3::PublishedValues>(simulation.values);
  co_return Json(nullptr);
}

awaitable<CommandResult> sim_start(AppState& state, dnp3::SimDnp3Profile profile, std::uint64_t interval_ms) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::expected<dnp3::SimulationHandles, std::string> started;
  {
    auto outstation = co_await state.outstation->lock();
    if (!outstation->database) co_return std::unexpected(std::string(kNotRunning));
    started =
        dnp3::start_simulation(executor, dnp3::Dnp3Simulation(profile), outstation->database, interval_ms);
  }
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto outstation = co_await state.outstation->lock();
  if (auto running = std::exchange(outstation->sim_running, started->running))
    dnp3::stop_simulation(*running);
  outstation->sim_values = started->values;
  outstation->sim_profile = std::move(profile);
  outstation->sim_interval_ms = interval_ms;
  co_return Json(nullptr);
}

awaitable<CommandResult> sim_stop(AppState& state) {
  auto outstation = co_await state.outstation->lock();
  if (auto running = std::exchange(outstation->sim_running, nullptr)) dnp3::stop_simulation(*running);
  co_return Json(nullptr);
}

awaitable<CommandResult> sim_read_values(AppState& state) {
  auto outstation = co_await state.outstation->lock();
  if (!outstation->sim_values) co_return std::unexpected(std::string(kNoProfile));
  Json values = Json::array();
  {
    std::lock_guard lock(outstation->sim_values->mutex);
    for (double v : outstation->sim_values->values) values.push_back(float_json(v));
  }
  co_return values;
}

}  // namespace app::commands
