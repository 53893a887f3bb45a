#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.hpp"
#include "dnp3/async.hpp"
#include "dnp3/types.hpp"

namespace app {

// A command's outcome: its JSON result, or the plain error text the interface shows.
using CommandResult = std::expected<Json, std::string>;

// A command's outcome as the bridges send it: the result as JSON text, or the error text. Most
// results are a tree written out; a command whose result is large writes the text itself, since
// building the tree of 200,000 values cost more than the rest of the call.
class CommandAnswer {
 public:
  // Implicit: every outcome of the command table is an answer, and writing it is all it takes.
  CommandAnswer(const CommandResult& result)  // NOLINT(google-explicit-constructor)
      : ok_(result.has_value()), text_(result ? write_json(*result) : result.error()) {}
  CommandAnswer(std::unexpected<std::string> error)  // NOLINT(google-explicit-constructor)
      : ok_(false), text_(std::move(error.error())) {}
  // The answer of a default outcome, a null result (the task runner needs one).
  CommandAnswer() = default;

  // A result already written as JSON text, exactly as `write_json` would write its tree.
  static CommandAnswer written(std::string json) { return CommandAnswer(true, std::move(json)); }

  bool ok() const { return ok_; }
  // The result's JSON text; only when ok.
  const std::string& json() const { return text_; }
  // The error text; only when not ok.
  const std::string& error() const { return text_; }

 private:
  CommandAnswer(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}

  bool ok_ = true;
  std::string text_ = "null";
};

// Where back-end events go ("outstation-log"): every page or window of the application.
using EventSink = std::function<void(std::string_view event, const Json& payload)>;

struct AppState;

// Who made a call, as far as the call needs to know: whether they went away. A page that closes
// withdraws its calls, and a call still waiting for its turn on the master then ends without
// touching the device. A call already at the device runs to its end: breaking off an exchange
// would leave its answer for the next one to find. The window's calls are never withdrawn.
class Caller {
 public:
  Caller() = default;
  explicit Caller(dnp3::WatchReceiver presence) : presence_(std::move(presence)) {}

  bool can_leave() const { return presence_.has_value(); }
  // Completes once the caller has gone; a caller that cannot leave must not be waited on.
  boost::asio::awaitable<void> gone() const { return until_closed(*presence_); }

 private:
  static boost::asio::awaitable<void> until_closed(dnp3::WatchReceiver presence) {
    for (;;) {
      const auto change = co_await presence.changed();
      if (!change) co_return;
    }
  }

  std::optional<dnp3::WatchReceiver> presence_;
};

// The calls of one page: dropping it, or `leave()`, withdraws them all.
class CallerPresence {
 public:
  CallerPresence() : CallerPresence(dnp3::make_watched_bool(false)) {}

  Caller caller() const { return Caller(receiver_); }
  void leave() { sender_.reset(); }

 private:
  explicit CallerPresence(std::pair<dnp3::WatchSender, dnp3::WatchReceiver> watch)
      : sender_(std::move(watch.first)), receiver_(std::move(watch.second)) {}

  std::optional<dnp3::WatchSender> sender_;
  dnp3::WatchReceiver receiver_;
};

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
  boost::asio::awaitable<CommandResult> call(std::string name, Json args, Caller caller = {});

  // Starts `call` as a task on `executor` and hands its outcome to `done`, which runs on that
  // executor. Escaped exceptions become an error answer, so every call gets exactly one answer.
  void spawn(const boost::asio::any_io_executor& executor, std::string name, Json args,
             std::function<void(CommandResult)> done, Caller caller = {});

  // As `call`, with the outcome as the bridges send it: a command with a large result writes its
  // text without building the tree, in the same bytes the tree gives.
  boost::asio::awaitable<CommandAnswer> answer(std::string name, Json args, Caller caller = {});

  // As `spawn`, with the outcome of `answer`.
  void spawn_answer(const boost::asio::any_io_executor& executor, std::string name, Json args,
                    std::function<void(CommandAnswer)> done, Caller caller = {});

  const EventSink& events() const { return events_; }
  AppState& state() { return *state_; }

 private:
  std::shared_ptr<AppState> state_;
  EventSink events_;
};

}  // namespace app
