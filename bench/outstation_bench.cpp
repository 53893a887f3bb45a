// The outstation's hot paths: building a static response and a detection pass for 10, 1000 and 65535
// points per type, a simulation tick into a small and a full database, and integrity polls of the default
// 24-point database served over loopback, with the allocations each poll costs the process (server and this
// hand-written master together).
//
//   outstation_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "dnp3/application.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/server.hpp"
#include "dnp3/simulation.hpp"
#include "dnp3/transport.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Every allocation of the process is counted, so a poll's cost can be read off as a difference.
// The replacements pair malloc with free, which the compiler cannot see through inlined call sites.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

dnp3::OutstationState filled_state(std::size_t points) {
  dnp3::OutstationState state(points, points, points);
  for (std::size_t i = 0; i < points; ++i) {
    state.binary_inputs[i] = i % 2 == 0;
    state.analog_inputs[i] = static_cast<double>(i) * 0.25;
    state.counters[i] = static_cast<double>(i);
  }
  dnp3::detect_events(state);
  state.events.clear();
  return state;
}

void BM_BuildReadResponse(benchmark::State& bench) {
  const auto state = filled_state(static_cast<std::size_t>(bench.range(0)));
  std::vector<std::uint8_t> out;
  for (auto _ : bench) {
    dnp3::build_read_response_into(state, 0, out);
    benchmark::DoNotOptimize(out.data());
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * out.size()));
}
BENCHMARK(BM_BuildReadResponse)->Arg(10)->Arg(1000)->Arg(65535);

// A pass that finds nothing: what every simulation tick and every write pays for the whole database.
void BM_DetectEventsNoChange(benchmark::State& bench) {
  auto state = filled_state(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    dnp3::detect_events(state, 0);
    benchmark::ClobberMemory();
  }
  bench.counters["points"] = static_cast<double>(3 * bench.range(0));
}
BENCHMARK(BM_DetectEventsNoChange)->Arg(10)->Arg(1000)->Arg(65535)->Unit(benchmark::kMicrosecond);

// One analog input changes per pass, as with a slow simulation.
void BM_DetectEventsOneChange(benchmark::State& bench) {
  auto state = filled_state(static_cast<std::size_t>(bench.range(0)));
  double value = 0.0;
  for (auto _ : bench) {
    state.analog_inputs[0] = value += 1.0;
    dnp3::detect_events(state, 0);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DetectEventsOneChange)->Arg(10)->Arg(1000)->Arg(65535)->Unit(benchmark::kMicrosecond);

// One simulation tick writing a 24-point template (8 of each type) into databases of 24 points and of
// 65535 per type: the tick costs what the template writes, whatever the database holds.
void BM_SimulationTick(benchmark::State& bench) {
  const auto per_type = static_cast<std::size_t>(bench.range(0));
  dnp3::SimDnp3Profile profile;
  for (std::uint16_t i = 0; i < 8; ++i) {
    for (std::uint8_t group : {std::uint8_t{1}, std::uint8_t{20}, std::uint8_t{30}}) {
      dnp3::SimDnp3PointDef point;
      point.group = group;
      point.index = i;
      point.is_bool = group == 1;
      point.base = 10.0 * i;
      point.variance = 5.0;
      point.noise = 1.0;
      point.period_ms = 1000;
      profile.points.push_back(point);
    }
  }
  dnp3::Dnp3Simulation simulation(std::move(profile));
  dnp3::Database database(dnp3::OutstationState(per_type, per_type, per_type));
  std::uint64_t t = 0;
  for (auto _ : bench) {
    dnp3::tick_values(simulation, t += 1);
    dnp3::write_to_outstation(simulation, database);
    // The events would otherwise pile up to the ring's bound and measure its trimming.
    database.state.events.clear();
    benchmark::ClobberMemory();
  }
  bench.counters["points"] = static_cast<double>(3 * per_type);
}
BENCHMARK(BM_SimulationTick)->Arg(8)->Arg(65535)->Unit(benchmark::kMicrosecond);

// A minimal master: prepared request frames, response frames read into a fixed buffer, so its own
// side of the exchange allocates nothing.
class PollingMaster {
 public:
  explicit PollingMaster(const tcp::endpoint& endpoint) : socket_(ctx_) {
    socket_.connect(endpoint);
    socket_.set_option(tcp::no_delay(true));
    for (std::uint8_t seq = 0; seq < requests_.size(); ++seq) {
      std::vector<std::uint8_t> data{dnp3::transport_header::kFir | dnp3::transport_header::kFin};
      const auto fragment = dnp3::build_integrity_poll_request(seq);
      data.insert(data.end(), fragment.begin(), fragment.end());
      requests_[seq] = dnp3::encode(dnp3::Dnp3Frame{std::move(data), 10, 1, true, true, true, 0});
    }
  }

  // One integrity poll; returns the octets of the response's frames.
  std::size_t poll() {
    asio::write(socket_, asio::buffer(requests_[seq_++ % requests_.size()]));
    std::size_t total = 0;
    for (;;) {
      asio::read(socket_, asio::buffer(frame_.data(), dnp3::kFrameHeaderSize));
      const std::size_t rest = dnp3::frame_remainder_length(frame_[2]);
      asio::read(socket_, asio::buffer(frame_.data() + dnp3::kFrameHeaderSize, rest));
      total += dnp3::kFrameHeaderSize + rest;
      if ((frame_[kTransportHeaderOffset] & dnp3::transport_header::kFin) != 0) return total;
    }
  }

 private:
  // Start octets, length, control, two addresses and the header's check come before the data.
  static constexpr std::size_t kTransportHeaderOffset = 10;

  asio::io_context ctx_;
  tcp::socket socket_;
  std::array<std::vector<std::uint8_t>, 16> requests_;
  std::array<std::uint8_t, dnp3::kMaxFrameSize> frame_{};
  std::size_t seq_ = 0;
};

void BM_IntegrityPollLoopback(benchmark::State& bench) {
  spdlog::set_level(spdlog::level::warn);
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::thread server_thread([&] { ctx.run(); });

  dnp3::OutstationConfig config;  // 10 analog, 10 binary, 4 counters
  config.bind_addr = "127.0.0.1";
  config.port = 0;
  auto handles = dnp3::start_outstation_server(ctx.get_executor(), config);
  if (!handles) {
    bench.SkipWithError(handles.error().c_str());
  } else {
    PollingMaster master(handles->local_endpoint);
    // Warm up: buffers reach their size, Asio's handler memory is recycled.
    for (int i = 0; i < 100; ++i) master.poll();
    while (handles->log_rx.try_receive()) {
    }
    std::size_t octets = 0;
    const auto before = allocations.load();
    for (auto _ : bench) {
      octets = master.poll();
      // The log entries the poll made are taken here, as the interface's forwarder would.
      while (handles->log_rx.try_receive()) {
      }
    }
    const auto after = allocations.load();
    bench.counters["allocs_per_poll"] = static_cast<double>(after - before) /
                                        static_cast<double>(std::max<std::int64_t>(bench.iterations(), 1));
    bench.counters["response_octets"] = static_cast<double>(octets);
    bench.SetItemsProcessed(bench.iterations());
    handles->shutdown.send(true);
  }
  work.reset();
  ctx.stop();
  server_thread.join();
}
BENCHMARK(BM_IntegrityPollLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
