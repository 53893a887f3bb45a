// The master against a scripted standard (IEEE 1815) outstation on a raw socket. The outstation's
// answers are written out octet by octet here, framed by the standard link codec alone, so the
// master's reading is checked against the standard's layouts rather than against its own writer.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dnp3/client.hpp"
#include "dnp3/ieee1815_link.hpp"
#include "dnp3/ieee1815_transport.hpp"
#include "dnp3/pcapng.hpp"
#include "dnp3/trace.hpp"
#include "dnp3/wire_profile.hpp"
#include "support/hex.hpp"
#include "support/log_capture.hpp"
#include "support/trace_export.hpp"
#include "support/tshark.hpp"

namespace dnp3 {
namespace {

namespace asio = boost::asio;
namespace std1815 = ieee1815;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using tavrin::test::hex;
using tavrin::test::to_hex;
using Octets = std::vector<std::uint8_t>;

constexpr std::uint16_t kMaster = 1;
constexpr std::uint16_t kOutstation = 10;
constexpr Dnp3Timeouts kTimeouts{.connect = 3s, .response = 3s};
constexpr auto kTestBound = 10s;

// An outstation that reads standard frames and answers with the fragments its script gives.
struct StandardPeer {
  tcp::socket socket;
  // Traces what the peer reads and sends, where a test asks for the outstation's end too.
  std::optional<TraceTap> tap;

  awaitable<std1815::LinkFrame> read_frame() {
    Octets octets(std1815::kHeaderSize);
    co_await asio::async_read(socket, asio::buffer(octets), asio::use_awaitable);
    const auto size = std1815::checked_frame_size(octets);
    if (!size) throw std::runtime_error("master sent a bad header: " + size.error().message);
    octets.resize(*size);
    co_await asio::async_read(
        socket, asio::buffer(octets.data() + std1815::kHeaderSize, *size - std1815::kHeaderSize),
        asio::use_awaitable);
    if (tap && tap->on()) tap->record(TraceDir::Rx, octets, socket);
    auto frame = std1815::decode_frame(octets);
    if (!frame) throw std::runtime_error("master sent a bad frame: " + frame.error().message);
    co_return std::move(*frame);
  }

  // The next fragment the master sends, as hex.
  awaitable<std::string> read_request() {
    TransportReassembler reassembler;
    for (;;) {
      const auto frame = co_await read_frame();
      EXPECT_TRUE(frame.dir);
      EXPECT_EQ(frame.source, kMaster);
      EXPECT_EQ(frame.destination, kOutstation);
      if (const auto segment = std1815::view_segment(frame.data)) {
        if (const auto fragment = reassembler.process(*segment))
          co_return to_hex(Octets(fragment->begin(), fragment->end()));
      }
    }
  }

  // True when the master sends nothing more within `quiet`.
  awaitable<bool> silent_for(std::chrono::milliseconds quiet) {
    asio::steady_timer timer(socket.get_executor(), quiet);
    co_await timer.async_wait(asio::use_awaitable);
    co_return socket.available() == 0;
  }

  // The frames of one fragment as a station at `source` sends them to `destination`.
  static Octets frames(const std::string& fragment_hex, std::uint16_t source = kOutstation,
                       std::uint16_t destination = kMaster) {
    const Octets fragment = hex(fragment_hex);
    std::uint8_t seq = 0;
    Octets wire;
    for (const auto& data : std1815::segment_fragment(fragment, seq)) {
      std1815::encode_frame_into(std1815::user_data_frame(false, destination, source, data), wire);
    }
    return wire;
  }

  awaitable<void> send_octets(const Octets& wire) {
    if (tap && tap->on()) tap->record(TraceDir::Tx, wire, socket);
    co_await asio::async_write(socket, asio::buffer(wire), asio::use_awaitable);
  }

  // True when the master closes the connection with nothing more sent.
  awaitable<bool> closed_without_sending() {
    std::uint8_t octet = 0;
    const auto [ec, n] =
        co_await asio::async_read(socket, asio::buffer(&octet, 1), asio::as_tuple(asio::use_awaitable));
    co_return n == 0 && ec == asio::error::eof;
  }

  // Sends one fragment in as many frames as it takes.
  awaitable<void> send(const std::string& fragment_hex) { co_await send_octets(frames(fragment_hex)); }
};

// The control octet of the single-fragment answer to `request`: FIR, FIN and the request's
// sequence, as the request's own control octet has them.
std::string answer_control(const std::string& request) {
  return request.substr(0, 2);
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time in the six octets at the end of a time write, as hex.
std::int64_t written_time(const std::string& write) {
  const Octets time = hex(write.substr(write.size() - 17));
  std::int64_t written = 0;
  for (std::size_t i = 0; i < 6; ++i) written |= static_cast<std::int64_t>(time[i]) << (8 * i);
  return written;
}

class StandardMasterTest : public ::testing::Test {
 protected:
  StandardMasterTest() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~StandardMasterTest() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  awaitable<std::unique_ptr<Dnp3Client>> connect(MasterMonitor monitor = {},
                                                 Dnp3Timeouts timeouts = kTimeouts) {
    const Dnp3Config config{.id = "standard",
                            .host = "127.0.0.1",
                            .port = acceptor_.local_endpoint().port(),
                            .master_address = kMaster,
                            .outstation_address = kOutstation,
                            .profile = "ieee1815"};
    auto client = co_await Dnp3Client::connect(config, timeouts, std::move(monitor));
    if (!client) throw std::runtime_error("connect failed: " + client.error().to_string());
    co_return std::move(*client);
  }

  awaitable<StandardPeer> accept() {
    // Named: g++ 12 hands a braced temporary built inside co_return over corrupted.
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    StandardPeer peer{std::move(socket), std::nullopt};
    co_return peer;
  }

  template <class MasterSide, class OutstationSide>
  void run(MasterSide master_side, OutstationSide outstation_side) {
    auto master = asio::co_spawn(io_, std::move(master_side), asio::use_future);
    auto outstation = asio::co_spawn(io_, std::move(outstation_side), asio::use_future);
    for (auto* future : {&outstation, &master}) {
      if (future->wait_for(kTestBound) != std::future_status::ready) {
        work_.reset();
        io_.stop();
        throw std::runtime_error("script did not finish in time");
      }
      future->get();
    }
  }

  // One line per frame of the batch that has any of `fields` (tshark's `-e` options), the fields
  // apart by tabs, once tshark has found nothing wrong with any frame.
  std::vector<std::string> tshark_fields(const TraceBatch& batch, const std::string& fields) {
    const std::string decode = "-d tcp.port==" + std::to_string(acceptor_.local_endpoint().port()) + ",dnp3";
    const std::string detail = tavrin::test::tshark_over(batch.frames, decode + " -V");
    for (const char* complaint : {"incorrect", "Malformed", "Expert Info (Error", "Expert Info (Warning"}) {
      EXPECT_EQ(detail.find(complaint), std::string::npos) << complaint << "\n" << detail;
    }
    const std::string table = tavrin::test::tshark_over(batch.frames, decode + " -T fields " + fields);
    std::vector<std::string> lines;
    for (const auto& line : tavrin::test::split(table, '\n')) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

std::string describe(const DecodedPoint& p) {
  std::string text = std::to_string(static_cast<int>(p.type)) + "/" + std::to_string(p.index) + " g" +
                     std::to_string(p.group) + "v" + std::to_string(p.variation) + " = " +
                     std::to_string(p.value);
  if (p.flags) text += " flags " + std::to_string(*p.flags);
  if (p.time_ms) text += " at " + std::to_string(*p.time_ms);
  return text;
}

// The integrity poll reads classes 1, 2, 3 and 0; an answer in two fragments is confirmed where it
// asks and read to its final fragment; every point comes back by type and index with its flags,
// the static report of a point standing over its event.
TEST_F(StandardMasterTest, ReadAllTakesAMultiFragmentAnswer) {
  std::vector<DecodedPoint> points;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        auto read = co_await client->read_all();
        if (!read) throw std::runtime_error(read.error().to_string());
        points = std::move(*read);
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        EXPECT_EQ(co_await peer.read_request(), "C0 01 3C 02 06 3C 03 06 3C 04 06 3C 01 06");
        // FIR and CON, not FIN: a binary input event (g2v1, state on) at index 3.
        co_await peer.send("A0 81 00 00 02 01 17 01 03 81");
        EXPECT_EQ(co_await peer.read_request(), "C0 00");
        // FIN, the next sequence: the static binary (g1v2, state off) and two analog inputs (g30v1).
        co_await peer.send("41 81 00 00 01 02 00 03 03 01 1E 01 00 00 01 01 E8 03 00 00 01 30 F8 FF FF");
      });
  std::vector<std::string> got;
  for (const auto& p : points) got.push_back(describe(p));
  EXPECT_EQ(got, (std::vector<std::string>{"1/3 g1v2 = 0.000000 flags 1", "6/0 g30v1 = 1000.000000 flags 1",
                                           "6/1 g30v1 = -2000.000000 flags 1"}));
}

// A tag finds its point by type and index whatever variation reported it, with the point's flags
// and its own time; an unsolicited response that comes first is confirmed, handed to the monitor
// and never taken for the answer.
TEST_F(StandardMasterTest, EventScanSetsAsideUnsolicitedAndResolvesRelativeTimes) {
  std::vector<Dnp3Value> values;
  std::mutex unsolicited_mutex;
  std::vector<DecodedPoint> unsolicited;
  MasterMonitor monitor;
  monitor.unsolicited = [&](std::vector<DecodedPoint> points) {
    std::lock_guard lock(unsolicited_mutex);
    unsolicited.insert(unsolicited.end(), points.begin(), points.end());
  };
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect(monitor);
        const std::vector<Dnp3Point> tags{{"breaker", 1, 1, 3, 1.0}, {"feeder", 30, 5, 1, 1.0}};
        auto scanned = co_await client->scan_events(1, tags);
        if (!scanned) throw std::runtime_error(scanned.error().to_string());
        values = std::move(*scanned);
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        EXPECT_EQ(co_await peer.read_request(), "C0 01 3C 02 06");
        // Unsolicited (FIR, FIN, CON, UNS, sequence 5): an analog input event g32v1 at index 1.
        co_await peer.send("F5 82 00 00 20 01 17 01 01 01 10 27 00 00");
        EXPECT_EQ(co_await peer.read_request(), "D5 00");
        // The answer: a common time of 1,000,000 ms, then a binary event with a relative time of
        // 100 ms (g2v3, state on) at index 3, and an analog event g32v3 with its own time.
        co_await peer.send(
            "C0 81 00 00 33 01 07 01 40 42 0F 00 00 00 02 03 17 01 03 81 64 00 "
            "20 03 17 01 01 01 2C 01 00 00 A0 86 01 00 00 00");
      });
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].value, 1.0);
  EXPECT_EQ(values[0].flags, 0x81);
  EXPECT_EQ(values[0].time_ms, 1'000'100u);
  EXPECT_EQ(values[1].value, 300.0);
  EXPECT_EQ(values[1].flags, 0x01);
  EXPECT_EQ(values[1].time_ms, 100'000u);
  std::lock_guard lock(unsolicited_mutex);
  ASSERT_EQ(unsolicited.size(), 1u);
  EXPECT_EQ(describe(unsolicited[0]), "6/1 g32v1 = 10000.000000 flags 1");
}

// An answer that refuses the request fails the operation with the refusal named; an answer that
// says the device restarted is followed by the write that clears it.
TEST_F(StandardMasterTest, RefusalsFailAndARestartIsCleared) {
  std::string freeze;
  std::string restart;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        const auto frozen = co_await client->freeze_counters();
        freeze = frozen ? "ok" : frozen.error().to_string();
        const auto restarted = co_await client->send_restart(Dnp3Client::Restart::Warm);
        restart = restarted ? "ok" : restarted.error().to_string();
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        const std::string freeze_request = co_await peer.read_request();
        EXPECT_EQ(freeze_request.substr(0, 5), "C0 07");
        co_await peer.send("C0 81 00 01");  // IIN2.0: no support for the function
        EXPECT_EQ(co_await peer.read_request(), "C1 0E");
        co_await peer.send("C1 81 80 00 34 02 07 01 E8 03");  // IIN1.7 with the restart delay
        EXPECT_EQ(co_await peer.read_request(), "C2 02 50 01 00 07 07 00");
        co_await peer.send("C2 81 00 00");
      });
  EXPECT_NE(freeze.find("Request refused by the outstation: NO_FUNC_CODE_SUPPORT"), std::string::npos)
      << freeze;
  EXPECT_EQ(restart, "ok");
}

// The status an operate's echo carries decides its outcome: success passes, anything else fails
// with the status named.
TEST_F(StandardMasterTest, OperateEchoStatusDecides) {
  std::string refused;
  std::string accepted;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        const Dnp3Point breaker{"breaker", 12, 1, 3, 1.0};
        // Named: g++ 12 hands a braced temporary built inside co_await over corrupted.
        const Dnp3Value on{breaker, 1.0};
        const auto latched = co_await client->write(breaker, on);
        refused = latched ? "ok" : latched.error().to_string();
        const auto set = co_await client->write_analog(2, 12.5);
        accepted = set ? "ok" : set.error().to_string();
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        const std::string crob = co_await peer.read_request();
        // Direct operate, latch on, index 3.
        EXPECT_EQ(crob.substr(0, 29), "C0 05 0C 01 28 01 00 03 00 03") << crob;
        // The echo with NOT_SUPPORTED (4) as its status.
        co_await peer.send("C0 81 00 00 0C 01 28 01 00 03 00 03 01 00 00 00 00 00 00 00 00 04");
        const std::string analog = co_await peer.read_request();
        EXPECT_EQ(analog.substr(0, 26), "C1 05 29 03 28 01 00 02 00") << analog;  // direct operate, g41v3
        co_await peer.send("C1 81 00 00 29 03 28 01 00 02 00 00 00 48 41 00");
      });
  EXPECT_NE(refused.find("Operate refused by the outstation: NOT_SUPPORTED (4)"), std::string::npos)
      << refused;
  EXPECT_EQ(accepted, "ok");
}

// Select before operate: the operate carries the same object and goes out only after a select
// answered with success; a select refused ends the command with nothing operated.
TEST_F(StandardMasterTest, SelectBeforeOperate) {
  std::string tripped;
  std::string refused;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        const Dnp3Point breaker{"breaker", 12, 1, 3, 1.0};
        const Dnp3Value off{breaker, 0.0};
        const auto trip = co_await client->write(breaker, off, true, request::BinaryControl::Trip);
        tripped = trip ? "ok" : trip.error().to_string();
        const auto set = co_await client->write_analog(2, 7.0, 2, true);
        refused = set ? "ok" : set.error().to_string();
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        const std::string select = co_await peer.read_request();
        EXPECT_EQ(select.substr(0, 2), "C0");
        EXPECT_EQ(select.substr(3, 2), "03") << select;  // select
        co_await peer.send("C0 81 00 00" + select.substr(5));
        const std::string operate = co_await peer.read_request();
        EXPECT_EQ(operate.substr(0, 5), "C1 04") << operate;  // operate, the same object
        EXPECT_EQ(operate.substr(5), select.substr(5));
        co_await peer.send("C1 81 00 00" + operate.substr(5));
        const std::string analog = co_await peer.read_request();
        EXPECT_EQ(analog.substr(0, 14), "C2 03 29 02 28") << analog;  // select, g41v2
        // NO_SELECT (2): the select is refused and no operate follows.
        co_await peer.send("C2 81 00 00 29 02 28 01 00 02 00 07 00 02");
        EXPECT_TRUE(co_await peer.silent_for(200ms));
      });
  EXPECT_EQ(tripped, "ok");
  EXPECT_NE(refused.find("Operate refused by the outstation: NO_SELECT (2)"), std::string::npos) << refused;
}

// Time sync over a link of unknown delay: a delay measurement first, then the time written ahead by
// half the round trip less the processing time the outstation reported.
TEST_F(StandardMasterTest, TimeSyncWritesAheadByTheMeasuredDelay) {
  std::string synced;
  std::int64_t ahead_ms = 0;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        const auto sync = co_await client->time_sync();
        synced = sync ? "ok" : sync.error().to_string();
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        EXPECT_EQ(co_await peer.read_request(), "C0 17");  // delay measurement
        // A round trip of at least 300 ms, 100 of them the outstation's own: 100 ms ahead.
        asio::steady_timer pause(peer.socket.get_executor(), 300ms);
        co_await pause.async_wait(asio::use_awaitable);
        co_await peer.send("C0 81 00 00 34 02 07 01 64 00");
        const std::string write = co_await peer.read_request();
        const auto received = wall_ms();
        // g50v1, one, then its six octets.
        if (write.size() != 35 || !write.starts_with("C1 02 32 01 07 01 ")) throw std::runtime_error(write);
        ahead_ms = written_time(write) - received;
        co_await peer.send("C1 81 00 00");
      });
  EXPECT_EQ(synced, "ok");
  EXPECT_GE(ahead_ms, 90);
  EXPECT_LE(ahead_ms, 250);
}

// The LAN procedure: the outstation records its clock as the request arrives, and the write that
// follows carries the master's time of that same moment (g50v3), however late it comes. Asked for
// by name, the non-LAN procedure measures the delay as the usual one does.
TEST_F(StandardMasterTest, TimeSyncByTheLanProcedureWritesTheTimeOfTheRecord) {
  std::string lan;
  std::string non_lan;
  std::int64_t recorded_at = 0;
  std::int64_t written = 0;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        const auto by_lan = co_await client->time_sync(request::TimeProcedure::Lan);
        lan = by_lan ? "ok" : by_lan.error().to_string();
        const auto by_delay = co_await client->time_sync(request::TimeProcedure::NonLan);
        non_lan = by_delay ? "ok" : by_delay.error().to_string();
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        EXPECT_EQ(co_await peer.read_request(), "C0 18");  // record current time
        recorded_at = wall_ms();
        // The write comes at least this much after the record.
        asio::steady_timer pause(peer.socket.get_executor(), 300ms);
        co_await pause.async_wait(asio::use_awaitable);
        co_await peer.send("C0 81 00 00");
        const std::string write = co_await peer.read_request();
        // g50v3 (last recorded time), one, then its six octets.
        if (write.size() != 35 || !write.starts_with("C1 02 32 03 07 01 ")) throw std::runtime_error(write);
        written = written_time(write);
        co_await peer.send("C1 81 00 00");
        EXPECT_EQ(co_await peer.read_request(), "C2 17");  // delay measurement
        co_await peer.send("C2 81 00 00 34 02 07 01 00 00");
        EXPECT_EQ((co_await peer.read_request()).substr(0, 18), "C3 02 32 01 07 01 ");
        co_await peer.send("C3 81 00 00");
      });
  EXPECT_EQ(lan, "ok");
  EXPECT_EQ(non_lan, "ok");
  // The master notes its time before the record goes out; a write of the present time would be
  // 300 ms later at least.
  EXPECT_LE(written, recorded_at);
  EXPECT_GE(written, recorded_at - 250);
}

// A restart's answer reports how long the outstation takes before its next request, in either
// unit of the delay object; an answer without one reports nothing, and still succeeds.
TEST_F(StandardMasterTest, RestartsReportTheDelayTheOutstationAnswers) {
  struct Case {
    Dnp3Client::Restart kind;
    std::string objects;
    std::optional<std::uint32_t> delay_ms;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {Dnp3Client::Restart::Cold, " 34 02 07 01 E8 03", 1000,
       "Cold restart acknowledged: the outstation takes its next request in 1000 ms"},
      {Dnp3Client::Restart::Warm, " 34 01 07 01 02 00", 2000,
       "Warm restart acknowledged: the outstation takes its next request in 2000 ms"},
      {Dnp3Client::Restart::Warm, "", std::nullopt, ""},
  };
  tavrin::test::LogCapture log;
  std::vector<std::string> outcomes;
  std::vector<std::optional<std::uint32_t>> delays;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        for (const auto& c : cases) {
          const auto restarted = co_await client->send_restart(c.kind);
          outcomes.push_back(restarted ? "ok" : restarted.error().to_string());
          delays.push_back(restarted ? *restarted : std::nullopt);
        }
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        for (const auto& c : cases) {
          const std::string request = co_await peer.read_request();
          EXPECT_EQ(request.substr(3), c.kind == Dnp3Client::Restart::Cold ? "0D" : "0E");
          co_await peer.send(answer_control(request) + " 81 00 00" + c.objects);
        }
      });
  const auto texts = log.texts();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcomes[i], "ok") << i;
    EXPECT_EQ(delays[i], cases[i].delay_ms) << i;
    if (!cases[i].logged.empty()) {
      EXPECT_NE(std::ranges::find(texts, cases[i].logged), texts.end()) << cases[i].logged;
    }
  }
}

// A frame whose check octets do not match fails the exchange with the check named and the cause
// noted for the diagnosis; the frame is read to its end, so the link stays in step and the next
// exchange on the same connection is answered.
TEST_F(StandardMasterTest, AFrameFailingItsCheckFailsTheExchangeAndTheLinkStaysInStep) {
  struct Case {
    std::string name;
    std::size_t octet;  // of the answer's one frame: 10 header octets, 15 data octets, their check
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"header check", 8, "Read failed: Header CRC mismatch"},
      {"data octet", 12, "Read failed: Data CRC mismatch at offset 10"},
      {"data block check", 26, "Read failed: Data CRC mismatch at offset 10"},
  };
  auto diagnosis = std::make_shared<MasterDiagnosis>();
  MasterMonitor monitor;
  monitor.diagnosis = diagnosis;
  std::vector<std::string> failed;
  std::vector<MasterCause> causes;
  std::vector<std::string> next;
  // An analog input (g30v1) at index 0: 14 octets of fragment, one frame.
  const std::string objects = " 81 00 00 1E 01 00 00 00 01 E8 03 00 00";
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect(monitor);
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const auto bad = co_await client->read_all();
          failed.push_back(bad ? "ok" : bad.error().to_string());
          const auto last = diagnosis->last();
          causes.push_back(last ? last->cause : MasterCause::Other);
          const auto good = co_await client->read_all();
          next.push_back(good ? (good->size() == 1 ? describe(good->front()) : "wrong points")
                              : good.error().to_string());
        }
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        for (const auto& c : cases) {
          const std::string request = co_await peer.read_request();
          Octets wire = StandardPeer::frames(answer_control(request) + objects);
          EXPECT_EQ(wire.size(), 27u);
          wire.at(c.octet) ^= 0x01;
          co_await peer.send_octets(wire);
          const std::string again = co_await peer.read_request();
          co_await peer.send(answer_control(again) + objects);
        }
      });
  ASSERT_EQ(failed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(failed[i].starts_with(cases[i].expected)) << cases[i].name << ": " << failed[i];
    EXPECT_EQ(causes[i], MasterCause::BadFrame) << cases[i].name;
    EXPECT_EQ(next[i], "6/0 g30v1 = 1000.000000 flags 1") << cases[i].name;
  }
}

// Frames from another station, or to another master, are passed over: the answer after them is
// taken, and without one the read times out with the frames counted and the diagnosis naming them.
TEST_F(StandardMasterTest, FramesForOtherAddressesArePassedOver) {
  struct Case {
    std::string name;
    std::uint16_t source;
    std::uint16_t destination;
    bool answered;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"from another outstation", 11, kMaster, true, "6/0 g30v1 = 1000.000000 flags 1"},
      {"to another master", kOutstation, 2, true, "6/0 g30v1 = 1000.000000 flags 1"},
      {"from another outstation, then nothing", 11, kMaster, false, "Timeout: DNP3 read timeout (1s)"},
  };
  const std::string objects = " 81 00 00 1E 01 00 00 00 01 E8 03 00 00";
  auto diagnosis = std::make_shared<MasterDiagnosis>();
  MasterMonitor monitor;
  monitor.diagnosis = diagnosis;
  std::vector<std::string> outcomes;
  std::optional<MasterFailure> failure;
  run(
      [&]() -> awaitable<void> {
        // Short, so the unanswered read costs little; the answered ones come at once.
        const Dnp3Timeouts timeouts{.connect = 3s, .response = 1s};
        auto client = co_await connect(monitor, timeouts);
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const auto read = co_await client->read_all();
          outcomes.push_back(read ? (read->size() == 1 ? describe(read->front()) : "wrong points")
                                  : read.error().to_string());
          if (!read) failure = diagnosis->last();
        }
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        for (const auto& c : cases) {
          const std::string request = co_await peer.read_request();
          co_await peer.send_octets(
              StandardPeer::frames(answer_control(request) + objects, c.source, c.destination));
          if (c.answered) co_await peer.send(answer_control(request) + objects);
        }
        // Open until the master is done, so that its last read ends by its own bound.
        EXPECT_TRUE(co_await peer.closed_without_sending());
      });
  ASSERT_EQ(outcomes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(outcomes[i], cases[i].expected) << cases[i].name;
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->cause, MasterCause::TimedOut);
  EXPECT_EQ(failure->seen.foreign_frames, 1u);
  EXPECT_EQ(failure->seen.foreign_source, 11);
  EXPECT_EQ(failure->seen.foreign_destination, kMaster);
  const auto hint = diagnose_master(*failure);
  ASSERT_TRUE(hint.has_value());
  EXPECT_NE(hint->find("11"), std::string::npos) << *hint;
}

// An unsolicited response between the fragments of an answer is confirmed with its own sequence
// and the UNS bit, its points go to the monitor, and the answer goes on with its next fragment; each
// fragment that asks is confirmed with its sequence.
TEST_F(StandardMasterTest, UnsolicitedBetweenTheFragmentsOfAnAnswer) {
  std::vector<DecodedPoint> points;
  std::mutex unsolicited_mutex;
  std::vector<DecodedPoint> unsolicited;
  MasterMonitor monitor;
  monitor.unsolicited = [&](std::vector<DecodedPoint> got) {
    std::lock_guard lock(unsolicited_mutex);
    unsolicited.insert(unsolicited.end(), got.begin(), got.end());
  };
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect(monitor);
        auto read = co_await client->read_all();
        if (!read) throw std::runtime_error(read.error().to_string());
        points = std::move(*read);
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        co_await peer.read_request();
        // FIR and CON, sequence 0: binary input 0 on (g1v2).
        co_await peer.send("A0 81 00 00 01 02 00 00 00 81");
        EXPECT_EQ(co_await peer.read_request(), "C0 00");
        // Unsolicited, sequence 7, CON: a binary input event at index 4, off (g2v1).
        co_await peer.send("F7 82 00 00 02 01 17 01 04 01");
        EXPECT_EQ(co_await peer.read_request(), "D7 00");
        // FIN and CON, sequence 1: analog input 0 (g30v1).
        co_await peer.send("61 81 00 00 1E 01 00 00 00 01 E8 03 00 00");
        EXPECT_EQ(co_await peer.read_request(), "C1 00");
      });
  std::vector<std::string> got;
  for (const auto& p : points) got.push_back(describe(p));
  EXPECT_EQ(got,
            (std::vector<std::string>{"1/0 g1v2 = 1.000000 flags 129", "6/0 g30v1 = 1000.000000 flags 1"}));
  std::lock_guard lock(unsolicited_mutex);
  ASSERT_EQ(unsolicited.size(), 1u);
  EXPECT_EQ(describe(unsolicited[0]), "1/4 g2v1 = 0.000000 flags 1");
}

// Each indication of a refusal fails the operation with its name, in a read's answer and in an
// operate's; the other second-octet indications leave the operation standing.
TEST_F(StandardMasterTest, EachRefusingIndicationFailsTheOperation) {
  struct Case {
    bool operate;
    std::string iin2;
    std::string expected;
  };
  const std::string refused = "Protocol error: Request refused by the outstation: ";
  const std::vector<Case> cases = {
      {false, "01", refused + "NO_FUNC_CODE_SUPPORT"},
      {false, "02", refused + "OBJECT_UNKNOWN"},
      {false, "04", refused + "PARAMETER_ERROR"},
      {false, "06", refused + "OBJECT_UNKNOWN, PARAMETER_ERROR"},
      {false, "08", "ok"},  // event buffer overflow: the answer still holds its points
      {false, "20", "ok"},  // configuration corrupt
      {true, "04", refused + "PARAMETER_ERROR"},
      {true, "02", refused + "OBJECT_UNKNOWN"},
  };
  std::vector<std::string> outcomes;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        const Dnp3Point breaker{"breaker", 12, 1, 3, 1.0};
        const Dnp3Value on{breaker, 1.0};
        for (const auto& c : cases) {
          if (c.operate) {
            const auto operated = co_await client->write(breaker, on);
            outcomes.push_back(operated ? "ok" : operated.error().to_string());
          } else {
            const auto read = co_await client->read_all();
            outcomes.push_back(read ? "ok" : read.error().to_string());
          }
        }
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        for (const auto& c : cases) {
          const std::string request = co_await peer.read_request();
          // An operate's answer echoes its object (status success); a read's holds an analog input.
          const std::string objects = c.operate ? request.substr(5) : " 1E 01 00 00 00 01 E8 03 00 00";
          co_await peer.send(answer_control(request) + " 81 00 " + c.iin2 + objects);
        }
      });
  ASSERT_EQ(outcomes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcomes[i], cases[i].expected)
        << (cases[i].operate ? "operate" : "read") << " IIN2 " << cases[i].iin2;
  }
}

// Wireshark's own dissector reads every frame the master sent and received in a traced exchange
// (confirms, multi-fragment answers, the restart clearing) with sound checks and the functions meant.
TEST_F(StandardMasterTest, TsharkReadsTheTracedExchangesAsMeant) {
  if (!tavrin::test::have_tshark())
    GTEST_SKIP() << "tshark is not installed here (scripts/setup installs it)";
  auto tracer = std::make_shared<FrameTracer>();
  tracer->set_enabled(true);
  MasterMonitor monitor;
  monitor.tracer = tracer;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect(monitor);
        const auto read = co_await client->read_all();
        EXPECT_TRUE(read.has_value());
        const auto restarted = co_await client->send_restart(Dnp3Client::Restart::Cold);
        EXPECT_TRUE(restarted.has_value());
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        co_await peer.read_request();
        co_await peer.send("A0 81 00 00 02 01 17 01 03 81");
        co_await peer.read_request();
        co_await peer.send("41 81 00 00 1E 01 00 00 01 01 E8 03 00 00 01 30 F8 FF FF");
        co_await peer.read_request();
        co_await peer.send("C1 81 80 00 34 02 07 01 E8 03");
        co_await peer.read_request();
        co_await peer.send("C2 81 00 00");
      });
  const auto batch = tracer->take_batch();
  ASSERT_FALSE(batch.frames.empty());
  const auto functions = tshark_fields(batch, "-e dnp3.al.func");
  // Read, its two answers with the confirm between, cold restart and its answer, the clearing
  // write and its answer.
  EXPECT_EQ(functions, (std::vector<std::string>{"1", "129", "0", "129", "13", "129", "2", "129"}));
}

// Wireshark's own dissector reads the controls and both time procedures as meant: select, then
// operate of the same control relay output block, the delay measurement and its g50v1 write,
// record current time and its g50v3 write.
TEST_F(StandardMasterTest, TsharkReadsTheControlsAndTheTimeProcedures) {
  if (!tavrin::test::have_tshark())
    GTEST_SKIP() << "tshark is not installed here (scripts/setup installs it)";
  auto tracer = std::make_shared<FrameTracer>();
  tracer->set_enabled(true);
  MasterMonitor monitor;
  monitor.tracer = tracer;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect(monitor);
        const Dnp3Point breaker{"breaker", 12, 1, 3, 1.0};
        const Dnp3Value on{breaker, 1.0};
        EXPECT_TRUE((co_await client->write(breaker, on, true)).has_value());
        EXPECT_TRUE((co_await client->time_sync(request::TimeProcedure::NonLan)).has_value());
        EXPECT_TRUE((co_await client->time_sync(request::TimeProcedure::Lan)).has_value());
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        for (int i = 0; i < 2; ++i) {  // select, operate: the echo of the object
          const std::string request = co_await peer.read_request();
          co_await peer.send(answer_control(request) + " 81 00 00" + request.substr(5));
        }
        const std::string measure = co_await peer.read_request();
        co_await peer.send(answer_control(measure) + " 81 00 00 34 02 07 01 05 00");
        for (int i = 0; i < 3; ++i) {  // the write, record current time, the write
          const std::string request = co_await peer.read_request();
          co_await peer.send(answer_control(request) + " 81 00 00");
        }
      });
  const auto batch = tracer->take_batch();
  ASSERT_FALSE(batch.frames.empty());
  // Function and objects of each fragment: the echoed command, the delay, the two time objects.
  EXPECT_EQ(
      tshark_fields(batch, "-e dnp3.al.func -e dnp3.al.obj"),
      (std::vector<std::string>{"3\t0x0c01", "129\t0x0c01", "4\t0x0c01", "129\t0x0c01", "23\t", "129\t0x3402",
                                "2\t0x3201", "129\t", "24\t", "129\t", "2\t0x3203", "129\t"}));
}

// A session traced at both ends, as the export writes it: Wireshark's own dissector finds every
// check sound and reads each frame's direction and function as the back end's trace does.
TEST_F(StandardMasterTest, TheExportOfBothEndsReadsInWiresharkAsInTheTrace) {
  if (!tavrin::test::have_tshark())
    GTEST_SKIP() << "tshark is not installed here (scripts/setup installs it)";
  auto tracer = std::make_shared<FrameTracer>();
  tracer->set_enabled(true);
  MasterMonitor monitor;
  monitor.tracer = tracer;
  // The answer to a request of sequence `seq`, its control asking for a confirm where `con`.
  const auto answer = [](const std::string& request, bool con, const std::string& objects) {
    const Octets octets = hex(request);
    const auto control = static_cast<std::uint8_t>(0xC0 | (con ? 0x20 : 0) | (octets[0] & 0x0F));
    return to_hex(Octets{control}) + " 81 00 00" + (objects.empty() ? "" : " " + objects);
  };
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect(monitor);
        EXPECT_TRUE((co_await client->read_all()).has_value());
        const Dnp3Point operated{.name = "BO1", .group = 12, .variation = 1, .index = 1};
        const Dnp3Value on{.point = operated, .value = 1.0};
        EXPECT_TRUE((co_await client->write(operated, on)).has_value());
        const std::vector<Dnp3Point> tags;
        EXPECT_TRUE((co_await client->scan_events(1, tags)).has_value());
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        peer.tap.emplace(tracer, TraceEnd::Outstation, *find_wire_profile("ieee1815"));
        const auto poll = co_await peer.read_request();
        co_await peer.send(answer(poll, false, "01 02 00 00 01 81 01 1E 01 00 00 00 21 E8 03 00 00"));
        // The operate's echo: its objects as they came, after the answer's header.
        const auto operate = co_await peer.read_request();
        co_await peer.send(answer(operate, false, operate.substr(6)));
        const auto scan = co_await peer.read_request();
        co_await peer.send(answer(scan, true, "02 02 17 01 03 81 00 68 E5 CF 8B 01"));
        co_await peer.read_request();  // the confirm
      });
  const auto functions =
      tavrin::test::check_export_against_trace(tracer->kept(), acceptor_.local_endpoint().port());
  // Each request once, though both ends traced it: the poll, the operate, the scan and its confirm.
  EXPECT_EQ(functions, (std::vector<std::string>{"1", "129", "5", "129", "1", "129", "0"}));
}

}  // namespace
}  // namespace dnp3
