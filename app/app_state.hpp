#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "app/station_run.hpp"
#include "app/trace_feed.hpp"
#include "dnp3/async.hpp"
#include "dnp3/client.hpp"
#include "dnp3/diagnosis.hpp"
#include "dnp3/server.hpp"
#include "dnp3/simulation.hpp"
#include "dnp3/trace.hpp"

namespace app {

namespace update {
class Updater;
}

// The back end's record of the outstation server and its simulator; every member is absent until a
// command sets it.
struct OutstationServerState {
  std::shared_ptr<dnp3::Database> database;
  std::optional<dnp3::WatchSender> shutdown;
  std::optional<dnp3::QueueReceiver<dnp3::OutstationLogEntry>> log_rx;
  std::shared_ptr<std::atomic<bool>> sim_running;
  std::shared_ptr<dnp3::PublishedValues> sim_values;
  // What the server and the simulator were started with, for a page that comes after them.
  std::optional<dnp3::OutstationConfig> config;
  std::optional<dnp3::SimDnp3Profile> sim_profile;
  std::uint64_t sim_interval_ms = 0;
};

// The station file last loaded through the bridge and, once started, its running outstations.
struct StationSlot {
  std::vector<StationOutstation> loaded;
  std::unique_ptr<Station> running;
};

// The breaker of the client in the `client` slot, under its own short lock (never held across a
// suspension, and taken under `client` or alone).
struct ClientBreaker {
  std::mutex mutex;
  std::shared_ptr<dnp3::ConnectionBreaker> current;
};

// The one application state, shared by every command body.
//
// Lock order: a command takes `client` or `outstation`, never both. Under `client` it may take the
// connection's own `inner` lock; under `outstation` it may take the database's or the published
// values' blocking mutex, never both, and never across a suspension.
struct AppState {
  // Connected exactly when the slot holds a client.
  std::shared_ptr<dnp3::AsyncMutex<std::unique_ptr<dnp3::Dnp3Client>>> client =
      std::make_shared<dnp3::AsyncMutex<std::unique_ptr<dnp3::Dnp3Client>>>();
  // The configuration the connected client was made with; read and written only under `client`.
  dnp3::Dnp3Config master_config;
  std::shared_ptr<dnp3::AsyncMutex<OutstationServerState>> outstation =
      std::make_shared<dnp3::AsyncMutex<OutstationServerState>>();
  // Apart from the single outstation above: a command takes one of the two, never both.
  std::shared_ptr<dnp3::AsyncMutex<StationSlot>> station = std::make_shared<dnp3::AsyncMutex<StationSlot>>();
  // The connected client's breaker, reachable without the `client` lock: `disconnect` trips it
  // first, so it need not queue behind the exchange under way and every call waiting for its turn.
  // Changed only together with the slot, with the `client` lock held.
  std::shared_ptr<ClientBreaker> client_breaker = std::make_shared<ClientBreaker>();

  // The frame trace of both ends (off until a command turns it on), its delivery to the interface,
  // and the master's most recent failure for its diagnosis.
  std::shared_ptr<dnp3::FrameTracer> tracer = std::make_shared<dnp3::FrameTracer>();
  std::shared_ptr<TraceFeed> trace_feed = std::make_shared<TraceFeed>();
  std::shared_ptr<dnp3::MasterDiagnosis> master_diagnosis = std::make_shared<dnp3::MasterDiagnosis>();

  // Where the master's connection and the outstation's server put their sockets (the run time's
  // network thread); absent: on the thread pool the command runs on.
  boost::asio::any_io_executor network{};

  // The master's bounds; tests shorten them, the product keeps the defaults.
  dnp3::Dnp3Timeouts master_timeouts;
  // How the outstation's listen address is resolved, and for how long at most; tests stand in a
  // resolver of their own.
  dnp3::HostResolver resolver = dnp3::system_resolve;
  std::chrono::milliseconds resolve_bound = dnp3::kListenResolveBound;

  // The update and process components; absent where no update is offered (`--serve`).
  std::shared_ptr<update::Updater> updater;
  // A copy installed by the package manager, which brings its new versions; `updater` stays absent.
  bool package_managed = false;
};

}  // namespace app
