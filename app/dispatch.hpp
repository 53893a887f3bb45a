#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.hpp"
#include "dnp3/types.hpp"

namespace app {

// A command's outcome: its JSON result, or the plain error text the interface shows.
using CommandResult = std::expected<Json, std::string>;

// Where back-end events go ("outstation-log"): every page or window of the application.
using EventSink = std::function<void(std::string_view event, const Json& payload)>;

struct AppState;

// The command table. Both the window bridge and the `--serve` bridge hand every call to the same
// dispatcher, so results and error texts are identical in both.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, EventSink events);

  // Exact, case-sensitive match against the command table.
  static bool knows(std::string_view name);

  // The table's command names, in its order.
  static std::vector<std::string_view> names();

  // "Command {name} not found", the answer to a name the table does not know.
  static std::string unknown_command_error(std::string_view name);

  // Runs one command to completion: extracts the arguments, then runs the body. An unknown name
  // yields the not-found error.
  boost::asio::awaitable<CommandResult> call(std::string name, Json args);

  // Starts `call` as a task on `executor` and hands its outcome to `done`, which runs on that
  // executor. Escaped exceptions become an error answer, so every call gets exactly one answer.
  void spawn(const boost::asio::any_io_executor& executor, std::string name, Json args,
             std::function<void(CommandResult)> done);

  const EventSink& events() const { return events_; }
  AppState& state() { return *state_; }

 private:
  std::shared_ptr<AppState> state_;
  EventSink events_;
};

}  // namespace app
