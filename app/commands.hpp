#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "app/dispatch.hpp"
#include "dnp3/types.hpp"

// The bodies of the twenty bridge commands. Arguments arrive already extracted; each body answers
// with its JSON result or the plain error text the user reads.
namespace app::commands {

using boost::asio::awaitable;

// Master
// The points of every unsolicited response go out as the event "unsolicited".
awaitable<CommandResult> connect(AppState& state, dnp3::Dnp3Config config, const EventSink& events);
awaitable<CommandResult> read_all(AppState& state);
awaitable<CommandResult> disconnect(AppState& state);
awaitable<CommandResult> read_tags(AppState& state, std::vector<dnp3::Dnp3Point> tags);
awaitable<CommandResult> event_scan(AppState& state, std::uint8_t event_class,
                                    std::vector<dnp3::Dnp3Point> tags);
awaitable<CommandResult> write_tag(AppState& state, dnp3::Dnp3Point tag, dnp3::Dnp3Value value, bool select,
                                   dnp3::request::BinaryControl control);
awaitable<CommandResult> write_analog(AppState& state, std::uint16_t index, double value,
                                      std::uint8_t variation, bool select);
awaitable<CommandResult> time_sync(AppState& state);
awaitable<CommandResult> freeze_counters(AppState& state);
awaitable<CommandResult> cold_restart(AppState& state);
awaitable<CommandResult> warm_restart(AppState& state);

// Outstation and simulation
awaitable<CommandResult> outstation_start(AppState& state, const EventSink& events,
                                          dnp3::OutstationConfig config);
awaitable<CommandResult> outstation_stop(AppState& state);
awaitable<CommandResult> outstation_read_points(AppState& state);
awaitable<CommandResult> outstation_read_events(AppState& state);
awaitable<CommandResult> outstation_write_analog(AppState& state, std::uint64_t index, double value);
awaitable<CommandResult> outstation_write_binary(AppState& state, std::uint64_t index, bool value);
awaitable<CommandResult> sim_load_profile(AppState& state, dnp3::SimDnp3Profile profile);
awaitable<CommandResult> sim_start(AppState& state, dnp3::SimDnp3Profile profile, std::uint64_t interval_ms);
awaitable<CommandResult> sim_stop(AppState& state);
awaitable<CommandResult> sim_read_values(AppState& state);

// Frame trace and diagnosis
awaitable<CommandResult> trace_set_enabled(AppState& state, const EventSink& events, bool enabled);
awaitable<CommandResult> trace_clear(AppState& state);
awaitable<CommandResult> trace_export(AppState& state);
awaitable<CommandResult> master_diagnose(AppState& state);

}  // namespace app::commands
