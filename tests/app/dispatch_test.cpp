// The command layer through the real dispatcher: every error text, then the master and outstation
// command bodies against the real master and outstation on loopback.

#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "dnp3/datalink.hpp"
#include "support/backend.hpp"

namespace app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace test_support;

// Command outcomes are compared as one line of text: "! " and then the error text for a failure,
// "= " and then the JSON for a result. Tests that parse a result cut exactly these two characters
// with substr(2), so both marks must stay two characters long.
std::string error_of(std::string_view text) {
  return "! " + std::string(text);
}

// Polls `done` every few milliseconds until it holds or the bound passes.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound = kWaitBound) {
  // The condition is tested before the clock, so `done` runs at least once even with a bound of
  // zero, and once more after the last sleep before the wait is given up. The steady clock keeps a
  // change of the system time from stretching or cutting the bound.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Builds the expected outcome of a read of the two points a0 and b0. It is compared as text, so
// the order of the keys counts as well as the values.
std::string read_result(double analog, int binary) {
  // Taking a double makes whole numbers print with a fraction: the analog 111 becomes `111.0` and
  // the binary 0 becomes `0.0`, which is the form the master's answer has for both points.
  auto number = [](double v) { return Json(v).dump(); };
  return "= [{\"point\":{\"name\":\"a0\",\"group\":30,\"variation\":4,\"index\":0,\"scale\":1.0},\"value\":" +
         number(analog) +
         "},{\"point\":{\"name\":\"b0\",\"group\":1,\"variation\":2,\"index\":0,\"scale\":1.0},"
         "\"value\":" +
         number(binary) + "}]";
}

// A TCP relay between the master and an outstation that records what passes and can hold back
// the outstation's answers, so a test can see the wire and make an outstation fall silent. It runs
// on its own thread.
class Relay {
 public:
  enum class Dir { ToOutstation, ToMaster };
  // What one socket read returned, with its direction. The borders of a chunk are those of the TCP
  // reads, not of link frames, so a frame may be split over two chunks or share one with another;
  // request_bursts joins chunks before it counts.
  struct Chunk {
    Dir dir;
    std::vector<std::uint8_t> octets;
  };

  // Listens on a port the system picks and starts relaying to `outstation_port`. The socket is
  // listening before the constructor returns, so a master can be pointed at port() straight away;
  // the outstation is first contacted when a master connects.
  explicit Relay(std::uint16_t outstation_port) : target_(asio::ip::address_v4::loopback(), outstation_port) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // An expiry at the end of time makes the timer a plain wake-up signal: a wait on it ends
    // through cancel(), not through time passing.
    gate_.expires_at(asio::steady_timer::time_point::max());
    // Queued before the thread starts, because run() returns at once when it has no work. The
    // pending accept then keeps it running until the destructor stops it.
    asio::co_spawn(io_, accept_loop(), report_escape);
    // Started last, when the acceptor, the port and the gate are all set up, so the relay thread
    // sees finished members without needing a lock for them.
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Relay() {
    // The accept loop waits for the next master without end, so join() would hang without this
    // stop. The join must come before the members go, as the thread uses them, and a std::thread
    // destroyed while joinable ends the process.
    io_.stop();
    thread_.join();
  }

  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }

  // While held, the outstation's octets wait in the relay; releasing passes them on in order.
  void hold_answers(bool hold) {
    // The change is made on the relay's thread and waited for here, so the new state is in force
    // when the call returns and `holding_` needs no lock. The lambda may capture locals by
    // reference for the same reason. Calling this on the relay's own thread would deadlock, as the
    // posted work could not run.
    std::promise<void> done;
    asio::post(io_, [&] {
      holding_ = hold;
      // Wakes a pump that waits at the gate. The flag is cleared first, because the woken pump
      // tests it again and would otherwise go back to waiting.
      if (!hold) gate_.cancel();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::vector<Chunk> chunks() const {
    // Returns a copy made under the lock, since the relay thread may append while a test is still
    // looking at the result.
    std::lock_guard lock(mutex_);
    return chunks_;
  }

  // Link frames the master has sent so far.
  std::size_t frames_to_outstation() const {
    // A sum over the bursts, so the link reset of a connect counts too: after a connect and one
    // read the total is 2. Tests therefore compare with an exact count from the start or with a
    // count taken earlier.
    std::size_t count = 0;
    for (const auto& burst : request_bursts()) count += burst;
    return count;
  }

  // For each run of the master's octets between two passes of the outstation's, the number of
  // link frames in it.
  std::vector<std::size_t> request_bursts() const {
    // Joins the master's chunks until one from the outstation closes the run, then counts the
    // frames in the joined octets. Reset, answer, read, answer, read, answer gives {1, 1, 1}; two
    // reads sent without waiting for the first answer would give {1, 2}.
    std::vector<std::size_t> bursts;
    std::vector<std::uint8_t> octets;
    auto close_burst = [&] {
      // Several chunks from the outstation in a row, or one that comes before the master has sent
      // anything, close nothing and so add no zero to the result.
      if (octets.empty()) return;
      std::size_t frames = 0;
      // Steps from frame to frame: the octet at offset 2 of a header gives the frame's length,
      // from which the octets after the header follow. A frame counts as soon as its header is
      // whole; if the rest has not arrived, `at` passes the end and the loop stops with that frame
      // counted.
      for (std::size_t at = 0; at + dnp3::kFrameHeaderSize <= octets.size(); ++frames) {
        at += dnp3::kFrameHeaderSize + dnp3::frame_remainder_length(octets[at + 2]);
      }
      bursts.push_back(frames);
      octets.clear();
    };
    for (const auto& chunk : chunks()) {
      if (chunk.dir == Dir::ToMaster) {
        close_burst();
      } else {
        octets.insert(octets.end(), chunk.octets.begin(), chunk.octets.end());
      }
    }
    // The last run has no answer after it yet, as when the answers are held back, and must be
    // counted all the same.
    close_burst();
    return bursts;
  }

 private:
  // The two sockets of one relayed connection. Both pumps share it through a shared_ptr, so
  // neither socket is destroyed while the other direction still uses it.
  struct Link {
    explicit Link(tcp::socket master_side)
        : master(std::move(master_side)), outstation(master.get_executor()) {}
    // Must stay declared before `outstation`: members are initialized in the order of their
    // declaration, and the second socket takes its executor from this one, the parameter having
    // been moved from by then.
    tcp::socket master;
    tcp::socket outstation;
    // Called by each pump as it ends, so the second call finds the sockets closed already; the
    // error codes are taken and dropped to keep that from throwing. Closing also ends the other
    // pump's pending read, so one side hanging up takes down both directions.
    void close() {
      boost::system::error_code ignored;
      master.shutdown(tcp::socket::shutdown_both, ignored);
      outstation.shutdown(tcp::socket::shutdown_both, ignored);
      master.close(ignored);
      outstation.close(ignored);
    }
  };

  // The completion handler of every relay coroutine. It gets a null pointer after a normal end; an
  // exception is thrown again here just to read its text, and becomes a test failure instead of
  // vanishing on the relay thread.
  static void report_escape(std::exception_ptr escaped) {
    if (!escaped) return;
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "relay task ended by an exception: " << e.what();
    }
  }

  // Serves one incoming connection after another, with the next accept waiting until the
  // outstation's side of the present one is settled. The loop goes on after a link is set up, so a
  // master that reconnects is relayed again.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto link = std::make_shared<Link>(std::move(socket));
      auto [connect_ec] =
          co_await link->outstation.async_connect(target_, asio::as_tuple(asio::use_awaitable));
      // The master's own TCP connect has already succeeded against the relay, so an outstation
      // that can't be reached shows up to the master as a connection closed at once. The relay
      // itself keeps accepting.
      if (connect_ec) {
        link->close();
        continue;
      }
      asio::co_spawn(io_, pump(link, Dir::ToOutstation), report_escape);
      asio::co_spawn(io_, pump(link, Dir::ToMaster), report_escape);
    }
  }

  // Carries one direction: read, wait while answers are held, record, pass on. The link is taken
  // by value so that the coroutine's own frame keeps it alive; `from` and `to` are references into
  // it and would dangle if the parameter were a reference.
  asio::awaitable<void> pump(std::shared_ptr<Link> link, Dir dir) {
    tcp::socket& from = dir == Dir::ToMaster ? link->outstation : link->master;
    tcp::socket& to = dir == Dir::ToMaster ? link->master : link->outstation;
    // On the heap: a large coroutine frame trips a false mismatched-delete warning in sanitizer builds.
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      // as_tuple delivers a failure as a value instead of an exception, so a peer that closes, or
      // the other pump closing the link, ends this loop quietly and is not reported as a test
      // failure.
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Only the outstation's direction is held, so requests still get through and are operated.
      // The flag is tested again after each wake-up, as the answers may be held anew by then.
      // While waiting, the pump reads no more: what came in stays in the buffer and later octets
      // queue in the socket, which keeps their order.
      while (dir == Dir::ToMaster && holding_) {
        co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      {
        // Recorded before it is written on, so once the master has an answer, that answer and the
        // request before it are already in the list. Held octets are recorded only after their
        // release, so the list shows when they passed, not when they arrived. The lock's scope
        // closes before the next co_await, so it isn't held across a suspension.
        std::lock_guard lock(mutex_);
        chunks_.push_back(
            {dir, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(n))});
      }
      auto [write_ec, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      if (write_ec) break;
    }
    link->close();
  }

  // Declared first so that it is destroyed last: the acceptor and the gate are built on it, and
  // the coroutines left suspended by stop() are destroyed with it, along with the sockets they
  // hold.
  asio::io_context io_;
  tcp::endpoint target_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  asio::steady_timer gate_{io_};
  bool holding_ = false;  // relay thread only
  // Guards `chunks_`, which the relay thread appends to and the test thread copies. It is mutable
  // because chunks() is const.
  mutable std::mutex mutex_;
  std::vector<Chunk> chunks_;
  std::thread thread_;
};

// ---- Every error text of the command layer ---------------------------------------------------

struct ErrorCase {
  // One call and its whole outcome. `args` is JSON text handed over as it stands, which lets a
  // case give a key twice; `expected` includes the "! " or "= " mark, so a case can also expect
  // success.
  std::string command;
  std::string args;
  std::string expected;
};

// Stands in for "$1" both as the tag and as the point inside the value, so the two agree. It
// leaves out `scale`, which the write commands accept: cases using it get as far as "Not
// connected".
constexpr std::string_view kTag = R"({"name": "t", "group": 12, "variation": 1, "index": 0})";
constexpr std::string_view kProfile = R"({"id": "p", "name": "P", "description": "", "points": []})";

// The pattern with every "$1" replaced by `a`.
std::string with(std::string_view pattern, std::string_view a) {
  // The search goes on behind the inserted text, so a "$1" inside `a` would not be replaced again
  // and the loop must end. In `{"tag": $1}` the mark is found at 8, and the next search starts at
  // 8 plus the length of `a`.
  std::string out(pattern);
  for (auto at = out.find("$1"); at != std::string::npos; at = out.find("$1", at + a.size()))
    out.replace(at, 2, a);
  return out;
}

std::string invalid(std::string_view key, std::string_view command, std::string_view detail) {
  // `key` is the command's own argument, even when the fault lies deeper: a port of 70000 inside
  // `config` is reported against `config`, and the detail names the value but not the field.
  return error_of("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                  "`: " + std::string(detail));
}

std::string missing(std::string_view key, std::string_view command) {
  // The key and the command each stand twice in the full text: "invalid args `config` for command
  // `connect`: command connect missing required key config".
  return invalid(key, command,
                 "command " + std::string(command) + " missing required key " + std::string(key));
}

TEST(DispatchErrors, EveryTextOnAFreshState) {
  // Shared by the cases for an analog index and for the ports of both configurations: 70000 is
  // above 65535, the largest value of 16 bits.
  const std::string u16_70000 = "invalid value: integer `70000`, expected u16";
  // The cases run in order on one fresh back end, so each must leave its state alone. Arguments
  // are checked before the connection, which gives "Not connected" a second use: it shows that the
  // optional arguments in that case were accepted. A null optional argument gets that far as well,
  // as if it had been left out.
  const std::vector<ErrorCase> cases = {
      // Names are exact and case-sensitive.
      {"Connect", "{}", error_of("Command Connect not found")},
      {"read_Tags", "{}", error_of("Command read_Tags not found")},
      {"connect ", "{}", error_of("Command connect  not found")},
      {"", "{}", error_of("Command  not found")},
      // Missing keys, in the order of each command's arguments.
      {"connect", "{}", missing("config", "connect")},
      {"read_tags", "{}", missing("tags", "read_tags")},
      {"read_tags", R"({"Tags": []})", missing("tags", "read_tags")},
      {"event_scan", R"({"tags": []})", missing("class", "event_scan")},
      {"event_scan", R"({"class": 1})", missing("tags", "event_scan")},
      {"write_tag", R"({"value": {"point": {}, "value": 1}})", missing("tag", "write_tag")},
      {"write_tag", with(R"({"tag": $1})", kTag), missing("value", "write_tag")},
      {"write_analog", R"({"value": 1.5})", missing("index", "write_analog")},
      {"write_analog", R"({"index": 1})", missing("value", "write_analog")},
      {"outstation_start", "{}", missing("config", "outstation_start")},
      {"outstation_write_analog", R"({"index": 0})", missing("value", "outstation_write_analog")},
      {"outstation_write_binary", R"({"value": true})", missing("index", "outstation_write_binary")},
      {"sim_load_profile", "{}", missing("profile", "sim_load_profile")},
      {"sim_start", R"({"intervalMs": 100})", missing("profile", "sim_start")},
      {"sim_start", with(R"({"profile": $1, "interval_ms": 100})", kProfile),
       missing("intervalMs", "sim_start")},
      // Wrong JSON types and integers out of range for their width.
      {"event_scan", R"({"class": 256, "tags": []})",
       invalid("class", "event_scan", "invalid value: integer `256`, expected u8")},
      {"event_scan", R"({"class": -1, "tags": []})",
       invalid("class", "event_scan", "invalid value: integer `-1`, expected u8")},
      {"event_scan", R"({"class": "1", "tags": []})",
       invalid("class", "event_scan", "invalid type: string \"1\", expected u8")},
      {"write_analog", R"({"index": 70000, "value": 1})", invalid("index", "write_analog", u16_70000)},
      {"write_analog", R"({"index": 1, "value": "high"})",
       invalid("value", "write_analog", "invalid type: string \"high\", expected f64")},
      {"connect", R"({"config": {"id": "a", "host": "127.0.0.1", "port": 70000}})",
       invalid("config", "connect", u16_70000)},
      {"connect", R"({"config": {"id": "a"}})", invalid("config", "connect", "missing field `host`")},
      {"outstation_start", R"({"config": {"port": 70000}})",
       invalid("config", "outstation_start", u16_70000)},
      // A wire profile neither side knows names the two it could be.
      {"connect", R"({"config": {"id": "a", "host": "127.0.0.1", "profile": "dnp"}})",
       invalid("config", "connect", "invalid value: string \"dnp\", expected `tavrin` or `ieee1815`")},
      {"outstation_start", R"({"config": [20000, "127.0.0.1", 1, 10, 10, 10, 4, "IEEE"]})",
       invalid("config", "outstation_start",
               "invalid value: string \"IEEE\", expected `tavrin` or `ieee1815`")},
      {"outstation_write_binary", R"({"index": 0, "value": 1})",
       invalid("value", "outstation_write_binary", "invalid type: integer `1`, expected a boolean")},
      {"outstation_write_analog", R"({"index": -3, "value": 1})",
       invalid("index", "outstation_write_analog", "invalid value: integer `-3`, expected u64")},
      {"sim_start", with(R"({"profile": $1, "intervalMs": 1.5})", kProfile),
       invalid("intervalMs", "sim_start", "invalid type: floating point `1.5`, expected u64")},
      // A key given twice is refused, not silently taken from one of the two.
      {"connect",
       R"({"config": {"id": "a", "host": "127.0.0.1"}, "config": {"id": "b", "host": "127.0.0.1"}})",
       invalid("config", "connect", "duplicate field `config`")},
      {"write_analog", R"({"index": 1, "value": 2, "index": 3})",
       invalid("index", "write_analog", "duplicate field `index`")},
      // The optional operate arguments: a control the protocol has, a variation of group 41.
      {"write_tag", with(R"({"tag": $1, "value": {"point": $1, "value": 1}, "control": "toggle"})", kTag),
       invalid("control", "write_tag",
               "expected one of pulse_on, pulse_off, latch_on, latch_off, trip, close")},
      // A pulse's times: only for a pulse, and within 32 bits.
      {"write_tag",
       with(R"({"tag": $1, "value": {"point": $1, "value": 1}, "control": "latch_on", "on_time_ms": 500})",
            kTag),
       invalid("on_time_ms", "write_tag", "only with the control pulse_on, pulse_off, trip or close")},
      {"write_tag", with(R"({"tag": $1, "value": {"point": $1, "value": 1}, "off_time_ms": 500})", kTag),
       invalid("off_time_ms", "write_tag", "only with the control pulse_on, pulse_off, trip or close")},
      {"write_tag",
       with(R"({"tag": $1, "value": {"point": $1, "value": 1}, "control": "trip", "on_time_ms": -1})", kTag),
       invalid("on_time_ms", "write_tag", "invalid value: integer `-1`, expected u32")},
      {"write_tag",
       with(
           R"({"tag": $1, "value": {"point": $1, "value": 1}, "control": "pulse_on", "on_time_ms": 250, "off_time_ms": 750})",
           kTag),
       error_of("Not connected")},
      {"write_tag", with(R"({"tag": $1, "value": {"point": $1, "value": 1}, "select": "yes"})", kTag),
       invalid("select", "write_tag", "invalid type: string \"yes\", expected a boolean")},
      {"event_scan", R"({"class": 1, "tags": [], "every_event": 1})",
       invalid("every_event", "event_scan", "invalid type: integer `1`, expected a boolean")},
      {"event_scan", R"({"class": 1, "tags": [], "every_event": true})", error_of("Not connected")},
      {"write_analog", R"({"index": 0, "value": 1, "variation": 5})",
       invalid("variation", "write_analog", "expected 1, 2, 3 or 4 (group 41)")},
      {"write_tag",
       with(R"({"tag": $1, "value": {"point": $1, "value": 1}, "select": true, "control": "trip"})", kTag),
       error_of("Not connected")},
      {"write_analog", R"({"index": 0, "value": 1, "variation": 2, "select": null})",
       error_of("Not connected")},
      // The time procedure: one of the two the protocol has, by name.
      {"time_sync", R"({"procedure": "gps"})", invalid("procedure", "time_sync", "expected lan or non_lan")},
      {"time_sync", R"({"procedure": "LAN"})", invalid("procedure", "time_sync", "expected lan or non_lan")},
      {"time_sync", R"({"procedure": 1})", invalid("procedure", "time_sync", "expected a string")},
      {"time_sync", R"({"procedure": "lan"})", error_of("Not connected")},
      {"time_sync", R"({"procedure": "non_lan"})", error_of("Not connected")},
      {"time_sync", R"({"procedure": null})", error_of("Not connected")},
      // The master commands before any connect.
      {"read_tags", R"({"tags": []})", error_of("Not connected")},
      {"event_scan", R"({"class": 1, "tags": []})", error_of("Not connected")},
      {"write_tag", with(R"({"tag": $1, "value": {"point": $1, "value": 1}})", kTag),
       error_of("Not connected")},
      {"write_analog", R"({"index": 0, "value": 1})", error_of("Not connected")},
      {"time_sync", "{}", error_of("Not connected")},
      {"freeze_counters", "{}", error_of("Not connected")},
      {"cold_restart", "{}", error_of("Not connected")},
      {"warm_restart", "{}", error_of("Not connected")},
      {"disconnect", "{}", kNull},
      // The outstation commands before any start.
      {"outstation_read_points", "{}", error_of("Outstation not running")},
      {"outstation_read_events", "{}", error_of("Outstation not running")},
      {"outstation_write_analog", R"({"index": 0, "value": 1})", error_of("Outstation not running")},
      {"outstation_write_binary", R"({"index": 0, "value": true})", error_of("Outstation not running")},
      {"sim_load_profile", with(R"({"profile": $1})", kProfile), error_of("Outstation not running")},
      {"sim_start", with(R"({"profile": $1, "intervalMs": 100})", kProfile),
       error_of("Outstation not running")},
      {"sim_read_values", "{}", error_of("No profile loaded")},
      {"outstation_stop", "{}", kNull},
      {"sim_stop", "{}", kNull},
  };
  Backend backend;
  for (const auto& c : cases) {
    EXPECT_EQ(backend.call(c.command, c.args), c.expected) << c.command << " " << c.args;
  }
  // Nothing above changed the state.
  EXPECT_EQ(backend.call("read_tags", R"({"tags": []})"), error_of("Not connected"));
  // Some cases pass a valid profile to sim_load_profile and sim_start without an outstation. Those
  // refusals must not have kept the profile, or this would list its values.
  EXPECT_EQ(backend.call("sim_read_values"), error_of("No profile loaded"));
}

TEST(DispatchErrors, ConnectFailuresName) {
  Backend backend;
  // Nothing listens on the port free_port gives, so loopback refuses the connection at once and no
  // timeout has to run out.
  const std::string refused = backend.call("connect", connect_args(free_port()));
  EXPECT_EQ(refused, error_of("Connection failed: DNP3 connection failed: Connection refused"));

  // A host must be a numeric address; a name is refused as configuration, before any connection is
  // tried. The port was left out, so the text shows the default of 20000.
  const std::string by_name =
      backend.call("connect", R"({"config": {"id": "localhost", "host": "localhost"}})");
  EXPECT_TRUE(by_name.starts_with(error_of("Invalid config: Invalid address 'localhost:20000': ")))
      << by_name;
  // The reason after the prefix isn't pinned to a wording; the test asks only that there is one,
  // by requiring the text to be longer than the prefix.
  EXPECT_GT(by_name.size(), error_of("Invalid config: Invalid address 'localhost:20000': ").size());

  EXPECT_EQ(backend.call("read_tags", R"({"tags": []})"), error_of("Not connected"));
}

TEST(DispatchErrors, OutstationBodies) {
  Backend backend;
  start_outstation(backend);
  // Three lists: ten analog values, ten binary values and four values more. Ten entries make 9 the
  // last index a write may use and 10 the first refused.
  EXPECT_EQ(backend.call("outstation_read_points"),
            "= [[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"
            "[false,false,false,false,false,false,false,false,false,false],[0.0,0.0,0.0,0.0]]");
  struct Case {
    std::string command, args, expected;
  };
  // The order matters, since the event list below depends on which writes took effect.
  // 18446744073709551615 is the largest 64-bit value: it parses as an index, and must be refused
  // by the range check with its full number rather than be narrowed first.
  const Case cases[] = {
      {"outstation_write_analog", R"({"index": 10, "value": 1})", error_of("Index 10 out of range")},
      {"outstation_write_binary", R"({"index": 10, "value": true})", error_of("Index 10 out of range")},
      {"outstation_write_analog", R"({"index": 18446744073709551615, "value": 1})",
       error_of("Index 18446744073709551615 out of range")},
      {"outstation_write_analog", R"({"index": 9, "value": 2.5})", kNull},
      {"outstation_write_binary", R"({"index": 3, "value": true})", kNull},
      {"outstation_write_binary", R"({"index": 3, "value": true})", kNull},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backend.call(c.command, c.args), c.expected) << c.command << " " << c.args;
  // One event per change, none for the repeated true and none for the refused writes.
  const std::string events = backend.call("outstation_read_events");
  ASSERT_TRUE(events.starts_with("= [")) << events;
  // The sequence numbers 1 and 2 follow each other, so the refused writes and the repeated `true`
  // used up none. A binary change is reported with the number 1.0 rather than with true.
  Json expected = Json::parse(R"([{"class": 1, "group": 30, "index": 9, "value": 2.5, "sequence": 1},
                                  {"class": 3, "group": 1, "index": 3, "value": 1.0, "sequence": 2}])");
  Json got = Json::parse(events.substr(2));
  // The time of an event differs from run to run, so it is only checked to be set and then
  // removed, which lets the rest be compared exactly.
  for (auto& event : got) {
    EXPECT_GT(event.at("timestamp").get<std::uint64_t>(), 0u);
    event.erase("timestamp");
  }
  EXPECT_EQ(got, expected);
  // Reading the events does not use them up: a second read gives the same text, times included.
  EXPECT_EQ(backend.call("outstation_read_events"), events);
}

// The bridges take the points as text written without a tree: the same bytes as the tree's, for
// values of every form, and the same error when no outstation runs.
TEST(OutstationCommands, ThePointsAnswerIsTheTreesTextByteForByte) {
  Backend backend;
  EXPECT_EQ(backend.answer("outstation_read_points"), error_of("Outstation not running"));
  start_outstation(backend);
  // Forms in which two number writers could easily differ: a negative zero, a fraction with no
  // exact binary form, large and tiny exponents (5e-324 is the smallest positive double), and
  // whole numbers on either side of the switch to exponent form.
  const char* analog[] = {"-0.0",   "0.1",         "-2.5", "1e300",
                          "5e-324", "123456789.0", "1e16", "0.3333333333333333"};
  for (std::size_t i = 0; i < std::size(analog); ++i) {
    // The number is pasted in as text, so the back end parses exactly the form listed instead of
    // one already rewritten by a conversion here.
    const std::string args = R"({"index": )" + std::to_string(i) + R"(, "value": )" + analog[i] + "}";
    ASSERT_EQ(backend.call("outstation_write_analog", args), kNull) << args;
  }
  for (int index : {0, 3, 9}) {
    ASSERT_EQ(backend.call("outstation_write_binary",
                           R"({"index": )" + std::to_string(index) + R"(, "value": true})"),
              kNull);
  }
  const std::string tree = backend.call("outstation_read_points");
  // Fixes the text itself, for instance `1e300` coming back as `1e+300`. Without this, both ways
  // of answering could share a wrong form and the comparison that follows would still hold.
  ASSERT_TRUE(tree.starts_with("= [[-0.0,0.1,-2.5,1e+300,5e-324,123456789.0,1e+16,")) << tree;
  EXPECT_EQ(backend.answer("outstation_read_points"), tree);
  // Any other command's answer is its tree written out.
  EXPECT_EQ(backend.answer("outstation_read_events"), backend.call("outstation_read_events"));
  EXPECT_EQ(backend.answer("nope"), backend.call("nope"));
}

// A tick of 0 ms would spin; it is refused with a text that says so, and nothing changes.
TEST(DispatchErrors, ZeroIntervalIsRefusedAndChangesNothing) {
  Backend backend;
  start_outstation(backend);
  const std::string loaded_profile =
      R"({"profile": {"id": "a", "name": "A", "description": "", "points": [
           {"key": "k", "label": "L", "group": 30, "variation": 1, "index": 0, "base": 5,
            "variance": 0, "noise": 0, "periodMs": 1000}]}})";
  ASSERT_EQ(backend.call("sim_load_profile", loaded_profile), kNull);
  // Differs from the loaded profile in both index and base so that a leak would show: had the
  // refused start taken it, the simulated values would read 7.0 and the second analog point would
  // change. With variance and noise at 0, the first profile stays at exactly 5.0.
  const std::string other =
      R"({"profile": {"id": "b", "name": "B", "description": "", "points": [
           {"key": "k", "label": "L", "group": 30, "variation": 1, "index": 1, "base": 7,
            "variance": 0, "noise": 0, "periodMs": 1000}]}, "intervalMs": 0})";
  EXPECT_EQ(backend.call("sim_start", other), error_of("Simulation interval must be at least 1 ms"));
  EXPECT_EQ(backend.call("sim_read_values"), "= [5.0]");
  EXPECT_EQ(backend.call("outstation_read_points"),
            "= [[5.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"
            "[false,false,false,false,false,false,false,false,false,false],[0.0,0.0,0.0,0.0]]");
}

// ---- Master commands against the real outstation on loopback ---------------------------------

TEST(MasterCommands, TwoReadsIssuedTogetherRunOneAfterTheOther) {
  Backend backend;
  const std::uint16_t port = start_outstation(backend);
  ASSERT_EQ(backend.call("outstation_write_analog", R"({"index": 0, "value": 4.5})"), kNull);
  Relay relay(port);
  ASSERT_EQ(backend.call("connect", connect_args(relay.port())), kNull);

  // With the answers held, the first read can't finish, so a second request on the wire could only
  // mean that the two exchanges overlap.
  relay.hold_answers(true);
  auto first = backend.start("read_tags", std::string(kReadArgs));
  auto second = backend.start("read_tags", std::string(kReadArgs));
  // Two frames are the link reset of the connect and the first read's request; the second read is
  // waiting its turn inside the back end.
  ASSERT_TRUE(eventually([&] { return relay.frames_to_outstation() == 2; }));
  // Time enough for the second request to follow if the two exchanges were not kept apart.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.frames_to_outstation(), 2u);
  relay.hold_answers(false);

  EXPECT_EQ(outcome(Backend::await(first)), read_result(4.5, 0));
  EXPECT_EQ(outcome(Backend::await(second)), read_result(4.5, 0));
  // The link reset and each read: one request, then its answer, never two requests in a row.
  EXPECT_EQ(relay.request_bursts(), (std::vector<std::size_t>{1, 1, 1}));
}

TEST(MasterCommands, ConnectingElsewhereKeepsTheReadsGoingThenSwitches) {
  Backend first_side;   // the master and the first outstation
  Backend second_side;  // the second outstation
  const std::uint16_t first_port = start_outstation(first_side);
  const std::uint16_t second_port = start_outstation(second_side);
  // The different values tell which outstation answered a read: 111 is the first, 222 the second.
  ASSERT_EQ(first_side.call("outstation_write_analog", R"({"index": 0, "value": 111})"), kNull);
  ASSERT_EQ(second_side.call("outstation_write_analog", R"({"index": 0, "value": 222})"), kNull);
  ASSERT_EQ(first_side.call("connect", connect_args(first_port)), kNull);
  ASSERT_EQ(first_side.call("read_tags", kReadArgs), read_result(111, 0));

  // The second connect waits for its link reset's answer, which the relay holds back.
  Relay relay(second_port);
  relay.hold_answers(true);
  auto connecting = first_side.start("connect", connect_args(relay.port()));
  ASSERT_TRUE(eventually([&] { return relay.frames_to_outstation() == 1; }));
  // These reads run while the new connect is pending and must be answered by the old outstation.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first_side.call("read_tags", kReadArgs), read_result(111, 0));
  // Shows that the connect was still waiting after the reads. Without it, the three answers of 111
  // might only mean that the switch had not been tried yet.
  EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout);

  relay.hold_answers(false);
  EXPECT_EQ(outcome(Backend::await(connecting)), kNull);
  EXPECT_EQ(first_side.call("read_tags", kReadArgs), read_result(222, 0));
  // The first connection's socket was closed by the swap.
  EXPECT_TRUE(first_side.events().saw("Master disconnected"));

  // A connect that fails leaves the present connection in use.
  EXPECT_EQ(first_side.call("connect", connect_args(free_port())),
            error_of("Connection failed: DNP3 connection failed: Connection refused"));
  EXPECT_EQ(first_side.call("read_tags", kReadArgs), read_result(222, 0));
}

TEST(MasterCommands, SilentOutstationTimesOutTheWritesAndTheConnectionStays) {
  // The bound is shortened for the test, and the text names the bound given.
  Backend backend(test_timeouts(300ms));
  const std::uint16_t port = start_outstation(backend);
  Relay relay(port);
  ASSERT_EQ(backend.call("connect", connect_args(relay.port())), kNull);

  // Only the answers are held: both writes below reach the outstation and are operated, although
  // the master reports a timeout for each. A timeout thus doesn't mean that nothing happened.
  relay.hold_answers(true);
  EXPECT_EQ(backend.call("write_tag", with(R"({"tag": $1, "value": {"point": $1, "value": 1}})", kTag)),
            error_of("Timeout: DNP3 direct operate timeout (0.3s)"));
  EXPECT_EQ(backend.call("write_analog", R"({"index": 0, "value": 7.5})"),
            error_of("Timeout: DNP3 analog direct operate timeout (0.3s)"));
  // Both overdue answers now reach the master ahead of the one to the next read, which must skip
  // them to find its own. That read also shows the two written outputs, 7.5 and 1, through the
  // points a0 and b0.
  relay.hold_answers(false);

  // The late answers are passed over; the outstation did operate both outputs.
  EXPECT_EQ(backend.call("read_tags", kReadArgs), read_result(7.5, 1));
  EXPECT_EQ(backend.call("disconnect"), kNull);
  // A second disconnect is no error; it answers like the first, with nothing left to close.
  EXPECT_EQ(backend.call("disconnect"), kNull);
  EXPECT_EQ(backend.call("read_tags", kReadArgs), error_of("Not connected"));
}

// The dialect writes the time in one step: a procedure asked for is refused with what the
// dialect takes and sends nothing, the time sync without one goes out as always, and a restart
// answers `null` as always although the dialect's answer carries a delay.
TEST(MasterCommands, TheDialectTakesNoTimeProcedureAndReportsNoRestartDelay) {
  Backend backend;
  const std::uint16_t port = start_outstation(backend);
  Relay relay(port);
  ASSERT_EQ(backend.call("connect", connect_args(relay.port())), kNull);
  // Taken after the connect so that its link reset isn't counted. The check below then allows
  // exactly one more frame for three time_sync calls, which proves that the two refused ones sent
  // nothing.
  const std::size_t before = relay.frames_to_outstation();
  const std::string one_step = ": it writes the present time in one step, with no procedure to choose";
  EXPECT_EQ(backend.call("time_sync", R"({"procedure": "lan"})"),
            error_of("Protocol error: The tavrin profile has no LAN time sync procedure" + one_step));
  EXPECT_EQ(backend.call("time_sync", R"({"procedure": "non_lan"})"),
            error_of("Protocol error: The tavrin profile has no non-LAN time sync procedure" + one_step));
  EXPECT_EQ(backend.call("time_sync"), kNull);
  // The time sync's request alone went out.
  EXPECT_EQ(relay.frames_to_outstation(), before + 1);
  EXPECT_EQ(backend.call("cold_restart"), kNull);
  EXPECT_EQ(backend.call("warm_restart"), kNull);
}

// Against the back end's standard outstation either time procedure sets the clock, and a restart
// answers with the delay the outstation reported.
TEST(MasterCommands, TheStandardProfileTakesEitherTimeProcedureAndReportsRestartDelays) {
  Backend backend;
  std::uint16_t port = 0;
  // A port found free can be taken by another process before the outstation binds it, so the start
  // is tried up to five times. `port` stays 0 until a start succeeds, and 0 afterwards means that
  // none did.
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const std::uint16_t tried = free_port();
    const std::string config = R"({"config": {"port": )" + std::to_string(tried) +
                               R"(, "bind_addr": "127.0.0.1", "profile": "ieee1815"}})";
    if (backend.call("outstation_start", config) == kNull) port = tried;
  }
  ASSERT_NE(port, 0);
  ASSERT_EQ(backend.call("connect", R"({"config": {"id": "s", "host": "127.0.0.1", "port": )" +
                                        std::to_string(port) + R"(, "profile": "ieee1815"}})"),
            kNull);
  EXPECT_EQ(backend.call("time_sync", R"({"procedure": "lan"})"), kNull);
  EXPECT_EQ(backend.call("time_sync", R"({"procedure": "non_lan"})"), kNull);
  EXPECT_EQ(backend.call("time_sync"), kNull);
  // Here a restart answers with an object in place of null, and the two kinds report different
  // delays, 1000 and 10000 ms, so a mix-up of the two commands would show.
  EXPECT_EQ(backend.call("warm_restart"), R"(= {"delay_ms":1000})");
  EXPECT_EQ(backend.call("cold_restart"), R"(= {"delay_ms":10000})");
}

// ---- Outstation and simulation commands ------------------------------------------------------

// A simulated analog point that moves on every tick.
std::string moving_profile(std::uint16_t index, double base) {
  // Variance and noise are both above zero so that the value leaves its base within a few ticks;
  // tests wait for that to know the simulation runs. The base goes through Json so that 50 is
  // written as 50.0.
  return R"({"id": "m", "name": "M", "description": "", "points": [
      {"key": "k", "label": "L", "group": 30, "variation": 1, "index": )" +
         std::to_string(index) + R"(, "base": )" + Json(base).dump() +
         R"(, "variance": 10, "noise": 5, "periodMs": 1000}]})";
}

std::string sim_start_args(const std::string& profile, int interval_ms) {
  // `profile` is JSON text and goes in without quotes, as an object rather than a string.
  return R"({"profile": )" + profile + R"(, "intervalMs": )" + std::to_string(interval_ms) + "}";
}

Json analog_inputs(Backend& backend) {
  const std::string points = backend.call("outstation_read_points");
  // A function that returns a value can't use the ASSERT macros, so a failed call throws;
  // GoogleTest reports the exception as a failure of the running test.
  if (!points.starts_with("= ")) throw std::runtime_error("outstation_read_points: " + points);
  return Json::parse(points.substr(2)).at(0);
}

constexpr int kTickMs = 5;
// Twelve ticks of 5 ms: enough for a simulation that should have ended to change a value and be
// noticed.
constexpr auto kSeveralTicks = 60ms;

TEST(OutstationCommands, StopTwiceLeavesTheSimulatedValuesReadable) {
  Backend backend;
  start_outstation(backend);
  ASSERT_EQ(backend.call("sim_load_profile", R"({"profile": )" + moving_profile(0, 5) + "}"), kNull);
  EXPECT_EQ(backend.call("outstation_stop"), kNull);
  EXPECT_EQ(backend.call("outstation_stop"), kNull);
  EXPECT_EQ(backend.call("outstation_read_events"), error_of("Outstation not running"));
  EXPECT_EQ(backend.call("outstation_read_points"), error_of("Outstation not running"));
  // The outstation's stop also rules out a new simulation, yet the values of the loaded profile
  // stay readable. They are still the base, 5.0, because the profile was loaded but never started.
  EXPECT_EQ(backend.call("sim_start", sim_start_args(moving_profile(0, 5), kTickMs)),
            error_of("Outstation not running"));
  EXPECT_EQ(backend.call("sim_read_values"), "= [5.0]");
}

TEST(OutstationCommands, SimStopKeepsTheLastValues) {
  Backend backend;
  start_outstation(backend);
  ASSERT_EQ(backend.call("sim_start", sim_start_args(moving_profile(0, 50), kTickMs)), kNull);
  // Waits until the value has left its base. Otherwise the comparisons below could pass on a
  // simulation that had not ticked at all.
  ASSERT_TRUE(eventually([&] { return backend.call("sim_read_values") != "= [50.0]"; }));
  EXPECT_EQ(backend.call("sim_stop"), kNull);
  const std::string last = backend.call("sim_read_values");
  // Both the published values and the database are recorded after the stop, then compared again
  // several ticks later: a late tick could change either one.
  const Json database = analog_inputs(backend);
  std::this_thread::sleep_for(kSeveralTicks);
  EXPECT_EQ(backend.call("sim_read_values"), last);
  EXPECT_EQ(analog_inputs(backend), database);
  EXPECT_EQ(backend.call("sim_stop"), kNull);
}

TEST(OutstationCommands, LoadingAProfileStopsTheRunningOneAndWritesItsBase) {
  Backend backend;
  start_outstation(backend);
  const std::string profile = moving_profile(0, 50);
  ASSERT_EQ(backend.call("sim_start", sim_start_args(profile, kTickMs)), kNull);
  // The first simulation must have moved the point, so that finding 50.0 after the load proves the
  // base was written again.
  ASSERT_TRUE(eventually([&] { return analog_inputs(backend)[0] != 50.0; }));
  ASSERT_EQ(backend.call("sim_load_profile", R"({"profile": )" + profile + "}"), kNull);
  EXPECT_EQ(analog_inputs(backend)[0], 50.0);
  EXPECT_EQ(backend.call("sim_read_values"), "= [50.0]");
  // The check is repeated after several ticks, because a simulation that was still running would
  // move the point off its base again.
  std::this_thread::sleep_for(kSeveralTicks);
  EXPECT_EQ(analog_inputs(backend)[0], 50.0);
  EXPECT_EQ(backend.call("sim_read_values"), "= [50.0]");
}

TEST(OutstationCommands, StartingASecondSimulationEndsTheFirst) {
  Backend backend;
  start_outstation(backend);
  ASSERT_EQ(backend.call("sim_start", sim_start_args(moving_profile(0, 50), kTickMs)), kNull);
  ASSERT_TRUE(eventually([&] { return analog_inputs(backend)[0] != 50.0; }));
  ASSERT_EQ(backend.call("sim_start", sim_start_args(moving_profile(1, 80), kTickMs)), kNull);
  // The first profile drives index 0 and the second index 1. A value written by hand to index 0
  // therefore stays only if the first simulation has really ended; otherwise its next tick would
  // overwrite the 999.
  ASSERT_EQ(backend.call("outstation_write_analog", R"({"index": 0, "value": 999})"), kNull);

  const Json before = analog_inputs(backend);
  // Waits for a change at index 1, so the test knows that the second simulation is ticking before
  // it concludes anything from index 0 standing still.
  ASSERT_TRUE(eventually([&] { return analog_inputs(backend)[1] != before[1]; }));
  std::this_thread::sleep_for(kSeveralTicks);
  EXPECT_EQ(analog_inputs(backend)[0], 999.0);
  // The published values are the second profile's: one point.
  const std::string values = backend.call("sim_read_values");
  ASSERT_TRUE(values.starts_with("= [")) << values;
  const Json published = Json::parse(values.substr(2));
  EXPECT_TRUE(published.size() == 1 && published[0].is_number()) << values;
}

TEST(OutstationCommands, StartOnABusyPortFailsAndChangesNothing) {
  Backend backend;
  const std::uint16_t port = start_outstation(backend);
  ASSERT_EQ(backend.call("outstation_write_analog", R"({"index": 0, "value": 7})"), kNull);
  // The port is busy because this same back end's outstation holds it. The failed start must leave
  // that outstation running, with its database, and not stop it first.
  EXPECT_EQ(backend.call("outstation_start", outstation_config(port)), error_of("Address already in use"));
  // The same database, and the same server still serving.
  EXPECT_EQ(analog_inputs(backend)[0], 7.0);
  // Connecting afresh checks the listener as well: the old server still accepts a master and
  // serves the 7 written before the failed start.
  ASSERT_EQ(backend.call("connect", connect_args(port)), kNull);
  EXPECT_EQ(backend.call("read_tags", kReadArgs), read_result(7, 0));
}

TEST(OutstationCommands, MasterComingAndGoingGivesTwoLogEvents) {
  Backend backend;
  const std::uint16_t port = start_outstation(backend);
  // A bare TCP socket plays the master and sends no frame at all, so the log entries follow the
  // connection itself and not any DNP3 traffic.
  asio::io_context io;
  tcp::socket master(io);
  master.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // The server names the peer by the client's own port, which the system picked, so it is read
  // from the socket after the connect.
  const std::string connected =
      "Master connected from 127.0.0.1:" + std::to_string(master.local_endpoint().port());
  ASSERT_EQ(backend.events().log_messages(1), std::vector<std::string>{connected});
  master.close();
  EXPECT_EQ(backend.events().log_messages(2), (std::vector<std::string>{connected, "Master disconnected"}));

  // The server's last entry still reaches the interface after the stop.
  EXPECT_EQ(backend.call("outstation_stop"), kNull);
  EXPECT_EQ(backend.events().log_messages(3),
            (std::vector<std::string>{connected, "Master disconnected", "Server stopped"}));
}

// ---- Frame trace and diagnosis -------------------------------------------------------------------

TEST(TraceCommands, TheTraceIsAnnouncedTakenAndExported) {
  Backend backend;
  EXPECT_EQ(backend.call("trace_export"), error_of("No frames to export"));
  EXPECT_EQ(
      backend.call("trace_set_enabled", "{}"),
      error_of("invalid args `enabled` for command `trace_set_enabled`: command trace_set_enabled missing "
               "required key enabled"));
  // Switched on before the connect, so that the link reset is the first frame kept.
  EXPECT_EQ(backend.call("trace_set_enabled", R"({"enabled": true})"), R"(= {"enabled":true})");
  const auto port = start_outstation(backend);
  ASSERT_EQ(backend.call("connect", connect_args(port)), kNull);
  for (int i = 0; i < 3; ++i) ASSERT_NE(backend.call("read_tags", kReadArgs), "! no answer");
  // Link reset and status, then three polls and answers: each seen by both ends.
  constexpr std::size_t kFrames = 2 * (2 + 3 * 2);
  // The pages hear of the newest frame, not of the frames themselves.
  const auto notices = backend.events().payloads("frame-trace", [&](const auto& found) {
    // Waits for the notice that covers the last expected frame: 2 × (2 + 3 × 2) = 16. Frames are
    // recorded at two ends, so the last may come after the master's read has returned.
    return !found.empty() && found.back().second.at("newest") >= kFrames;
  });
  ASSERT_FALSE(notices.empty());
  for (const auto& [time, payload] : notices) EXPECT_EQ(payload.size(), 1u) << payload.dump();
  // One page of the trace: at most `max` frames with an id above `after`. A failed call is
  // recorded and gives an empty object, on which the at() calls below throw and so end the test.
  const auto take = [&](std::uint64_t after, std::uint64_t max) {
    auto pending = backend.start("trace_frames", Json{{"after", after}, {"max", max}}.dump());
    auto taken = Backend::await(pending);
    EXPECT_TRUE(taken.has_value()) << taken.error();
    return taken.value_or(Json::object());
  };
  // A page takes them from its last, a few at a time, told while more are kept.
  std::vector<Json> frames;
  // The last id received is the start of the next page, and the loop ends when the back end says
  // no more are kept. With 16 frames and a page of 5, that is three full pages and one with a
  // single frame.
  for (std::uint64_t after = 0;;) {
    const auto taken = take(after, 5);
    EXPECT_EQ(taken.at("missed"), 0);
    EXPECT_LE(taken.at("frames").size(), 5u);
    for (const auto& frame : taken.at("frames")) frames.push_back(frame);
    if (!taken.at("more").get<bool>()) break;
    after = frames.back().at("id");
  }
  ASSERT_EQ(frames.size(), kFrames);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].at("id"), frames[i - 1].at("id"));
  // The oldest frame is the master's own sending of the link reset, recorded before the outstation
  // could have received it.
  const auto& reset = frames.front();
  EXPECT_EQ(reset.at("end"), "master");
  EXPECT_EQ(reset.at("dir"), "tx");
  EXPECT_EQ(reset.at("peer"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(reset.at("summary"), "Link reset (FC 0), 1 -> 10");
  EXPECT_EQ(reset.at("octets"), "056407f00a000100c0015bd9");
  EXPECT_TRUE(reset.at("error").is_null());
  EXPECT_FALSE(reset.contains("fields")) << "a list carries no decoded trees";
  // One frame decoded whole on request; a response's fragment needs no frame before it here.
  const auto id = reset.at("id").get<std::uint64_t>();
  // The list leaves the decoded fields out to keep it small; they come for one frame at a time,
  // asked for by its id.
  auto detail_call = backend.start("trace_frame", Json{{"id", id}}.dump());
  const auto detail = Backend::await(detail_call);
  ASSERT_TRUE(detail.has_value()) << detail.error();
  EXPECT_EQ(detail->at("summary"), reset.at("summary"));
  EXPECT_EQ(detail->at("fields").at(0).at("name"), "Link");
  EXPECT_EQ(backend.call("trace_frame", R"({"id": 100000})"), error_of("Frame 100000 is no longer kept"));
  std::size_t answers_seen = 0;
  for (const auto& frame : frames) {
    // From the outstation's side the peer is the master's socket, whose port the system picked, so
    // it can't be the port the outstation listens on.
    if (frame.at("end") == "outstation") {
      EXPECT_NE(frame.at("peer"), "127.0.0.1:" + std::to_string(port));
    }
    if (frame.at("summary").get<std::string>().starts_with("Response seq")) ++answers_seen;
  }
  // Three polls give three responses, each recorded once when sent and once when received.
  EXPECT_EQ(answers_seen, 6u);

  // Switching the trace off stops the recording but keeps the frames already there. The read that
  // follows must not appear in the export, whose count stays at 8, half of the 16 recorded.
  EXPECT_EQ(backend.call("trace_set_enabled", R"({"enabled": false})"), R"(= {"enabled":false})");
  ASSERT_EQ(backend.call("read_tags", kReadArgs).substr(0, 2), "= ");
  auto exported = backend.start("trace_export");
  const auto capture = Backend::await(exported);
  ASSERT_TRUE(capture.has_value()) << capture.error();
  EXPECT_EQ(capture->at("frames"), kFrames / 2);  // each octet once, though both ends saw it
  const auto name = capture->at("fileName").get<std::string>();
  // The fixed parts take 11 and 7 characters, so a length of 33 leaves 15 for the part that
  // differs from one export to the next.
  EXPECT_TRUE(name.starts_with("dnp3-trace-") && name.ends_with(".pcapng") && name.size() == 33) << name;
  EXPECT_TRUE(capture->at("base64").get<std::string>().starts_with("Cg0NChwAAABNPCsa"))
      << "the section header block";
  EXPECT_EQ(backend.call("trace_clear"), kNull);
  EXPECT_EQ(backend.call("trace_export"), error_of("No frames to export"));
}

TEST(TraceCommands, DiagnosisFollowsTheMastersLastFailure) {
  Backend backend;
  // Before any failure there is nothing to explain: the call succeeds with a null hint rather than
  // giving an error.
  EXPECT_EQ(backend.call("master_diagnose"), R"(= {"hint":null})");
  const auto port = free_port();
  ASSERT_EQ(backend.call("connect", connect_args(port)).substr(0, 2), "! ");
  const auto hint = backend.call("master_diagnose");
  EXPECT_NE(hint.find("Nothing accepted the TCP connection to 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << hint;
  // Disconnecting clears the recorded failure even though no connection ever came about, so the
  // hint is null again.
  EXPECT_EQ(backend.call("disconnect"), kNull);
  EXPECT_EQ(backend.call("master_diagnose"), R"(= {"hint":null})");
}

// ---- What runs, for a page loaded later ------------------------------------------------------

// The `status` answer as a parsed object.
Json status_of(Backend& backend) {
  // Throws for the same reason as analog_inputs: it returns a value, and a failed call must end
  // the test instead of being parsed.
  const std::string answer = backend.call("status");
  if (!answer.starts_with("= ")) throw std::runtime_error("status: " + answer);
  return Json::parse(answer.substr(2));
}

TEST(StatusCommand, FollowsWhatRunsAndGivesBackWhatItWasStartedWith) {
  Backend backend;
  const Json fresh = status_of(backend);
  // Compares the written text, so the order of the keys and the nulls for what isn't running are
  // fixed too. The same object is the yardstick at the end of the test.
  EXPECT_EQ(
      fresh.dump(),
      R"({"master":{"connected":false,"config":null},"outstation":{"running":false,"config":null},)"
      R"("simulation":{"running":false,"template":null,"interval_ms":null},"trace":{"enabled":false}})");

  const std::uint16_t port = start_outstation(backend);
  // The poll interval is sent explicitly so that a value chosen by the caller can be told from one
  // filled in, and must come back as 250.
  ASSERT_EQ(backend.call("connect", R"({"config": {"id": "127.0.0.1", "host": "127.0.0.1", "port": )" +
                                        std::to_string(port) + R"(, "poll_interval_ms": 250}})"),
            kNull);
  const std::string profile = moving_profile(0, 5);
  ASSERT_EQ(backend.call("sim_start", sim_start_args(profile, 40)), kNull);
  ASSERT_EQ(backend.call("trace_set_enabled", R"({"enabled": true})"), "= {\"enabled\":true}");

  const Json running = status_of(backend);
  EXPECT_TRUE(running["master"]["connected"]);
  // Each configuration reads back as the record it was sent as, defaults filled in.
  EXPECT_EQ(
      read_record<dnp3::Dnp3Config>(running["master"]["config"]),
      (dnp3::Dnp3Config{.id = "127.0.0.1", .host = "127.0.0.1", .port = port, .poll_interval_ms = 250}));
  EXPECT_TRUE(running["outstation"]["running"]);
  EXPECT_EQ(read_record<dnp3::OutstationConfig>(running["outstation"]["config"]),
            (dnp3::OutstationConfig{.port = port, .bind_addr = "127.0.0.1"}));
  EXPECT_TRUE(running["simulation"]["running"]);
  // Both sides are read into the record before they are compared, so a difference in how the JSON
  // is written, such as 5 against 5.0, doesn't count.
  EXPECT_EQ(read_record<dnp3::SimDnp3Profile>(running["simulation"]["template"]),
            read_record<dnp3::SimDnp3Profile>(parse(profile)));
  EXPECT_EQ(running["simulation"]["interval_ms"], 40);
  EXPECT_TRUE(running["trace"]["enabled"]);

  // A connect that fails leaves the connection that stands, and its configuration, as they were.
  EXPECT_NE(backend.call("connect", connect_args(free_port())), kNull);
  // Compares the whole master part, so the failed attempt's port must not have replaced the one in
  // use.
  EXPECT_EQ(status_of(backend)["master"], running["master"]);

  // A paused simulation keeps its template; a stopped server and master report nothing.
  ASSERT_EQ(backend.call("sim_stop"), kNull);
  ASSERT_EQ(backend.call("outstation_stop"), kNull);
  ASSERT_EQ(backend.call("disconnect"), kNull);
  ASSERT_EQ(backend.call("trace_set_enabled", R"({"enabled": false})"), "= {\"enabled\":false}");
  Json stopped = status_of(backend);
  EXPECT_EQ(stopped["simulation"]["template"], running["simulation"]["template"]);
  // The template is the one thing meant to outlast the stop. It has just been checked, so it is
  // set to null here, and everything else, the simulation's interval included, must equal the
  // fresh state.
  stopped["simulation"]["template"] = nullptr;
  EXPECT_EQ(stopped, fresh);
}

}  // namespace
}  // namespace app
