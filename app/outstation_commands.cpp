#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "app/commands.hpp"

namespace app::commands {

namespace {

constexpr std::string_view kNotRunning = "Outstation not running";
constexpr std::string_view kNoProfile = "No profile loaded";
constexpr std::string_view kLogEvent = "outstation-log";

std::string out_of_range(std::uint64_t index) {
  return "Index " + std::to_string(index) + " out of range";
}

// Carries the server's log entries to the interface until the server task ends and closes the queue.
awaitable<void> forward_log(std::shared_ptr<dnp3::AsyncMutex<OutstationServerState>> outstation,
                            EventSink events) {
  std::optional<dnp3::QueueReceiver<dnp3::OutstationLogEntry>> log;
  {
    auto state = co_await outstation->lock();
    log = std::exchange(state->log_rx, std::nullopt);
  }
  if (!log) co_return;
  while (auto entry = co_await log->receive()) {
    events(kLogEvent, to_json(*entry));
  }
}

// Copies a value out of the running server's database under both locks, in their order.
template <class Read>
awaitable<CommandResult> with_database(AppState& state, Read read) {
  auto outstation = co_await state.outstation->lock();
  if (!outstation->database) co_return std::unexpected(std::string(kNotRunning));
  std::lock_guard lock(outstation->database->mutex);
  co_return read(outstation->database->state);
}

}  // namespace

awaitable<CommandResult> outstation_start(AppState& state, const EventSink& events,
                                          dnp3::OutstationConfig config) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Bind before taking the lock: a failure leaves the state as it was.
  auto server = dnp3::start_outstation_server(executor, config, state.tracer);
  if (!server) co_return std::unexpected(std::move(server.error()));
  {
    auto outstation = co_await state.outstation->lock();
    outstation->database = std::move(server->database);
    outstation->shutdown = std::move(server->shutdown);
    outstation->log_rx = std::move(server->log_rx);
  }
  boost::asio::co_spawn(executor, forward_log(state.outstation, events), [](std::exception_ptr escaped) {
    if (!escaped) return;
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      spdlog::error("Outstation log forwarding ended by an exception: {}", e.what());
    }
  });
  co_return Json(nullptr);
}

awaitable<CommandResult> outstation_stop(AppState& state) {
  auto outstation = co_await state.outstation->lock();
  if (auto shutdown = std::exchange(outstation->shutdown, std::nullopt)) shutdown->send(true);
  outstation->database.reset();
  outstation->log_rx.reset();
  co_return Json(nullptr);
}

awaitable<CommandResult> outstation_read_points(AppState& state) {
  return with_database(state, [](const dnp3::OutstationState& db) -> CommandResult {
    Json analog = Json::array();
    for (double v : db.analog_inputs) analog.push_back(float_json(v));
    Json binary = Json::array();
    for (bool v : db.binary_inputs) binary.push_back(v);
    Json counters = Json::array();
    for (double v : db.counters) counters.push_back(float_json(v));
    return Json::array({std::move(analog), std::move(binary), std::move(counters)});
  });
}

awaitable<CommandResult> outstation_read_events(AppState& state) {
  return with_database(state, [](const dnp3::OutstationState& db) -> CommandResult {
    Json events = Json::array();
    for (const auto& event : db.events) events.push_back(to_json(event));
    return events;
  });
}

awaitable<CommandResult> outstation_write_analog(AppState& state, std::uint64_t index, double value) {
  return with_database(state, [index, value](dnp3::OutstationState& db) -> CommandResult {
    if (index >= db.analog_inputs.size()) return std::unexpected(out_of_range(index));
    db.analog_inputs[index] = value;
    dnp3::detect_events(db);
    return Json(nullptr);
  });
}

awaitable<CommandResult> outstation_write_binary(AppState& state, std::uint64_t index, bool value) {
  return with_database(state, [index, value](dnp3::OutstationState& db) -> CommandResult {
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
    started = dnp3::start_simulation(executor, dnp3::Dnp3Simulation(std::move(profile)), outstation->database,
                                     interval_ms);
  }
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto outstation = co_await state.outstation->lock();
  if (auto running = std::exchange(outstation->sim_running, started->running))
    dnp3::stop_simulation(*running);
  outstation->sim_values = started->values;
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
