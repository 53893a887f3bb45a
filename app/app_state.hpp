#pragma once

#include <atomic>
#include <memory>
#include <optional>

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
  std::shared_ptr<dnp3::AsyncMutex<OutstationServerState>> outstation =
      std::make_shared<dnp3::AsyncMutex<OutstationServerState>>();

  // The frame trace of both ends (off until a command turns it on), its delivery to the interface,
  // and the master's most recent failure for its diagnosis.
  std::shared_ptr<dnp3::FrameTracer> tracer = std::make_shared<dnp3::FrameTracer>();
  std::shared_ptr<TraceFeed> trace_feed = std::make_shared<TraceFeed>();
  std::shared_ptr<dnp3::MasterDiagnosis> master_diagnosis = std::make_shared<dnp3::MasterDiagnosis>();

  // The master's bounds; tests shorten them, the product keeps the defaults.
  dnp3::Dnp3Timeouts master_timeouts;

  // The update and process components; absent where no update is offered (`--serve`).
  std::shared_ptr<update::Updater> updater;
  // A copy installed by the package manager, which brings its new versions; `updater` stays absent.
  bool package_managed = false;
};

}  // namespace app
