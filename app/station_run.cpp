/*
 * Builds a running station from loaded outstations, stops it and sums up its state. `start` works
 * in passes: it groups the outstations by listen address and starts one server per group, makes a
 * member from each outstation's handles, then starts one set of simulations per tick on the
 * members' databases. The position in the input ties the passes together, so outstation, server
 * and member share one index. Stopping only signals; a caller that needs the ports closed watches
 * `stopped` in each member's activity, as the servers finish on their own.
 */
#include "app/station_run.hpp"

#include <spdlog/fmt/fmt.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dnp3/server.hpp"

namespace app {

namespace {

// An IPv6 address is put in brackets, as in `[::1]:20000`, to keep its own colons apart from the
// one before the port.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

std::string Station::cannot_listen(const StationOutstation& outstation, std::string_view why) {
  return fmt::format("outstation `{}` cannot listen on {}:{}: {}", outstation.name,
                     outstation.config.bind_addr, outstation.config.port, why);
}

std::expected<std::unique_ptr<Station>, std::string> Station::start(
    boost::asio::any_io_executor executor, std::vector<StationOutstation> outstations, StationLogs logs,
    const Addresses& addresses) {
  // The constructor is private, so `make_unique` cannot reach it. If a simulation fails to start
  // further down, the early return destroys this station, and its destructor stops the members
  // already in it.
  std::unique_ptr<Station> station(new Station());
  // Outstations of one address and port share it; port 0 asks the system for a port of each one's
  // own. The station file's reader has made sure that those sharing a port can.
  std::vector<std::vector<std::size_t>> ports;
  std::map<std::pair<std::string, std::uint16_t>, std::size_t> port_of;
  for (std::size_t i = 0; i < outstations.size(); ++i) {
    const auto& config = outstations[i].config;
    if (config.port == 0) {
      ports.push_back({i});
      continue;
    }
    // `ports.size()` is the index a new group is about to get, made true by the `emplace_back`
    // below. For a known key `try_emplace` changes nothing and `at` leads to the existing group.
    const auto [at, added] = port_of.try_emplace({config.bind_addr, config.port}, ports.size());
    if (added) ports.emplace_back();
    ports[at->second].push_back(i);
  }
  // Filled group by group, hence out of order, which is why the entries are optional. Each
  // position lies in exactly one group, so all are set once the loop has ended without an error.
  std::vector<std::optional<dnp3::OutstationServerHandles>> servers(outstations.size());
  for (const auto& positions : ports) {
    const auto& first = outstations[positions.front()];
    const auto resolved = addresses.find({first.config.bind_addr, first.config.port});
    const bool known = resolved != addresses.end();
    // On a failure the handles of those started so far are dropped, which stops them.
    if (positions.size() == 1) {
      auto server = known ? dnp3::start_outstation_server(executor, first.config, resolved->second)
                          : dnp3::start_outstation_server(executor, first.config);
      if (!server) return std::unexpected(cannot_listen(first, server.error()));
      servers[positions.front()] = std::move(*server);
      continue;
    }
    std::vector<dnp3::OutstationConfig> configs;
    for (std::size_t i : positions) configs.push_back(outstations[i].config);
    auto shared = known ? dnp3::start_shared_outstation_server(executor, configs, resolved->second)
                        : dnp3::start_shared_outstation_server(executor, configs);
    // The error names the first outstation of the group, though it concerns all that share the
    // port.
    if (!shared) return std::unexpected(cannot_listen(first, shared.error()));
    // Counts on the handles coming back in the order of `configs`, which is that of `positions`.
    for (std::size_t k = 0; k < positions.size(); ++k) servers[positions[k]] = std::move((*shared)[k]);
  }
  station->members_.reserve(outstations.size());
  for (std::size_t i = 0; i < outstations.size(); ++i) {
    const auto& outstation = outstations[i];
    auto& server = *servers[i];
    // A log nobody is to read is let go here: with the queue's reader gone its entries are dropped
    // as they are put, instead of piling up for the life of the process.
    Member member{outstation.name,
                  outstation.config.profile,
                  outstation.config.outstation_address,
                  server.local_endpoint,
                  std::move(server.database),
                  std::move(server.activity),
                  std::move(server.shutdown),
                  nullptr,
                  nullptr,
                  std::nullopt};
    if (logs == StationLogs::Kept) member.log = std::move(server.log_rx);
    station->members_.push_back(std::move(member));
  }

  // One timer per tick, however many outstations tick at that pace.
  std::map<std::uint64_t, std::vector<std::size_t>> by_tick;
  // Ticks of 1000, 500 and 1000 give 500: {1} and 1000: {0, 2}, thus two calls to
  // `start_simulations`.
  for (std::size_t i = 0; i < outstations.size(); ++i) {
    if (outstations[i].simulated) by_tick[outstations[i].tick_ms].push_back(i);
  }
  for (auto& [tick, positions] : by_tick) {
    std::vector<dnp3::SimulationTarget> targets;
    targets.reserve(positions.size());
    for (std::size_t i : positions) {
      // Moves the simulation's content out of the outstation but leaves its name, which the error
      // text below still needs. The target shares the member's database, so simulated values land
      // where the server reads them.
      targets.push_back(dnp3::SimulationTarget{dnp3::Dnp3Simulation(std::move(*outstations[i].simulated)),
                                               station->members_[i].database});
    }
    auto started = dnp3::start_simulations(executor, std::move(targets), tick);
    if (!started) {
      return std::unexpected(
          fmt::format("outstation `{}`: {}", outstations[positions.front()].name, started.error()));
    }
    for (std::size_t k = 0; k < positions.size(); ++k) {
      auto& member = station->members_[positions[k]];
      member.simulation_running = std::move((*started)[k].running);
      member.simulated_values = std::move((*started)[k].values);
    }
  }
  return station;
}

std::vector<Station::MemberLog> Station::take_logs() {
  std::vector<MemberLog> taken;
  for (auto& member : members_) {
    // The exchange leaves an empty optional behind; a plain move would leave it engaged, and a
    // second call would hand out a spent receiver.
    if (auto log = std::exchange(member.log, std::nullopt)) taken.push_back({member.name, std::move(*log)});
  }
  return taken;
}

Station::~Station() {
  stop_all();
}

// The caller holds `stop_mutex_`. Emptying `shutdown` marks the member as stopped, so a repeated
// call sends the server no second signal; `stop_simulation` is called again.
void Station::stop_member(Member& member) {
  if (member.simulation_running) dnp3::stop_simulation(*member.simulation_running);
  if (auto shutdown = std::exchange(member.shutdown, std::nullopt)) shutdown->send(true);
}

bool Station::stop(std::string_view name) {
  std::lock_guard lock(stop_mutex_);
  for (auto& member : members_) {
    if (member.name != name) continue;
    if (!member.shutdown) return false;
    stop_member(member);
    return true;
  }
  return false;
}

void Station::stop_all() {
  std::lock_guard lock(stop_mutex_);
  for (auto& member : members_) stop_member(member);
}

// Each database is locked on its own, so the totals are not of one instant. A member adds at most
// one to `connections`, and the requests and events of stopped members still count.
StationSummary Station::summary() const {
  StationSummary summary;
  for (const auto& member : members_) {
    if (!member.activity->stopped.load()) ++summary.outstations;
    if (member.activity->connected.load()) ++summary.connections;
    summary.requests += member.activity->requests.load(std::memory_order_relaxed);
    std::lock_guard lock(member.database->mutex);
    summary.events_buffered += member.database->state.events.size();
    summary.events_dropped += member.database->state.events_dropped;
  }
  return summary;
}

std::string listening_line(const Station::Member& member) {
  return fmt::format("{} {} listening on {} as {}", member.name, member.profile,
                     endpoint_text(member.local_endpoint), member.outstation_address);
}

std::string summary_line(const StationSummary& summary) {
  return fmt::format("status: outstations {}, connections {}, requests {}, events buffered {}, dropped {}",
                     summary.outstations, summary.connections, summary.requests, summary.events_buffered,
                     summary.events_dropped);
}

}  // namespace app
