/*
 * Gathers the state of the master, the outstation, its simulation and the trace into one JSON
 * answer. Each lock is released before the next is taken, so the parts may come from slightly
 * different moments.
 */
#include "app/app_state.hpp"
#include "app/commands.hpp"

namespace app::commands {

awaitable<CommandResult> status(AppState& state) {
  Json master;
  {
    auto slot = co_await state.client->lock();
    master["connected"] = *slot != nullptr;
    master["config"] = *slot ? to_json(state.master_config) : Json(nullptr);
  }
  // The two locks one after the other, never together.
  Json outstation;
  Json simulation;
  {
    auto server = co_await state.outstation->lock();
    outstation["running"] = server->database != nullptr;
    outstation["config"] = server->config ? to_json(*server->config) : Json(nullptr);
    // Read once, so `running` and `interval_ms` cannot contradict each other. The template depends
    // on `sim_profile` alone and may be given while nothing is simulating.
    const bool simulating = server->sim_running && server->sim_running->load();
    simulation["running"] = simulating;
    simulation["template"] = server->sim_profile ? to_json(*server->sim_profile) : Json(nullptr);
    simulation["interval_ms"] = simulating ? Json(server->sim_interval_ms) : Json(nullptr);
  }
  Json trace;
  trace["enabled"] = state.tracer->enabled();
  Json result;
  result["master"] = std::move(master);
  result["outstation"] = std::move(outstation);
  result["simulation"] = std::move(simulation);
  result["trace"] = std::move(trace);
  co_return result;
}

}  // namespace app::commands
