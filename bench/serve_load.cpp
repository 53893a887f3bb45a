// `--serve` under load: the real `dnp3-tavrin --serve --listen 127.0.0.1:0` with its outstation,
// the feeder simulation and its master running, 50 pages calling commands concurrently (each
// answer checked), and bad clients beside them: no token, a foreign Origin, oversized and
// malformed frames, and pages that never read their socket. Prints calls, latency and the
// server's resident memory; exits non-zero only when a good page's call went unanswered or
// answered wrong, a bad client was let in or got no error, or the server died.
//
//   serve_load [--seconds N] [--pages N] [--slow N] [--trace 1] [--exe PATH]     (defaults 10, 50, 5)
//
// With --trace 1 the frame trace is on and the slow readers ask for its export, answers of
// megabytes that wait for them: what they cost shows in the server's memory.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/records.hpp"
#include "bench/feeder_profile.hpp"
#include "bench/serve_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = app::Json;
using namespace std::chrono_literals;

constexpr auto kAnswerBound = 10s;  // no answer in this long is a failure, never a hang
// Failures past this number are still counted and still fail the run; only their printing stops.
constexpr std::size_t kMaxReportedFailures = 30;
// With this token a `co_await` yields a tuple that starts with the error code instead of throwing,
// so a refused or closed connection is an ordinary result the callers can test.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
using Ws = websocket::stream<beast::tcp_stream>;

// The one state the client tasks share. They run on two threads, so the counters and the latency
// list are changed under `mutex`, while `stopping` is atomic because the loops read it without the
// lock. `main` reads the totals only after those threads have been joined.
struct Shared {
  std::mutex mutex;
  std::size_t failures = 0;
  std::uint64_t calls = 0;
  std::uint64_t events = 0;
  std::vector<double> latencies_ms;
  std::uint64_t bad_refused = 0;
  std::uint64_t slow_closed = 0;
  std::atomic<bool> stopping{false};

  // Takes `mutex` itself, and a `std::mutex` is not recursive, so calling this with the lock held
  // would deadlock.
  void fail(const std::string& text) {
    std::lock_guard lock(mutex);
    if (failures++ < kMaxReportedFailures) std::fprintf(stderr, "FAIL: %s\n", text.c_str());
  }
};

// ---- Pages --------------------------------------------------------------------------------------

struct Opened {
  // Held by pointer so the stream keeps its address when an `Opened` is moved, and so `slow_page`
  // can hand it on to outlive its coroutine.
  std::unique_ptr<Ws> ws;
  beast::error_code ec;
  // The HTTP status of the handshake; it stays 0 when the TCP connection itself failed, which the
  // 401 and 403 checks then report.
  unsigned status = 0;
};

// `target` and `origin` are taken by value because the coroutine suspends and a caller's temporary
// string could be gone by then. `server` is a reference and must outlive the task. Failure is
// returned in `ec`, never thrown for a network error.
awaitable<Opened> open_page(const bench::ServeProcess& server, std::string target, std::string origin = "") {
  Opened page;
  page.ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
  auto& lowest = beast::get_lowest_layer(*page.ws);
  lowest.expires_after(kAnswerBound);
  auto [connect_ec] =
      co_await lowest.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()), kUse);
  if (connect_ec) {
    page.ec = connect_ec;
    co_return page;
  }
  // The TCP stream's own timer covered the connect only. It is switched off here because the
  // websocket layer brings its own timeouts, and the two must not run together.
  lowest.expires_never();
  // Bounds for the handshake and for an idle connection, with no keep-alive pings. The idle bound
  // is what ends a read in `call` or `error_answer` when the server goes silent.
  websocket::stream_base::timeout timeouts{kAnswerBound, kAnswerBound, false};
  page.ws->set_option(timeouts);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // The callback is kept in the stream and run during the handshake, so it captures copies. An
  // empty `origin` becomes the server's own address, the one a page served by it would send.
  page.ws->set_option(websocket::stream_base::decorator([origin, host](websocket::request_type& req) {
    req.set(http::field::origin, origin.empty() ? "http://" + host : origin);
  }));
  // A longer message makes the read fail; the limit leaves room for the trace's export.
  page.ws->read_message_max(64 * 1024 * 1024);
  websocket::response_type response;
  // `response` is filled in even when the server declines the upgrade, so a refused client can
  // still see which status it got.
  auto [ec] = co_await page.ws->async_handshake(response, host, target, kUse);
  page.ec = ec;
  page.status = response.result_int();
  co_return page;
}

// Sends one call and reads until its answer, counting the events that come first.
awaitable<std::optional<Json>> call(Ws& ws, Shared& shared, std::int64_t id, const std::string& name,
                                    Json args) {
  Json message = {{"id", id}, {"cmd", name}, {"args", std::move(args)}};
  // The dumped string is a temporary, but it lives until the whole `co_await` expression ends, so
  // the buffer stays valid while the write is suspended.
  auto [write_ec, written] = co_await ws.async_write(asio::buffer(message.dump()), kUse);
  if (write_ec) co_return std::nullopt;
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_ec, n] = co_await ws.async_read(buffer, kUse);
    if (read_ec) co_return std::nullopt;
    auto reply = app::parse_json(beast::buffers_to_string(buffer.data()));
    // The buffer must be emptied after each message, or the next read would append to it and the
    // text would no longer parse as one JSON value.
    buffer.consume(buffer.size());
    if (!reply) co_return std::nullopt;
    // The lock lives only in this block and is released before the next read. It must not be held
    // across a `co_await`, since the coroutine may resume on the other thread.
    if (reply->contains("event")) {
      std::lock_guard lock(shared.mutex);
      ++shared.events;
      continue;
    }
    // An answer with another id is passed over and reading goes on, so a misdirected answer ends
    // as "no answer" and not as a wrong match.
    if (reply->value("id", Json()) == Json(id)) co_return *reply;
  }
}

// The order matters: `check` takes the first result for `a0` and the second for `b0`.
const Json kReadTags = Json::parse(R"({"tags": [{"name": "a0", "group": 30, "variation": 4, "index": 0},
                                                {"name": "b0", "group": 1, "variation": 2, "index": 0}]})");

// One call of the mix and its check; empty when the answer is right.
std::string check(int kind, const Json& reply) {
  // An answer without `ok` counts as a failed one.
  const bool ok = reply.value("ok", false);
  // `kind` is the index into `kNames` in `good_page`; a change to the mix must be made in both
  // places and in the modulus 6 there.
  switch (kind) {
    case 0: {
      if (!ok) return "read_tags: " + reply.dump();
      const auto& r = reply["result"];
      // The shape is tested before the elements are indexed. `a0` may be any number, but `b0` must
      // read exactly 1.
      if (!r.is_array() || r.size() != 2 || !r[0]["value"].is_number() || r[1]["value"] != 1.0)
        return "read_tags gave " + reply.dump();
      return {};
    }
    case 1: {
      const auto& r = reply["result"];
      // Only the sizes of the three lists are compared: 10, 10 and 4, the 24 points of the default
      // database.
      if (!ok || !r.is_array() || r.size() != 3 || r[0].size() != 10 || r[1].size() != 10 || r[2].size() != 4)
        return "outstation_read_points gave " + reply.dump().substr(0, 200);
      return {};
    }
    case 2:
      if (!ok || !reply["result"].is_array() || reply["result"].size() != 16)
        return "sim_read_values gave " + reply.dump().substr(0, 200);
      return {};
    case 3:
      // Any number of events is right here, none included, as the count depends on the moment of
      // the call.
      if (!ok || !reply["result"].is_array())
        return "outstation_read_events gave " + reply.dump().substr(0, 200);
      return {};
    case 4:
      // The whole answer is compared, so an extra field fails too. The id is copied from the
      // answer because `call` has already matched it.
      if (reply != Json{{"id", reply["id"]}, {"ok", false}, {"error", "Command nope not found"}})
        return "unknown command gave " + reply.dump();
      return {};
    default:
      // The text must match to the letter; a reworded message in the server needs the same change
      // here.
      if (reply.value("error", "") !=
          "invalid args `tags` for command `read_tags`: command read_tags missing required key tags")
        return "bad arguments gave " + reply.dump();
      return {};
  }
}

awaitable<void> good_page(const bench::ServeProcess& server, Shared& shared, int number) {
  auto page = co_await open_page(server, "/bridge?token=" + server.token());
  if (page.ec) {
    shared.fail("page " + std::to_string(number) + " could not open: " + page.ec.message());
    co_return;
  }
  static const char* kNames[] = {
      "read_tags", "outstation_read_points", "sim_read_values", "outstation_read_events", "nope",
      "read_tags"};
  // Gives each page its own range of ids: page 3 starts at 3000001, page 4 at 4000001. An answer
  // sent to the wrong page therefore does not match.
  std::int64_t id = number * 1000000LL;
  // Pages start at different commands, page 7 at kind 1 for example, so the mix is spread from the
  // first moment. `stopping` is looked at between calls only, which lets the call in flight finish
  // and be checked.
  for (int kind = number % 6; !shared.stopping; kind = (kind + 1) % 6) {
    // Kind 5 sends `read_tags` like kind 0 but with an empty object, which provokes the missing
    // key error.
    Json args = kind == 0 ? kReadTags : Json::object();
    const auto began = Clock::now();
    auto reply = co_await call(*page.ws, shared, ++id, kNames[kind], std::move(args));
    // The time covers sending, the events read before the answer, and the parsing, so it is what a
    // page would wait.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (!reply) {
      shared.fail("page " + std::to_string(number) + ": " + kNames[kind] + " got no answer");
      co_return;
    }
    if (auto wrong = check(kind, *reply); !wrong.empty())
      shared.fail("page " + std::to_string(number) + ": " + wrong);
    std::lock_guard lock(shared.mutex);
    ++shared.calls;
    shared.latencies_ms.push_back(ms);
  }
  beast::error_code ignored;
  beast::get_lowest_layer(*page.ws).close();
}

// Reads until an answer (not an event) arrives; its error text, or why there was none.
awaitable<std::string> error_answer(Ws& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kUse);
    // The "(closed" prefix is a contract with the oversized frame test in `bad_clients`, which
    // accepts only results that start with it.
    if (ec) co_return "(closed: " + ec.message() + ")";
    auto reply = app::parse_json(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    if (reply && !reply->contains("event")) co_return reply->value("error", std::string("(no error)"));
  }
}

// Each round runs its clients one after another, and every block's pages are destroyed at its end,
// so connections do not pile up between rounds.
awaitable<void> bad_clients(const bench::ServeProcess& server, Shared& shared) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const std::string good_target = "/bridge?token=" + server.token();
  while (!shared.stopping) {
    {
      auto page = co_await open_page(server, "/bridge");
      if (page.status != 401) shared.fail("no token: status " + std::to_string(page.status));
      // As long as the real token, so a check of the length alone could not refuse it.
      auto wrong = co_await open_page(server, "/bridge?token=" + std::string(server.token().size(), 'A'));
      if (wrong.status != 401) shared.fail("wrong token: status " + std::to_string(wrong.status));
      // The token is right here, which leaves the Origin as the only ground for refusal; hence 403
      // and not 401.
      auto foreign = co_await open_page(server, good_target, "http://evil.example");
      if (foreign.status != 403) shared.fail("foreign Origin: status " + std::to_string(foreign.status));
    }
    {
      auto page = co_await open_page(server, good_target);
      if (page.ec) {
        shared.fail("malformed-frame page could not open: " + page.ec.message());
      } else {
        struct Case {
          std::string message;
          bool binary;
          std::string error_start;
        };
        // All four go over one connection, so each later case also shows that the page stayed
        // usable after the error before it. The last one is a well-formed call whose only flaw is
        // the binary frame.
        const Case cases[] = {
            {"not json", false, "Invalid message: not JSON"},
            {R"({"cmd":"read_tags"})", false, "Invalid message: missing integer `id`"},
            {R"({"id":1})", false, "Invalid message: missing string `cmd`"},
            {R"({"id":1,"cmd":"x"})", true, "Invalid message: binary frames are not accepted"},
        };
        for (const auto& c : cases) {
          page.ws->binary(c.binary);
          auto [ec, n] = co_await page.ws->async_write(asio::buffer(c.message), kUse);
          std::string got = "(write failed)";
          if (!ec) got = co_await error_answer(*page.ws);
          if (!got.starts_with(c.error_start)) shared.fail("malformed '" + c.message + "' got " + got);
        }
        beast::get_lowest_layer(*page.ws).close();
      }
    }
    {
      auto page = co_await open_page(server, good_target);
      if (!page.ec) {
        // The filler alone is one byte over 1 MiB, so the message is over that size whatever the
        // JSON around it adds.
        const std::string huge =
            R"({"id":1,"cmd":"x","args":{"x":")" + std::string(1024 * 1024 + 1, 'a') + "\"}}";
        auto [write_ec, n] = co_await page.ws->async_write(asio::buffer(huge), kUse);
        // The server closes that page (1009), possibly before the page finished writing.
        std::string got = "(closed)";
        if (!write_ec) got = co_await error_answer(*page.ws);
        if (!got.starts_with("(closed")) shared.fail("oversized frame was answered: " + got);
        beast::get_lowest_layer(*page.ws).close();
      }
    }
    {
      std::lock_guard lock(shared.mutex);
      // One round makes 8 attempts: 3 handshakes, 4 malformed messages and 1 oversized frame.
      shared.bad_refused += 8;
    }
    pause.expires_after(200ms);
    co_await pause.async_wait(kUse);
  }
}

// Pages that call and never read: the server must not keep their backlog for ever. With `exports`
// each asks for the trace's export instead, an answer of megabytes, so their backlog grows fast.
awaitable<void> slow_page(const bench::ServeProcess& server, Shared& shared,
                          std::vector<std::unique_ptr<Ws>>& keep, bool exports) {
  auto page = co_await open_page(server, "/bridge?token=" + server.token());
  if (page.ec) {
    shared.fail("slow page could not open: " + page.ec.message());
    co_return;
  }
  for (int i = 0; i < (exports ? 30 : 200) && !shared.stopping; ++i) {
    Json message = {
        {"id", i}, {"cmd", exports ? "trace_export" : "outstation_read_events"}, {"args", Json::object()}};
    auto [ec, n] = co_await page.ws->async_write(asio::buffer(message.dump()), kUse);
    // Not a failure: the server may close a page whose backlog has grown too large, and that shows
    // up here as a write error.
    if (ec) break;
  }
  // Keeping the stream keeps its socket, which `main` later reads to learn whether the server had
  // closed it.
  keep.push_back(std::move(page.ws));
}

template <class Task>
void spawn(asio::io_context& io, Task task) {
  // Without this handler's exit, a task that threw would just vanish and the run could pass with
  // fewer clients than asked for.
  asio::co_spawn(io, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "FAIL: a client task ended by an exception: %s\n", e.what());
      std::exit(1);
    }
  });
}

std::uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, which frees the port for the
  // outstation.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Runs alone before the load. `ready` becomes true only when every step was answered with `ok`;
// any earlier return has already reported its failure.
awaitable<void> set_up(const bench::ServeProcess& server, Shared& shared, bool trace, bool& ready) {
  auto page = co_await open_page(server, "/bridge?token=" + server.token());
  if (page.ec) {
    shared.fail("set-up page: " + page.ec.message());
    co_return;
  }
  const std::uint16_t port = free_port();
  // The order is needed: the outstation must listen on `port` before `connect` sends the master
  // there.
  std::vector<Json> steps = {
      {{"cmd", "outstation_start"}, {"args", {{"config", {{"port", port}, {"bind_addr", "127.0.0.1"}}}}}},
      {{"cmd", "sim_start"},
       {"args", {{"profile", Json::parse(bench::kFeederProfile)}, {"intervalMs", 500}}}},
      {{"cmd", "connect"}, {"args", {{"config", {{"id", "load"}, {"host", "127.0.0.1"}, {"port", port}}}}}},
  };
  if (trace) steps.push_back({{"cmd", "trace_set_enabled"}, {"args", {{"enabled", true}}}});
  std::int64_t id = 0;
  for (const auto& step : steps) {
    auto reply = co_await call(*page.ws, shared, ++id, step["cmd"], step["args"]);
    if (!reply || !reply->value("ok", false)) {
      shared.fail("set-up " + step["cmd"].get<std::string>() + ": " + (reply ? reply->dump() : "no answer"));
      co_return;
    }
  }
  ready = true;
}

// Reorders `values` in place. The rank is rounded down: for 10 values and p = 0.5, 4.5 becomes
// index 4, the fifth smallest. The empty check also keeps `size() - 1` from wrapping round.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

}  // namespace

// Runs in phases: start the server, set it up on this thread, load it from two threads while
// sampling its memory, stop the clients, drain the slow sockets, end the server, then print and
// judge.
int main(int argc, char** argv) {
  long seconds = 10;
  int pages = 50;
  int slow = 5;
  bool trace = false;
  std::string exe = TAVRIN_EXECUTABLE;
  // Options are read in pairs, so a last option without a value is ignored, and an unknown one is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds") {
      seconds = std::strtol(argv[i + 1], nullptr, 10);
    } else if (arg == "--pages") {
      pages = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
    } else if (arg == "--slow") {
      slow = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
    } else if (arg == "--trace") {
      trace = std::strtol(argv[i + 1], nullptr, 10) != 0;
    } else if (arg == "--exe") {
      exe = argv[i + 1];
    }
  }
  // A write to a closed connection must come back as an error, not kill the bench. An ignored
  // signal stays ignored across exec, so this setting also reaches the server started below.
  signal(SIGPIPE, SIG_IGN);
  auto server = bench::ServeProcess::start(exe);
  if (!server) {
    std::fprintf(stderr, "FAIL: %s\n", server.error().c_str());
    return 1;
  }
  Shared shared;
  asio::io_context io;

  bool ready = false;
  spawn(io, set_up(*server, shared, trace, ready));
  io.run();
  // `run` returned because set-up left no work, which puts the context in the stopped state;
  // without `restart` the threads' `run` would return at once.
  io.restart();
  if (!ready) return 1;
  const long rss_start = server->resident_kib();
  std::printf(
      "serve_load: %ld s, %d pages, %d slow readers, bad clients every 200 ms; server pid %d on port %u\n",
      seconds, pages, slow, server->pid(), server->port());
  std::fflush(stdout);

  // Declared after `io` so that it is destroyed first; the streams must not outlive their context.
  std::vector<std::unique_ptr<Ws>> slow_pages;
  for (int i = 0; i < pages; ++i) spawn(io, good_page(*server, shared, i));
  for (int i = 0; i < slow; ++i) spawn(io, slow_page(*server, shared, slow_pages, trace));
  spawn(io, bad_clients(*server, shared));

  // The clients run on two threads; this one watches the server's memory and the clock.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  long rss_peak = rss_start;
  const auto begin = Clock::now();
  bool died = false;
  while (Clock::now() - begin < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(250ms);
    const long rss = server->resident_kib();
    // A process that has ended shows no resident size, even before it is reaped, so either test
    // notices its death.
    if (rss < 0 || !server->running()) {
      died = true;
      break;
    }
    rss_peak = std::max(rss_peak, rss);
  }
  // Taken before the clients are told to stop, so it is the size under load.
  const long rss_end = server->resident_kib();
  shared.stopping = true;
  work.reset();
  // Every page finishes its call in flight (bounded by the answer wait) and ends.
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  // A slow page the server closed reads its backlog and then the end; one still open goes quiet.
  for (auto& ws : slow_pages) {
    ::fcntl(beast::get_lowest_layer(*ws).socket().native_handle(), F_SETFL, O_NONBLOCK);
    std::vector<char> sink(1 << 20);
    // The bound holds for each page, so five pages that are still open take about 10 s in all.
    const auto until = Clock::now() + 2s;
    while (Clock::now() < until) {
      const auto n =
          ::recv(beast::get_lowest_layer(*ws).socket().native_handle(), sink.data(), sink.size(), 0);
      // 0 is an orderly close and an error other than EAGAIN a broken connection; both count as
      // closed. EAGAIN means open with nothing to read at the moment.
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        ++shared.slow_closed;
        break;
      }
      if (n < 0) std::this_thread::sleep_for(10ms);
    }
  }

  if (died) shared.fail("the server process ended during the run");
  if (!died) {
    // The slow pages' sockets are still held here, so the server has to end in time even with such
    // clients connected.
    if (const auto status = server->stop(5s); !status) {
      shared.fail("the server did not end on SIGTERM within 5 s");
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      shared.fail("the server ended with status " + std::to_string(*status));
    }
  }

  auto& l = shared.latencies_ms;
  const double p50 = percentile(l, 0.5);
  const double p99 = percentile(l, 0.99);
  const double worst = l.empty() ? 0 : *std::max_element(l.begin(), l.end());
  std::printf("duration: %.1f s\n", elapsed);
  std::printf("calls answered and checked: %llu (%.0f per second); events read by the pages: %llu\n",
              static_cast<unsigned long long>(shared.calls), static_cast<double>(shared.calls) / elapsed,
              static_cast<unsigned long long>(shared.events));
  std::printf("latency ms: median %.2f, p99 %.2f, worst %.2f\n", p50, p99, worst);
  std::printf("bad clients refused or answered with an error: %llu\n",
              static_cast<unsigned long long>(shared.bad_refused));
  // Printed for information only; this number does not decide the result.
  std::printf("slow readers closed by the server: %llu of %d\n",
              static_cast<unsigned long long>(shared.slow_closed), slow);
  std::printf("server RSS KiB: start %ld, peak %ld, end %ld\n", rss_start, rss_peak, rss_end);
  std::printf("failures: %zu\n%s\n", shared.failures,
              shared.failures == 0 ? "serve load passed" : "serve load FAILED");
  return shared.failures == 0 ? 0 : 1;
}
