#pragma once
// The application back end on a pool of two threads, called through its real dispatcher, with the
// events it emits recorded; and the few calls every command-layer test makes with it (start an
// outstation on a free loopback port, connect the master to it).

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"

namespace app::test_support {

using namespace std::chrono_literals;

// Every wait of these tests gives up after this long, so a fault fails the test instead of hanging.
inline constexpr auto kWaitBound = 10s;

// A command's outcome as one comparable line: "= <json>" or "! <error text>".
inline std::string outcome(const CommandResult& result) {
  return result ? "= " + result->dump() : "! " + result.error();
}

inline const std::string kNull = "= null";

inline Json parse(std::string_view text) {
  auto json = parse_json(text);
  if (!json) throw std::runtime_error("bad JSON in the test: " + json.error());
  return *json;
}

// The "outstation-log" messages and other events the back end emitted, in order.
class EventRecorder {
 public:
  EventSink sink() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
      times_.push_back(std::chrono::steady_clock::now());
      changed_.notify_all();
    };
  }

  // Whether a log event with this message has arrived `times` times in all within the bound.
  bool saw(std::string_view message, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return count_locked(message) >= times; });
  }

  // How many log events with this message have arrived so far.
  std::size_t count(std::string_view message) {
    std::lock_guard lock(mutex_);
    return count_locked(message);
  }

  // The messages of the log events, once at least `count` events have arrived (or the bound passed).
  std::vector<std::string> log_messages(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWaitBound, [&] { return events_.size() >= count; });
    std::vector<std::string> messages;
    for (const auto& [event, payload] : events_) {
      messages.push_back(event == "outstation-log" ? payload.at("message").get<std::string>()
                                                   : "event " + event);
    }
    return messages;
  }

  // The payloads of one event with their arrival times, once `done` holds for them (or the bound passed).
  template <class Done>
  std::vector<std::pair<std::chrono::steady_clock::time_point, Json>> payloads(std::string_view name,
                                                                               Done done) {
    std::unique_lock lock(mutex_);
    std::vector<std::pair<std::chrono::steady_clock::time_point, Json>> found;
    changed_.wait_for(lock, kWaitBound, [&] {
      found.clear();
      for (std::size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].first == name) found.emplace_back(times_[i], events_[i].second);
      }
      return done(found);
    });
    return found;
  }

 private:
  std::size_t count_locked(std::string_view message) const {
    return static_cast<std::size_t>(std::ranges::count_if(events_, [&](const auto& entry) {
      return entry.first == "outstation-log" && entry.second.at("message") == message;
    }));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// Test timeouts for the master: long enough for loopback, short enough for a fast time-out test.
inline dnp3::Dnp3Timeouts test_timeouts(std::chrono::milliseconds response = 2000ms) {
  return {.connect = 2000ms, .response = response};
}

class Backend {
 public:
  explicit Backend(dnp3::Dnp3Timeouts timeouts = test_timeouts()) {
    auto state = std::make_shared<AppState>();
    state->master_timeouts = timeouts;
    dispatcher_.emplace(std::move(state), events_.sink());
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }

  ~Backend() {
    // Stop what the test left running, so sockets and tasks end before the pool does.
    for (const char* command : {"sim_stop", "outstation_stop", "disconnect"}) call(command);
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  std::future<CommandResult> start(std::string name, std::string_view args = "{}", Caller caller = {}) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    dispatcher_->spawn(
        io_.get_executor(), std::move(name), parse(args),
        [promise](CommandResult result) { promise->set_value(std::move(result)); }, std::move(caller));
    return future;
  }

  static CommandResult await(std::future<CommandResult>& future) {
    if (future.wait_for(kWaitBound) != std::future_status::ready)
      return std::unexpected(std::string("no answer"));
    return future.get();
  }

  std::string call(std::string name, std::string_view args = "{}") {
    auto future = start(std::move(name), args);
    return outcome(await(future));
  }

  // The outcome as the bridges take it (`Dispatcher::answer`), as one line like `call`'s.
  std::string answer(std::string name, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    dispatcher_->spawn_answer(io_.get_executor(), std::move(name), parse(args),
                              [promise](CommandAnswer answer) { promise->set_value(std::move(answer)); });
    if (future.wait_for(kWaitBound) != std::future_status::ready) return "! no answer";
    const CommandAnswer answer = future.get();
    return answer.ok() ? "= " + answer.json() : "! " + answer.error();
  }

  EventRecorder& events() { return events_; }
  AppState& state() { return dispatcher_->state(); }

 private:
  EventRecorder events_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::optional<Dispatcher> dispatcher_;
  std::array<std::thread, 2> threads_;
};

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

inline std::string outstation_config(std::uint16_t port) {
  return R"({"config": {"port": )" + std::to_string(port) + R"(, "bind_addr": "127.0.0.1"}})";
}

// Starts the back end's outstation on a free loopback port and returns the port.
inline std::uint16_t start_outstation(Backend& backend) {
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_port();
    last = backend.call("outstation_start", outstation_config(port));
    if (last == kNull) return port;
  }
  throw std::runtime_error("outstation_start failed: " + last);
}

inline std::string connect_args(std::uint16_t port) {
  return R"({"config": {"id": "127.0.0.1", "host": "127.0.0.1", "port": )" + std::to_string(port) + "}}";
}

// A read of analog input 0 and binary input 0.
inline constexpr std::string_view kReadArgs =
    R"({"tags": [{"name": "a0", "group": 30, "variation": 4, "index": 0},
                 {"name": "b0", "group": 1, "variation": 2, "index": 0}]})";

}  // namespace app::test_support
