// A station under load: the real executable runs `--station` with N standard outstations of 24
// points each on N ports, the feeder template ticking every second on every one, while this
// process (the load master) polls each outstation once a second over its own connection. Prints,
// per station size, the poll latency (p50, p99, max), the station's CPU as a share of one core and
// its resident size. A size ending in `s` puts all its outstations on one port, told apart by their
// addresses, each still polled over a connection of its own. Measures and prints; it never fails on
// a figure.
//
//   station_bench [seconds per size] [size...]      (default: 10 s; 10 100 1000 100s)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dnp3/client.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPollEvery = 1s;
constexpr auto kStartBound = 60s;

// The station process and the lines it printed at the start.
class StationProcess {
 public:
  StationProcess(const std::string& program, const std::string& file, std::size_t outstations) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args{program, "--station", file};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    std::string text;
    const auto until = Clock::now() + kStartBound;
    while (pid_ > 0 && ports_.size() < outstations && Clock::now() < until) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1) continue;
      char buffer[4096];
      const auto n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
        const std::string line = text.substr(0, end);
        text.erase(0, end + 1);
        // "<name> <profile> listening on 127.0.0.1:<port> as <address>"
        const auto colon = line.rfind(':');
        const auto as = line.rfind(" as ");
        if (colon != std::string::npos && as != std::string::npos) {
          ports_.push_back(static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1))));
          addresses_.push_back(static_cast<std::uint16_t>(std::stoul(line.substr(as + 4))));
        }
      }
    }
  }
  ~StationProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  const std::vector<std::uint16_t>& addresses() const { return addresses_; }

  // User and system time so far, in clock ticks.
  long cpu_ticks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    return utime + stime;
  }

  long resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::vector<std::uint16_t> ports_;
  std::vector<std::uint16_t> addresses_;
};

// A port nobody listens on now, for the outstations that share one.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// On ports of their own, or all on `shared_port` at addresses of their own.
std::string station_file(std::size_t outstations, std::uint16_t shared_port) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < outstations; ++i) {
    list.push_back({{"name", "rtu-" + std::to_string(i)},
                    {"profile", "ieee1815"},
                    {"bind_addr", "127.0.0.1"},
                    {"port", shared_port},
                    {"outstation_address", shared_port == 0 ? 10 : 10 + i},
                    {"analog_count", 16},
                    {"binary_count", 4},
                    {"counter_count", 4},
                    {"template", "feeder"},
                    {"tick_ms", 1000}});
  }
  const auto path =
      std::filesystem::temp_directory_path() /
      ("tavrin-station-bench-" + std::to_string(::getpid()) + "-" + std::to_string(outstations) + ".json");
  std::ofstream(path) << nlohmann::json{{"outstations", list}}.dump();
  return path.string();
}

struct Polls {
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::size_t failed = 0;
};

// One master: connects, then polls once a period until `until`, recording each poll's time.
asio::awaitable<void> load_master(std::uint16_t port, std::uint16_t address, Clock::time_point start,
                                  Clock::time_point until, Polls& polls) {
  dnp3::Dnp3Config config;
  config.id = "load";
  config.host = "127.0.0.1";
  config.port = port;
  config.outstation_address = address;
  config.profile = "ieee1815";
  const dnp3::Dnp3Timeouts timeouts{.connect = 5s, .response = 5s};
  auto client = co_await dnp3::Dnp3Client::connect(config, timeouts);
  if (!client) {
    std::lock_guard lock(polls.mutex);
    ++polls.failed;
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto next = start; next < until; next += kPollEvery) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    const auto sent = Clock::now();
    const auto points = co_await (*client)->read_all();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    std::lock_guard lock(polls.mutex);
    if (points && !points->empty()) {
      polls.latencies_ms.push_back(ms);
    } else {
      ++polls.failed;
    }
  }
  co_await (*client)->disconnect();
}

double percentile(std::vector<double>& values, double share) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[at];
}

struct Size {
  std::size_t outstations = 0;
  bool one_port = false;
};

void run(Size size, std::chrono::seconds length) {
  const std::size_t outstations = size.outstations;
  const std::string file = station_file(outstations, size.one_port ? free_port() : 0);
  StationProcess station(TAVRIN_EXECUTABLE, file, outstations);
  std::filesystem::remove(file);
  char label[64];
  std::snprintf(label, sizeof label, "%5zu outstations%s", outstations, size.one_port ? " on one port" : "");
  if (station.ports().size() != outstations) {
    std::printf("%s: the station did not start (%zu listening)\n", label, station.ports().size());
    return;
  }
  const long rss_idle = station.resident_kib();
  Polls polls;
  asio::io_context io;
  // Each master's first poll at its own offset within the period, as independent masters would be.
  const auto start = Clock::now() + 1s;
  const auto until = start + length;
  for (std::size_t i = 0; i < outstations; ++i) {
    // In the clock's own unit: in whole seconds every offset would be 0, and all masters would poll
    // at the same instant.
    const auto offset = std::chrono::duration_cast<Clock::duration>(kPollEvery) * static_cast<long>(i) /
                        static_cast<long>(outstations);
    asio::co_spawn(io, load_master(station.ports()[i], station.addresses()[i], start + offset, until, polls),
                   [](std::exception_ptr) {});
  }
  std::thread measure([&] {
    std::this_thread::sleep_until(start);
    const long before = station.cpu_ticks();
    std::this_thread::sleep_until(until);
    const long after = station.cpu_ticks();
    const double cpu = 100.0 * static_cast<double>(after - before) /
                       static_cast<double>(sysconf(_SC_CLK_TCK)) /
                       std::chrono::duration<double>(length).count();
    const long rss = station.resident_kib();
    std::lock_guard lock(polls.mutex);
    std::printf("%s: station CPU %5.1f %% of one core, resident %6.1f MB (%.1f MB before polling)\n", label,
                cpu, static_cast<double>(rss) / 1024.0, static_cast<double>(rss_idle) / 1024.0);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
  measure.join();
  auto& latencies = polls.latencies_ms;
  const std::size_t answered = latencies.size();
  const double p50 = percentile(latencies, 0.50);
  const double p99 = percentile(latencies, 0.99);
  const double max = latencies.empty() ? 0.0 : latencies.back();
  std::printf("%s: %zu polls answered, %zu failed; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", label,
              answered, polls.failed, p50, p99, max);
}

}  // namespace

int main(int argc, char** argv) {
  // The master's diagnostics (an unsolicited null response at each connect) are not figures.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("station_bench"));
  std::chrono::seconds length = 10s;
  std::vector<Size> sizes;
  if (argc > 1) length = std::chrono::seconds(std::max(1L, std::atol(argv[1])));
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    sizes.push_back({static_cast<std::size_t>(std::atol(argv[i])), arg.ends_with('s')});
  }
  if (sizes.empty()) sizes = {{10, false}, {100, false}, {1000, false}, {100, true}};
  std::printf(
      "station_bench: standard outstations of 24 points, feeder ticking 1 s, each polled once a second "
      "for %ld s\n",
      static_cast<long>(length.count()));
  for (const Size& size : sizes) run(size, length);
  return 0;
}
