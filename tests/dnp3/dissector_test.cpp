// The Wireshark dissector shipped in contrib/ against a capture of a real master-outstation exchange:
// tshark must find every frame well-formed and agree with the back end's own decoding.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dnp3/client.hpp"
#include "dnp3/pcapng.hpp"
#include "dnp3/server.hpp"
#include "dnp3/trace.hpp"
#include "support/trace_export.hpp"
#include "support/tshark.hpp"

namespace dnp3 {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

using tavrin::test::run_command;
using tavrin::test::split;

// Runs master and outstation on one io_context served by two background threads, while the test's
// own thread blocks in run until the exchange is over.
class Dissector : public ::testing::Test {
 protected:
  // The threads start in the constructor's body, when io_ and work_ already exist; without the
  // guard, io_.run() could find nothing to do and return at once.
  Dissector() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes both run() calls return even with handlers still pending, so the joins cannot
  // wait for an idle connection. The joins must come before the members go: destroying a joinable
  // std::thread terminates the process.
  ~Dissector() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Spawns the coroutine on io_ and waits for it through a future. The time limit turns a hung
  // exchange into a failure, and get() rethrows what the body threw, so an exception inside the
  // coroutine fails the test.
  template <class Body>
  void run(Body body) {
    auto done = asio::co_spawn(io_, std::move(body), asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the exchange did not finish";
    done.get();
  }

  // A traced outstation of a small database whose values the tests look for in the decoding.
  auto start_outstation(const std::string& profile, std::shared_ptr<FrameTracer> tracer) {
    OutstationConfig config;
    config.bind_addr = "127.0.0.1";
    // Port 0 lets the system pick a free port; the tests read the real one from local_endpoint and
    // pass it to the master and to tshark.
    config.port = 0;
    config.profile = profile;
    config.analog_count = 3;
    config.binary_count = 2;
    config.counter_count = 1;
    auto server = start_outstation_server(io_.get_executor(), config, std::move(tracer));
    if (server) {
      // The io threads are already running when the server starts, so the values are set under the
      // database's own mutex. Each list has as many entries as the count configured above.
      std::lock_guard lock(server->database->mutex);
      server->database->state.analog_inputs = {1.5, -2.25, 100.0};
      server->database->state.binary_inputs = {true, false};
      server->database->state.counters = {42.0};
    }
    return server;
  }

  // Declared first, so it is built before the guard and the threads that use it and destroyed
  // after them.
  asio::io_context io_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

TEST_F(Dissector, DecodesARealExchangeAsTheBackEndDoes) {
  // The shell prints a path only if it finds the program, so empty output means tshark is absent.
  if (run_command("command -v tshark").empty()) {
    GTEST_SKIP() << "tshark is not installed here, so the Wireshark dissector is not checked (scripts/setup "
                    "installs it)";
  }
  // One tracer, switched on before either end exists, serves both outstation and master, so the
  // trace starts with the first frame.
  auto tracer = std::make_shared<FrameTracer>();
  tracer->set_enabled(true);
  auto server = start_outstation("tavrin", tracer);
  ASSERT_TRUE(server.has_value()) << server.error();
  const auto port = server->local_endpoint.port();
  run([&]() -> awaitable<void> {
    Dnp3Config master{.id = "dissector", .host = "127.0.0.1", .port = port};
    // Named, not braced inside the co_await: g++ 12 hands such temporaries over corrupted.
    const MasterMonitor monitor{tracer, nullptr};
    const Dnp3Timeouts timeouts;
    auto client = co_await Dnp3Client::connect(master, timeouts, monitor);
    // A coroutine cannot use the plain return inside the ASSERT macros, so a failed connect throws
    // and reaches the test through run.
    if (!client) throw std::runtime_error(client.error().to_string());
    const std::vector<Dnp3Point> tags;
    EXPECT_TRUE((co_await (*client)->read(tags)).has_value());
    const Dnp3Point operated{.name = "BO1", .group = 12, .variation = 1, .index = 1};
    const Dnp3Value on{.point = operated, .value = 1.0};
    EXPECT_TRUE((co_await (*client)->write(operated, on)).has_value());
    EXPECT_TRUE((co_await (*client)->scan_events(3, tags)).has_value());
    EXPECT_TRUE((co_await (*client)->write_analog(2, 50.0)).has_value());
    EXPECT_TRUE((co_await (*client)->time_sync()).has_value());
    EXPECT_TRUE((co_await (*client)->disconnect()).has_value());
  });
  server->shutdown.send(true);

  const auto capture = write_pcapng(tracer->kept());
  // The process id keeps test processes running at the same time from overwriting each other's
  // capture.
  const auto file = std::filesystem::temp_directory_path() /
                    ("dnp3-tavrin-dissector-" + std::to_string(::getpid()) + ".pcapng");
  {
    // The inner scope closes the stream, and so flushes it, before tshark opens the file.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(capture.octets.data()),
              static_cast<std::streamsize>(capture.octets.size()));
  }
  // The port differs from run to run, so -d binds it to the dissector explicitly. Each packet
  // becomes one line of tab-separated fields in the order of the -e options, which fixes the
  // meaning of row[0] to row[7]; a field that occurs several times in a packet is joined with
  // commas.
  const std::string command =
      "tshark -n -r " + file.string() + " -X lua_script:" + TAVRIN_DISSECTOR +
      " -d tcp.port==" + std::to_string(port) +
      ",dnp3tavrin -T fields -E separator=/t -E occurrence=a -E aggregator=, "
      "-e frame.number -e _ws.col.Protocol -e dnp3tavrin.crc.ok -e dnp3tavrin.src "
      "-e dnp3tavrin.dst -e dnp3tavrin.al.func -e dnp3tavrin.al.point.value -e _ws.col.Info";
  const std::string output = run_command(command);
  std::filesystem::remove(file);

  std::vector<std::vector<std::string>> rows;
  for (const auto& line : split(output, '\n')) {
    // A line without a tab cannot be a row of fields, so other output does not upset the count.
    if (line.empty() || line.find('\t') == std::string::npos) continue;
    rows.push_back(split(line, '\t'));
  }
  // With one row per exported packet, rows[i] and capture.included[i] describe the same frame
  // below.
  ASSERT_EQ(rows.size(), capture.packets) << command << "\n" << output;

  TraceDecoder decoder;
  std::string values;
  std::vector<std::string> functions;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    ASSERT_EQ(row.size(), 8u) << output;
    SCOPED_TRACE("packet " + row[0]);
    EXPECT_EQ(row[1], "DNP3 Tavrin");
    // Requires a check result to be present, so a packet the dissector did not parse cannot pass.
    ASSERT_FALSE(row[2].empty());
    for (const auto& ok : split(row[2], ',')) EXPECT_TRUE(ok == "True" || ok == "1") << row[2];
    const auto& frame = *capture.included[i];
    // The configurations set no link addresses, so these are the defaults: master 1, outstation
    // 10.
    EXPECT_EQ(row[3], std::to_string(frame.end == TraceEnd::Master ? 1 : 10));
    // Both decoders tell the same story about each frame.
    EXPECT_EQ(row[7], decoder.decode(frame).summary);
    // Frames without an application function leave this field empty and are left out of the
    // sequence compared below.
    if (!row[5].empty()) functions.push_back(row[5]);
    if (!row[6].empty()) values += row[6] + ";";
  }
  // Each request is followed by its response, 129: the read (1), the operate (5), the event scan
  // (1, a read too), the analog write (5) and the time sync (2).
  EXPECT_EQ(functions,
            (std::vector<std::string>{"1", "129", "5", "129", "1", "129", "5", "129", "2", "129"}));
  // Semicolons separate frames and commas the values within one, so this match proves that the
  // three analogs and the counter came in a single frame.
  EXPECT_NE(values.find("1.5,-2.25,100,42"), std::string::npos) << values;
}

// A standard session between the real master and outstation, both traced, as the export writes it:
// Wireshark's own DNP3 dissector (the dialect's is not loaded) finds every check sound and reads
// each frame's direction and function as the trace does.
TEST_F(Dissector, WiresharksOwnDissectorReadsAStandardSession) {
  if (!tavrin::test::have_tshark())
    GTEST_SKIP() << "tshark is not installed here (scripts/setup installs it)";
  auto tracer = std::make_shared<FrameTracer>();
  tracer->set_enabled(true);
  auto server = start_outstation("ieee1815", tracer);
  ASSERT_TRUE(server.has_value()) << server.error();
  const auto port = server->local_endpoint.port();
  run([&]() -> awaitable<void> {
    Dnp3Config master{.id = "standard", .host = "127.0.0.1", .port = port};
    // Both ends must speak the same profile; the outstation above was started with this one.
    master.profile = "ieee1815";
    const MasterMonitor monitor{tracer, nullptr};
    const Dnp3Timeouts timeouts;
    auto client = co_await Dnp3Client::connect(master, timeouts, monitor);
    if (!client) throw std::runtime_error(client.error().to_string());
    const std::vector<Dnp3Point> tags;
    // The result is kept in a variable so that a failure can print its error; the conditional
    // reads error() only when there is one.
    const auto read = co_await (*client)->read(tags);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().to_string());
    const Dnp3Point operated{.name = "BO1", .group = 12, .variation = 1, .index = 1};
    const Dnp3Value on{.point = operated, .value = 1.0};
    const auto written = co_await (*client)->write(operated, on);
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().to_string());
    const auto scanned = co_await (*client)->scan_events(1, tags);
    EXPECT_TRUE(scanned.has_value()) << (scanned ? "" : scanned.error().to_string());
    EXPECT_TRUE((co_await (*client)->disconnect()).has_value());
  });
  server->shutdown.send(true);

  std::vector<std::string> functions;
  // The returned vector lives as long as the loop, so its strings can be moved out.
  for (auto& function : tavrin::test::check_export_against_trace(tracer->kept(), port)) {
    if (!function.empty()) functions.push_back(std::move(function));
  }
  // Each function once per exchange though both ends traced it: the read, the operate and the event
  // scan, each answered.
  for (const char* function : {"1", "5", "129"}) {
    // Presence at any position is enough here.
    EXPECT_NE(std::ranges::find(functions, function), functions.end()) << function;
  }
}

}  // namespace
}  // namespace dnp3
