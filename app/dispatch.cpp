/*
 * Turns a command name and its JSON arguments into a run of the matching command body. The table
 * `kCommands` ties each name to a function that reads the arguments it needs, through `ArgReader`,
 * and starts the body with them. `Dispatcher::call` finds the entry, bundles the state, event
 * sink, arguments and caller in a `Call`, and awaits the entry. `answer` follows the same path but
 * yields text, preferring an entry's `write` function where there is one. `spawn` and
 * `spawn_answer` run those two as tasks and report the outcome through a callback.
 */
#include "app/dispatch.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <vector>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/update.hpp"

namespace app {

namespace {

using boost::asio::awaitable;
using dnp3::Dnp3Config;
using dnp3::Dnp3Point;
using dnp3::Dnp3Value;
using dnp3::OutstationConfig;
using dnp3::SimDnp3Profile;

// ---- Argument extraction -------------------------------------------------------------------------

template <class T>
struct ArgReader;

// Chosen for types where `read_record<T>(j)` is a valid expression; the full specialisations below
// take precedence over it. The primary template has no definition, so a table entry that asks for
// a type without a reader does not compile.
template <class T>
requires requires(const Json& j) {
  read_record<T>(j);
}
struct ArgReader<T> {
  static std::expected<T, std::string> read(const Json& j) { return read_record<T>(j); }
};
// For scalars, the C++ type written in a table entry is what selects the reader, so changing that
// type also changes which JSON values the command accepts.
template <>
struct ArgReader<std::uint8_t> {
  static auto read(const Json& j) { return read_u8(j); }
};
template <>
struct ArgReader<std::uint16_t> {
  static auto read(const Json& j) { return read_u16(j); }
};
template <>
struct ArgReader<std::uint32_t> {
  static auto read(const Json& j) { return read_u32(j); }
};
template <>
struct ArgReader<std::uint64_t> {
  static auto read(const Json& j) { return read_u64(j); }
};
template <>
struct ArgReader<double> {
  static auto read(const Json& j) { return read_f64(j); }
};
template <>
struct ArgReader<bool> {
  static auto read(const Json& j) { return read_bool(j); }
};
template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& j) {
    // Nothing is converted to text: a number or an object given where a string is expected is an
    // error.
    if (!j.is_string()) return std::unexpected(std::string("expected a string"));
    return j.get<std::string>();
  }
};
// An argument a command may go without: absent or null reads as nothing.
template <class T>
struct ArgReader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const Json& j) {
    // An explicit null counts as left out. A value that is there but cannot be read is still an
    // error below, not treated as absent.
    if (j.is_null()) return std::optional<T>{};
    auto value = ArgReader<T>::read(j);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }
};
template <>
struct ArgReader<std::vector<Dnp3Point>> {
  static std::expected<std::vector<Dnp3Point>, std::string> read(const Json& j) {
    return read_list<Dnp3Point>(j);
  }
};

// Lets `arg` decide at compile time whether a missing key is an error or simply an empty value.
template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

// Shared by `arg` and `invalid_arg`, so an argument that cannot be read and one that is read but
// refused give errors of the same form, such as "invalid args `procedure` for command `time_sync`:
// expected lan or non_lan".
std::string invalid_arg_text(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

// One named argument of a command, read with the record and scalar rules of the JSON reader.
template <class T>
std::expected<T, std::string> arg(const Json& args, std::string_view key, std::string_view command) {
  auto invalid = [&](std::string_view detail) {
    return std::unexpected(invalid_arg_text(key, command, detail));
  };
  auto it = args.find(std::string(key));
  if (it == args.end()) {
    // A missing key never reaches `ArgReader`, so optional types get their empty value here. For
    // other types the error names the command twice: "invalid args `tags` for command `read_tags`:
    // command read_tags missing required key tags".
    if constexpr (kIsOptional<T>) return T{};
    return invalid("command " + std::string(command) + " missing required key " + std::string(key));
  }
  // Checked before the value is read, so a repeated key is refused instead of one of its values
  // being picked silently.
  if (is_duplicate_key(args, key)) return invalid("duplicate field `" + std::string(key) + "`");
  auto value = ArgReader<T>::read(*it);
  if (!value) return invalid(value.error());
  return value;
}

// ---- The command table ---------------------------------------------------------------------------

// The binary control a `control` argument names; the value chooses when there is none.
std::expected<dnp3::request::BinaryControl, std::string> binary_control(
    const std::optional<std::string>& name) {
  using C = dnp3::request::BinaryControl;
  // No name is not an error. `Default` is also not a pulse for `is_pulse`, which matters to the
  // time arguments of `write_tag`.
  if (!name) return C::Default;
  static constexpr std::pair<std::string_view, C> kControls[] = {
      {"pulse_on", C::PulseOn},   {"pulse_off", C::PulseOff}, {"latch_on", C::LatchOn},
      {"latch_off", C::LatchOff}, {"trip", C::Trip},          {"close", C::Close},
  };
  // Names match exactly, so "Trip" is refused. A control added here also belongs in the error text
  // below and, if it takes times, in `is_pulse`.
  for (const auto& [text, control] : kControls) {
    if (*name == text) return control;
  }
  return std::unexpected(
      std::string("expected one of pulse_on, pulse_off, latch_on, latch_off, trip, close"));
}

// The controls whose block carries an on and an off time that the device acts on.
bool is_pulse(dnp3::request::BinaryControl control) {
  using C = dnp3::request::BinaryControl;
  // `Default` is left out along with the latches, so pulse times sent without a `control` are
  // refused: `on_time_ms` of 100 alone ends in an error.
  return control == C::PulseOn || control == C::PulseOff || control == C::Trip || control == C::Close;
}

// The time procedure a `procedure` argument names; the profile's usual one when there is none.
std::expected<dnp3::request::TimeProcedure, std::string> time_procedure(
    const std::optional<std::string>& name) {
  using P = dnp3::request::TimeProcedure;
  // As with the control, a missing name is passed on as `Default`, while an unknown name is an
  // error.
  if (!name) return P::Default;
  if (*name == "lan") return P::Lan;
  if (*name == "non_lan") return P::NonLan;
  return std::unexpected(std::string("expected lan or non_lan"));
}

// One call as its command's entry sees it; it lives in `Dispatcher::call` until the command's answer.
struct Call {
  // The members are references, so a `Call` is valid only while the coroutine that made it is
  // still waiting for the command. A body must copy whatever it wants to keep beyond its answer.
  AppState& state;
  const EventSink& events;
  const Json& args;
  std::string_view name;  // the command's name in the table, for the argument errors
  const Caller& caller;
};

// The answer to an argument that reads but says nothing the command can do.
awaitable<CommandResult> invalid_arg(const Call& call, std::string_view key, std::string detail) {
  // This coroutine first runs when awaited, after the body that called it has returned. `detail`
  // is therefore taken by value, since the callers pass text from their own locals; `key` is only
  // a view and needs text that lasts, such as a literal.
  co_return std::unexpected(invalid_arg_text(key, call.name, detail));
}

// Reads every argument in order, stopping at the first that fails, then runs the body with them.
template <class... Ts, class Body>
awaitable<CommandResult> with_args(const Call& call, std::array<std::string_view, sizeof...(Ts)> keys,
                                   Body body) {
  // The table's function has already returned when this coroutine starts, so `keys` and `body` are
  // by-value parameters kept in the coroutine's frame. The bodies may still capture the `Call` by
  // reference, because it lives in the awaiting dispatcher coroutine.
  std::string error;
  std::size_t i = 0;
  // Each result is wrapped in an optional because an argument that failed or was skipped has no
  // value to put in the tuple.
  auto read_one = [&]<class T>(std::type_identity<T>) -> std::optional<T> {
    std::string_view key = keys[i++];
    // An empty `error` means no failure so far, which works because `invalid_arg_text` never
    // returns an empty string. If `class` is missing from an `event_scan`, `tags` and
    // `every_event` are not read and the error is about `class`.
    if (!error.empty()) return std::nullopt;
    auto value = arg<T>(call.args, key, call.name);
    if (!value) {
      error = std::move(value.error());
      return std::nullopt;
    }
    // For an argument that is itself optional, this gives a filled outer optional around a
    // possibly empty inner one, so an argument left out still counts as read.
    return std::move(*value);
  };
  // Braced initialisation evaluates left to right, which keeps the table's argument order.
  std::tuple<std::optional<Ts>...> values{read_one(std::type_identity<Ts>{})...};
  // Past this check every outer optional in the tuple holds a value, which the dereference in the
  // next line relies on.
  if (!error.empty()) co_return std::unexpected(std::move(error));
  co_return co_await std::apply([&](auto&... v) { return body(std::move(*v)...); }, values);
}

// Both members are plain function pointers, so the table's lambdas cannot capture; whatever they
// need has to come in through `Call`.
struct Command {
  std::string_view name;
  awaitable<CommandResult> (*run)(const Call& call);
  // The same result written straight to text, for the commands whose results are large.
  awaitable<CommandAnswer> (*write)(const Call& call) = nullptr;
};

// Every command once: its name, the arguments it reads, and its body.
const auto kCommands = std::to_array<Command>({
    // Master
    {"connect",
     [](const Call& c) {
       // The body receives the arguments by value and moves them on, since they would otherwise
       // end with the tuple they were read into.
       return with_args<Dnp3Config>(
           c, {"config"}, [&](Dnp3Config config) { return commands::connect(c.state, std::move(config), c.events); });
     }},
    {"disconnect", [](const Call& c) { return commands::disconnect(c.state); }},
    {"read_all", [](const Call& c) { return commands::read_all(c.state, c.caller); }},
    {"read_tags",
     [](const Call& c) {
       return with_args<std::vector<Dnp3Point>>(c, {"tags"}, [&](std::vector<Dnp3Point> tags) {
         return commands::read_tags(c.state, c.caller, std::move(tags));
       });
     }},
    {"event_scan",
     [](const Call& c) {
       // `class` and `tags` are required, and an absent `every_event` becomes false.
       return with_args<std::uint8_t, std::vector<Dnp3Point>, std::optional<bool>>(
           c, {"class", "tags", "every_event"},
           [&](std::uint8_t event_class, std::vector<Dnp3Point> tags, std::optional<bool> every_event) {
             return commands::event_scan(c.state, c.caller, event_class, std::move(tags),
                                         every_event.value_or(false));
           });
     }},
    {"write_tag",
     [](const Call& c) {
       // `control` is read as plain text and matched only in the body, after all six arguments
       // have been read. An unreadable `off_time_ms` is therefore reported before an unknown
       // control name.
       return with_args<Dnp3Point, Dnp3Value, std::optional<bool>, std::optional<std::string>,
                        std::optional<std::uint32_t>, std::optional<std::uint32_t>>(
           c, {"tag", "value", "select", "control", "on_time_ms", "off_time_ms"},
           [&](Dnp3Point tag, Dnp3Value value, std::optional<bool> select, std::optional<std::string> control,
               std::optional<std::uint32_t> on_ms, std::optional<std::uint32_t> off_ms) -> awaitable<CommandResult> {
             const auto chosen = binary_control(control);
             if (!chosen) return invalid_arg(c, "control", chosen.error());
             // Only a pulse has times; a latch given them would be sent without them.
             if ((on_ms || off_ms) && !is_pulse(*chosen)) {
               // With both times given, the on time is the one named: `latch_on` with 100 and 200
               // gives an error about `on_time_ms`.
               return invalid_arg(c, on_ms ? "on_time_ms" : "off_time_ms",
                                  "only with the control pulse_on, pulse_off, trip or close");
             }
             return commands::write_tag(c.state, c.caller, std::move(tag), std::move(value), select.value_or(false),
                                      *chosen, dnp3::request::PulseTimes{.on_ms = on_ms, .off_ms = off_ms});
           });
     }},
    {"write_analog",
     [](const Call& c) {
       return with_args<std::uint16_t, double, std::optional<std::uint8_t>, std::optional<bool>>(
           c, {"index", "value", "variation", "select"},
           [&](std::uint16_t index, double value, std::optional<std::uint8_t> variation,
               std::optional<bool> select) -> awaitable<CommandResult> {
             // The analog output command's forms: 32-bit and 16-bit integer, 32-bit and 64-bit float.
             if (variation && (*variation < 1 || *variation > 4))
               return invalid_arg(c, "variation", "expected 1, 2, 3 or 4 (group 41)");
             // Zero tells the body that no variation was chosen. A caller cannot send it outright,
             // because the range check above refuses an explicit 0.
             return commands::write_analog(c.state, c.caller, index, value, variation.value_or(0),
                                         select.value_or(false));
           });
     }},
    {"time_sync",
     [](const Call& c) {
       return with_args<std::optional<std::string>>(
           c, {"procedure"}, [&](std::optional<std::string> procedure) -> awaitable<CommandResult> {
             // The name is turned into a procedure before the body starts, so an unknown one ends
             // the call without reaching `commands::time_sync`.
             const auto chosen = time_procedure(procedure);
             if (!chosen) return invalid_arg(c, "procedure", chosen.error());
             return commands::time_sync(c.state, c.caller, *chosen);
           });
     }},
    {"freeze_counters", [](const Call& c) { return commands::freeze_counters(c.state, c.caller); }},
    {"cold_restart", [](const Call& c) { return commands::cold_restart(c.state, c.caller); }},
    {"warm_restart", [](const Call& c) { return commands::warm_restart(c.state, c.caller); }},
    // Outstation and simulation
    {"outstation_start",
     [](const Call& c) {
       return with_args<OutstationConfig>(c, {"config"}, [&](OutstationConfig config) {
         return commands::outstation_start(c.state, c.events, std::move(config));
       });
     }},
    {"outstation_stop", [](const Call& c) { return commands::outstation_stop(c.state); }},
    // With a `name`, the database of the running station's outstation of that name.
    {"outstation_read_points",
     [](const Call& c) {
       // The tree form, which `Dispatcher::call` uses; `Dispatcher::answer` takes the text form
       // that follows.
       return with_args<std::optional<std::string>>(c, {"name"}, [&](std::optional<std::string> name) {
         return commands::outstation_read_points(c.state, std::move(name));
       });
     },
     [](const Call& c) -> awaitable<CommandAnswer> {
       // `with_args` yields only a `CommandResult`, so the text form reads its argument directly.
       // Key and type must stay the same as in the tree form, or the two would accept different
       // calls.
       auto name = arg<std::optional<std::string>>(c.args, "name", c.name);
       if (!name) co_return std::unexpected(std::move(name.error()));
       co_return co_await commands::outstation_read_points_text(c.state, std::move(*name));
     }},
    {"outstation_read_events",
     [](const Call& c) {
       return with_args<std::optional<std::string>>(c, {"name"}, [&](std::optional<std::string> name) {
         return commands::outstation_read_events(c.state, std::move(name));
       });
     }},
    {"outstation_write_analog",
     [](const Call& c) {
       // The index is read as 64 bits here, not 16 as for the master's `write_analog`, so one
       // above 65,535 is left for the body to deal with.
       return with_args<std::uint64_t, double, std::optional<std::string>>(
           c, {"index", "value", "name"}, [&](std::uint64_t index, double value, std::optional<std::string> name) {
             return commands::outstation_write_analog(c.state, index, value, std::move(name));
           });
     }},
    {"outstation_write_binary",
     [](const Call& c) {
       return with_args<std::uint64_t, bool, std::optional<std::string>>(
           c, {"index", "value", "name"}, [&](std::uint64_t index, bool value, std::optional<std::string> name) {
             return commands::outstation_write_binary(c.state, index, value, std::move(name));
           });
     }},
    {"sim_load_profile",
     [](const Call& c) {
       return with_args<SimDnp3Profile>(c, {"profile"}, [&](SimDnp3Profile profile) {
         return commands::sim_load_profile(c.state, std::move(profile));
       });
     }},
    {"sim_start",
     [](const Call& c) {
       // This key is spelled in camel case, unlike `every_event` or `on_time_ms`, and keys match
       // exactly. The interval is required; there is no default here.
       return with_args<SimDnp3Profile, std::uint64_t>(
           c, {"profile", "intervalMs"}, [&](SimDnp3Profile profile, std::uint64_t interval) {
             return commands::sim_start(c.state, std::move(profile), interval);
           });
     }},
    {"sim_stop", [](const Call& c) { return commands::sim_stop(c.state); }},
    {"sim_read_values", [](const Call& c) { return commands::sim_read_values(c.state); }},
    {"station_load",
     [](const Call& c) {
       return with_args<std::string>(c, {"path"},
                                     [&](std::string path) { return commands::station_load(c.state, std::move(path)); });
     }},
    {"station_start", [](const Call& c) { return commands::station_start(c.state, c.events); }},
    {"station_stop",
     [](const Call& c) {
       // An absent and a null `name` reach the body alike, as an empty optional.
       return with_args<std::optional<std::string>>(
           c, {"name"}, [&](std::optional<std::string> name) { return commands::station_stop(c.state, std::move(name)); });
     }},
    {"station_status", [](const Call& c) { return commands::station_status(c.state); }},
    // The update and process components
    {"update_check", [](const Call& c) { return commands::update_check(c.state); }},
    {"update_install", [](const Call& c) { return commands::update_install(c.state, c.events); }},
    {"app_restart", [](const Call& c) { return commands::app_restart(c.state); }},
    {"update_source", [](const Call& c) { return commands::update_source(c.state); }},
    // The frame trace and the master's diagnosis
    {"trace_set_enabled",
     [](const Call& c) {
       // Required, so a call that forgets `enabled` fails instead of switching the trace off.
       return with_args<bool>(c, {"enabled"}, [&](bool enabled) {
         return commands::trace_set_enabled(c.state, c.events, enabled);
       });
     }},
    {"trace_clear", [](const Call& c) { return commands::trace_clear(c.state); }},
    {"trace_frames",
     [](const Call& c) {
       // Types, keys and lambda parameters are matched by position alone. With two arguments of
       // one type, swapping the keys would still compile and exchange the values; a key too few
       // also compiles and leaves an empty name to look up.
       return with_args<std::uint64_t, std::uint64_t>(
           c, {"after", "max"},
           [&](std::uint64_t after, std::uint64_t max) { return commands::trace_frames(c.state, after, max); });
     }},
    {"trace_frame",
     [](const Call& c) {
       return with_args<std::uint64_t>(c, {"id"},
                                       [&](std::uint64_t id) { return commands::trace_frame(c.state, id); });
     }},
    {"trace_export", [](const Call& c) { return commands::trace_export(c.state); }},
    {"master_diagnose", [](const Call& c) { return commands::master_diagnose(c.state); }},
    // What runs, for a page loaded after it started
    {"status", [](const Call& c) { return commands::status(c.state); }},
});

const Command* find_command(std::string_view name) {
  // Compares names in table order, so if a name were entered twice the first entry would win. The
  // returned pointer leads into the constant table and stays valid after the call.
  const auto found = std::ranges::find(kCommands, name, &Command::name);
  return found == kCommands.end() ? nullptr : &*found;
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, EventSink events)
    : state_(std::move(state)), events_(std::move(events)) {}

bool Dispatcher::knows(std::string_view name) {
  return find_command(name) != nullptr;
}

std::vector<std::string_view> Dispatcher::names() {
  std::vector<std::string_view> names;
  // The views point to the table's string literals, so the caller may keep them.
  for (const auto& command : kCommands) names.push_back(command.name);
  return names;
}

std::string Dispatcher::unknown_command_error(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

awaitable<CommandResult> Dispatcher::call(std::string name, Json args, Caller caller) {
  // The name is looked up before any argument is examined, so an unknown command gives the
  // not-found error whatever its arguments hold.
  const Command* command = find_command(name);
  if (command == nullptr) co_return std::unexpected(unknown_command_error(name));
  // The state outlives the call even if the dispatcher's owner lets go meanwhile.
  std::shared_ptr<AppState> state = state_;
  // Filled in the order of the struct's members. `args` and `caller` are this coroutine's own
  // by-value parameters, and the name is the table's literal, not the moved-in string.
  const Call call{*state, events_, args, command->name, caller};
  // Awaited here so that `call` and `state`, which live in this frame, last until the body has
  // finished.
  co_return co_await command->run(call);
}

awaitable<CommandAnswer> Dispatcher::answer(std::string name, Json args, Caller caller) {
  const Command* command = find_command(name);
  if (command == nullptr) co_return std::unexpected(unknown_command_error(name));
  std::shared_ptr<AppState> state = state_;
  const Call call{*state, events_, args, command->name, caller};
  // A `write` function replaces `run` entirely, so the body runs once for each call.
  if (command->write != nullptr) co_return co_await command->write(call);
  CommandResult result = co_await command->run(call);
  // Converts implicitly to `CommandAnswer`: a result is written out as JSON text here, and an
  // error keeps its text.
  co_return result;
}

namespace {

// Runs one call as a task; an escaped exception becomes an error answer, so every call gets one.
template <class Outcome>
void spawn_task(const boost::asio::any_io_executor& executor, awaitable<Outcome> task,
                std::function<void(Outcome)> done) {
  boost::asio::co_spawn(executor, std::move(task),
                        [done = std::move(done)](std::exception_ptr escaped, Outcome outcome) {
                          // Must come first: after an exception `outcome` is only a default value,
                          // and a default `CommandAnswer` counts as a successful "null".
                          if (escaped) {
                            std::string what = "unknown exception";
                            try {
                              // Rethrowing is how the exception's text is reached. A
                              // `std::runtime_error("boom")` becomes "Internal error: boom";
                              // something not derived from `std::exception` keeps the text
                              // "unknown exception".
                              std::rethrow_exception(escaped);
                            } catch (const std::exception& e) {
                              what = e.what();
                            } catch (...) {
                            }
                            spdlog::error("Command task ended by an exception: {}", what);
                            done(std::unexpected("Internal error: " + what));
                            // Without this return `done` would be called a second time, with the
                            // default outcome.
                            return;
                          }
                          done(std::move(outcome));
                        });
}

}  // namespace

void Dispatcher::spawn(const boost::asio::any_io_executor& executor, std::string name, Json args,
                       std::function<void(CommandResult)> done, Caller caller) {
  // `call` only creates the coroutine here. It reads `state_` and `events_` once it runs on the
  // executor, so the dispatcher must still exist then; name, arguments and caller are moved in and
  // need nothing from the code that called `spawn`.
  spawn_task(executor, call(std::move(name), std::move(args), std::move(caller)), std::move(done));
}

void Dispatcher::spawn_answer(const boost::asio::any_io_executor& executor, std::string name, Json args,
                              std::function<void(CommandAnswer)> done, Caller caller) {
  // The JSON text is produced inside the task, so `done` receives it ready to send, and an
  // exception thrown while writing it also ends as an error answer.
  spawn_task(executor, answer(std::move(name), std::move(args), std::move(caller)), std::move(done));
}

}  // namespace app
