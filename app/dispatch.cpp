#include "app/dispatch.hpp"

#include <array>
#include <exception>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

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

template <class T>
  requires requires(const Json& j) { dnp3::read_record<T>(j); }
struct ArgReader<T> {
  static std::expected<T, std::string> read(const Json& j) { return dnp3::read_record<T>(j); }
};
template <>
struct ArgReader<std::uint8_t> {
  static auto read(const Json& j) { return dnp3::read_u8(j); }
};
template <>
struct ArgReader<std::uint16_t> {
  static auto read(const Json& j) { return dnp3::read_u16(j); }
};
template <>
struct ArgReader<std::uint64_t> {
  static auto read(const Json& j) { return dnp3::read_u64(j); }
};
template <>
struct ArgReader<double> {
  static auto read(const Json& j) { return dnp3::read_f64(j); }
};
template <>
struct ArgReader<bool> {
  static auto read(const Json& j) { return dnp3::read_bool(j); }
};
template <>
struct ArgReader<std::vector<Dnp3Point>> {
  static std::expected<std::vector<Dnp3Point>, std::string> read(const Json& j) {
    return dnp3::read_list<Dnp3Point>(j);
  }
};

// One named argument of a command, read with the record and scalar rules of the JSON reader.
template <class T>
std::expected<T, std::string> arg(const Json& args, std::string_view key, std::string_view command) {
  auto invalid = [&](std::string_view detail) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                           "`: " + std::string(detail));
  };
  auto it = args.find(std::string(key));
  if (it == args.end()) {
    return invalid("command " + std::string(command) + " missing required key " + std::string(key));
  }
  if (dnp3::is_duplicate_key(args, key)) return invalid("duplicate field `" + std::string(key) + "`");
  auto value = ArgReader<T>::read(*it);
  if (!value) return invalid(value.error());
  return value;
}

// Reads every argument in order, stopping at the first that fails, then runs the body with them.
template <class... Ts, class Body>
awaitable<CommandResult> with_args(const Json& args, std::string_view command,
                                   std::array<std::string_view, sizeof...(Ts)> keys, Body body) {
  std::string error;
  std::size_t i = 0;
  auto read_one = [&]<class T>(std::type_identity<T>) -> std::optional<T> {
    std::string_view key = keys[i++];
    if (!error.empty()) return std::nullopt;
    auto value = arg<T>(args, key, command);
    if (!value) {
      error = std::move(value.error());
      return std::nullopt;
    }
    return std::move(*value);
  };
  // Braced initialisation evaluates left to right, which keeps the table's argument order.
  std::tuple<std::optional<Ts>...> values{read_one(std::type_identity<Ts>{})...};
  if (!error.empty()) co_return std::unexpected(std::move(error));
  co_return co_await std::apply([&](auto&... v) { return body(std::move(*v)...); }, values);
}

// ---- The command table ---------------------------------------------------------------------------

struct Command {
  std::string_view name;
  awaitable<CommandResult> (*run)(AppState& state, const EventSink& events, const Json& args);
};

#define TAVRIN_NO_ARGS(body) [](AppState& s, const EventSink&, const Json&) -> awaitable<CommandResult> { co_return co_await body(s); }

const std::array<Command, 20> kCommands{{
    // Master
    {"connect",
     [](AppState& s, const EventSink&, const Json& a) {
       return with_args<Dnp3Config>(a, "connect", {"config"}, [&](Dnp3Config c) { return commands::connect(s, std::move(c)); });
     }},
    {"disconnect", TAVRIN_NO_ARGS(commands::disconnect)},
    {"read_tags",
     [](AppState& s, const EventSink&, const Json& a) {
       return with_args<std::vector<Dnp3Point>>(a, "read_tags", {"tags"},
                                                [&](std::vector<Dnp3Point> t) { return commands::read_tags(s, std::move(t)); });
     }},
    {"event_scan",
     [](AppState& s, const EventSink&, const Json& a) {
       return with_args<std::uint8_t, std::vector<Dnp3Point>>(
           a, "event_scan", {"class", "tags"},
           [&](std::uint8_t c, std::vector<Dnp3Point> t) { return commands::event_scan(s, c, std::move(t)); });
     }},
    {"write_tag",
     [](AppState& s, const EventSink&, const Json& a) {
       return with_args<Dnp3Point, Dnp3Value>(a, "write_tag", {"tag", "value"}, [&](Dnp3Point t, Dnp3Value v) {
         return commands::write_tag(s, std::move(t), std::move(v));
       });
     }},
    {"write_analog",
     [](AppState& s, const EventSink&, const Json& a) {
       return with_args<std::uint16_t, double>(a, "write_analog", {"index", "value"},
                                               [&](std::uint16_t i, double v) { return commands::write_analog(s, i, v); });
     }},
    {"time_sync", TAVRIN_NO_ARGS(commands::time_sync)},
    {"freeze_counters", TAVRIN_NO_ARGS(commands::freeze_counters)},
    {"cold_restart", TAVRIN_NO_ARGS(commands::cold_restart)},
    {"warm_restart", TAVRIN_NO_ARGS(commands::warm_restart)},
    // Outstation and simulation
    {"outstation_start",
     [](AppState& s, const EventSink& e, const Json& a) {
       return with_args<OutstationConfig>(a, "outstation_start", {"config"},
                                          [&](OutstationConfig c) { return commands::outstation_start(s, e, std::move(c)); });
     }},
    {"outstation_stop", TAVRIN_NO_ARGS(commands::outstation_stop)},
    {"outstation_read_points", TAVRIN_NO_ARGS(commands::outstation_read_points)},
    {"outstation_read_events", TAVRIN_NO_ARGS(commands::outstation_read_events)},
    {"outstation_write_analog",
     [](AppState& s, const EventSink&, const Json& a) {
       return with_args<std::uint64_t, double>(a, "outstation_write_analog", {"index", "value"}, [&](std::uint64_t i, double v) {
         return commands::outstation_write_analog(s, i, v);
       });
     }},
    {"outstation_write_binary",
     [](AppState& s, const EventSink&, const Json& a) {
       return with_args<std::uint64_t, bool>(a, "outstation_write_binary", {"index", "value"}, [&](std::uint64_t i, bool v) {
         return commands::outstation_write_binary(s, i, v);
       });
     }},
    {"sim_load_profile",
     [](AppState& s, const EventSink&, const Json& a) {
       return with_args<SimDnp3Profile>(a, "sim_load_profile", {"profile"},
                                        [&](SimDnp3Profile p) { return commands::sim_load_profile(s, std::move(p)); });
     }},
    {"sim_start",
     [](AppState& s, const EventSink&, const Json& a) {
       return with_args<SimDnp3Profile, std::uint64_t>(a, "sim_start", {"profile", "intervalMs"},
                                                       [&](SimDnp3Profile p, std::uint64_t interval) {
                                                         return commands::sim_start(s, std::move(p), interval);
                                                       });
     }},
    {"sim_stop", TAVRIN_NO_ARGS(commands::sim_stop)},
    {"sim_read_values", TAVRIN_NO_ARGS(commands::sim_read_values)},
}};

// The update and process components, beside the twenty.
const std::array<Command, 3> kUpdateCommands{{
    {"update_check", TAVRIN_NO_ARGS(commands::update_check)},
    {"update_install",
     [](AppState& s, const EventSink& e, const Json&) -> awaitable<CommandResult> {
       co_return co_await commands::update_install(s, e);
     }},
    {"app_restart", TAVRIN_NO_ARGS(commands::app_restart)},
}};

// The frame trace and the master's diagnosis.
const std::array<Command, 4> kTraceCommands{{
    {"trace_set_enabled",
     [](AppState& s, const EventSink& e, const Json& a) {
       return with_args<bool>(a, "trace_set_enabled", {"enabled"},
                              [&](bool enabled) { return commands::trace_set_enabled(s, e, enabled); });
     }},
    {"trace_clear", TAVRIN_NO_ARGS(commands::trace_clear)},
    {"trace_export", TAVRIN_NO_ARGS(commands::trace_export)},
    {"master_diagnose", TAVRIN_NO_ARGS(commands::master_diagnose)},
}};

#undef TAVRIN_NO_ARGS

const Command* find_command(std::string_view name) {
  for (std::span<const Command> table : {std::span<const Command>(kCommands), std::span<const Command>(kUpdateCommands),
                                         std::span<const Command>(kTraceCommands)}) {
    for (const auto& command : table) {
      if (command.name == name) return &command;
    }
  }
  return nullptr;
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, EventSink events)
    : state_(std::move(state)), events_(std::move(events)) {}

bool Dispatcher::knows(std::string_view name) { return find_command(name) != nullptr; }

std::string Dispatcher::unknown_command_error(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

awaitable<CommandResult> Dispatcher::call(std::string name, Json args) {
  const Command* command = find_command(name);
  if (command == nullptr) co_return std::unexpected(unknown_command_error(name));
  // The state outlives the call even if the dispatcher's owner lets go meanwhile.
  std::shared_ptr<AppState> state = state_;
  co_return co_await command->run(*state, events_, args);
}

void Dispatcher::spawn(const boost::asio::any_io_executor& executor, std::string name, Json args,
                       std::function<void(CommandResult)> done) {
  boost::asio::co_spawn(executor, call(std::move(name), std::move(args)),
                        [done = std::move(done)](std::exception_ptr escaped, CommandResult result) {
                          if (escaped) {
                            std::string what = "unknown exception";
                            try {
                              std::rethrow_exception(escaped);
                            } catch (const std::exception& e) {
                              what = e.what();
                            } catch (...) {
                            }
                            spdlog::error("Command task ended by an exception: {}", what);
                            done(std::unexpected("Internal error: " + what));
                            return;
                          }
                          done(std::move(result));
                        });
}

}  // namespace app
