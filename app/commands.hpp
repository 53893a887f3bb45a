#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "dnp3/async.hpp"
#include "dnp3/types.hpp"

// The bodies of the bridge commands. Arguments arrive already extracted; each body answers
// with its JSON result or the plain error text the user reads.
namespace app::commands {

using boost::asio::awaitable;

// Master
// The points of every unsolicited response go out as the event "unsolicited".
awaitable<CommandResult> connect(AppState& state, dnp3::Dnp3Config config, const EventSink& events);
// Ends the exchange under way at once, and the calls queued behind it fail as not connected.
awaitable<CommandResult> disconnect(AppState& state);
// The exchanges: each waits for its turn on the connection, and gives it up if its caller leaves.
awaitable<CommandResult> read_all(AppState& state, Caller caller);
awaitable<CommandResult> read_tags(AppState& state, Caller caller, std::vector<dnp3::Dnp3Point> tags);
awaitable<CommandResult> event_scan(AppState& state, Caller caller, std::uint8_t event_class,
                                    std::vector<dnp3::Dnp3Point> tags, bool every_event);
awaitable<CommandResult> write_tag(AppState& state, Caller caller, dnp3::Dnp3Point tag, dnp3::Dnp3Value value,
                                   bool select, dnp3::request::BinaryControl control,
                                   dnp3::request::PulseTimes pulse);
awaitable<CommandResult> write_analog(AppState& state, Caller caller, std::uint16_t index, double value,
                                      std::uint8_t variation, bool select);
awaitable<CommandResult> time_sync(AppState& state, Caller caller, dnp3::request::TimeProcedure procedure);
awaitable<CommandResult> freeze_counters(AppState& state, Caller caller);
awaitable<CommandResult> cold_restart(AppState& state, Caller caller);
awaitable<CommandResult> warm_restart(AppState& state, Caller caller);

// Outstation and simulation
awaitable<CommandResult> outstation_start(AppState& state, const EventSink& events,
                                          dnp3::OutstationConfig config);
awaitable<CommandResult> outstation_stop(AppState& state);
// With a `name` these act on that outstation of the running station instead of the single one.
awaitable<CommandResult> outstation_read_points(AppState& state, std::optional<std::string> name = {});
// The same result written as text without its tree: the biggest database is 196,605 values.
awaitable<CommandAnswer> outstation_read_points_text(AppState& state, std::optional<std::string> name = {});
awaitable<CommandResult> outstation_read_events(AppState& state, std::optional<std::string> name = {});
awaitable<CommandResult> outstation_write_analog(AppState& state, std::uint64_t index, double value,
                                                 std::optional<std::string> name = {});
awaitable<CommandResult> outstation_write_binary(AppState& state, std::uint64_t index, bool value,
                                                 std::optional<std::string> name = {});
awaitable<CommandResult> sim_load_profile(AppState& state, dnp3::SimDnp3Profile profile);
awaitable<CommandResult> sim_start(AppState& state, dnp3::SimDnp3Profile profile, std::uint64_t interval_ms);
awaitable<CommandResult> sim_stop(AppState& state);
awaitable<CommandResult> sim_read_values(AppState& state);

// Carries an outstation server's log entries to the interface until the queue closes, taking every
// waiting entry at each wake-up: as "outstation-log" for the single outstation, as "station-log"
// with the entry's `name` for an outstation of the station.
awaitable<void> forward_outstation_log(dnp3::QueueReceiver<dnp3::OutstationLogEntry> log, EventSink events,
                                       std::optional<std::string> station_name);
// The completion of a log forwarding task: logs what escaped it.
void log_forwarding_end(std::exception_ptr escaped);

// Station: many outstations from a station file on the back end's machine. Once started, each
// outstation's log is forwarded as "station-log" until it stops.
awaitable<CommandResult> station_load(AppState& state, std::string path);
awaitable<CommandResult> station_start(AppState& state, const EventSink& events);
// One outstation by name, or the whole station without one.
awaitable<CommandResult> station_stop(AppState& state, std::optional<std::string> name);
awaitable<CommandResult> station_status(AppState& state);

// Frame trace and diagnosis
awaitable<CommandResult> trace_set_enabled(AppState& state, const EventSink& events, bool enabled);
awaitable<CommandResult> trace_clear(AppState& state);
// The kept frames after frame `after`, at most `max` (held to 1 to 2000), with their summaries.
awaitable<CommandResult> trace_frames(AppState& state, std::uint64_t after, std::uint64_t max);
// One kept frame decoded whole.
awaitable<CommandResult> trace_frame(AppState& state, std::uint64_t id);
awaitable<CommandResult> trace_export(AppState& state);
awaitable<CommandResult> master_diagnose(AppState& state);

// What runs, for a page that was loaded after it started: the master's connection, the outstation,
// the simulation and the trace, each with what it was started with.
awaitable<CommandResult> status(AppState& state);

}  // namespace app::commands
