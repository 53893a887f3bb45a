// Loopback round trips of an integrity poll against what this machine can do at all.
//
// For the default database (10 analog, 10 binary, 4 counters) and for 1000 points per type it
// measures, with the octet sizes of the real exchange (the master's request frame one way, the
// outstation's response frames the other):
//   - a raw TCP ping-pong with blocking sockets and TCP_NODELAY, between two processes and between
//     two threads of one process: the floor;
//   - the project's master polling the project's outstation back to back, between two processes (this
//     program started again as the outstation) and inside one process (both ends on the one network
//     thread, as the application runs them);
//   - the project's outstation alone, in the other process, polled by a scripted master: the octets
//     the project's master sent over one connection, traced once and sent again as they were, each
//     answer read whole by its length and not looked at. It is what the outstation costs a master
//     of any make;
// and prints the median and 99th-percentile round trip, polls per second, CPU microseconds per poll
// and heap allocations per poll on each end (every operator new of the process is counted), side by
// side with the ratios to the raw figures.
//
// Each database is measured in both wire profiles: the system's dialect and the standard's (whose
// integrity poll reads the event classes too, and whose raw rows take its own octet sizes).
//
//   loopback_bench [polls [sizes [profile]]]   (default 20000 polls, the 1000-point database gets a
//                                               quarter; sizes "default" or "1000" runs only that
//                                               database, profile "tavrin" or "ieee1815" only that one)

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dnp3/application.hpp"
#include "dnp3/client.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/server.hpp"
#include "dnp3/transport.hpp"

// ---- Counting allocator --------------------------------------------------------------------------
// Every allocation of the process is counted, so a poll's cost is read off as a difference.

namespace {
std::atomic<std::uint64_t> g_allocations{0};

void* counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto alignment = static_cast<std::size_t>(align);
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
  if (void* p = std::aligned_alloc(alignment, rounded)) return p;
  throw std::bad_alloc();
}
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  return counted_alloc(size);
}
void* operator new[](std::size_t size) {
  return counted_alloc(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return counted_aligned_alloc(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return counted_aligned_alloc(size, align);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kMaster = 1;
constexpr std::uint16_t kOutstation = 10;
// Threads of the pool, as the application runs on this machine.
constexpr int kPoolThreads = 2;
// Enough for the log task's batches to have reached their size, so the entries it reuses suffice.
constexpr int kWarmUpPolls = 2000;
// The application's log task rests this long after each batch of entries.
constexpr auto kLogBatchPause = std::chrono::milliseconds(20);

struct DatabaseSize {
  const char* name;
  std::uint16_t binaries;
  std::uint16_t analogs;
  std::uint16_t counters;
  std::string profile = "tavrin";
};

// What one side of a run cost: CPU time and allocations, as differences of two snapshots.
struct Usage {
  double cpu_us = 0;
  std::uint64_t allocations = 0;
};

Usage operator-(const Usage& a, const Usage& b) {
  return {a.cpu_us - b.cpu_us, a.allocations - b.allocations};
}

Usage own_usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return {us(usage.ru_utime) + us(usage.ru_stime), g_allocations.load()};
}

struct Figures {
  double median_us = 0;
  double p99_us = 0;
  double polls_per_second = 0;
  double cpu_us_per_poll = 0;  // both ends together
  double master_cpu_us = 0;    // per poll, where the ends can be told apart
  double outstation_cpu_us = 0;
  double master_allocations = -1;  // per poll; negative where not told apart
  double outstation_allocations = -1;
  double both_allocations = 0;
};

void fill_times(Figures& figures, std::vector<double> round_trips_us, double total_seconds) {
  std::sort(round_trips_us.begin(), round_trips_us.end());
  const auto at = [&](double quantile) {
    return round_trips_us[static_cast<std::size_t>(quantile *
                                                   static_cast<double>(round_trips_us.size() - 1))];
  };
  figures.median_us = at(0.5);
  figures.p99_us = at(0.99);
  figures.polls_per_second = static_cast<double>(round_trips_us.size()) / total_seconds;
}

// The octets a fragment takes on the wire, framed with the given direction and addresses.
std::vector<std::uint8_t> wire_of(std::span<const std::uint8_t> fragment, bool from_master) {
  std::vector<std::uint8_t> octets;
  for (const auto& segment : dnp3::segment_asdu(fragment)) {
    std::vector<std::uint8_t> data;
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

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "loopback_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- Blocking sockets -----------------------------------------------------------------------------

void set_no_delay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
int listen_loopback(std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    fail("cannot listen on loopback");
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("cannot connect");
  set_no_delay(fd);
  return fd;
}

// Repeats `step` (one read or write from octet `done` on) until all `size` octets went through;
// false when the connection ends or fails first.
template <class Step>
bool all_octets(std::size_t size, Step step) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = step(done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
  return all_octets(size, [&](std::size_t done) { return read(fd, data + done, size - done); });
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  return all_octets(size, [&](std::size_t done) { return write(fd, data + done, size - done); });
}

// The echo end of the raw ping-pong: reads each request whole and answers with one write.
void raw_echo(int listener, std::size_t request_size, const std::vector<std::uint8_t>& response) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  set_no_delay(fd);
  std::vector<std::uint8_t> request(request_size);
  while (read_exact(fd, request.data(), request.size()) && write_all(fd, response.data(), response.size())) {
  }
  close(fd);
}

// ---- The other process ----------------------------------------------------------------------------
// This program started again with a role. It prints its port on the first line, then answers each
// line on its standard input with "<cpu us> <allocations>" of its own, and ends when the input closes.

class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) fail("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = fdopen(from_child[0], "r");
    port = static_cast<std::uint16_t>(std::stoul(line()));
  }
  ~Peer() {
    close(to_);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::fclose(from_);
  }

  Usage usage() {
    if (write(to_, "u\n", 2) != 2) fail("peer gone");
    const std::string text = line();
    Usage usage;
    unsigned long long allocations = 0;
    if (std::sscanf(text.c_str(), "%lf %llu", &usage.cpu_us, &allocations) != 2) fail("peer said " + text);
    usage.allocations = allocations;
    return usage;
  }

  pid_t pid() const { return pid_; }
  std::uint16_t port = 0;

 private:
  std::string line() {
    char buffer[128];
    if (std::fgets(buffer, sizeof buffer, from_) == nullptr) fail("peer ended early");
    return buffer;
  }

  pid_t pid_ = 0;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// What this process (the master's end) and the peer used over the measured polls: `before()` and
// `after()` bracket them, the fills put the differences per poll into the figures.
struct BothEnds {
  explicit BothEnds(Peer& measured) : peer(measured) {}

  Peer& peer;
  Usage own_before, own_after, peer_before, peer_after;

  std::function<void()> before() {
    return [this] {
      peer_before = peer.usage();
      own_before = own_usage();
    };
  }
  std::function<void()> after() {
    return [this] {
      own_after = own_usage();
      peer_after = peer.usage();
    };
  }
  void fill_cpu(Figures& figures, int polls) const {
    figures.master_cpu_us = (own_after - own_before).cpu_us / polls;
    figures.outstation_cpu_us = (peer_after - peer_before).cpu_us / polls;
    figures.cpu_us_per_poll = figures.master_cpu_us + figures.outstation_cpu_us;
  }
  void fill_allocations(Figures& figures, int polls) const {
    figures.master_allocations = static_cast<double>((own_after - own_before).allocations) / polls;
    figures.outstation_allocations = static_cast<double>((peer_after - peer_before).allocations) / polls;
    figures.both_allocations = figures.master_allocations + figures.outstation_allocations;
  }
};

// The peer's side: answers usage requests until the input closes.
void serve_usage_requests() {
  char buffer[16];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    const Usage usage = own_usage();
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%.0f %llu\n", usage.cpu_us,
                                static_cast<unsigned long long>(usage.allocations));
    if (write(STDOUT_FILENO, line, static_cast<std::size_t>(n)) != n) break;
  }
}

void announce_port(std::uint16_t port) {
  std::printf("%u\n", port);
  std::fflush(stdout);
}

int run_raw_peer(std::size_t request_size, std::size_t response_size) {
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  announce_port(port);
  const std::vector<std::uint8_t> response(response_size, 0x5A);
  std::thread echo([&] { raw_echo(listener, request_size, response); });
  serve_usage_requests();
  shutdown(listener, SHUT_RDWR);
  echo.join();
  return 0;
}

// ---- The pool ------------------------------------------------------------------------------------

// As the application's run time: a pool of threads for the commands and the log, and one network
// thread for the DNP3 sockets, which the commands' exchanges run on.
class Pool {
 public:
  Pool() {
    for (int i = 0; i < kPoolThreads; ++i) threads_.emplace_back([this] { io.run(); });
    threads_.emplace_back([this] { network.run(); });
  }
  ~Pool() {
    work_.reset();
    network_work_.reset();
    io.stop();
    network.stop();
    for (auto& thread : threads_) thread.join();
  }

  // A command body, posted to the network thread as the application's polls are.
  template <class F>
  auto run(F f) {
    return asio::co_spawn(network, std::move(f), asio::use_future).get();
  }

  asio::io_context io;
  asio::io_context network{1};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  asio::executor_work_guard<asio::io_context::executor_type> network_work_ = asio::make_work_guard(network);
  std::vector<std::thread> threads_;
};

// An outstation as the application runs it: its log entries are taken off the queue in batches, one
// per wake-up of the log task, which rests as long as the application's does between them.
struct Outstation {
  Outstation(Pool& pool, const DatabaseSize& size, std::shared_ptr<dnp3::FrameTracer> tracer = nullptr) {
    const dnp3::OutstationConfig config{.port = 0,
                                        .bind_addr = "127.0.0.1",
                                        .master_address = kMaster,
                                        .outstation_address = kOutstation,
                                        .analog_count = size.analogs,
                                        .binary_count = size.binaries,
                                        .counter_count = size.counters,
                                        .profile = size.profile};
    auto started = dnp3::start_outstation_server(pool.network.get_executor(), config, std::move(tracer));
    if (!started) fail("outstation did not start: " + started.error());
    handles.emplace(std::move(*started));
    drained = asio::co_spawn(
        pool.io,
        [log = std::move(handles->log_rx)]() mutable -> awaitable<void> {
          std::vector<dnp3::OutstationLogEntry> batch;
          asio::steady_timer pause(co_await asio::this_coro::executor);
          while (co_await log.receive_all(batch)) {
            pause.expires_after(kLogBatchPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          }
        },
        asio::use_future);
  }
  ~Outstation() {
    handles->shutdown.send(true);
    drained.get();
  }

  std::optional<dnp3::OutstationServerHandles> handles;
  std::future<void> drained;
};

int run_outstation_peer(const DatabaseSize& size) {
  spdlog::set_level(spdlog::level::warn);
  Pool pool;
  {
    Outstation outstation(pool, size);
    announce_port(outstation.handles->local_endpoint.port());
    serve_usage_requests();
  }
  return 0;
}

// ---- Measurements --------------------------------------------------------------------------------

struct Exchange {
  std::size_t request_size;
  std::vector<std::uint8_t> response;
};

// Runs `poll(i)` kWarmUpPolls times untimed, then `polls` times timed one by one, with `before`
// and `after` around the timed part, into `figures`.
template <class Poll>
void time_polls(int polls, Figures& figures, const std::function<void()>& before,
                const std::function<void()>& after, Poll&& poll) {
  std::vector<double> round_trips;
  round_trips.reserve(static_cast<std::size_t>(polls));
  Clock::time_point started;
  for (int i = 0; i < kWarmUpPolls + polls; ++i) {
    if (i == kWarmUpPolls) {
      before();
      started = Clock::now();
    }
    const auto sent = Clock::now();
    poll(i);
    if (i >= kWarmUpPolls)
      round_trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  const double total = std::chrono::duration<double>(Clock::now() - started).count();
  after();
  fill_times(figures, std::move(round_trips), total);
}

// The raw client: blocking write of the request, blocking exact read of the response.
void raw_client(std::uint16_t port, const Exchange& exchange, int polls, Figures& figures,
                const std::function<void()>& before, const std::function<void()>& after) {
  const int fd = connect_loopback(port);
  const std::vector<std::uint8_t> request(exchange.request_size, 0xA5);
  std::vector<std::uint8_t> answer(exchange.response.size());
  time_polls(polls, figures, before, after, [&](int) {
    if (!write_all(fd, request.data(), request.size()) || !read_exact(fd, answer.data(), answer.size())) {
      fail("raw exchange broke off");
    }
  });
  close(fd);
}

Figures raw_two_processes(const Exchange& exchange, int polls) {
  Peer peer({"--raw-peer", std::to_string(exchange.request_size), std::to_string(exchange.response.size())});
  Figures figures;
  BothEnds ends(peer);
  raw_client(peer.port, exchange, polls, figures, ends.before(), ends.after());
  ends.fill_cpu(figures, polls);
  return figures;
}

Figures raw_one_process(const Exchange& exchange, int polls) {
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  std::thread echo([&] { raw_echo(listener, exchange.request_size, exchange.response); });
  Figures figures;
  Usage before, after;
  raw_client(
      port, exchange, polls, figures, [&] { before = own_usage(); }, [&] { after = own_usage(); });
  echo.join();
  close(listener);
  figures.cpu_us_per_poll = (after - before).cpu_us / polls;
  return figures;
}

std::vector<dnp3::Dnp3Point> tags_of(const DatabaseSize& size) {
  std::vector<dnp3::Dnp3Point> tags;
  for (std::uint16_t i = 0; i < size.binaries; ++i)
    tags.push_back({.name = "b", .group = 1, .variation = 2, .index = i});
  for (std::uint16_t i = 0; i < size.analogs; ++i)
    tags.push_back({.name = "a", .group = 30, .variation = 4, .index = i});
  for (std::uint16_t i = 0; i < size.counters; ++i)
    tags.push_back({.name = "c", .group = 20, .variation = 1, .index = i});
  return tags;
}

// The project's master polling back to back, as a command body on the pool would.
// `each_poll`, when given, is called before every poll, the warm-up's included.
void master_polls(Pool& pool, std::uint16_t port, const DatabaseSize& size, int polls, Figures& figures,
                  const std::function<void()>& before, const std::function<void()>& after,
                  std::shared_ptr<dnp3::FrameTracer> tracer = nullptr, int warm_up = kWarmUpPolls,
                  const std::function<void()>& each_poll = {}) {
  const auto tags = tags_of(size);
  std::vector<double> round_trips;
  round_trips.reserve(static_cast<std::size_t>(polls));
  double total = 0;
  pool.run([&]() -> awaitable<void> {
    // Named, not braced in the co_await: g++ 12 mishandles such temporaries.
    dnp3::Dnp3Config outstation{.id = "bench",
                                .host = "127.0.0.1",
                                .port = port,
                                .master_address = kMaster,
                                .outstation_address = kOutstation,
                                .profile = size.profile};
    const dnp3::MasterMonitor monitor{tracer, nullptr};
    const dnp3::Dnp3Timeouts timeouts;
    auto client = co_await dnp3::Dnp3Client::connect(std::move(outstation), timeouts, monitor);
    if (!client) fail("connect failed: " + client.error().to_string());
    Clock::time_point started;
    // One vector for every poll, as a poller that keeps its last values does.
    std::vector<dnp3::Dnp3Value> values;
    for (int i = 0; i < warm_up + polls; ++i) {
      if (i == warm_up) {
        before();
        started = Clock::now();
      }
      if (each_poll) each_poll();
      const auto sent = Clock::now();
      const auto read = co_await (*client)->read_into(tags, values);
      if (!read || values.size() != tags.size())
        fail("poll failed: " + (read ? std::string("values") : read.error().to_string()));
      if (i >= warm_up)
        round_trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    total = std::chrono::duration<double>(Clock::now() - started).count();
    after();
  });
  fill_times(figures, std::move(round_trips), total);
}

Figures project_two_processes(const DatabaseSize& size, int polls) {
  Peer peer({"--outstation-peer", std::to_string(size.binaries), std::to_string(size.analogs),
             std::to_string(size.counters), size.profile});
  Pool pool;
  Figures figures;
  BothEnds ends(peer);
  master_polls(pool, peer.port, size, polls, figures, ends.before(), ends.after());
  ends.fill_cpu(figures, polls);
  ends.fill_allocations(figures, polls);
  return figures;
}

// `tracer`, when given, is handed to both ends as the application does.
Figures project_one_process(const DatabaseSize& size, int polls,
                            std::shared_ptr<dnp3::FrameTracer> tracer = nullptr) {
  Pool pool;
  Figures figures;
  Usage before, after;
  {
    Outstation outstation(pool, size, tracer);
    master_polls(
        pool, outstation.handles->local_endpoint.port(), size, polls, figures, [&] { before = own_usage(); },
        [&] { after = own_usage(); }, tracer);
  }
  const Usage used = after - before;
  figures.cpu_us_per_poll = used.cpu_us / polls;
  figures.both_allocations = static_cast<double>(used.allocations) / polls;
  return figures;
}

// ---- The outstation alone -------------------------------------------------------------------------

// One turn of a connection: octets the master sends, then how many the outstation sends before the
// master's next turn (none where the master goes on, as after a confirm).
struct Turn {
  std::vector<std::uint8_t> sent;
  std::size_t answer = 0;
};

// What the project's master and outstation said over one connection, as traced.
struct Script {
  std::vector<Turn> opening;             // the connection's start and the first polls
  std::vector<std::vector<Turn>> polls;  // the turns of each poll after those, to be repeated
};

// Polls in the repeated part: a whole round of the application's sequence numbers (16) and the
// transport's (64), so the octets repeated are what the master would send next.
constexpr int kScriptPolls = 64;
// Enough for the connection's start (and, in the standard profile, the restart's clearing) to be
// over before the repeated part.
constexpr int kScriptOpeningPolls = 8;

Script script_of(const DatabaseSize& size) {
  auto tracer = std::make_shared<dnp3::FrameTracer>(dnp3::TraceLimits{.batch = 1000, .ring = 100000});
  tracer->set_enabled(true);
  // The newest frame traced before each poll of the repeated part, and before the end.
  std::vector<std::uint64_t> starts;
  int polls_seen = 0;
  {
    Pool pool;
    Outstation outstation(pool, size, tracer);
    Figures ignored;
    master_polls(
        pool, outstation.handles->local_endpoint.port(), size, kScriptPolls, ignored, [] {},
        [&] {
          starts.push_back(tracer->newest());
          tracer->set_enabled(false);
        },
        tracer, kScriptOpeningPolls,
        [&] {
          if (polls_seen++ >= kScriptOpeningPolls) starts.push_back(tracer->newest());
        });
  }
  Script script;
  script.polls.resize(kScriptPolls);
  for (const auto& frame : tracer->kept()) {
    if (frame->dir != dnp3::TraceDir::Tx) continue;
    const auto poll = std::ranges::upper_bound(starts, frame->id - 1) - starts.begin() - 1;
    if (poll >= kScriptPolls) fail("a frame came after the last traced poll");
    auto& turns = poll < 0 ? script.opening : script.polls[static_cast<std::size_t>(poll)];
    if (turns.empty() || (frame->end == dnp3::TraceEnd::Master && turns.back().answer != 0))
      turns.emplace_back();
    if (frame->end == dnp3::TraceEnd::Master) {
      turns.back().sent.insert(turns.back().sent.end(), frame->octets.begin(), frame->octets.end());
    } else {
      turns.back().answer += frame->octets.size();
    }
  }
  return script;
}

// The scripted master: the opening once, then the repeated polls round and round; each answer is
// read whole by its length, and only its first octets are looked at, to tell a script that fell out
// of step from a slow outstation.
void scripted_client(std::uint16_t port, const Script& script, int polls, Figures& figures,
                     const std::function<void()>& before, const std::function<void()>& after) {
  const int fd = connect_loopback(port);
  // An answer that never comes ends the run instead of hanging it.
  const timeval patience{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::size_t longest = 0;
  for (const auto& turns : script.polls) {
    for (const auto& turn : turns) longest = std::max(longest, turn.answer);
  }
  for (const auto& turn : script.opening) longest = std::max(longest, turn.answer);
  std::vector<std::uint8_t> answer(longest);
  const auto take = [&](const Turn& turn) {
    if (!write_all(fd, turn.sent.data(), turn.sent.size()) ||
        (turn.answer != 0 && !read_exact(fd, answer.data(), turn.answer))) {
      fail("scripted exchange broke off");
    }
    if (turn.answer != 0 && (answer[0] != 0x05 || answer[1] != 0x64))
      fail("the outstation's answer is out of step");
  };
  for (const auto& turn : script.opening) take(turn);
  time_polls(polls, figures, before, after, [&](int i) {
    for (const auto& turn : script.polls[static_cast<std::size_t>(i % kScriptPolls)]) take(turn);
  });
  close(fd);
}

Figures outstation_alone(const DatabaseSize& size, const Script& script, int polls) {
  Peer peer({"--outstation-peer", std::to_string(size.binaries), std::to_string(size.analogs),
             std::to_string(size.counters), size.profile});
  Figures figures;
  BothEnds ends(peer);
  scripted_client(peer.port, script, polls, figures, ends.before(), ends.after());
  ends.fill_cpu(figures, polls);
  ends.fill_allocations(figures, polls);
  return figures;
}

// The octets one poll sends each way in `size`'s profile: the dialect's from its codecs, the
// standard's as its master and outstation send them (a few polls traced in this process).
Exchange exchange_of(const DatabaseSize& size) {
  if (size.profile == "tavrin") {
    const dnp3::OutstationState state(size.binaries, size.analogs, size.counters);
    return {wire_of(dnp3::build_integrity_poll_request(0), true).size(),
            wire_of(dnp3::build_read_response(state, 0), false)};
  }
  // Traced once the connection's first exchanges (the outstation's start-up report) are behind.
  constexpr int kTracedPolls = 4;
  auto tracer = std::make_shared<dnp3::FrameTracer>();
  {
    Pool pool;
    Outstation outstation(pool, size, tracer);
    Figures ignored;
    master_polls(
        pool, outstation.handles->local_endpoint.port(), size, kTracedPolls, ignored,
        [&] { tracer->set_enabled(true); }, [&] { tracer->set_enabled(false); }, tracer, 2);
  }
  std::size_t request = 0;
  std::size_t response = 0;
  for (const auto& frame : tracer->kept()) {
    if (frame->dir != dnp3::TraceDir::Tx) continue;
    (frame->end == dnp3::TraceEnd::Master ? request : response) += frame->octets.size();
  }
  return {request / kTracedPolls, std::vector<std::uint8_t>(response / kTracedPolls, 0x5A)};
}

void print_header() {
  std::printf("  %-30s %9s %9s %9s %9s %11s %8s %13s %13s\n", "", "median us", "ratio", "p99 us", "ratio",
              "polls/s", "of raw", "CPU us/poll", "allocs/poll");
}

// One cost column: "master+outstation" where the two ends were told apart, else both together.
void print_cost(const char* gap, int width, int precision, bool apart, double master, double outstation,
                double both) {
  if (apart) {
    std::printf("%s%5.*f+%-5.*f", gap, precision, master, precision, outstation);
  } else {
    std::printf("%s%*.*f", gap, width, precision, both);
  }
}

void print(const char* what, const Figures& figures, const Figures& raw) {
  std::printf("  %-30s %9.1f %8.2fx %9.1f %8.2fx %11.0f %7.2fx", what, figures.median_us,
              figures.median_us / raw.median_us, figures.p99_us, figures.p99_us / raw.p99_us,
              figures.polls_per_second, figures.polls_per_second / raw.polls_per_second);
  print_cost(" ", 13, 1, figures.master_cpu_us > 0, figures.master_cpu_us, figures.outstation_cpu_us,
             figures.cpu_us_per_poll);
  print_cost("  ", 11, 2, figures.master_allocations >= 0, figures.master_allocations,
             figures.outstation_allocations, figures.both_allocations);
  std::printf("\n");
}

double load_average() {
  double load[1] = {0};
  getloadavg(load, 1);
  return load[0];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "--raw-peer" && argc == 4) return run_raw_peer(std::stoul(argv[2]), std::stoul(argv[3]));
  if (role == "--outstation-peer" && argc == 6) {
    const DatabaseSize size{"peer", static_cast<std::uint16_t>(std::stoul(argv[2])),
                            static_cast<std::uint16_t>(std::stoul(argv[3])),
                            static_cast<std::uint16_t>(std::stoul(argv[4])), argv[5]};
    return run_outstation_peer(size);
  }
  const int polls = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (polls <= 0) fail("usage: loopback_bench [polls]");
  spdlog::set_level(spdlog::level::warn);

  std::printf(
      "Loopback integrity polls; %d pool threads and one network thread per process, load average "
      "%.2f at start\n",
      kPoolThreads, load_average());
  std::printf("CPU and allocations per poll: master+outstation where two processes tell them apart\n");
  const DatabaseSize sizes[] = {
      {"default database (10 analog, 10 binary, 4 counters)", 10, 10, 4},
      {"1000 points per type", 1000, 1000, 1000},
  };
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string only_profile = argc > 3 ? argv[3] : "";
  for (const char* profile : {"tavrin", "ieee1815"}) {
    if (!only_profile.empty() && only_profile != profile) continue;
    for (auto size : sizes) {
      if (!only.empty() && std::string(size.name).find(only) == std::string::npos) continue;
      size.profile = profile;
      const int runs = size.binaries > 100 ? std::max(polls / 4, 1) : polls;
      const Exchange exchange = exchange_of(size);
      std::printf("\n%s, %s profile: request %zu octets, response %zu octets, %d polls\n", size.name, profile,
                  exchange.request_size, exchange.response.size(), runs);
      print_header();
      const auto raw2 = raw_two_processes(exchange, runs);
      print("raw ping-pong, two processes", raw2, raw2);
      const auto project2 = project_two_processes(size, runs);
      print("master/outstation, two procs", project2, raw2);
      const auto alone = outstation_alone(size, script_of(size), runs);
      print("outstation, scripted master", alone, raw2);
      const auto raw1 = raw_one_process(exchange, runs);
      print("raw ping-pong, one process", raw1, raw1);
      const auto project1 = project_one_process(size, runs);
      print("master/outstation, one proc", project1, raw1);
      // The frame trace as the application holds it: off (the default), then recording every frame of
      // both ends (its decoding runs later, when the interface's batch is taken, and is not in here).
      const auto off = project_one_process(size, runs, std::make_shared<dnp3::FrameTracer>());
      print("  with the trace off", off, raw1);
      auto recording = std::make_shared<dnp3::FrameTracer>();
      recording->set_enabled(true);
      const auto on = project_one_process(size, runs, recording);
      print("  with the trace on", on, raw1);
    }
  }
  std::printf("\nload average %.2f at end\n", load_average());
  return 0;
}
