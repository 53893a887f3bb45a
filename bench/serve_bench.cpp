// The `--serve` bridge and the program's memory.
//
// Starts the real `dnp3-tavrin --serve` and talks to it over its WebSocket bridge as the page does:
//   - `read_tags` of the five points the master view polls, the master polling the program's own
//     outstation of the default database, and `outstation_read_points` of a 3 x 65535-point
//     outstation: the round trip through the bridge beside the same command through the dispatcher
//     called directly in this process (its answer in the form the bridge sends), and the share of
//     the round trip spent in the bridge; for the big read also the time until the answer's last
//     octet has arrived, before this program parses it;
//   - the program's resident size idle (once it holds still after start-up), with a running
//     3 x 65535-point outstation and the feeder simulation playing, and after 100,000 polls of the
//     five points (against an outstation of the default database that this program runs, so the
//     big one keeps running meanwhile).
//
//   serve_bench [path to dnp3-tavrin]

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "app/records.hpp"
#include "bench/serve_process.hpp"
#include "dnp3/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = app::Json;

constexpr int kPoolThreads = 2;
constexpr int kReadTagsCalls = 3000;
constexpr int kBigReadCalls = 20;
constexpr int kMemoryPolls = 100000;
// Polls in flight at once over the bridge while counting towards kMemoryPolls; the master still
// answers them one at a time.
constexpr int kPollsInFlight = 8;
constexpr std::uint16_t kBigPoints = 65535;
constexpr std::uint16_t kServeOutstationPort = 20571;
constexpr std::uint16_t kDirectOutstationPort = 20572;
constexpr std::uint16_t kPollTargetPort = 20573;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "serve_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Times {
  double median_us = 0;
  double p99_us = 0;
};

Times times_of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) {
    return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))];
  };
  return {at(0.5), at(0.99)};
}

// The page's side of the bridge: one call at a time, events skipped.
class Bridge {
 public:
  Bridge(std::uint16_t port, const std::string& token) : ws_(io_) {
    tcp::socket& socket = ws_.next_layer();
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket.set_option(tcp::no_delay(true));
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/bridge?token=" + token);
  }

  void send(const std::string& name, const Json& args) {
    const Json call{{"id", ++id_}, {"cmd", name}, {"args", args}};
    ws_.text(true);
    ws_.write(asio::buffer(call.dump()));
  }

  // The next answer (not an event).
  Json receive() {
    for (;;) {
      Json message = Json::parse(receive_text());
      if (message.contains("id")) return message;
    }
  }

  // The text of the next answer once its last octet has arrived, unread: what the page waits for
  // before its own parser starts. Answers begin with their id, events with their name.
  std::string receive_text() {
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      std::string text = beast::buffers_to_string(buffer.data());
      if (text.starts_with("{\"id\":")) return text;
    }
  }

  // A call answered as a success, timed to its last octet; the result is not parsed.
  void call_unread(const std::string& name, const Json& args) {
    send(name, args);
    const std::string answer = receive_text();
    const std::string expected = "{\"id\":" + std::to_string(id_) + ",\"ok\":true,";
    if (!answer.starts_with(expected)) fail(name + " failed: " + answer.substr(0, 200));
  }

  Json call(const std::string& name, const Json& args) {
    send(name, args);
    Json answer = receive();
    if (!answer.value("ok", false)) fail(name + " failed: " + answer.dump());
    return answer["result"];
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  long id_ = 0;
};

// The same dispatcher in this process, on its own pool, with no page to send events to.
class Direct {
 public:
  Direct() : dispatcher_(std::make_shared<app::AppState>(), [](std::string_view, const Json&) {}) {
    for (int i = 0; i < kPoolThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Direct() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  void call(const std::string& name, const Json& args) {
    auto answer = asio::co_spawn(io_, dispatcher_.answer(name, args), asio::use_future).get();
    if (!answer.ok()) fail(name + " failed directly: " + answer.error());
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  app::Dispatcher dispatcher_;
  std::vector<std::thread> threads_;
};

Json outstation_config(std::uint16_t port, std::uint16_t points_per_type) {
  return {{"port", port},
          {"bind_addr", "127.0.0.1"},
          {"master_address", 1},
          {"outstation_address", 10},
          {"analog_count", points_per_type},
          {"binary_count", points_per_type},
          {"counter_count", points_per_type}};
}

Json outstation_config(std::uint16_t port) {
  return {{"port", port}, {"bind_addr", "127.0.0.1"}, {"master_address", 1}, {"outstation_address", 10}};
}

Json master_config(std::uint16_t port) {
  return {{"id", "bench"},       {"host", "127.0.0.1"},      {"port", port},
          {"master_address", 1}, {"outstation_address", 10}, {"poll_interval_ms", 1000}};
}

// The points the master view polls, in its order.
Json monitored_points() {
  const auto point = [](const char* name, int group, int variation, int index) {
    return Json{{"name", name}, {"group", group}, {"variation", variation}, {"index", index}, {"scale", 1.0}};
  };
  return Json::array({point("Voltage", 30, 4, 0), point("Current", 30, 4, 1), point("Frequency", 30, 4, 2),
                      point("BreakerStatus", 1, 2, 0), point("Power", 30, 4, 3)});
}

// The feeder template of the simulation panel.
Json feeder_profile() {
  Json points = Json::array();
  const auto add = [&](const char* key, const char* label, int group, int variation, int index, double base,
                       double variance, double noise, int period_ms, Json extra) {
    Json point{{"key", key},           {"label", label}, {"group", group},       {"variation", variation},
               {"index", index},       {"base", base},   {"variance", variance}, {"noise", noise},
               {"periodMs", period_ms}};
    for (auto& [k, v] : extra.items()) point[k] = v;
    points.push_back(point);
  };
  add("v_ab", "Voltage_AB", 30, 4, 0, 13.82, 0.05, 0.02, 20, {{"decimals", 2}, {"unit", "kV"}});
  add("v_bc", "Voltage_BC", 30, 4, 1, 13.76, 0.05, 0.02, 22, {{"decimals", 2}, {"unit", "kV"}});
  add("v_ca", "Voltage_CA", 30, 4, 2, 13.89, 0.04, 0.02, 21, {{"decimals", 2}, {"unit", "kV"}});
  add("i_a", "Current_A", 30, 4, 3, 142.3, 3.5, 1.2, 18,
      {{"min", 100}, {"max", 200}, {"decimals", 1}, {"unit", "A"}});
  add("i_b", "Current_B", 30, 4, 4, 138.7, 3.2, 1, 19,
      {{"min", 100}, {"max", 200}, {"decimals", 1}, {"unit", "A"}});
  add("i_c", "Current_C", 30, 4, 5, 145.1, 3.8, 1.3, 18,
      {{"min", 100}, {"max", 200}, {"decimals", 1}, {"unit", "A"}});
  add("freq", "Frequency", 30, 4, 6, 50.02, 0.01, 0.005, 10,
      {{"min", 49.9}, {"max", 50.1}, {"decimals", 2}, {"unit", "Hz"}});
  add("mw", "MW", 30, 4, 7, 3.42, 0.12, 0.03, 25,
      {{"min", 2.5}, {"max", 4.5}, {"decimals", 2}, {"unit", "MW"}});
  add("mvar", "MVAR", 30, 4, 8, 0.85, 0.08, 0.02, 22,
      {{"min", 0}, {"max", 1.5}, {"decimals", 2}, {"unit", "MVAR"}});
  add("pf", "PowerFactor", 30, 4, 9, 0.97, 0.01, 0.003, 20, {{"min", 0.9}, {"max", 1}, {"decimals", 3}});
  add("breaker", "Breaker_52_1", 1, 2, 0, 1, 0, 0, 100, {{"isBool", true}});
  add("recloser", "Recloser", 1, 2, 1, 1, 0, 0, 100, {{"isBool", true}});
  add("energy_kwh", "Energy_kWh", 20, 1, 0, 0, 5, 0, 1000,
      {{"min", 0}, {"max", 999999}, {"decimals", 0}, {"unit", "kWh"}});
  add("energy_kvarh", "Energy_kvarh", 20, 1, 1, 0, 3, 0, 1000,
      {{"min", 0}, {"max", 999999}, {"decimals", 0}, {"unit", "kvarh"}});
  add("pulse_1", "PulseCounter_1", 20, 1, 2, 0, 2, 0, 1500, {{"min", 0}, {"max", 99999}, {"decimals", 0}});
  add("pulse_2", "PulseCounter_2", 20, 1, 3, 0, 2, 0, 1500, {{"min", 0}, {"max", 99999}, {"decimals", 0}});
  return {{"id", "feeder"},
          {"name", "Feeder-1 (13.8kV Distribution)"},
          {"description", "13.8kV distribution feeder with voltage, current, power, frequency"},
          {"points", points}};
}

template <class Call>
Times time_calls(int calls, Call call) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto started = Clock::now();
    call();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  return times_of(std::move(us));
}

void print_pair(const char* what, const Times& bridge, const Times& direct) {
  std::printf(
      "  %-44s bridge median %9.1f us  p99 %9.1f us | dispatcher median %9.1f us  p99 %9.1f us | bridge "
      "share %4.0f%%\n",
      what, bridge.median_us, bridge.p99_us, direct.median_us, direct.p99_us,
      100.0 * (bridge.median_us - direct.median_us) / bridge.median_us);
}

double load_average() {
  double load[1] = {0};
  getloadavg(load, 1);
  return load[0];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  spdlog::set_level(spdlog::level::warn);
#ifdef TAVRIN_EXECUTABLE
  std::string program = TAVRIN_EXECUTABLE;
#else
  std::string program;
#endif
  if (argc > 1) program = argv[1];
  if (program.empty()) fail("usage: serve_bench <path to dnp3-tavrin>");

  std::printf("The --serve bridge and memory; load average %.2f at start\n", load_average());
  auto serve = bench::ServeProcess::start(program);
  if (!serve) fail(serve.error());
  // Idle once start-up has settled: the resident size read every 100 ms until it holds still.
  long idle_kib = serve->resident_kib();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now_kib = serve->resident_kib();
    const bool still = now_kib == idle_kib;
    idle_kib = now_kib;
    if (still && i >= 4) break;
  }
  const double idle_mb = static_cast<double>(idle_kib) / 1024.0;
  Bridge bridge(serve->port(), serve->token());
  Direct direct;

  // read_tags of the monitored points, the master polling the program's own outstation.
  bridge.call("outstation_start", {{"config", outstation_config(kServeOutstationPort)}});
  bridge.call("connect", {{"config", master_config(kServeOutstationPort)}});
  direct.call("outstation_start", {{"config", outstation_config(kDirectOutstationPort)}});
  direct.call("connect", {{"config", master_config(kDirectOutstationPort)}});
  const Json tags{{"tags", monitored_points()}};
  for (int i = 0; i < 200; ++i) {
    bridge.call("read_tags", tags);
    direct.call("read_tags", tags);
  }
  const auto tags_bridge = time_calls(kReadTagsCalls, [&] { bridge.call("read_tags", tags); });
  const auto tags_direct = time_calls(kReadTagsCalls, [&] { direct.call("read_tags", tags); });
  bridge.call("disconnect", Json::object());
  bridge.call("outstation_stop", Json::object());
  direct.call("disconnect", Json::object());
  direct.call("outstation_stop", Json::object());

  // The biggest database the outstation takes, read whole by the outstation view's command.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bridge.call("outstation_start", {{"config", outstation_config(kServeOutstationPort, kBigPoints)}});
  direct.call("outstation_start", {{"config", outstation_config(kDirectOutstationPort, kBigPoints)}});
  bridge.call("outstation_read_points", Json::object());
  direct.call("outstation_read_points", Json::object());
  const auto big_bridge =
      time_calls(kBigReadCalls, [&] { bridge.call("outstation_read_points", Json::object()); });
  const auto big_answered =
      time_calls(kBigReadCalls, [&] { bridge.call_unread("outstation_read_points", Json::object()); });
  const auto big_direct =
      time_calls(kBigReadCalls, [&] { direct.call("outstation_read_points", Json::object()); });
  direct.call("outstation_stop", Json::object());

  std::printf(
      "\nRound trips (%d read_tags calls of the five monitored points, %d outstation_read_points calls)\n",
      kReadTagsCalls, kBigReadCalls);
  print_pair("read_tags, 5 points, default database", tags_bridge, tags_direct);
  print_pair("outstation_read_points, 3 x 65535 points", big_bridge, big_direct);
  // The round trips above include this program's parse of each answer into a tree; a page's parser
  // is its own. This is the time until the answer's last octet has arrived.
  std::printf("  %-44s answered median %7.1f us  p99 %9.1f us (to the last octet, unparsed)\n",
              "outstation_read_points, 3 x 65535 points", big_answered.median_us, big_answered.p99_us);

  // Memory with the big outstation running and the feeder simulation playing at the panel's tick.
  bridge.call("sim_start", {{"profile", feeder_profile()}, {"intervalMs", 1000}});
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const double big_mb = serve->resident_kib() / 1024.0;

  // 100,000 polls by the program's master, against an outstation this process runs.
  asio::io_context io;
  const dnp3::OutstationConfig target{.port = kPollTargetPort, .bind_addr = "127.0.0.1"};
  auto target_server = dnp3::start_outstation_server(io.get_executor(), target);
  if (!target_server) fail("poll target did not start: " + target_server.error());
  std::thread target_thread([&] { io.run(); });
  bridge.call("connect", {{"config", master_config(kPollTargetPort)}});
  const auto polls_started = Clock::now();
  int answered = 0;
  int sent = 0;
  while (sent < kPollsInFlight) {
    bridge.send("read_tags", tags);
    ++sent;
  }
  while (answered < kMemoryPolls) {
    const Json answer = bridge.receive();
    if (!answer.value("ok", false)) fail("poll failed: " + answer.dump());
    ++answered;
    // The target's log entries are taken as they come, so its queue does not grow.
    while (target_server->log_rx.try_receive()) {
    }
    if (sent < kMemoryPolls) {
      bridge.send("read_tags", tags);
      ++sent;
    }
  }
  const double poll_seconds = std::chrono::duration<double>(Clock::now() - polls_started).count();
  const double polled_mb = serve->resident_kib() / 1024.0;
  bridge.call("disconnect", Json::object());
  bridge.call("sim_stop", Json::object());
  bridge.call("outstation_stop", Json::object());
  target_server->shutdown.send(true);
  io.stop();
  target_thread.join();

  std::printf("\nResident size of dnp3-tavrin --serve (VmRSS)\n");
  std::printf("  %-60s %7.1f MB\n", "idle", idle_mb);
  std::printf("  %-60s %7.1f MB (+%.1f MB)\n",
              "3 x 65535-point outstation running, feeder simulation playing", big_mb, big_mb - idle_mb);
  std::printf("  %-60s %7.1f MB (+%.1f MB), %.0f polls/s over the bridge\n",
              "after 100,000 polls of the five points", polled_mb, polled_mb - big_mb,
              kMemoryPolls / poll_seconds);
  std::printf("\nload average %.2f at end\n", load_average());
  return 0;
}
