// Soak: the project's master polls the project's outstation back to back, through the same
// dispatcher the interface uses, while the feeder simulation ticks every 500 ms, class 1, 2 and 3
// scans run every second and interface-like outstation commands run beside them. Prints figures and
// exits non-zero only when something was wrong: a failed exchange or command, an event lost or
// delivered twice, a static value read back wrong. Speed never fails it.
//
//   soak [--seconds N] [--profile tavrin|ieee1815]      (default 120 s, the dialect)
//
// In the standard profile an integrity poll takes the events too (it reads classes 1, 2 and 3 with
// class 0), so the run scans instead of polling back to back, and a scan's events leave the ring with
// the confirm the master sends after the scan's answer: the copy after a scan waits for a time sync's
// answer, which comes only once that confirm has been read.
//
// How "every event exactly once" is proven. Each event the outstation records carries a sequence
// number, consecutive from 1. Right before and right after every scan the tool copies the event
// ring under the database lock. An event seen in a copy is known by content; the scan that drains
// it must bring exactly that point and value, in ring order. An event made and drained within one
// scan's window (between the two copies) is never seen in a copy: the window's range of sequence
// numbers tells how many there are, so the scan must bring that many more of its class. At the end
// every number from 1 to the last must have been delivered exactly once. The outstation's own log
// ("Class c event scan -> n events") must agree with what each scan brought.

#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "bench/feeder_profile.hpp"
#include "dnp3/application.hpp"
#include "dnp3/client.hpp"
#include "dnp3/objects.hpp"
#include "dnp3/server.hpp"

namespace {

namespace asio = boost::asio;
using app::CommandResult;
using app::Json;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTick = 500ms;
constexpr auto kScanPeriod = 1s;
constexpr auto kPanelPeriod = 250ms;         // the interface's refresh of the outstation view
constexpr auto kToggleEvery = 3;             // panel rounds between two binary writes
constexpr std::uint16_t kToggledBinary = 5;  // a binary input the feeder does not drive
constexpr auto kScanBound = 5s;
constexpr std::size_t kMaxReportedFailures = 30;
constexpr std::size_t kPoolThreads = 3;

// ---- Figures and failures -------------------------------------------------------------------------

struct Figures {
  std::uint64_t polls = 0;
  std::uint64_t polls_checked = 0;  // polls whose values were compared with the database
  std::uint64_t scans = 0;
  std::uint64_t events_by_content = 0;
  std::uint64_t events_by_count = 0;
  std::uint64_t panel_calls = 0;
  std::uint64_t binary_writes = 0;
  std::size_t largest_ring = 0;
};

class Failures {
 public:
  void add(std::string text) {
    std::lock_guard lock(mutex_);
    if (count_++ < kMaxReportedFailures) std::fprintf(stderr, "FAIL: %s\n", text.c_str());
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
};

// ---- Resident memory ------------------------------------------------------------------------------

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// ---- What the outstation recorded -----------------------------------------------------------------

struct Snapshot {
  std::vector<dnp3::OutstationEvent> events;
  std::uint32_t sequence = 0;
  std::vector<bool> binary;
  std::vector<double> analog;
  std::vector<double> counters;
};

Snapshot snapshot(dnp3::Database& database, bool with_values) {
  Snapshot copy;
  std::lock_guard lock(database.mutex);
  const auto& state = database.state;
  copy.events.assign(state.events.begin(), state.events.end());
  copy.sequence = state.event_sequence;
  if (with_values) {
    copy.binary = state.binary_inputs;
    copy.analog = state.analog_inputs;
    copy.counters = state.counters;
  }
  return copy;
}

std::uint8_t group_of_class(std::uint8_t event_class) {
  switch (event_class) {
    case dnp3::kAnalogEventClass:
      return dnp3::group::kAnalogInput;
    case dnp3::kCounterEventClass:
      return dnp3::group::kCounter;
    default:
      return dnp3::group::kBinaryInput;
  }
}

// The value a master reads for a recorded value of this group: what the wire can carry.
double on_the_wire(std::uint8_t group, double value) {
  switch (group) {
    case dnp3::group::kAnalogInput:
      return static_cast<double>(static_cast<float>(value));
    case dnp3::group::kCounter:
      return static_cast<double>(dnp3::counter_to_u32(value));
    default:
      return dnp3::binary_event_octet(value) != 0 ? 1.0 : 0.0;
  }
}

// Every event the outstation numbered, and how often a scan delivered it.
class Ledger {
 public:
  explicit Ledger(Failures& failures) : failures_(failures) {}

  // Takes in a copy of the ring: new events become known; a known, undelivered event must still be
  // there (nothing but a scan of its class may take it away).
  void absorb(const Snapshot& copy, Figures& figures) {
    figures.largest_ring = std::max(figures.largest_ring, copy.events.size());
    if (copy.events.size() >= dnp3::kMaxBufferedEvents) overflowed_ = true;
    std::map<std::uint32_t, const dnp3::OutstationEvent*> present;
    for (const auto& event : copy.events) present.emplace(event.sequence, &event);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!present.contains(it->first)) {
        failures_.add("event #" + std::to_string(it->first) + " left the buffer without being delivered");
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [sequence, event] : present) {
      if (delivered(sequence) == 0) pending_.emplace(sequence, *event);
    }
    last_sequence_ = std::max(last_sequence_, copy.sequence);
  }

  // Checks one scan of `event_class` against the copies taken just before and just after it.
  void scan(std::uint8_t event_class, const Snapshot& before, const std::vector<dnp3::Dnp3PointValue>& got,
            const Snapshot& after, Figures& figures) {
    absorb(before, figures);
    std::vector<dnp3::OutstationEvent> expected;
    for (const auto& event : before.events) {
      if (event.class_ == event_class) expected.push_back(event);
    }
    // Numbered after the first copy and gone by the second: drained by this scan unseen.
    std::vector<std::uint32_t> unseen;
    {
      std::vector<std::uint32_t> in_after;
      for (const auto& event : after.events) in_after.push_back(event.sequence);
      std::sort(in_after.begin(), in_after.end());
      for (std::uint32_t s = before.sequence + 1; s <= after.sequence && s > before.sequence; ++s) {
        if (!std::binary_search(in_after.begin(), in_after.end(), s)) unseen.push_back(s);
      }
    }
    const std::string what =
        "class " + std::to_string(event_class) + " scan #" + std::to_string(figures.scans);
    if (got.size() != expected.size() + unseen.size()) {
      failures_.add(what + " brought " + std::to_string(got.size()) + " events, expected " +
                    std::to_string(expected.size()) + " recorded before it + " +
                    std::to_string(unseen.size()) + " recorded during it");
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (i < expected.size()) {
        const auto& event = expected[i];
        const double wire = on_the_wire(event.group, event.value);
        if (got[i].group != event.group || got[i].index != event.index || got[i].value != wire) {
          failures_.add(what + " item " + std::to_string(i) + ": got g" + std::to_string(got[i].group) +
                        " #" + std::to_string(got[i].index) + " = " + std::to_string(got[i].value) +
                        ", recorded event #" + std::to_string(event.sequence) + " g" +
                        std::to_string(event.group) + " #" + std::to_string(event.index) + " = " +
                        std::to_string(wire));
        }
        deliver(event.sequence);
        pending_.erase(event.sequence);
        ++figures.events_by_content;
      } else if (i - expected.size() < unseen.size()) {
        if (got[i].group != group_of_class(event_class)) {
          failures_.add(what + " item " + std::to_string(i) + " has group " + std::to_string(got[i].group));
        }
        deliver(unseen[i - expected.size()]);
        ++figures.events_by_count;
      }
    }
    for (const auto& event : after.events) {
      if (event.class_ == event_class && event.sequence <= before.sequence) {
        failures_.add(what + " left event #" + std::to_string(event.sequence) +
                      " of its class in the buffer");
      }
    }
    absorb(after, figures);
  }

  // Every number from 1 to the last delivered exactly once.
  void finish() {
    std::size_t lost = 0;
    std::size_t repeated = 0;
    for (std::uint32_t s = 1; s <= last_sequence_; ++s) {
      const auto times = delivered(s);
      if (times == 0 && lost++ < 5) failures_.add("event #" + std::to_string(s) + " was never delivered");
      if (times > 1 && repeated++ < 5)
        failures_.add("event #" + std::to_string(s) + " was delivered " + std::to_string(times) + " times");
    }
    lost_ = lost;
    repeated_ = repeated;
    if (lost > 0 && overflowed_) {
      std::fprintf(stderr,
                   "note: the event buffer reached %zu events, so the outstation dropped the oldest\n",
                   dnp3::kMaxBufferedEvents);
    }
  }

  std::uint32_t last_sequence() const { return last_sequence_; }
  std::size_t lost() const { return lost_; }
  std::size_t repeated() const { return repeated_; }

 private:
  std::uint8_t delivered(std::uint32_t sequence) const {
    return sequence < times_.size() ? times_[sequence] : 0;
  }
  void deliver(std::uint32_t sequence) {
    if (sequence >= times_.size()) times_.resize(std::max<std::size_t>(sequence + 1, 2 * times_.size()), 0);
    if (times_[sequence] < 255) ++times_[sequence];
  }

  Failures& failures_;
  std::map<std::uint32_t, dnp3::OutstationEvent> pending_;  // seen in the ring, not yet delivered
  std::vector<std::uint8_t> times_;                         // deliveries per sequence number
  std::uint32_t last_sequence_ = 0;
  bool overflowed_ = false;
  std::size_t lost_ = 0;
  std::size_t repeated_ = 0;
};

// ---- The outstation's scan log lines, as the interface receives them ------------------------------

class ScanLog {
 public:
  app::EventSink sink() {
    return [this](std::string_view event, const Json& payload) {
      if (event != "outstation-log") return;
      const auto& message = payload.at("message").get_ref<const std::string&>();
      // "Class {c} event scan -> {n} events"
      constexpr std::string_view kPrefix = "Class ";
      constexpr std::string_view kMiddle = " event scan -> ";
      if (!message.starts_with(kPrefix)) return;
      const auto middle = message.find(kMiddle);
      if (middle == std::string::npos) return;
      unsigned event_class = 0;
      std::size_t count = 0;
      std::from_chars(message.data() + kPrefix.size(), message.data() + middle, event_class);
      const char* n = message.data() + middle + kMiddle.size();
      std::from_chars(n, message.data() + message.size(), count);
      std::lock_guard lock(mutex_);
      lines_.emplace_back(static_cast<std::uint8_t>(event_class), count);
    };
  }

  std::deque<std::pair<std::uint8_t, std::size_t>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::uint8_t, std::size_t>> lines_;
};

// ---- The master's scan, seen event by event -------------------------------------------------------

// An event scan through the connected master's own exchange steps, under the same two locks a
// command takes. Unlike the `event_scan` command, which keeps one value per point, it hands back
// every event of the response in order.
// The database's group of a point type, for events the standard reports under groups of their own.
std::uint8_t database_group(dnp3::PointType type) {
  switch (type) {
    case dnp3::PointType::AnalogInput:
      return dnp3::group::kAnalogInput;
    case dnp3::PointType::Counter:
      return dnp3::group::kCounter;
    default:
      return dnp3::group::kBinaryInput;
  }
}

awaitable<std::expected<std::vector<dnp3::Dnp3PointValue>, std::string>> scan_all(app::AppState& state,
                                                                                  std::uint8_t event_class,
                                                                                  bool standard) {
  using Result = std::expected<std::vector<dnp3::Dnp3PointValue>, std::string>;
  auto slot = co_await state.client->lock();
  if (!*slot) co_return std::unexpected(std::string("Not connected"));
  auto inner = co_await (*slot)->inner.lock();
  dnp3::Dnp3Inner& connection = *inner;
  auto exchange = [&connection, event_class, standard]() -> awaitable<Result> {
    const std::uint8_t seq = connection.take_seq();
    const auto request = standard ? connection.request(dnp3::request::EventScan{event_class}, seq)
                                  : dnp3::build_event_scan_request(seq, event_class);
    connection.deadline = dnp3::Dnp3Inner::Clock::now() + kScanBound;
    auto sent = co_await connection.send_asdu(request);
    if (!sent) {
      connection.deadline = dnp3::Dnp3Inner::Clock::time_point::max();
      co_return std::unexpected(sent.error().to_string());
    }
    std::vector<dnp3::Dnp3PointValue> points;
    if (standard) {
      // The profile's own reading: every fragment, each confirmed where it asks.
      auto read = co_await connection.read_response_points(seq);
      connection.deadline = dnp3::Dnp3Inner::Clock::time_point::max();
      if (!read) co_return std::unexpected(read.error().to_string());
      for (const auto& point : *read) {
        points.push_back({point.value, point.index, database_group(point.type), point.variation});
      }
      co_return points;
    }
    auto response = co_await connection.receive_response(seq);
    connection.deadline = dnp3::Dnp3Inner::Clock::time_point::max();
    if (!response) co_return std::unexpected(response.error().to_string());
    if (response->header.function != static_cast<std::uint8_t>(dnp3::FunctionCode::Response))
      co_return std::unexpected(std::string("not a Response"));
    std::vector<dnp3::DecodedPoint> scratch;
    for (const auto& object : response->objects) {
      dnp3::for_each_filed_point(object, false, std::nullopt, scratch,
                                 [&](const dnp3::Dnp3PointValue& point) { points.push_back(point); });
    }
    co_return points;
  };
  // The connection's parts run on its own strand, as every operation of the master does.
  co_return co_await asio::co_spawn(connection.stream.get_executor(), exchange, asio::use_awaitable);
}

// ---- The run --------------------------------------------------------------------------------------

Json parse(std::string_view text) {
  auto json = app::parse_json(text);
  if (!json) throw std::runtime_error("bad JSON: " + json.error());
  return *json;
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// All 24 points of the default database: ten analog, ten binary, four counters.
Json all_tags() {
  Json tags = Json::array();
  auto add = [&](const char* prefix, int group, int variation, int count) {
    for (int i = 0; i < count; ++i) {
      tags.push_back({{"name", std::string(prefix) + std::to_string(i)},
                      {"group", group},
                      {"variation", variation},
                      {"index", i}});
    }
  };
  add("a", 30, 4, 10);
  add("b", 1, 2, 10);
  add("c", 20, 1, 4);
  return tags;
}

struct Run {
  bool standard;  // the ieee1815 profile: scans only, confirmed events
  app::Dispatcher& dispatcher;
  std::shared_ptr<dnp3::Database> database;
  Failures& failures;
  ScanLog& scan_log;
  Figures figures;
  std::atomic<bool> stopping{false};
  std::mutex figures_mutex;  // the printer reads figures while the run writes them
};

awaitable<CommandResult> call(app::Dispatcher& dispatcher, std::string name, Json args) {
  co_return co_await dispatcher.call(std::move(name), std::move(args));
}

// Checks a poll's values against the database when no value changed while it ran.
void check_poll(Run& run, const Json& values, const Snapshot& before, std::uint32_t sequence_after) {
  if (!values.is_array() || values.size() != 24) {
    run.failures.add("read_tags answered " + values.dump().substr(0, 200));
    return;
  }
  for (const auto& value : values) {
    if (value.at("value").is_null())
      run.failures.add("read_tags held no value for " + value.at("point").dump());
  }
  if (sequence_after != before.sequence) return;  // something changed meanwhile
  for (std::size_t i = 0; i < 24; ++i) {
    double expected = 0;
    if (i < 10) {
      expected = on_the_wire(dnp3::group::kAnalogInput, before.analog[i]);
    } else if (i < 20) {
      expected = before.binary[i - 10] ? 1.0 : 0.0;
    } else {
      expected = on_the_wire(dnp3::group::kCounter, before.counters[i - 20]);
    }
    const auto& got = values[i].at("value");
    if (!got.is_number() || got.get<double>() != expected) {
      run.failures.add("read_tags gave " + got.dump() + " for " + values[i].at("point").at("name").dump() +
                       ", the database held " + std::to_string(expected));
    }
  }
  std::lock_guard lock(run.figures_mutex);
  ++run.figures.polls_checked;
}

awaitable<void> scan_round(Run& run, Ledger& ledger,
                           std::deque<std::pair<std::uint8_t, std::size_t>>& brought) {
  for (std::uint8_t event_class = 1; event_class <= 3; ++event_class) {
    const auto before = snapshot(*run.database, false);
    auto got = co_await scan_all(run.dispatcher.state(), event_class, run.standard);
    if (run.standard && got) {
      // The outstation reads a connection's fragments in order: once a later request is answered,
      // the confirm sent before it has taken the scan's events out of the ring.
      auto barrier = co_await call(run.dispatcher, "time_sync", Json::object());
      if (!barrier) run.failures.add("time_sync after a scan failed: " + barrier.error());
    }
    const auto after = snapshot(*run.database, false);
    std::lock_guard lock(run.figures_mutex);
    ++run.figures.scans;
    if (!got) {
      run.failures.add("class " + std::to_string(event_class) + " scan failed: " + got.error());
      ledger.absorb(before, run.figures);
      ledger.absorb(after, run.figures);
      continue;
    }
    ledger.scan(event_class, before, *got, after, run.figures);
    brought.emplace_back(event_class, got->size());
  }
}

// Compares the outstation's scan log lines with what the scans brought, as far as both have come.
void match_scan_log(Run& run, std::deque<std::pair<std::uint8_t, std::size_t>>& brought,
                    std::deque<std::pair<std::uint8_t, std::size_t>>& logged) {
  for (auto& line : run.scan_log.take()) logged.push_back(line);
  while (!brought.empty() && !logged.empty()) {
    if (brought.front() != logged.front()) {
      run.failures.add("the outstation logged a class " + std::to_string(logged.front().first) + " scan of " +
                       std::to_string(logged.front().second) + " events where the master got class " +
                       std::to_string(brought.front().first) + " with " +
                       std::to_string(brought.front().second));
    }
    brought.pop_front();
    logged.pop_front();
  }
}

awaitable<void> master_loop(Run& run, Clock::time_point end) {
  Ledger ledger(run.failures);
  std::deque<std::pair<std::uint8_t, std::size_t>> brought;
  std::deque<std::pair<std::uint8_t, std::size_t>> logged;
  const Json read_args = {{"tags", all_tags()}};
  // Half a tick out of step with the simulation, so scans rarely meet a tick.
  auto next_scan = Clock::now() + kScanPeriod + kTick / 2;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (Clock::now() < end) {
    if (run.standard) {
      pause.expires_at(next_scan);
      co_await pause.async_wait(asio::use_awaitable);
      co_await scan_round(run, ledger, brought);
      match_scan_log(run, brought, logged);
      next_scan += kScanPeriod;
      continue;
    }
    const auto before = snapshot(*run.database, true);
    auto polled = co_await call(run.dispatcher, "read_tags", read_args);
    const std::uint32_t sequence_after = snapshot(*run.database, false).sequence;
    {
      std::lock_guard lock(run.figures_mutex);
      ++run.figures.polls;
    }
    if (!polled) {
      run.failures.add("read_tags failed: " + polled.error());
    } else {
      check_poll(run, *polled, before, sequence_after);
    }
    if (Clock::now() >= next_scan) {
      co_await scan_round(run, ledger, brought);
      match_scan_log(run, brought, logged);
      next_scan += kScanPeriod;
    }
  }
  // Nothing records events any more once the simulation and the panel have stopped: one more round
  // takes the rest.
  run.stopping = true;
  auto stopped = co_await call(run.dispatcher, "sim_stop", Json::object());
  if (!stopped) run.failures.add("sim_stop failed: " + stopped.error());
  asio::steady_timer settle(co_await asio::this_coro::executor, kPanelPeriod * 2);
  co_await settle.async_wait(asio::use_awaitable);
  co_await scan_round(run, ledger, brought);
  const auto last = snapshot(*run.database, false);
  ledger.absorb(last, run.figures);
  if (!last.events.empty())
    run.failures.add(std::to_string(last.events.size()) + " events still buffered at the end");
  // The log lines travel through their own queue: give the last ones a moment.
  for (int i = 0; i < 50 && !brought.empty(); ++i) {
    asio::steady_timer wait(co_await asio::this_coro::executor, 100ms);
    co_await wait.async_wait(asio::use_awaitable);
    match_scan_log(run, brought, logged);
  }
  if (!brought.empty())
    run.failures.add(std::to_string(brought.size()) + " scans never appeared in the outstation log");
  ledger.finish();
  std::printf("events recorded by the outstation: %u; lost: %zu; delivered twice or more: %zu\n",
              ledger.last_sequence(), ledger.lost(), ledger.repeated());
}

// What the interface's outstation view and simulation panel do while a master polls.
awaitable<void> panel_loop(Run& run) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool on = false;
  for (int round = 0; !run.stopping; ++round) {
    for (const char* command : {"outstation_read_points", "outstation_read_events", "sim_read_values"}) {
      auto result = co_await call(run.dispatcher, command, Json::object());
      if (!result) run.failures.add(std::string(command) + " failed: " + result.error());
      std::lock_guard lock(run.figures_mutex);
      ++run.figures.panel_calls;
    }
    if (round % kToggleEvery == 0 && !run.stopping) {
      on = !on;
      const Json args = {{"index", kToggledBinary}, {"value", on}};
      auto result = co_await call(run.dispatcher, "outstation_write_binary", args);
      if (!result) run.failures.add("outstation_write_binary failed: " + result.error());
      std::lock_guard lock(run.figures_mutex);
      ++run.figures.binary_writes;
    }
    timer.expires_after(kPanelPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

template <class Awaitable>
std::future<void> start(asio::io_context& io, Awaitable task) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::co_spawn(io, std::move(task), [done](std::exception_ptr error) {
    if (error) {
      done->set_exception(error);
    } else {
      done->set_value();
    }
  });
  return future;
}

CommandResult call_blocking(asio::io_context& io, app::Dispatcher& dispatcher, std::string name, Json args) {
  std::promise<CommandResult> answer;
  auto future = answer.get_future();
  dispatcher.spawn(io.get_executor(), std::move(name), std::move(args),
                   [&answer](CommandResult result) { answer.set_value(std::move(result)); });
  if (future.wait_for(10s) != std::future_status::ready)
    return std::unexpected(std::string("no answer in 10 s"));
  return future.get();
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 120;
  std::string profile = "tavrin";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--profile" && i + 1 < argc) {
      profile = argv[++i];
    } else {
      std::fprintf(stderr, "usage: soak [--seconds N] [--profile tavrin|ieee1815]\n");
      return 2;
    }
  }
  const bool standard = profile != "tavrin";
  if (seconds < 5) seconds = 5;
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("soak"));  // no output, as in the product

  Failures failures;
  ScanLog scan_log;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < kPoolThreads; ++i) pool.emplace_back([&io] { io.run(); });
  auto state = std::make_shared<app::AppState>();
  app::Dispatcher dispatcher(state, scan_log.sink());

  auto finish = [&](int code) {
    work.reset();
    io.stop();
    for (auto& thread : pool) thread.join();
    return code;
  };

  std::uint16_t port = 0;
  std::string started = "not tried";
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    const Json config = {{"config", {{"port", port}, {"bind_addr", "127.0.0.1"}, {"profile", profile}}}};
    auto result = call_blocking(io, dispatcher, "outstation_start", config);
    if (result) {
      started.clear();
      break;
    }
    started = result.error();
  }
  if (!started.empty()) {
    std::fprintf(stderr, "FAIL: outstation_start: %s\n", started.c_str());
    return finish(1);
  }
  std::shared_ptr<dnp3::Database> database;
  {
    auto taken = start(io, [&]() -> awaitable<void> {
      auto outstation = co_await state->outstation->lock();
      database = outstation->database;
    }());
    taken.get();
  }
  const Json sim_args = {{"profile", parse(bench::kFeederProfile)}, {"intervalMs", kTick.count()}};
  const Json connect_args = {
      {"config", {{"id", "soak"}, {"host", "127.0.0.1"}, {"port", port}, {"profile", profile}}}};
  for (auto [name, args] : {std::pair{"sim_start", sim_args}, std::pair{"connect", connect_args}}) {
    auto result = call_blocking(io, dispatcher, name, args);
    if (!result) {
      std::fprintf(stderr, "FAIL: %s: %s\n", name, result.error().c_str());
      return finish(1);
    }
  }

  Run run{standard, dispatcher, database, failures, scan_log, {}, {}, {}};
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);
  // Memory is flat once pools, buffers and the allocator's arenas have reached their working size.
  const auto warm_up = std::min<Clock::duration>(30s, std::chrono::seconds(seconds) / 4);
  std::printf(
      "soak: %ld s on 127.0.0.1:%u (%s), feeder ticking every %lld ms, scans every %lld ms\n", seconds, port,
      profile.c_str(), static_cast<long long>(kTick.count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kScanPeriod).count()));
  std::fflush(stdout);

  auto master = start(io, master_loop(run, end));
  auto panel = start(io, panel_loop(run));

  const long rss_start = rss_kib();
  long rss_warm = -1;
  long rss_peak = rss_start;
  long rss_peak_after_warm = 0;
  auto next_report = begin + 60s;
  while (master.wait_for(1s) != std::future_status::ready) {
    const long rss = rss_kib();
    rss_peak = std::max(rss_peak, rss);
    const auto now = Clock::now();
    if (rss_warm < 0 && now - begin >= warm_up) rss_warm = rss;
    if (rss_warm >= 0) rss_peak_after_warm = std::max(rss_peak_after_warm, rss);
    if (now >= next_report) {
      std::lock_guard lock(run.figures_mutex);
      std::printf(
          "  %4lld s: %llu polls, %llu scans, %llu events, RSS %ld KiB, %zu failures\n",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - begin).count()),
          static_cast<unsigned long long>(run.figures.polls),
          static_cast<unsigned long long>(run.figures.scans),
          static_cast<unsigned long long>(run.figures.events_by_content + run.figures.events_by_count), rss,
          failures.count());
      std::fflush(stdout);
      next_report += 60s;
    }
  }
  int code = 0;
  try {
    master.get();
    if (panel.wait_for(5s) != std::future_status::ready) {
      failures.add("the panel loop did not end");
    } else {
      panel.get();
    }
  } catch (const std::exception& e) {
    failures.add(std::string("a task ended by an exception: ") + e.what());
  }
  const long rss_end = rss_kib();
  if (rss_warm < 0) rss_warm = rss_end;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  for (const char* command : {"disconnect", "outstation_stop"}) {
    auto result = call_blocking(io, dispatcher, command, Json::object());
    if (!result) failures.add(std::string(command) + " failed: " + result.error());
  }

  const auto& f = run.figures;
  std::printf("duration: %.1f s\n", elapsed);
  std::printf("polls: %llu (%.0f per second), %llu compared value by value with the database\n",
              static_cast<unsigned long long>(f.polls), static_cast<double>(f.polls) / elapsed,
              static_cast<unsigned long long>(f.polls_checked));
  std::printf("scans: %llu; events delivered: %llu (%llu checked by point and value, %llu by count)\n",
              static_cast<unsigned long long>(f.scans),
              static_cast<unsigned long long>(f.events_by_content + f.events_by_count),
              static_cast<unsigned long long>(f.events_by_content),
              static_cast<unsigned long long>(f.events_by_count));
  std::printf("largest event buffer seen: %zu of %zu\n", f.largest_ring, dnp3::kMaxBufferedEvents);
  std::printf("outstation view calls: %llu, binary writes: %llu\n",
              static_cast<unsigned long long>(f.panel_calls),
              static_cast<unsigned long long>(f.binary_writes));
  std::printf(
      "RSS KiB: start %ld, after warm-up %ld, peak %ld (after warm-up %ld), end %ld; growth after warm-up "
      "%+ld\n",
      rss_start, rss_warm, rss_peak, rss_peak_after_warm, rss_end, rss_end - rss_warm);
  const std::size_t failed = failures.count();
  std::printf("failures: %zu\n", failed);
  if (failed > 0) code = 1;
  std::printf("%s\n", code == 0 ? "soak passed" : "soak FAILED");
  return finish(code);
}
