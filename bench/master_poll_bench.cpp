// Loopback round trips of an integrity poll. For each database size it measures first a raw TCP
// ping-pong that moves exactly the octets of the poll (request frames one way, response frames the
// other), then the project's master polling the project's outstation back to back, and prints the
// median and 99th-percentile round trip, polls per second and each figure's ratio to the raw one.
//
//   master_poll_bench [polls]

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dnp3/application.hpp"
#include "dnp3/client.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/server.hpp"
#include "dnp3/transport.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// These two link addresses go into the recorded frames and into both configurations alike, so
// replayed responses carry the addresses the polling client is set up with.
constexpr std::uint16_t kMaster = 1;
constexpr std::uint16_t kOutstation = 10;
// Threads of the pool, as the application runs.
constexpr int kPoolThreads = 2;
// Each measuring loop runs this many untimed polls first. The peer coroutines count kWarmUpPolls +
// polls as well, and both ends must agree or one of them waits for octets that never come.
constexpr int kWarmUpPolls = 200;

struct Database {
  const char* name;
  std::uint16_t binaries;
  std::uint16_t analogs;
  std::uint16_t counters;
};

// Times are in microseconds. The rate covers only the measured polls, with the warm-up left out.
struct Figures {
  double median_us = 0;
  double p99_us = 0;
  double polls_per_second = 0;
};

// Takes the samples by value because sorting reorders them. At least one sample is needed, since
// the index is computed from size() - 1.
Figures figures_of(std::vector<double> round_trips_us, double total_seconds) {
  std::sort(round_trips_us.begin(), round_trips_us.end());
  // The index is truncated, with no interpolation: for 5000 samples the median is 0.5 * 4999 =
  // 2499.5, so element 2499, and the 99th percentile is 4949.01, so element 4949.
  const auto at = [&](double quantile) {
    return round_trips_us[static_cast<std::size_t>(quantile *
                                                   static_cast<double>(round_trips_us.size() - 1))];
  };
  return {at(0.5), at(0.99), static_cast<double>(round_trips_us.size()) / total_seconds};
}

// The octets a fragment takes on the wire, framed with the given direction and addresses.
std::vector<std::uint8_t> wire_of(std::span<const std::uint8_t> fragment, bool from_master) {
  std::vector<std::uint8_t> octets;
  // Each transport segment becomes one link frame whose data starts with the transport header
  // octet. The frames are gathered in order in one buffer, so a long response can be written in a
  // single call.
  for (const auto& segment : dnp3::segment_asdu(fragment)) {
    std::vector<std::uint8_t> data;
    data.reserve(1 + segment.data.size());
    data.push_back(dnp3::transport_header_octet(segment));
    data.insert(data.end(), segment.data.begin(), segment.data.end());
    dnp3::Dnp3Frame frame{.data = std::move(data),
                          .destination = from_master ? kOutstation : kMaster,
                          .source = from_master ? kMaster : kOutstation,
                          .dir = from_master,
                          .fcb = true,
                          .fcv = true,
                          .function = 0};
    dnp3::encode_into(frame, octets);
  }
  return octets;
}

// Runs an io_context on kPoolThreads threads while the main thread waits in run(). A coroutine may
// resume on either thread, and both ends of each exchange share the pool.
class Pool {
 public:
  // The threads start in the constructor body, when io and work_ already exist. Without the work
  // guard, run() would find nothing to do and return before the first coroutine was spawned.
  Pool() {
    for (int i = 0; i < kPoolThreads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  // stop() makes run() return even if operations are still pending. The joins must come before the
  // members are destroyed, because destroying a joinable std::thread terminates the program and
  // the threads still use io.
  ~Pool() {
    work_.reset();
    io.stop();
    for (auto& thread : threads_) thread.join();
  }

  template <class F>
  void run(F f) {
    // get() blocks until the coroutine ends and rethrows what it threw, so callers can capture
    // their locals by reference. Call it from outside the pool, as it would otherwise hold up one
    // of the pool's own threads.
    asio::co_spawn(io, std::move(f), asio::use_future).get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::vector<std::thread> threads_;
};

// The same octets over a plain socket pair: the floor any poll can reach on this machine.
Figures raw_ping_pong(Pool& pool, std::size_t request_size, std::vector<std::uint8_t> response, int polls) {
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed, so
  // the client below may connect before the echo coroutine has reached its accept.
  tcp::acceptor acceptor(pool.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto echo = asio::co_spawn(
      pool.io,
      [&]() -> awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        // Turns off Nagle's algorithm on this end, as the client does on its own, so that no small
        // write is held back waiting for an acknowledgement.
        socket.set_option(tcp::no_delay(true));
        std::vector<std::uint8_t> request(request_size);
        for (int i = 0; i < kWarmUpPolls + polls; ++i) {
          // TCP keeps no message boundaries, so the agreed sizes do the framing: the read
          // completes only once request_size octets are in.
          co_await asio::async_read(socket, asio::buffer(request), asio::use_awaitable);
          co_await asio::async_write(socket, asio::buffer(response), asio::use_awaitable);
        }
      },
      asio::use_future);
  std::vector<double> round_trips;
  double total = 0;
  pool.run([&]() -> awaitable<void> {
    tcp::socket socket(pool.io);
    co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    std::vector<std::uint8_t> request(request_size);
    std::vector<std::uint8_t> answer(response.size());
    Clock::time_point started;
    for (int i = 0; i < kWarmUpPolls + polls; ++i) {
      // With 5000 polls the loop runs i = 0 to 5199. The clock starts at i = 200, and the samples
      // from 200 to 5199 make exactly 5000.
      if (i == kWarmUpPolls) started = Clock::now();
      const auto sent = Clock::now();
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
      if (i >= kWarmUpPolls)
        round_trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    total = std::chrono::duration<double>(Clock::now() - started).count();
  });
  // The echo coroutine refers to this function's locals, so it has to finish before they go out of
  // scope. get() also rethrows any error from that side.
  echo.get();
  return figures_of(std::move(round_trips), total);
}

// Lists every point of the database, with indexes from 0 within each type. poll_back_to_back
// compares the number of values with the length of this list, so it must match the counts the
// responses are built from.
std::vector<dnp3::Dnp3Point> tags_of(const Database& database) {
  std::vector<dnp3::Dnp3Point> tags;
  for (std::uint16_t i = 0; i < database.binaries; ++i)
    tags.push_back({.name = "b", .group = 1, .variation = 2, .index = i});
  for (std::uint16_t i = 0; i < database.analogs; ++i)
    tags.push_back({.name = "a", .group = 30, .variation = 4, .index = i});
  for (std::uint16_t i = 0; i < database.counters; ++i)
    tags.push_back({.name = "c", .group = 20, .variation = 1, .index = i});
  return tags;
}

// Polls back to back; the round trip of each.
Figures poll_back_to_back(Pool& pool, std::uint16_t port, const std::vector<dnp3::Dnp3Point>& tags,
                          int polls) {
  std::vector<double> round_trips;
  double total = 0;
  pool.run([&]() -> awaitable<void> {
    // Named, not braced in the co_await: g++ 12 mishandles such temporaries.
    dnp3::Dnp3Config outstation{.id = "bench",
                                .host = "127.0.0.1",
                                .port = port,
                                .master_address = kMaster,
                                .outstation_address = kOutstation};
    auto client = co_await dnp3::Dnp3Client::connect(std::move(outstation));
    // The exception leaves the coroutine through the future and reaches the caller of pool.run().
    if (!client) throw std::runtime_error("connect failed: " + client.error().to_string());
    Clock::time_point started;
    for (int i = 0; i < kWarmUpPolls + polls; ++i) {
      if (i == kWarmUpPolls) started = Clock::now();
      const auto sent = Clock::now();
      const auto values = co_await (*client)->read(tags);
      // A poll counts only if it yields one value per tag, so a failed or short answer ends the
      // benchmark instead of entering the figures as a fast one.
      if (!values || values->size() != tags.size()) throw std::runtime_error("poll failed");
      if (i >= kWarmUpPolls)
        round_trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    total = std::chrono::duration<double>(Clock::now() - started).count();
  });
  return figures_of(std::move(round_trips), total);
}

// The master against a peer that answers every request with the same recorded octets: the
// master's own share of a poll.
Figures master_replay(Pool& pool, const Database& database, std::size_t request_size,
                      const std::vector<std::vector<std::uint8_t>>& responses, int polls) {
  tcp::acceptor acceptor(pool.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto link_status = dnp3::build_link_status_response(kOutstation, kMaster);
  auto replay = asio::co_spawn(
      pool.io,
      [&]() -> awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        // The reset frame is encoded only to learn its length. The peer parses nothing here: it
        // waits for that many octets, answers with the link status, and then expects requests of
        // request_size octets.
        std::vector<std::uint8_t> reset(
            dnp3::encode(dnp3::build_link_reset_frame(kMaster, kOutstation)).size());
        co_await asio::async_read(socket, asio::buffer(reset), asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(link_status), asio::use_awaitable);
        std::vector<std::uint8_t> request(request_size);
        for (int i = 0; i < kWarmUpPolls + polls; ++i) {
          co_await asio::async_read(socket, asio::buffer(request), asio::use_awaitable);
          // Echo the request's sequence number, as an outstation does.
          const std::uint8_t seq =
              request[dnp3::kFrameHeaderSize + dnp3::kLinkHeaderBodySize + 2] & dnp3::kAppSeqMask;
          // The masked sequence number is the index, so responses must hold an entry for every
          // value from 0 to kAppSeqMask.
          co_await asio::async_write(socket, asio::buffer(responses[seq]), asio::use_awaitable);
        }
      },
      asio::use_future);
  const auto figures = poll_back_to_back(pool, acceptor.local_endpoint().port(), tags_of(database), polls);
  replay.get();
  return figures;
}

Figures master_polls(Pool& pool, const Database& database, int polls) {
  // The counts come from the same Database as the tags, which lets the value count check in
  // poll_back_to_back pass. With port 0, the actual port is read from local_endpoint once the
  // server has started.
  const dnp3::OutstationConfig config{.port = 0,
                                      .bind_addr = "127.0.0.1",
                                      .master_address = kMaster,
                                      .outstation_address = kOutstation,
                                      .analog_count = database.analogs,
                                      .binary_count = database.binaries,
                                      .counter_count = database.counters};
  auto server = dnp3::start_outstation_server(pool.io.get_executor(), config);
  if (!server) throw std::runtime_error("outstation did not start: " + server.error());
  const auto figures = poll_back_to_back(pool, server->local_endpoint.port(), tags_of(database), polls);
  // Sent only after the figures are complete, so stopping the server does not touch a measured
  // poll.
  server->shutdown.send(true);
  return figures;
}

// Times are shown as multiples of the raw ones and the rate as a percentage. A 50 us median
// against a raw 20 us prints 2.50x, and 8000 polls/s against 20000 prints 40%. The raw row
// compared with itself gives 1.00x and 100%.
void print(const char* what, const Figures& figures, const Figures& raw) {
  std::printf("  %-26s median %8.1f us (%.2fx)   p99 %8.1f us (%.2fx)   %9.0f polls/s (%.0f%%)\n", what,
              figures.median_us, figures.median_us / raw.median_us, figures.p99_us,
              figures.p99_us / raw.p99_us, figures.polls_per_second,
              100.0 * figures.polls_per_second / raw.polls_per_second);
}

}  // namespace

int main(int argc, char** argv) {
  // The argument has to be a positive number: atoi gives 0 for text that is not a number, and
  // figures_of needs at least one sample.
  const int polls = argc > 1 ? std::atoi(argv[1]) : 5000;
  spdlog::set_level(spdlog::level::warn);
  const Database databases[] = {
      {"24 points (8 of each type)", 8, 8, 8},
      {"1000 points per type", 1000, 1000, 1000},
  };
  Pool pool;
  for (const auto& database : databases) {
    const auto request = wire_of(dnp3::build_integrity_poll_request(0), true);
    // The constructor takes its counts by position, as binaries, analogs, counters.
    const dnp3::OutstationState state(database.binaries, database.analogs, database.counters);
    std::vector<std::vector<std::uint8_t>> responses;
    // One response is recorded per application sequence number, stored at the index equal to that
    // number for master_replay to look up.
    for (std::uint8_t seq = 0; seq <= dnp3::kAppSeqMask; ++seq) {
      responses.push_back(wire_of(dnp3::build_read_response(state, seq), false));
    }
    std::printf("%s: request %zu octets, response %zu octets, %d polls\n", database.name, request.size(),
                responses[0].size(), polls);
    // The three measurements run one after another so that they do not compete for the pool. The
    // replay leaves out the outstation's work of building a response, which the last run includes.
    const auto raw = raw_ping_pong(pool, request.size(), responses[0], polls);
    const auto replay = master_replay(pool, database, request.size(), responses, polls);
    const auto master = master_polls(pool, database, polls);
    print("raw TCP ping-pong", raw, raw);
    print("master -> replayed octets", replay, raw);
    print("master -> outstation", master, raw);
  }
  return 0;
}
