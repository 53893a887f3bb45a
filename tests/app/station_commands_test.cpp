// The station through the real dispatcher: a station file of 50 outstations loaded, started and
// stopped by the bridge's commands, each outstation polled by its own master.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dnp3/client.hpp"
#include "support/backend.hpp"

namespace app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test_support;

// The checks below name outstations by position, up to `rtu-7`, so this count has to stay above
// seven. The addresses run from 10 to 59 with the current value.
constexpr int kOutstations = 50;

// Asks the condition first and the clock second, so a condition that already holds returns without
// sleeping. After the last sleep the condition is asked once more before the bound can end the
// wait, so a change made during that sleep still counts. The bound is not a hard limit: a slow
// condition runs to its end.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + kWaitBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The number of points each master reads from its outstation; -1 for no answer.
std::vector<int> poll_each(const Json& outstations) {
  // The masters run on this thread, inside `run_for`, while the station serves from the backend.
  // The coroutine refers to `io`, `counts` and `outstations`, and all three stay alive until
  // `run_for` has returned.
  asio::io_context io;
  std::vector<int> counts;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // One master at a time, in the order of the list, so the position in `counts` is the
        // position of the outstation. Each branch adds exactly one number before the next turn.
        for (const Json& outstation : outstations) {
          dnp3::Dnp3Config config;
          config.id = outstation.at("name").get<std::string>();
          config.host = "127.0.0.1";
          // The port comes from the reply to the start and not from the station file, where it is
          // 0.
          config.port = outstation.at("port").get<std::uint16_t>();
          config.outstation_address = outstation.at("outstation_address").get<std::uint16_t>();
          config.profile = outstation.at("profile").get<std::string>();
          const dnp3::Dnp3Timeouts timeouts{.connect = 2s, .response = 2s};
          auto client = co_await dnp3::Dnp3Client::connect(config, timeouts);
          if (!client) {
            // The failed connection still takes its place in the vector; without it the numbers
            // after it would move up by one and be compared with the wrong outstations.
            counts.push_back(-1);
            continue;
          }
          auto points = co_await (*client)->read_all();
          counts.push_back(points ? static_cast<int>(points->size()) : -1);
          co_await (*client)->disconnect();
        }
      },
      [](std::exception_ptr) {});
  // Returns as soon as the coroutine ends, or when the bound runs out. The completion handler
  // drops an exception, so both a throw and a timeout show up as a vector shorter than the list,
  // which then differs from the expected one.
  io.run_for(kWaitBound);
  return counts;
}

TEST(StationCommands, FiftyOutstationsAreLoadedStartedPolledAndStoppedThroughTheBridge) {
  // The process id in the name keeps test processes that run side by side from overwriting each
  // other's file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("tavrin-bridge-station-" + std::to_string(::getpid()) + ".json");
  Json list = Json::array();
  // Even positions speak `tavrin`, odd ones `ieee1815`. Positions 0, 10, 20, 30 and 40 also get
  // the template, and since they are all even, the simulated outstations speak `tavrin`. Port 0
  // asks the system for a free port for each one.
  for (int i = 0; i < kOutstations; ++i) {
    Json outstation{{"name", "rtu-" + std::to_string(i)},
                    {"profile", i % 2 == 0 ? "tavrin" : "ieee1815"},
                    {"bind_addr", "127.0.0.1"},
                    {"port", 0},
                    {"outstation_address", 10 + i},
                    {"analog_count", 2},
                    {"binary_count", 1},
                    {"counter_count", 1}};
    if (i % 10 == 0) outstation["template"] = "transformer";
    list.push_back(std::move(outstation));
  }
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the station is loaded from the file.
  std::ofstream(file) << Json{{"outstations", list}}.dump();

  Backend backend;
  // The refusals depend on the state: without a loaded station a start is refused as not loaded,
  // while a stop is refused as not running. These two lines must come before the first load.
  EXPECT_EQ(backend.call("station_start"), "! No station loaded");
  EXPECT_EQ(backend.call("station_stop", R"({"name": "rtu-0"})"), "! Station not running");
  EXPECT_EQ(backend.call("station_load", R"({"path": "/nonexistent/station.json"})"),
            "! /nonexistent/station.json: cannot read the file: No such file or directory");
  const std::string path_args = Json{{"path", file.string()}}.dump();
  const auto loaded = backend.call("station_load", path_args);
  // The file goes away before the first assertion can end the test, so none is left behind. It
  // also shows that the later starts work from what was loaded and not from the disk.
  std::filesystem::remove(file);
  // A reply is text: `= ` and the result as JSON, or `! ` and the error. The checks look at the
  // prefix before `substr(2)` cuts it off, because an error text would not parse.
  ASSERT_TRUE(loaded.starts_with("= ")) << loaded;
  EXPECT_EQ(parse(loaded.substr(2)).size(), std::size_t{kOutstations});

  const auto started = backend.call("station_start");
  ASSERT_TRUE(started.starts_with("= ")) << started;
  const Json outstations = parse(started.substr(2));
  ASSERT_EQ(outstations.size(), std::size_t{kOutstations});
  EXPECT_EQ(backend.call("station_start"), "! Station already running");
  EXPECT_EQ(backend.call("station_load", path_args), "! Station running: stop it first");

  // Binary, counter and analog inputs: 1 + 1 + 2, or the transformer's 3 + 1 + 7.
  std::vector<int> expected;
  // The template raises the counts the file gave, 2 analog and 1 binary, to what its points need.
  // Position 10 therefore expects 11 and position 11 expects 4.
  for (int i = 0; i < kOutstations; ++i) expected.push_back(i % 10 == 0 ? 11 : 4);
  EXPECT_EQ(poll_each(outstations), expected);

  EXPECT_EQ(backend.call("station_stop", R"({"name": "rtu-7"})"), kNull);
  EXPECT_EQ(backend.call("station_stop", R"({"name": "rtu-x"})"),
            "! No outstation named `rtu-x` in the station");
  // The test does not take the stop's answer to mean that the listener is gone, so it asks the
  // status until position 7 says so. Position 7 is `rtu-7` because the status keeps the order of
  // the file.
  const auto stopped = [&] {
    const auto status = backend.call("station_status");
    return status.starts_with("= ") &&
           !parse(status.substr(2)).at("outstations").at(7).at("listening").get<bool>();
  };
  ASSERT_TRUE(eventually(stopped));
  // The ports are those of the first start, so the second round tries the stopped outstation's old
  // port and gets no answer there.
  expected[7] = -1;
  EXPECT_EQ(poll_each(outstations), expected) << "the others go on serving";

  const Json status = parse(backend.call("station_status").substr(2));
  EXPECT_TRUE(status.at("running").get<bool>());
  for (int i = 0; i < kOutstations; ++i) {
    const Json& entry = status.at("outstations").at(static_cast<std::size_t>(i));
    EXPECT_EQ(entry.at("listening").get<bool>(), i != 7) << i;
    // `connections` here is a total and not the number open now: both polls have disconnected, yet
    // a serving outstation shows 2 and `rtu-7` shows the 1 from before its stop.
    EXPECT_EQ(entry.at("connections").get<int>(), i == 7 ? 1 : 2) << i;
    // A lower bound, because the test does not fix how many requests one poll takes.
    EXPECT_GE(entry.at("requests").get<int>(), i == 7 ? 1 : 2) << i;
    EXPECT_EQ(entry.at("simulation_running").get<bool>(), i % 10 == 0) << i;
  }

  // The outstation commands act on a station's outstation by its name, the single one without.
  EXPECT_EQ(backend.call("outstation_write_analog", R"({"index": 1, "value": 2.5, "name": "rtu-3"})"), kNull);
  EXPECT_EQ(backend.call("outstation_write_binary", R"({"index": 0, "value": true, "name": "rtu-3"})"),
            kNull);
  // The reply lists the analogs, then the binaries, then the counters. `rtu-3` has two analogs, so
  // the write to index 1 changes the second one and leaves 0.0 in front of it.
  EXPECT_EQ(backend.call("outstation_read_points", R"({"name": "rtu-3"})"), "= [[0.0,2.5],[true],[0.0]]");
  EXPECT_EQ(backend.answer("outstation_read_points", R"({"name": "rtu-3"})"), "= [[0.0,2.5],[true],[0.0]]")
      << "as the bridges take it, written as text";
  EXPECT_EQ(backend.answer("outstation_read_points", R"({"name": "rtu-x"})"),
            "! No outstation named `rtu-x` in the station");
  EXPECT_EQ(backend.answer("outstation_read_points", R"({"name": 3})"),
            "! invalid args `name` for command `outstation_read_points`: expected a string");
  // Both ways into the dispatcher must give the same text for a wrongly typed argument, so the two
  // replies are compared with each other.
  EXPECT_EQ(backend.call("outstation_read_points", R"({"name": 3})"),
            backend.answer("outstation_read_points", R"({"name": 3})"));
  const auto events = backend.call("outstation_read_events", R"({"name": "rtu-3"})");
  ASSERT_TRUE(events.starts_with("= ")) << events;
  EXPECT_EQ(parse(events.substr(2)).size(), 2u) << "one event for each write";
  // The neighbour still has its starting values, so the writes reached the named outstation alone.
  // Position 2 has no template, so no simulation moves its numbers either.
  EXPECT_EQ(backend.call("outstation_read_points", R"({"name": "rtu-2"})"), "= [[0.0,0.0],[false],[0.0]]");
  // With two analogs the valid indexes are 0 and 1, so 2 is the first one refused.
  EXPECT_EQ(backend.call("outstation_write_analog", R"({"index": 2, "value": 1, "name": "rtu-3"})"),
            "! Index 2 out of range");
  EXPECT_EQ(backend.call("outstation_read_points", R"({"name": "rtu-x"})"),
            "! No outstation named `rtu-x` in the station");
  // Without a name the command means the single outstation, which this test does not start, so it
  // is refused even while the station runs.
  EXPECT_EQ(backend.call("outstation_read_points"), "! Outstation not running");

  EXPECT_EQ(backend.call("station_stop"), kNull);
  // Once the whole station is stopped, a name it does contain is answered as not running and not
  // as unknown.
  EXPECT_EQ(backend.call("outstation_read_events", R"({"name": "rtu-3"})"), "! Station not running");
  EXPECT_EQ(parse(backend.call("station_status").substr(2)).at("running"), false);
  // Stopped whole, it starts again from the file as loaded, on fresh ports.
  const auto again = backend.call("station_start");
  ASSERT_TRUE(again.starts_with("= ")) << again;
  EXPECT_EQ(backend.call("station_stop"), kNull);
}

// A master that stays connected to its outstation, after one answered poll, until it is let go.
class HeldMaster {
 public:
  // The thread gets its own copy of the configuration, since the local one ends with the
  // constructor. It starts in the last statement, when the members it uses are already built.
  HeldMaster(std::uint16_t port, std::uint16_t outstation_address) {
    dnp3::Dnp3Config config;
    config.id = "held";
    config.host = "127.0.0.1";
    config.port = port;
    config.outstation_address = outstation_address;
    thread_ = std::thread([this, config] { run(config); });
  }
  // Destroying a `std::thread` that is still joinable ends the program, so the destructor goes
  // through `release` even when a test leaves early on a failed assertion.
  ~HeldMaster() { release(); }
  // The thread holds `this`, so the object must stay where it was built.
  HeldMaster(const HeldMaster&) = delete;
  HeldMaster& operator=(const HeldMaster&) = delete;

  // To be called once: `get` uses up the future, and waiting on it again is not allowed. The
  // bounded wait comes first, so `get` finds the value ready and does not block.
  bool polled() { return polled_.wait_for(kWaitBound) == std::future_status::ready && polled_.get(); }
  // May be called again, as the destructor does after an explicit release: the second call finds
  // nothing to join. When it returns, the thread has ended.
  void release() {
    released_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(dnp3::Dnp3Config config) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const dnp3::Dnp3Timeouts timeouts{.connect = 2s, .response = 2s};
          auto client = co_await dnp3::Dnp3Client::connect(config, timeouts);
          bool answered = false;
          if (client) {
            auto points = co_await (*client)->read_all();
            answered = points.has_value();
          }
          // Set on the failed path too, so the test learns of a failed connection without waiting
          // out the bound. It comes before the holding loop, so the test goes on while the
          // connection is open.
          answer_.set_value(answered);
          asio::steady_timer wait(io);
          // Waiting on a timer and not sleeping keeps the `io_context` free to serve the
          // connection, and the flag is seen within about 5 ms.
          while (!released_) {
            wait.expires_after(5ms);
            co_await wait.async_wait(asio::use_awaitable);
          }
          if (client) co_await (*client)->disconnect();
        },
        [](std::exception_ptr) {});
    // The bound keeps the join in `release` from hanging if the coroutine gets stuck. It also
    // limits how long a master can be held, so it is a multiple of the single wait to leave room
    // for the checks made meanwhile.
    io.run_for(3 * kWaitBound);
  }

  // The order matters: `polled_` is initialized from `answer_`, and `thread_` comes last because
  // its function uses the members above it.
  std::promise<bool> answer_;
  std::future<bool> polled_ = answer_.get_future();
  std::atomic<bool> released_{false};
  std::thread thread_;
};

// Asks for a new status at every call, so it can be used inside `eventually`. The entry is
// returned as a copy, as the parsed status ends with the function; a name that is not there gives
// JSON null.
Json station_entry(Backend& backend, std::string_view name) {
  const Json status = parse(backend.call("station_status").substr(2));
  for (const Json& entry : status.at("outstations")) {
    if (entry.at("name").get<std::string>() == name) return entry;
  }
  return Json(nullptr);
}

// The address a station outstation's log said its `nth` master connected from.
std::string connected_from(EventRecorder& events, std::string_view name, std::size_t nth = 1) {
  // The list is rebuilt on every call of the predicate, otherwise a message seen twice would be
  // counted twice. `nth` counts from 1, and too few messages give an empty string, which fails the
  // callers' checks.
  std::vector<std::string> peers;
  events.payloads("station-log", [&](const auto& found) {
    peers.clear();
    for (const auto& [at, payload] : found) {
      const auto message = payload.at("message").template get<std::string>();
      if (payload.at("name").template get<std::string>() == name &&
          message.starts_with("Master connected from "))
        peers.push_back(message.substr(std::string_view("Master connected from ").size()));
    }
    return peers.size() >= nth;
  });
  return peers.size() >= nth ? peers[nth - 1] : "";
}

// Where each station outstation's master connects from, on a port of its own and on one shared by
// address; each outstation's log reaches the interface under its name, apart from the single
// outstation's.
TEST(StationCommands, StatusSaysWhereEachMasterIsFromAndEachLogCarriesItsOutstationsName) {
  // `left` and `right` share this port and differ by address, 10 and 11. `own` may use address 10
  // again because port 0 gives it a port of its own.
  const auto shared = free_port();
  const auto file = std::filesystem::temp_directory_path() /
                    ("tavrin-bridge-peers-" + std::to_string(::getpid()) + ".json");
  Json list = Json::array();
  for (const auto& [name, port, address] : {std::tuple{"left", shared, 10}, std::tuple{"right", shared, 11},
                                            std::tuple{"own", std::uint16_t{0}, 10}}) {
    list.push_back(Json{{"name", name},
                        {"bind_addr", "127.0.0.1"},
                        {"port", port},
                        {"outstation_address", address},
                        {"analog_count", 1},
                        {"binary_count", 1},
                        {"counter_count", 1}});
  }
  std::ofstream(file) << Json{{"outstations", list}}.dump();
  Backend backend;
  const auto loaded = backend.call("station_load", Json{{"path", file.string()}}.dump());
  std::filesystem::remove(file);
  ASSERT_TRUE(loaded.starts_with("= ")) << loaded;
  const auto started = backend.call("station_start");
  ASSERT_TRUE(started.starts_with("= ")) << started;
  for (const Json& entry : parse(started.substr(2))) EXPECT_EQ(entry.at("master_peer"), nullptr);
  const auto own_port = station_entry(backend, "own").at("port").get<std::uint16_t>();

  HeldMaster right(shared, 11);
  HeldMaster own(own_port, 10);
  ASSERT_TRUE(right.polled());
  ASSERT_TRUE(own.polled());
  const auto right_peer = connected_from(backend.events(), "right");
  const auto own_peer = connected_from(backend.events(), "own");
  ASSERT_TRUE(right_peer.starts_with("127.0.0.1:")) << right_peer;
  ASSERT_TRUE(own_peer.starts_with("127.0.0.1:")) << own_peer;
  EXPECT_EQ(station_entry(backend, "right").at("master_peer"), right_peer);
  EXPECT_EQ(station_entry(backend, "own").at("master_peer"), own_peer);
  EXPECT_EQ(station_entry(backend, "left").at("master_peer"), nullptr) << "its master has not spoken to it";

  // A second master of the shared port's outstation is shown while it is there; when it leaves, the
  // first one, still connected, is shown again.
  {
    // The block ends this master's life: its destructor disconnects and joins, so after the
    // closing brace only the first one is still there.
    HeldMaster second(shared, 11);
    ASSERT_TRUE(second.polled());
    const auto second_peer = connected_from(backend.events(), "right", 2);
    // Two connections open at once to one port need different source ports, so equal texts would
    // mean that the log was read wrongly.
    ASSERT_NE(second_peer, right_peer);
    EXPECT_EQ(station_entry(backend, "right").at("master_peer"), second_peer);
  }
  EXPECT_TRUE(eventually([&] { return station_entry(backend, "right").at("master_peer") == right_peer; }));
  right.release();
  own.release();
  for (const char* name : {"right", "own"}) {
    EXPECT_TRUE(eventually([&] {
      const Json entry = station_entry(backend, name);
      return entry.at("master_peer") == nullptr && !entry.at("connected").get<bool>();
    })) << name;
  }

  EXPECT_EQ(backend.call("station_stop", R"({"name": "own"})"), kNull);
  // Only `own` has been stopped so far, so the first `Server stopped` among the station's lines
  // has to be its line.
  const auto logs = backend.events().payloads("station-log", [](const auto& found) {
    return std::ranges::any_of(
        found, [](const auto& item) { return item.second.at("message") == "Server stopped"; });
  });
  std::vector<std::string> own_log;
  for (const auto& [at, payload] : logs) {
    EXPECT_TRUE(payload.contains("timestamp") && payload.contains("function_code")) << payload.dump();
    if (payload.at("name") == "own") own_log.push_back(payload.at("message").get<std::string>());
    // `left` shares its port with `right`, so a connection logged under every outstation of the
    // port, and not under the addressed one, would be caught here.
    EXPECT_NE(payload.at("name"), "left") << "nothing happened to it: " << payload.dump();
  }
  ASSERT_GE(own_log.size(), 3u);
  EXPECT_EQ(own_log.front(), "Master connected from " + own_peer);
  EXPECT_EQ(own_log.back(), "Server stopped");
  EXPECT_EQ(backend.events().count("Server stopped"), 0u) << "no station line as the single outstation's";
  EXPECT_EQ(backend.call("station_stop"), kNull);
}

// A host name as an outstation's address is resolved off the bridge's threads and without the
// station's lock: the status answers while the name service stalls, the start gives up after its bound
// naming the outstation, and once the name resolves the station starts. Stopping the whole station
// frees its fixed port before it answers, so it starts again at once.
TEST(StationCommands, AStalledNameServiceHoldsUpOnlyTheStart) {
  // A fixed port, because the rounds at the end check that the same number can be taken again
  // right after a stop.
  const auto port = free_port();
  const auto file = std::filesystem::temp_directory_path() /
                    ("tavrin-bridge-named-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << Json{{"outstations", Json::array({Json{{"name", "plc"},
                                                                {"bind_addr", "plc.lab"},
                                                                {"port", port},
                                                                {"analog_count", 1},
                                                                {"binary_count", 1},
                                                                {"counter_count", 1}}})}}
                             .dump();
  Backend backend;
  auto gate = std::make_shared<std::promise<void>>();
  // A shared future can be waited on by several resolver calls: the one that the first start
  // leaves stalled, and those of the later starts.
  const std::shared_future<void> opened = gate->get_future().share();
  // Stands in for the name service. It blocks until the gate opens, then answers with loopback and
  // the port asked for, so `plc.lab` needs no real entry.
  backend.state().resolver =
      [opened](const std::string&,
               std::uint16_t at) -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> {
    opened.wait();
    return std::vector{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), at)};
  };
  // Short, so the first start gives up quickly; it appears as `0.5s` in the expected error.
  backend.state().resolve_bound = 500ms;
  const auto loaded = backend.call("station_load", Json{{"path", file.string()}}.dump());
  std::filesystem::remove(file);
  ASSERT_TRUE(loaded.starts_with("= ")) << loaded;

  // Sent without waiting for its answer, so the status below is asked while the start is still
  // held up in the resolver.
  auto start = backend.start("station_start");
  const auto status = backend.call("station_status");
  EXPECT_TRUE(status.starts_with("= ")) << status;
  EXPECT_EQ(outcome(Backend::await(start)),
            "! outstation `plc` cannot listen on plc.lab:" + std::to_string(port) +
                ": Resolving 'plc.lab' timed out (0.5s)");
  // Opens the gate for good: the stalled call returns and later calls pass without waiting.
  gate->set_value();
  // The second round is the real check: it binds the same port directly after the first round's
  // stop has answered.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto started = backend.call("station_start");
    ASSERT_TRUE(started.starts_with("= ")) << started;
    EXPECT_EQ(parse(started.substr(2)).at(0).at("port"), port);
    EXPECT_EQ(backend.call("station_stop"), kNull);
  }
}

}  // namespace
}  // namespace app
