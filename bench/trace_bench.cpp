// What the frame trace costs in memory.
//
// Starts the real `dnp3-tavrin --serve`, runs its own outstation and its master against it, and
// polls back to back over the bridge (several polls in flight), sampling the program's resident size
// every 50 ms:
//   - with the trace off;
//   - with the trace on and the page reading every event;
//   - with the trace on and a second page connected that reads nothing.
// Prints the peak of each phase, the polls per second, and the frames the page was sent and told
// were dropped.
//
//   trace_bench [path to dnp3-tavrin] [seconds per phase]

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/records.hpp"
#include "bench/serve_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = app::Json;

constexpr std::uint16_t kOutstationPort = 20581;
constexpr int kPollsInFlight = 8;
constexpr auto kSampleEvery = std::chrono::milliseconds(50);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "trace_bench: %s\n", what.c_str());
  std::exit(1);
}

// A page of the bridge: calls, and the trace it takes on the way, as the interface does: told of new
// frames, it asks for those after the last it has (a program that sends the frames in its events,
// as builds before the take did, is counted too).
class Page {
 public:
  Page(std::uint16_t port, const std::string& token) : ws_(io_) {
    tcp::socket& socket = ws_.next_layer();
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket.set_option(tcp::no_delay(true));
    ws_.read_message_max(256 * 1024 * 1024);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/bridge?token=" + token);
  }

  long send(const std::string& name, const Json& args) {
    const Json call{{"id", ++id_}, {"cmd", name}, {"args", args}};
    ws_.text(true);
    ws_.write(asio::buffer(call.dump()));
    return id_;
  }

  // The next answer to a call of the caller's; the trace on the way is taken and counted.
  Json receive() {
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      Json message = Json::parse(beast::buffers_to_string(buffer.data()));
      if (message.contains("id")) {
        if (message["id"] != take_) return message;
        take_ = 0;
        const Json& taken = message["result"];
        frames += taken["frames"].size();
        dropped += taken.value("missed", std::uint64_t{0});
        if (!taken["frames"].empty()) after_ = taken["frames"].back()["id"];
        if (taken.value("more", false) || notified_) take();
        continue;
      }
      if (message.value("event", "") != "frame-trace") continue;
      const Json& payload = message["payload"];
      if (payload.contains("frames")) {
        frames += payload["frames"].size();
        dropped = payload.value("dropped", std::uint64_t{0});
      } else if (take_ == 0) {
        take();
      } else {
        notified_ = true;
      }
    }
  }

  Json call(const std::string& name, const Json& args) {
    send(name, args);
    Json answer = receive();
    if (!answer.value("ok", false)) fail(name + " failed: " + answer.dump());
    return answer["result"];
  }

  std::uint64_t frames = 0;
  std::uint64_t dropped = 0;

 private:
  void take() {
    notified_ = false;
    take_ = send("trace_frames", {{"after", after_}, {"max", 2000}});
  }

  long take_ = 0;  // the trace_frames call on its way, 0 when none
  bool notified_ = false;
  std::uint64_t after_ = 0;
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  long id_ = 0;
};

Json monitored_points() {
  const auto point = [](const char* name, int group, int variation, int index) {
    return Json{{"name", name}, {"group", group}, {"variation", variation}, {"index", index}, {"scale", 1.0}};
  };
  return Json::array({point("Voltage", 30, 4, 0), point("Current", 30, 4, 1), point("Frequency", 30, 4, 2),
                      point("BreakerStatus", 1, 2, 0), point("Power", 30, 4, 3)});
}

struct Phase {
  double peak_mb = 0;
  double end_mb = 0;
  double polls_per_second = 0;
};

// Polls back to back for `seconds`, keeping kPollsInFlight calls out, while sampling the resident size.
Phase poll_for(bench::ServeProcess& serve, Page& page, double seconds) {
  std::atomic<bool> done{false};
  std::atomic<long> peak_kib{0};
  std::thread sampler([&] {
    while (!done) {
      const long kib = serve.resident_kib();
      long seen = peak_kib.load();
      while (kib > seen && !peak_kib.compare_exchange_weak(seen, kib)) {
      }
      std::this_thread::sleep_for(kSampleEvery);
    }
  });
  const Json tags{{"tags", monitored_points()}};
  const auto started = Clock::now();
  const auto until =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long answered = 0;
  for (int i = 0; i < kPollsInFlight; ++i) page.send("read_tags", tags);
  int in_flight = kPollsInFlight;
  while (in_flight > 0) {
    const Json answer = page.receive();
    if (!answer.value("ok", false)) fail("poll failed: " + answer.dump());
    --in_flight;
    ++answered;
    if (Clock::now() < until) {
      page.send("read_tags", tags);
      ++in_flight;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  done = true;
  sampler.join();
  return {static_cast<double>(peak_kib.load()) / 1024.0, static_cast<double>(serve.resident_kib()) / 1024.0,
          static_cast<double>(answered) / elapsed};
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
#ifdef TAVRIN_EXECUTABLE
  std::string program = TAVRIN_EXECUTABLE;
#else
  std::string program;
#endif
  if (argc > 1) program = argv[1];
  if (program.empty()) fail("usage: trace_bench <path to dnp3-tavrin> [seconds per phase]");
  const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 10.0;

  auto serve = bench::ServeProcess::start(program);
  if (!serve) fail(serve.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Page page(serve->port(), serve->token());
  page.call("outstation_start", {{"config",
                                  {{"port", kOutstationPort},
                                   {"bind_addr", "127.0.0.1"},
                                   {"master_address", 1},
                                   {"outstation_address", 10}}}});
  page.call("connect", {{"config",
                         {{"id", "bench"},
                          {"host", "127.0.0.1"},
                          {"port", kOutstationPort},
                          {"master_address", 1},
                          {"outstation_address", 10},
                          {"poll_interval_ms", 1000}}}});
  const double idle_mb = static_cast<double>(serve->resident_kib()) / 1024.0;

  const Phase off = poll_for(*serve, page, seconds);
  page.call("trace_set_enabled", {{"enabled", true}});
  const Phase reading = poll_for(*serve, page, seconds);
  const auto frames_read = page.frames;
  const auto dropped_read = page.dropped;
  Page idle_page(serve->port(), serve->token());  // connected, never read
  const Phase with_idle_page = poll_for(*serve, page, seconds);
  page.call("trace_set_enabled", {{"enabled", false}});
  page.call("disconnect", Json::object());
  page.call("outstation_stop", Json::object());

  std::printf("Resident size of dnp3-tavrin --serve (VmRSS), polling back to back, %.0f s a phase\n",
              seconds);
  std::printf("  %-52s %7.1f MB\n", "connected, before polling", idle_mb);
  const auto row = [&](const char* name, const Phase& phase) {
    std::printf("  %-52s peak %7.1f MB (+%.1f MB over trace off), end %7.1f MB, %6.0f polls/s\n", name,
                phase.peak_mb, phase.peak_mb - off.peak_mb, phase.end_mb, phase.polls_per_second);
  };
  row("trace off", off);
  row("trace on, the page reading", reading);
  row("trace on, and a second page that reads nothing", with_idle_page);
  std::printf("  frames sent to the reading page: %llu in the second phase (%llu dropped), %llu in all\n",
              static_cast<unsigned long long>(frames_read), static_cast<unsigned long long>(dropped_read),
              static_cast<unsigned long long>(page.frames));
  return 0;
}
