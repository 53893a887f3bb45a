// The station through the bridge: load a station file, start and stop its outstations, and read
// what each is doing.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/station_run.hpp"
#include "dnp3/server.hpp"

namespace app::commands {

namespace {

// Bridge commands that work on the one station slot in `AppState`, which holds the outstations
// loaded from a file and the `Station` running them. Loading fills `loaded`, starting builds
// `running` from a copy of it, and stopping the whole station clears `running` but leaves `loaded`
// ready for another start. Each command takes the slot's lock before it touches either, and
// loading is refused while a station runs, so the two cannot drift apart. Refusals and failed
// starts come back as the error text of the result.
constexpr std::string_view kNoStation = "No station loaded";
constexpr std::string_view kRunning = "Station running: stop it first";
constexpr std::string_view kAlreadyRunning = "Station already running";
constexpr std::string_view kNotRunning = "Station not running";

// How long stopping the whole station waits for its ports to close, and how often it looks.
constexpr auto kStopBound = std::chrono::seconds(2);
constexpr auto kStopCheck = std::chrono::milliseconds(5);

std::string no_outstation(std::string_view name) {
  return "No outstation named `" + std::string(name) + "` in the station";
}

// Describes the outstations as the file configured them, so `port` can be 0 here where
// `member_json` reports the endpoint of the started server. Without a simulation both `template`
// and `tick_ms` are null, whatever `tick_ms` holds.
Json loaded_json(const std::vector<StationOutstation>& outstations) {
  Json list = Json::array();
  for (const auto& outstation : outstations) {
    list.push_back(Json{{"name", outstation.name},
                        {"profile", outstation.config.profile},
                        {"bind_addr", outstation.config.bind_addr},
                        {"port", outstation.config.port},
                        {"outstation_address", outstation.config.outstation_address},
                        {"template", outstation.simulated ? Json(outstation.simulated->id) : Json(nullptr)},
                        {"tick_ms", outstation.simulated ? Json(outstation.tick_ms) : Json(nullptr)}});
  }
  return list;
}

// The figures are read one after another while the outstation goes on serving, so they may belong
// to slightly different moments. A member without a simulation has a null `simulation_running`,
// which the `&&` turns into false.
Json member_json(const Station::Member& member) {
  std::size_t buffered = 0;
  std::uint64_t dropped = 0;
  {
    // One lock covers both event figures, so they agree with each other. The block releases it
    // before the JSON is built, which keeps the database free for its server.
    std::lock_guard lock(member.database->mutex);
    buffered = member.database->state.events.size();
    dropped = member.database->state.events_dropped;
  }
  const auto& activity = *member.activity;
  // Copied once, so the test for an empty text and the value sent are of the same peer even if the
  // master changes in between. An empty text becomes null.
  std::string peer = activity.master_peer();
  return Json{{"name", member.name},
              {"profile", member.profile},
              {"address", member.local_endpoint.address().to_string()},
              {"port", member.local_endpoint.port()},
              {"outstation_address", member.outstation_address},
              {"listening", !activity.stopped.load()},
              {"connected", activity.connected.load()},
              {"master_peer", peer.empty() ? Json(nullptr) : Json(std::move(peer))},
              {"connections", activity.connections.load()},
              {"requests", activity.requests.load()},
              {"events_buffered", buffered},
              {"events_dropped", dropped},
              {"simulation_running", member.simulation_running && member.simulation_running->load()}};
}

}  // namespace

awaitable<CommandResult> station_load(AppState& state, std::string path) {
  auto station = co_await state.station->lock();
  if (station->running) co_return std::unexpected(std::string(kRunning));
  auto loaded = load_station_file(path);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // Replaced only after the file was read without error: a bad file leaves the station loaded
  // before it in place.
  station->loaded = std::move(*loaded);
  co_return loaded_json(station->loaded);
}

awaitable<CommandResult> station_start(AppState& state, const EventSink& events) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Host names are resolved off the pool and without the station's lock, as the single outstation's
  // are: a slow name service holds up this call only, not the station's status.
  std::vector<StationOutstation> loaded;
  {
    auto station = co_await state.station->lock();
    if (station->running) co_return std::unexpected(std::string(kAlreadyRunning));
    if (station->loaded.empty()) co_return std::unexpected(std::string(kNoStation));
    // Copied because the lock ends with this block, and another call may replace `loaded` while
    // the addresses are being resolved.
    loaded = station->loaded;
  }
  Station::Addresses addresses;
  for (const auto& outstation : loaded) {
    const auto& config = outstation.config;
    // Ten outstations sharing one address and port cost one lookup, not ten.
    if (addresses.contains({config.bind_addr, config.port})) continue;
    auto endpoints = co_await dnp3::resolve_listen_address(config.bind_addr, config.port, state.resolver,
                                                           state.resolve_bound);
    if (!endpoints) co_return std::unexpected(Station::cannot_listen(outstation, endpoints.error()));
    addresses.emplace(std::pair{config.bind_addr, config.port}, std::move(*endpoints));
  }
  auto station = co_await state.station->lock();
  // Both conditions are checked again because the lock was free during the lookups. If another
  // file was loaded meanwhile, that one is started, and `Station::start` itself resolves any
  // address missing from `addresses`.
  if (station->running) co_return std::unexpected(std::string(kAlreadyRunning));
  if (station->loaded.empty()) co_return std::unexpected(std::string(kNoStation));
  // On the network thread, as the single outstation's: a poll then never passes between threads.
  auto started =
      Station::start(state.network ? state.network : executor, station->loaded, StationLogs::Kept, addresses);
  if (!started) co_return std::unexpected(std::move(started.error()));
  station->running = std::move(*started);
  // `take_logs` empties the members' logs, so each has one reader: the coroutine spawned here on
  // the caller's executor, while the servers run on the network one if there is one.
  for (auto& [name, log] : station->running->take_logs()) {
    boost::asio::co_spawn(executor, forward_outstation_log(std::move(log), events, std::move(name)),
                          log_forwarding_end);
  }
  Json list = Json::array();
  for (const auto& member : station->running->members()) list.push_back(member_json(member));
  co_return list;
}

awaitable<CommandResult> station_stop(AppState& state, std::optional<std::string> name) {
  // Held through the wait for the ports too, so another station command waits until this one has
  // answered.
  auto station = co_await state.station->lock();
  if (!name) {
    // The whole station: its ports are freed and it can be loaded again or started anew. The answer
    // waits (briefly) for the ports to close, so a start right after it finds them free.
    if (!station->running) co_return Json(nullptr);
    std::vector<std::shared_ptr<dnp3::ServerActivity>> activities;
    // The reset below destroys the members. These shared pointers keep the activities alive, so
    // the loop can still see when each server has stopped.
    for (const auto& member : station->running->members()) activities.push_back(member.activity);
    // The destructor sends each member its stop but does not wait for the servers to close.
    station->running.reset();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // One deadline for all outstations together: a hundred slow ones still cost about two seconds,
    // not two hundred. When it passes, the command succeeds all the same.
    const auto until = std::chrono::steady_clock::now() + kStopBound;
    for (const auto& activity : activities) {
      while (!activity->stopped.load() && std::chrono::steady_clock::now() < until) {
        timer.expires_after(kStopCheck);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    co_return Json(nullptr);
  }
  if (!station->running) co_return std::unexpected(std::string(kNotRunning));
  const auto& members = station->running->members();
  // `Station::stop` returns false both for an unknown name and for an outstation already stopped.
  // Only the first is an error here, so stopping the same outstation twice succeeds.
  if (std::ranges::none_of(members, [&](const auto& member) { return member.name == *name; })) {
    co_return std::unexpected(no_outstation(*name));
  }
  // The stopped member stays in the list and is still reported by the status. `running` stays set
  // even after the last member is stopped; it takes a stop without a name to clear it.
  station->running->stop(*name);
  co_return Json(nullptr);
}

awaitable<CommandResult> station_status(AppState& state) {
  auto station = co_await state.station->lock();
  Json outstations = Json::array();
  if (station->running) {
    for (const auto& member : station->running->members()) outstations.push_back(member_json(member));
  }
  co_return Json{{"loaded", loaded_json(station->loaded)},
                 {"running", station->running != nullptr},
                 {"outstations", std::move(outstations)}};
}

}  // namespace app::commands
