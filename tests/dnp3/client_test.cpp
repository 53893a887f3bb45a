/*
 * Tests the DNP3 master by running it against an outstation over loopback TCP. In most tests two
 * coroutines run together: one calls the client, the other plays the outstation through Peer,
 * answering the link reset and then sending chosen octets. Each script counts on the client's
 * sequence numbers starting at 0 on a new connection, so the order of requests and replies
 * matters. Results are turned into text and compared with the exact messages. The last groups use
 * the project's own outstation server, whose database is examined under its lock, and check the
 * hints derived from recorded failures.
 */
#include "dnp3/client.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dnp3/application.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/server.hpp"
#include "dnp3/transport.hpp"
#include "support/hex.hpp"
#include "support/log_capture.hpp"

namespace dnp3 {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tavrin::test::hex;
using tavrin::test::LogCapture;
using tavrin::test::to_hex;

// The two addresses differ, so swapped source and destination fields show up: in a master's frame
// the destination reads 0A 00 and the source 01 00.
constexpr std::uint16_t kMaster = 1;
constexpr std::uint16_t kOutstation = 10;

// Waits that should end at once still get room on a loaded machine; the time-out cases use a
// short bound so they cost a fraction of a second each.
constexpr Dnp3Timeouts kTimeouts{.connect = 3s, .response = 3s};
// Only the response bound is short. It appears in the expected messages as 0.15s, so changing it
// means changing those texts as well.
constexpr Dnp3Timeouts kShortTimeouts{.connect = 3s, .response = 150ms};
// No test may hang: every run of a script gives up after this.
constexpr auto kTestBound = 10s;

// Reduces a result of any type to one string, so that success and each kind of failure can be
// compared in a single expectation.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().to_string();
}

// Keeps warnings only, so messages logged at other levels do not disturb the comparisons.
std::vector<std::string> warnings(const LogCapture& log) {
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) {
    if (line.level == spdlog::level::warn) texts.push_back(line.text);
  }
  return texts;
}

// ---- The outstation end of a script: raw octets on a plain socket ------------------------------

Dnp3Frame outstation_frame(std::vector<std::uint8_t> data, std::uint16_t source = kOutstation,
                           std::uint16_t destination = kMaster) {
  // A data frame travelling from outstation to master: dir is false here, while the master's own
  // frames have it set. The addresses can be overridden to forge frames from or to someone else.
  return {.data = std::move(data),
          .destination = destination,
          .source = source,
          .dir = false,
          .fcb = true,
          .fcv = true,
          .function = 0};
}

// The frames that carry `fragment` from `source` to `destination`.
std::vector<std::uint8_t> frames_of(std::span<const std::uint8_t> fragment,
                                    std::uint16_t source = kOutstation, std::uint16_t destination = kMaster) {
  // Splits the fragment into transport segments, puts each one's header octet in front of its
  // data, and appends the encoded frames one after another. The result is a plain octet stream
  // that can be sent whole or cut anywhere.
  std::vector<std::uint8_t> octets;
  for (const auto& segment : segment_asdu(fragment)) {
    std::vector<std::uint8_t> data;
    data.reserve(1 + segment.data.size());
    data.push_back(transport_header_octet(segment));
    data.insert(data.end(), segment.data.begin(), segment.data.end());
    encode_into(outstation_frame(std::move(data), source, destination), octets);
  }
  return octets;
}

// Builds the four-octet fragment header and puts it before the objects. The sequence is masked, so
// a caller may pass the whole control octet of a request: 0xC1 gives the same answer as 1. The
// last two header octets, the indications, stay zero.
std::vector<std::uint8_t> fragment(FunctionCode function, std::uint8_t seq,
                                   std::vector<std::uint8_t> objects = {}) {
  const std::array<std::uint8_t, kFragmentHeaderSize> header{
      static_cast<std::uint8_t>(function), static_cast<std::uint8_t>(kAppControlFirFin | (seq & kAppSeqMask)),
      0, 0};
  objects.insert(objects.begin(), header.begin(), header.end());
  return objects;
}

std::vector<std::uint8_t> response(std::uint8_t seq, std::vector<std::uint8_t> objects = {}) {
  return fragment(FunctionCode::Response, seq, std::move(objects));
}

// Group 30 variation 4 (floats) from index `start` on.
std::vector<std::uint8_t> analog_object(std::uint8_t start, const std::vector<float>& values) {
  // The range is one octet each for start and stop, with stop = start + count - 1: three values
  // from index 0 give 0 and 2. The list must not be empty, because stop would then lie before
  // start, and the last index must fit in one octet.
  std::vector<std::uint8_t> octets{30, 4, kQualifierStartStop8, start,
                                   static_cast<std::uint8_t>(start + values.size() - 1)};
  for (const float value : values) {
    // The float's bits are sent low octet first: 1.5 is 0x3FC00000 and becomes 00 00 C0 3F.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) octets.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return octets;
}

Dnp3Point analog_tag(std::uint16_t index) {
  return {.name = "AI" + std::to_string(index), .group = 30, .variation = 4, .index = index};
}

// Takes the values as arguments rather than as a braced list, so it can be called inside a
// co_await expression despite the compiler trouble described below.
template <class... Values>
std::vector<std::uint8_t> analog_values(std::uint8_t start, Values... values) {
  return analog_object(start, std::vector<float>{static_cast<float>(values)...});
}

Dnp3Point binary_tag(std::uint16_t index) {
  return {.name = "BO" + std::to_string(index), .group = 12, .variation = 1, .index = index};
}

// The point is left empty because write() is given its target separately.
Dnp3Value value_of(double value) {
  return {.point = {}, .value = value};
}

// g++ 12 mishandles braced temporaries inside a co_await expression (a braced list does not
// compile; a braced argument of class type reaches the coroutine corrupted), so scripts build
// them here.
const std::vector<Dnp3Point> kNoTags;

// Copies the half-open range [from, to), so consecutive slices that share a bound join up without
// gap or overlap.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& octets, std::size_t from, std::size_t to) {
  return {octets.begin() + static_cast<std::ptrdiff_t>(from),
          octets.begin() + static_cast<std::ptrdiff_t>(to)};
}

template <class... Indices>
std::vector<Dnp3Point> analog_tags(Indices... indices) {
  return {analog_tag(static_cast<std::uint16_t>(indices))...};
}

// Drops the points and keeps the numbers in order, for comparing a whole read at once. A NaN among
// them would make such a comparison fail, so tests expecting one check it separately.
std::vector<double> values_of(const std::vector<Dnp3Value>& values) {
  std::vector<double> out;
  for (const auto& value : values) out.push_back(value.value);
  return out;
}

// The outstation's answer to the link reset. A connect needs a frame like this before it succeeds.
std::vector<std::uint8_t> link_status() {
  return encode(outstation_frame({0x0B, 0x00}));
}

// The outstation's end of one connection, working on octets and frames without using the client.
// Its coroutines throw when a read or write fails, which ends the script and reaches the test
// through the future that finish() waits on.
struct Peer {
  tcp::socket socket;

  awaitable<std::vector<std::uint8_t>> read_frame_octets() {
    std::vector<std::uint8_t> octets(kFrameHeaderSize);
    co_await asio::async_read(socket, asio::buffer(octets), asio::use_awaitable);
    // The length octet at position 2 decides how much is still to come, check octets included, so
    // the second read ends exactly at the frame's end and the next call starts on a fresh header.
    octets.resize(kFrameHeaderSize + frame_remainder_length(octets[2]));
    co_await asio::async_read(
        socket, asio::buffer(octets.data() + kFrameHeaderSize, octets.size() - kFrameHeaderSize),
        asio::use_awaitable);
    co_return octets;
  }

  awaitable<Dnp3Frame> read_frame() {
    const auto octets = co_await read_frame_octets();
    auto frame = decode(octets);
    // A bad frame from the master ends the script with an exception rather than a hang while it
    // waits for more.
    if (!frame) throw std::runtime_error("master sent a bad frame: " + frame.error().message);
    co_return std::move(*frame);
  }

  // The fragment of the next request, however many frames carry it.
  awaitable<std::vector<std::uint8_t>> read_request() {
    // The reassembler lives for one request. Frames are fed in until it returns a complete
    // fragment; a frame without a transport segment is passed over.
    TransportReassembler reassembler;
    for (;;) {
      const auto frame = co_await read_frame();
      if (auto segment = read_transport_segment(frame.data)) {
        if (auto request = reassembler.process(std::move(*segment))) co_return std::move(*request);
      }
    }
  }

  // Takes the octets by value, so they stay in this coroutine's frame until the asynchronous write
  // has finished, even if the caller passed a temporary.
  awaitable<void> send(std::vector<std::uint8_t> octets) {
    co_await asio::async_write(socket, asio::buffer(octets), asio::use_awaitable);
  }

  // Holds the connection until the master drops it, discarding whatever it still sends.
  awaitable<void> until_closed() {
    // Errors come back as values through as_tuple, and any of them, an orderly close or a reset,
    // counts as the end. The contents of the buffer are thrown away.
    std::array<std::uint8_t, 64> discard{};
    for (;;) {
      const auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // True when the master sends nothing more within `quiet`.
  awaitable<bool> silent_for(std::chrono::milliseconds quiet) {
    // Looks at the number of waiting octets without reading them, so anything that did arrive is
    // still there for the next read.
    asio::steady_timer timer(socket.get_executor(), quiet);
    co_await timer.async_wait(asio::use_awaitable);
    co_return socket.available() == 0;
  }
};

// Runs the master and a scripted outstation on a pool of two threads, as the application does.
class ClientTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port. The threads start in the constructor's body, after
  // every member is initialised; by then work_ exists and keeps run() from returning while nothing
  // is scheduled yet.
  ClientTest() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Joins the threads before the context and the acceptor they use are destroyed.
  ~ClientTest() override { stop(); }

  // Asks the acceptor for its port on each call, so it has to be called while the acceptor is
  // open.
  Dnp3Config config() const {
    return {.id = "test",
            .host = "127.0.0.1",
            .port = acceptor_.local_endpoint().port(),
            .master_address = kMaster,
            .outstation_address = kOutstation};
  }

  // Both sides at once; both must finish within the test bound.
  template <class MasterSide, class OutstationSide>
  void run(MasterSide master_side, OutstationSide outstation_side) {
    auto master = asio::co_spawn(io_, std::move(master_side), asio::use_future);
    auto outstation = asio::co_spawn(io_, std::move(outstation_side), asio::use_future);
    // The outstation is waited for first, so when both sides fail, its exception is the one the
    // test reports.
    finish(outstation);
    finish(master);
  }

  // For tests where the master needs no scripted partner, either because no connection is expected
  // or because a real server answers.
  template <class MasterSide>
  void run(MasterSide master_side) {
    auto master = asio::co_spawn(io_, std::move(master_side), asio::use_future);
    finish(master);
  }

  // Accepts the master and answers its link reset.
  awaitable<Peer> accept() {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    Peer peer{std::move(socket)};
    // Every scripted connection also checks the reset octets here. The master's connect does not
    // return until the link status below has arrived.
    const auto reset = co_await peer.read_frame_octets();
    EXPECT_EQ(to_hex(reset), to_hex(encode(build_link_reset_frame(kMaster, kOutstation))));
    co_await peer.send(link_status());
    co_return peer;
  }

  // Throws when connecting fails, so scripts that are about later exchanges need no check of their
  // own.
  awaitable<std::unique_ptr<Dnp3Client>> connect(Dnp3Timeouts timeouts = kTimeouts) {
    auto client = co_await Dnp3Client::connect(config(), timeouts);
    if (!client) throw std::runtime_error("connect failed: " + client.error().to_string());
    co_return std::move(*client);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;

 private:
  void stop() {
    // Releasing the guard and stopping the context let both threads return. Clearing the vector
    // makes a second call harmless, which happens when finish() has already stopped everything and
    // the destructor calls again.
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  template <class T>
  void finish(std::future<T>& future) {
    if (future.wait_for(kTestBound) != std::future_status::ready) {
      // Nothing may run on after the test's locals are gone.
      stop();
      throw std::runtime_error("script did not finish in time");
    }
    // Rethrows whatever the coroutine threw, which turns a failure in a script into a failure of
    // the test.
    future.get();
  }

  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// ---- Connecting --------------------------------------------------------------------------------

// Points of small indices are kept by index, the others hashed: either way a point is found by its
// type and index alone, a later report of it replaces the earlier, and a clear forgets them all.
TEST(PointMap, FindsWhatWasFiledAndNothingElse) {
  // Six indices in two types give 12 points. The indices 8 and 8193 are neighbours of filed ones
  // but are not filed themselves, so a lookup that ignores part of the key would be caught by
  // them.
  const std::uint16_t indices[] = {0, 7, 8191, 8192, 40000, 65535};
  const std::pair<std::uint8_t, std::uint8_t> types[] = {{1, 2}, {30, 4}};
  PointMap map;
  // The second round repeats the first on a map that has been used and cleared, where storage kept
  // from before could let old entries through.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    map.clear();
    EXPECT_TRUE(map.empty());
    for (const auto& [group, variation] : types) {
      for (const auto index : indices) {
        map.insert_or_assign({.value = 1.0, .index = index, .group = group, .variation = variation});
        // Overwrites the 1.0 filed just before: index 7 must end up as 7.5, and the size must
        // count it once.
        map.insert_or_assign({.value = index + 0.5, .index = index, .group = group, .variation = variation});
      }
    }
    EXPECT_EQ(map.size(), std::size(indices) * std::size(types));
    for (const auto& [group, variation] : types) {
      for (const auto index : indices) {
        const auto* found = map.find({group, variation, index});
        ASSERT_NE(found, nullptr) << int{group} << " " << index;
        EXPECT_EQ(found->value, index + 0.5);
        EXPECT_EQ(found->index, index);
      }
      EXPECT_EQ(map.find({group, variation, 8}), nullptr);
      EXPECT_EQ(map.find({group, variation, 8193}), nullptr);
    }
    EXPECT_EQ(map.find({20, 1, 0}), nullptr);
    // Group 1 is present with variation 2 only, so the variation has to take part in the match.
    EXPECT_EQ(map.find({1, 1, 0}), nullptr);
  }
  map.clear();
  map.insert_or_assign({.value = 2.0, .index = 7, .group = 30, .variation = 4});
  EXPECT_EQ(map.size(), 1u);
  // This point was filed in both rounds, with the same index as the one just inserted. Finding it
  // now would mean that the clear left it behind.
  EXPECT_EQ(map.find({1, 2, 7}), nullptr);
  EXPECT_EQ(map.find({30, 4, 8192}), nullptr);
  ASSERT_NE(map.find({30, 4, 7}), nullptr);
  EXPECT_EQ(map.find({30, 4, 7})->value, 2.0);
}

TEST(LinkResetFrame, IsTheTwelveOctetsTheOutstationRecognises) {
  // After the start octets, 07 counts the control octet F0, two addresses of two octets each, and
  // the two data octets C0 01: 1 + 4 + 2. The check octets 5B D9 are not counted.
  EXPECT_EQ(to_hex(encode(build_link_reset_frame(1, 10))), "05 64 07 F0 0A 00 01 00 C0 01 5B D9");
}

// Names, shortened forms and unbracketed IPv6 are all refused with the host and port joined as
// written. The refusal comes before any connection, so no outstation takes part.
TEST_F(ClientTest, HostsMustBeAddressLiterals) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string expected;
  };
  const Case cases[] = {
      {"localhost", 20000, "Invalid config: Invalid address 'localhost:20000': invalid IP address syntax"},
      {"::1", 20000, "Invalid config: Invalid address '::1:20000': invalid IP address syntax"},
      {"127.0.0.1:80", 20000,
       "Invalid config: Invalid address '127.0.0.1:80:20000': invalid IP address syntax"},
      {"", 1, "Invalid config: Invalid address ':1': invalid IP address syntax"},
      {"127.1", 20000, "Invalid config: Invalid address '127.1:20000': invalid IP address syntax"},
      {"[127.0.0.1]", 20000,
       "Invalid config: Invalid address '[127.0.0.1]:20000': invalid IP address syntax"},
  };
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      Dnp3Config config{.id = "test", .host = c.host, .port = c.port};
      EXPECT_EQ(outcome(co_await Dnp3Client::connect(config)), c.expected) << c.host;
    }
  });
}

// Needs an acceptor of its own, as the fixture's listens on IPv4. Each step runs only if the
// previous one succeeded, and a machine without an IPv6 loopback skips the test instead of failing
// it.
TEST_F(ClientTest, ConnectsToABracketedIpv6Literal) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(io_);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  Dnp3Config config{.id = "test", .host = "[::1]", .port = acceptor.local_endpoint().port()};
  run([&]() -> awaitable<void> { EXPECT_EQ(outcome(co_await Dnp3Client::connect(config, kTimeouts)), "ok"); },
      [&]() -> awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        Peer peer{std::move(socket)};
        // The reset is read but not compared. accept() cannot be used here, since it waits on the
        // fixture's acceptor and expects the addresses that config() sets.
        co_await peer.read_frame_octets();
        co_await peer.send(link_status());
      });
}

TEST_F(ClientTest, RefusedConnectionIsReported) {
  const auto port = acceptor_.local_endpoint().port();
  // The port was in use by this process a moment ago and now has no listener, so the system
  // refuses the connection at once.
  acceptor_.close();
  Dnp3Config config{.id = "test", .host = "127.0.0.1", .port = port};
  run([&]() -> awaitable<void> {
    EXPECT_EQ(outcome(co_await Dnp3Client::connect(config, kTimeouts)),
              "Connection failed: DNP3 connection failed: Connection refused");
  });
}

// Any one well-formed frame answers the link reset, whoever it claims to be from; anything else
// fails the connect with the frame's own error.
TEST_F(ClientTest, LinkResetReply) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    bool close_after;
    std::string expected;
  };
  // Well formed but otherwise wrong: unknown source and destination, the master's direction bit
  // and another function. It must still pass as an answer to the link reset.
  Dnp3Frame strange = outstation_frame({}, 77, 99);
  strange.dir = true;
  strange.function = 0x0B;
  const Case cases[] = {
      {"link status", encode(outstation_frame({0x0B, 0x00})), false, "ok"},
      {"any addresses and control", encode(strange), false, "ok"},
      {"a whole response", frames_of(response(0)), false, "ok"},
      {"bad start octets", hex("05 65 05 00 00 00 00 00 00 00"), false,
       "Read failed: Invalid DNP3 start bytes"},
      {"silence", {}, false, "Timeout: DNP3 link reset timeout (0.15s)"},
      {"closed", {}, true, "Read failed: Read frame header failed: early eof"},
      {"closed mid-frame", hex("05 64 05 30"), true, "Read failed: Read frame body failed: early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(
        [&]() -> awaitable<void> {
          EXPECT_EQ(outcome(co_await Dnp3Client::connect(config(), kShortTimeouts)), c.expected);
        },
        [&]() -> awaitable<void> {
          auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
          Peer peer{std::move(socket)};
          // The reset is taken off the socket before anything is closed. Closing with unread
          // octets would reset the connection, and the master would then see an error other than
          // the early end expected here.
          co_await peer.read_frame_octets();
          if (!c.reply.empty()) co_await peer.send(c.reply);
          if (c.close_after) {
            peer.socket.close();
          } else {
            // Keeps the connection open, so that in the silent case the master's own time-out is
            // what ends the wait.
            co_await peer.until_closed();
          }
        });
  }
}

// A listener whose backlog is full never completes a handshake, so the connect can only time out.
TEST_F(ClientTest, ConnectGivesUpOnAnUnansweredHandshake) {
  tcp::acceptor full(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Shrinks the backlog as far as the system allows. A few connections may still fit, so four
  // fillers are started to use up what room there is.
  full.listen(0);
  std::vector<tcp::socket> fillers;
  // Reserved in advance, so the vector does not move sockets that have a connect pending.
  fillers.reserve(4);
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(io_).async_connect(full.local_endpoint(), [](boost::system::error_code) {});
  }
  Dnp3Config config{.id = "test", .host = "127.0.0.1", .port = full.local_endpoint().port()};
  run([&]() -> awaitable<void> {
    const Dnp3Timeouts quick{.connect = 200ms, .response = 200ms};
    const auto result = co_await Dnp3Client::connect(config, quick);
    EXPECT_EQ(outcome(result), "Timeout: DNP3 connection timeout (0.2s)");
  });
}

// ---- Every operation's failures, in the user's words -------------------------------------------

using Operation = std::function<awaitable<std::string>(Dnp3Client&)>;

// One client operation together with the texts its failures must give. The tests below run every
// operation through the same replies, so a new operation gets full coverage by adding an entry.
struct OperationCase {
  const char* name;
  Operation run;
  std::string timeout;         // the text when nothing answers
  // Empty for operations that pass the frame error on unchanged. The two writes have a prefix
  // here, and UnparsableAnswers uses that to tell them from the rest.
  std::string read_failure;    // what a frame error is wrapped in
  std::string wrong_function;  // the result when a Read fragment answers
};

// Built once and returned by reference. The lambdas capture nothing and receive the client as an
// argument, so the caller has to keep the client alive until the returned coroutine has finished.
const std::vector<OperationCase>& operation_cases() {
  static const std::vector<OperationCase> cases{
      {"read",
       [](Dnp3Client& c) -> awaitable<std::string> { co_return outcome(co_await c.read(analog_tags(0))); },
       "Timeout: DNP3 read timeout (0.15s)", "", "Read failed: Expected RESPONSE, got Read"},
      {"scan_events",
       [](Dnp3Client& c) -> awaitable<std::string> {
         co_return outcome(co_await c.scan_events(1, analog_tags(0)));
       },
       "Timeout: DNP3 event scan timeout (0.15s)", "", "Read failed: Expected RESPONSE, got Read"},
      {"write",
       [](Dnp3Client& c) -> awaitable<std::string> {
         co_return outcome(co_await c.write(binary_tag(3), value_of(1)));
       },
       "Timeout: DNP3 direct operate timeout (0.15s)", "Write failed: DNP3 direct operate failed: ", "ok"},
      {"write_analog",
       [](Dnp3Client& c) -> awaitable<std::string> { co_return outcome(co_await c.write_analog(2, 50.0)); },
       "Timeout: DNP3 analog direct operate timeout (0.15s)",
       "Write failed: DNP3 analog direct operate failed: ", "ok"},
      {"time_sync",
       [](Dnp3Client& c) -> awaitable<std::string> { co_return outcome(co_await c.time_sync()); },
       "Timeout: DNP3 time sync timeout (0.15s)", "",
       "Read failed: Expected RESPONSE for time sync, got Read"},
      {"freeze_counters",
       [](Dnp3Client& c) -> awaitable<std::string> { co_return outcome(co_await c.freeze_counters()); },
       "Timeout: DNP3 freeze timeout (0.15s)", "", "Read failed: Expected RESPONSE for freeze, got Read"},
      {"cold restart",
       [](Dnp3Client& c) -> awaitable<std::string> {
         co_return outcome(co_await c.send_restart(Dnp3Client::Restart::Cold));
       },
       "Timeout: DNP3 restart timeout (0.15s)", "", "Read failed: Expected RESPONSE for restart, got Read"},
      {"warm restart",
       [](Dnp3Client& c) -> awaitable<std::string> {
         co_return outcome(co_await c.send_restart(Dnp3Client::Restart::Warm));
       },
       "Timeout: DNP3 restart timeout (0.15s)", "", "Read failed: Expected RESPONSE for restart, got Read"},
  };
  return cases;
}

// What the scripted outstation does after reading the request.
struct Reply {
  // Appears in the trace of a failing case. Empty octets mean that nothing is sent before the
  // connection is held open or closed.
  const char* name;
  std::vector<std::uint8_t> octets;
  bool close_after = false;
};

class OperationFailures : public ClientTest {
 protected:
  // Connects, runs `op` once and answers its request with `reply`; the operation's result text.
  std::string answer_with(const OperationCase& op, const Reply& reply, Dnp3Timeouts timeouts = kTimeouts) {
    // Each call opens a new connection, so the operation's request has sequence number 0, and the
    // replies in the tests are written with that number.
    std::string result;
    run(
        [&]() -> awaitable<void> {
          auto client = co_await connect(timeouts);
          result = co_await op.run(*client);
        },
        [&]() -> awaitable<void> {
          auto peer = co_await accept();
          // The whole request is consumed first, so the reply cannot be taken for something that
          // arrived early, and closing afterwards is an orderly end of stream.
          co_await peer.read_request();
          if (!reply.octets.empty()) co_await peer.send(reply.octets);
          if (reply.close_after) {
            peer.socket.close();
          } else {
            co_await peer.until_closed();
          }
        });
    return result;
  }
};

TEST_F(OperationFailures, FrameErrorsEndTheExchange) {
  auto corrupted = frames_of(response(0));
  corrupted.back() ^= 0xFF;
  const auto decoded = decode(corrupted);
  ASSERT_FALSE(decoded.has_value());
  // The message contains both check values, so it is taken from decoding the same damaged octets
  // instead of being written out. The assertion below at least fixes how it begins.
  const std::string crc_text = decoded.error().message;
  ASSERT_TRUE(crc_text.starts_with("CRC mismatch at offset 3: ")) << crc_text;

  const Reply replies[] = {
      {"bad start octets", hex("05 65 05 30 01 00 0A 00 00 00")},
      {"frame without data", encode(outstation_frame({}))},
      {"check mismatch", corrupted},
      {"closed before answering", {}, true},
      {"closed mid-frame", hex("05 64 0A 30 01 00"), true},
  };
  // Parallel to replies: entry i is the error that reply i must cause. A reply closed before any
  // octet fails in the header, and one closed after the header fails in the body.
  const std::string details[] = {
      "Read failed: Invalid DNP3 start bytes",
      "Read failed: Empty frame data",
      "Read failed: " + crc_text,
      "Read failed: Read frame header failed: early eof",
      "Read failed: Read frame body failed: early eof",
  };
  for (const auto& op : operation_cases()) {
    for (std::size_t i = 0; i < std::size(replies); ++i) {
      SCOPED_TRACE(std::string(op.name) + " / " + replies[i].name);
      // Eight operations by five replies. For write, a bad start gives "Write failed: DNP3 direct
      // operate failed: Read failed: Invalid DNP3 start bytes", while read gives the last part
      // alone.
      EXPECT_EQ(answer_with(op, replies[i]), op.read_failure + details[i]);
    }
  }
}

// The answer is complete and has the right sequence number, but its function is Read. The six
// operations that look at the function report it, each with its own wording, while the writes
// accept it.
TEST_F(OperationFailures, AnswersThatAreNotResponses) {
  for (const auto& op : operation_cases()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(answer_with(op, {"read", frames_of(fragment(FunctionCode::Read, 0))}), op.wrong_function);
  }
}

TEST_F(OperationFailures, UnparsableAnswers) {
  // The writes take any complete fragment as their answer.
  for (const auto& op : operation_cases()) {
    SCOPED_TRACE(op.name);
    const bool write = !op.read_failure.empty();
    // Three octets survive framing and reassembly, so the failure appears only when the fragment
    // is parsed as a response.
    EXPECT_EQ(answer_with(op, {"too short", frames_of(hex("81 C0 00"))}),
              write ? "ok" : "Read failed: ASDU parse error: ASDU too short: 3 bytes");
    EXPECT_EQ(answer_with(op, {"unknown function", frames_of(hex("00 C0 00 00"))}),
              write ? "ok" : "Read failed: ASDU parse error: Unknown function code: 0x00");
  }
}

TEST_F(OperationFailures, SilenceTimesOut) {
  for (const auto& op : operation_cases()) {
    SCOPED_TRACE(op.name);
    // Started before the connection is made, so the measured time includes connecting. That can
    // only lengthen it, and the lower bound still holds.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(answer_with(op, {"nothing", {}}, kShortTimeouts), op.timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - started, kShortTimeouts.response);
  }
}

TEST_F(OperationFailures, RightAnswersSucceed) {
  // Carries an object of group 52 that no tag asks for. It must not disturb any operation,
  // including the read and the scan, which find nothing for their tag and still succeed.
  const Reply restart{"restart", frames_of(hex("81 C0 02 00 34 01 07 01 10 27 00 00"))};
  for (const auto& op : operation_cases()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(answer_with(op, {"ack", frames_of(response(0))}), "ok");
    EXPECT_EQ(answer_with(op, restart), "ok");
  }
}

// ---- Sequence numbers and framing of requests --------------------------------------------------

TEST_F(ClientTest, SequenceNumbersWrapAfterFifteen) {
  std::vector<std::uint8_t> controls;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        // Seventeen exchanges use the numbers 0 to 15 and then 0 again: the sixteenth is sent as
        // CF and the seventeenth as C0.
        for (int i = 0; i < 17; ++i) EXPECT_EQ(outcome(co_await client->time_sync()), "ok");
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        for (int i = 0; i < 17; ++i) {
          const auto request = co_await peer.read_request();
          controls.push_back(request.at(1));
          // Passes the whole control octet on; the helper masks it down to the sequence number, so
          // each answer matches its request.
          co_await peer.send(frames_of(response(request.at(1))));
        }
      });
  ASSERT_EQ(controls.size(), 17u);
  EXPECT_EQ(controls[0], 0xC0);
  EXPECT_EQ(controls[15], 0xCF);
  EXPECT_EQ(controls[16], 0xC0);
}

// The first request is left unanswered. Its number is spent all the same, so the retry goes out as
// C1, and a late answer to the first could not be mistaken for the second's.
TEST_F(ClientTest, FailedExchangesStillTakeTheirNumber) {
  std::vector<std::uint8_t> controls;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect(kShortTimeouts);
        EXPECT_EQ(outcome(co_await client->freeze_counters()), "Timeout: DNP3 freeze timeout (0.15s)");
        EXPECT_EQ(outcome(co_await client->freeze_counters()), "ok");
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        controls.push_back((co_await peer.read_request()).at(1));
        const auto second = co_await peer.read_request();
        controls.push_back(second.at(1));
        co_await peer.send(frames_of(response(second.at(1))));
      });
  EXPECT_EQ(controls, (std::vector<std::uint8_t>{0xC0, 0xC1}));
}

TEST_F(ClientTest, LongRequestGoesOutAsTwoFramesInOneWrite) {
  std::vector<std::uint8_t> request(300);
  // A running pattern, so swapped, repeated or lost octets in the joined frames would show.
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i);
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        // Takes the connection itself out of the client's mutex in order to send raw octets, since
        // the operations build their own requests.
        auto connection = co_await client->inner.lock();
        EXPECT_EQ(outcome(co_await connection->send_asdu(request)), "ok");
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        const auto first = co_await peer.read_frame();
        const auto second = co_await peer.read_frame();
        for (const auto* frame : {&first, &second}) {
          EXPECT_EQ(frame->destination, kOutstation);
          EXPECT_EQ(frame->source, kMaster);
          EXPECT_TRUE(frame->dir && frame->fcb && frame->fcv);
          EXPECT_EQ(frame->function, 0);
        }
        // Each frame carries one transport octet and at most 249 octets of the fragment: 300 = 249
        // + 51.
        EXPECT_EQ(first.data.size(), 1 + 249u);
        EXPECT_EQ(second.data.size(), 1 + 51u);
        // Leaves the script before indexing empty data. The fatal assertions cannot do this inside
        // a coroutine, because they expand to a plain return, which a coroutine does not allow.
        if (first.data.empty() || second.data.empty()) co_return;
        EXPECT_EQ(first.data[0], transport_header::kFir);
        // The first segment has the first-segment mark and number 0, the second the final mark and
        // number 1.
        EXPECT_EQ(second.data[0], transport_header::kFin | 1);
        std::vector<std::uint8_t> joined(first.data.begin() + 1, first.data.end());
        joined.insert(joined.end(), second.data.begin() + 1, second.data.end());
        EXPECT_EQ(joined, request);
      });
}

// A peer that stops reading cannot hold a request's send open past the deadline either.
TEST_F(ClientTest, SendGivesUpAtTheDeadline) {
  // One mebibyte, far more than the small socket buffers set below can take, so the write has to
  // stall once the peer stops reading.
  const std::vector<std::uint8_t> request(1 << 20);
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        auto connection = co_await client->inner.lock();
        connection->stream.set_option(asio::socket_base::send_buffer_size(4096));
        // Set by hand because no operation runs here to set it; send_asdu works against the
        // deadline stored in the connection.
        connection->deadline = Dnp3Inner::Clock::now() + 150ms;
        const auto sent = co_await connection->send_asdu(request);
        // The timeout carries no text of its own at this level. The operation cases above show the
        // wording each operation gives.
        EXPECT_EQ(outcome(sent), "Timeout: ");
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        peer.socket.set_option(asio::socket_base::receive_buffer_size(4096));
        // Reads nothing more until the master gives up and closes.
        asio::steady_timer hold(peer.socket.get_executor(), 400ms);
        // Holds the socket open well past the 150 ms deadline, so the send ends through its own
        // time-out and not through a closed connection.
        co_await hold.async_wait(asio::use_awaitable);
      });
}

// Every master frame has the control octet F0, data frames included.
TEST_F(ClientTest, RequestFramesCarryTheMasterControlOctet) {
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        // A read without tags still sends its poll, which makes it the shortest way to get a data
        // frame.
        EXPECT_EQ(outcome(co_await client->read(kNoTags)), "ok");
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        const auto octets = co_await peer.read_frame_octets();
        // The length 0E is 14: five octets of control and addresses, one transport octet and the
        // eight-octet request.
        EXPECT_EQ(to_hex(std::vector<std::uint8_t>(octets.begin(), octets.begin() + 8)),
                  "05 64 0E F0 0A 00 01 00");
        co_await peer.send(frames_of(response(0)));
      });
}

// ---- Reading and matching tags -----------------------------------------------------------------

TEST_F(ClientTest, ReadAnswersEveryTagInOrder) {
  std::vector<Dnp3Value> values;
  std::vector<std::uint8_t> request;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        // The tags are out of order, one is repeated, and index 7 is not in the response. The
        // result must have one value per tag in this order: 9.0, NaN, 1.5, 9.0.
        auto result = co_await client->read(analog_tags(2, 7, 0, 2));
        EXPECT_EQ(outcome(result), "ok");
        if (result) values = *result;
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        request = co_await peer.read_request();
        // Index 2 twice: the later one counts.
        auto objects = analog_values(0, 1.5f, 2.5f, 3.5f);
        // A second object in the same response that covers index 2 alone and replaces the 3.5
        // reported before it.
        const auto again = analog_values(2, 9.0f);
        objects.insert(objects.end(), again.begin(), again.end());
        co_await peer.send(frames_of(response(0, objects)));
      });
  // The request is the integrity poll and names none of the tags; matching them is done on the
  // response.
  EXPECT_EQ(to_hex(request), "01 C0 00 00 3C 01 07 01");
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].point, analog_tag(2));
  EXPECT_EQ(values[0].value, 9.0);
  EXPECT_EQ(values[1].point, analog_tag(7));
  // A read marks a tag without a value as NaN and keeps its place in the list. Event scans leave
  // such tags out instead.
  EXPECT_TRUE(std::isnan(values[1].value));
  EXPECT_EQ(values[2].value, 1.5);
  EXPECT_EQ(values[3].value, 9.0);
}

// The map of decoded points is kept between polls; a point the next response lacks must not
// keep its earlier value, whether the next map grows or not.
TEST_F(ClientTest, EachReadSeesOnlyItsOwnResponse) {
  std::vector<std::vector<Dnp3Value>> reads;
  // Forty points against one or two in the earlier responses, so the kept map has to grow for the
  // third read.
  std::vector<float> many(40, 5.0f);
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        for (int i = 0; i < 3; ++i) {
          auto result = co_await client->read(analog_tags(0, 1, 39));
          EXPECT_EQ(outcome(result), "ok");
          if (result) reads.push_back(*result);
        }
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        (void)co_await peer.read_request();
        co_await peer.send(frames_of(response(0, analog_values(0, 1.5f, 2.5f))));
        (void)co_await peer.read_request();
        // Reports index 1 only. Index 0 had 1.5 in the previous response and has to come back as
        // NaN now.
        co_await peer.send(frames_of(response(1, analog_values(1, 7.5f))));
        (void)co_await peer.read_request();
        co_await peer.send(frames_of(response(2, analog_object(0, many))));
      });
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0][0].value, 1.5);
  EXPECT_EQ(reads[0][1].value, 2.5);
  EXPECT_TRUE(std::isnan(reads[0][2].value));
  EXPECT_TRUE(std::isnan(reads[1][0].value));
  EXPECT_EQ(reads[1][1].value, 7.5);
  EXPECT_TRUE(std::isnan(reads[1][2].value));
  EXPECT_EQ(reads[2][0].value, 5.0);
  EXPECT_EQ(reads[2][2].value, 5.0);
}

// A connection lays its polls out by the tags they name: a read with other tags (more, fewer, the
// same point twice, indices beyond the last) must be laid out afresh, and a read that fails must
// leave the caller's values as the last good read wrote them.
TEST_F(ClientTest, EachReadIntoAnswersItsOwnTags) {
  // Two tags, then three with index 5 named twice, then a single tag the response does not cover,
  // then the same list again for the read that fails.
  const std::vector<std::vector<Dnp3Point>> tag_lists{analog_tags(0, 1), analog_tags(5, 1, 5), analog_tags(3),
                                                      analog_tags(3)};
  std::vector<std::vector<Dnp3Value>> reads;
  std::string failure;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        // Shared by all four reads, so each read_into finds the previous result in it and has to
        // resize and overwrite it.
        std::vector<Dnp3Value> values;
        for (const auto& tags : tag_lists) {
          const auto read = co_await client->read_into(tags, values);
          if (!read) failure = outcome(read);
          reads.push_back(values);
        }
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        (void)co_await peer.read_request();
        co_await peer.send(frames_of(response(0, analog_values(0, 1.5f, 2.5f))));
        (void)co_await peer.read_request();
        co_await peer.send(frames_of(response(1, analog_values(0, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f))));
        (void)co_await peer.read_request();
        co_await peer.send(frames_of(response(2, analog_values(0, 7.0f))));
        (void)co_await peer.read_request();
        // Holds 8.0 for the requested tag but has the wrong function. The value must not reach the
        // caller, whose list stays as the third read left it.
        co_await peer.send(frames_of(fragment(FunctionCode::Read, 3, analog_values(3, 8.0f))));
      });
  ASSERT_EQ(reads.size(), 4u);
  const auto points = [](const std::vector<Dnp3Value>& values) {
    std::vector<Dnp3Point> out;
    for (const auto& value : values) out.push_back(value.point);
    return out;
  };
  EXPECT_EQ(points(reads[0]), tag_lists[0]);
  EXPECT_EQ(values_of(reads[0]), (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(points(reads[1]), tag_lists[1]);
  EXPECT_EQ(values_of(reads[1]), (std::vector<double>{5, 1, 5}));
  EXPECT_EQ(points(reads[2]), tag_lists[2]);
  ASSERT_EQ(reads[2].size(), 1u);
  EXPECT_TRUE(std::isnan(reads[2][0].value));
  EXPECT_EQ(failure, "Read failed: Expected RESPONSE, got Read");
  // The failed read changed neither the points nor the NaN.
  EXPECT_EQ(points(reads[3]), points(reads[2]));
  EXPECT_TRUE(std::isnan(reads[3][0].value));
}

TEST_F(ClientTest, EventScanAnswersOnlyTheTagsFound) {
  std::vector<Dnp3Value> first;
  std::vector<Dnp3Value> second;
  std::vector<std::string> requests;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        // Class 2 is requested as variation 3. The reply lists index 5 before index 3, yet the
        // result follows the order of the tags, and tag 1, which has no event, is left out.
        auto a = co_await client->scan_events(2, analog_tags(1, 3, 5));
        auto b = co_await client->scan_events(2, analog_tags(1));
        EXPECT_TRUE(a && b);
        if (a) first = *a;
        if (b) second = *b;
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        requests.push_back(to_hex(co_await peer.read_request()));
        // Events arrive with an index prefix.
        co_await peer.send(frames_of(response(0, hex("1E 04 17 02 05 00 00 80 3F 03 00 00 00 40"))));
        requests.push_back(to_hex(co_await peer.read_request()));
        // An empty response is a successful scan without events, not an error.
        co_await peer.send(frames_of(response(1)));
      });
  EXPECT_EQ(requests, (std::vector<std::string>{"01 C0 00 00 3C 03 07 01", "01 C1 00 00 3C 03 07 01"}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].point, analog_tag(3));
  EXPECT_EQ(first[0].value, 2.0);
  EXPECT_EQ(first[1].point, analog_tag(5));
  EXPECT_EQ(first[1].value, 1.0);
  EXPECT_TRUE(second.empty());
}

// Asked for every event, a scan keeps each report of a point (the outstation has forgotten them
// once answered), and those of points no tag names under a tag of their own; by default one value
// per tag, as before.
TEST_F(ClientTest, EventScanCanGiveEveryEventOfATag) {
  std::vector<std::vector<std::pair<int, double>>> scans;
  Dnp3Point untagged;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        for (const bool every : {true, false}) {
          // With every set, the second point is left without a tag to see what the scan makes of
          // it; otherwise both points are named.
          const auto tags = every ? analog_tags(3) : analog_tags(3, 5);
          const auto scanned = co_await client->scan_events(1, tags, every);
          EXPECT_TRUE(scanned);
          if (!scanned) co_return;
          auto& seen = scans.emplace_back();
          for (const auto& value : *scanned) seen.emplace_back(value.point.index, value.value);
          // The report that no tag names comes after those of the tags, so it is the last element.
          if (every) untagged = scanned->back().point;
        }
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        // Point 3 changed twice: 1.0, then 3.0.
        const auto events = hex("1E 04 17 03 03 00 00 80 3F 05 00 00 00 40 03 00 00 40 40");
        for (std::uint8_t seq = 0; seq < 2; ++seq) {
          (void)co_await peer.read_request();
          co_await peer.send(frames_of(response(seq, events)));
        }
      });
  ASSERT_EQ(scans.size(), 2u);
  // Events arrive as 3, 5, 3 and come out grouped: both reports of the tagged point in order of
  // arrival, then the untagged one, which gets an empty name and the type and index from the
  // response.
  EXPECT_EQ(scans[0], (std::vector<std::pair<int, double>>{{3, 1.0}, {3, 3.0}, {5, 2.0}}));
  EXPECT_EQ(untagged, (Dnp3Point{.name = "", .group = 30, .variation = 4, .index = 5}));
  ASSERT_EQ(scans[1].size(), 2u);
  EXPECT_EQ(scans[1][1], (std::pair<int, double>{5, 2.0}));
}

TEST_F(ClientTest, ResponseOverThreeFramesIsReassembled) {
  std::vector<float> analogs(150);
  // Quarters are exact in binary, so the floats can be compared for equality after the round trip.
  for (std::size_t i = 0; i < analogs.size(); ++i) analogs[i] = static_cast<float>(i) / 4;
  std::vector<Dnp3Point> tags;
  for (std::uint16_t i = 0; i < 150; ++i) tags.push_back(analog_tag(i));
  std::vector<Dnp3Value> values;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        auto result = co_await client->read(tags);
        EXPECT_EQ(outcome(result), "ok");
        if (result) values = *result;
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        co_await peer.read_request();
        // The fragment has 4 + 5 + 150 x 4 = 609 octets, which split into segments of 249, 249 and
        // 111.
        const auto frames = frames_of(response(0, analog_object(0, analogs)));
        // Three writes cut at arbitrary places, so reads end in the middle of frames.
        const std::size_t third = frames.size() / 3;
        co_await peer.send(slice(frames, 0, third));
        co_await peer.send(slice(frames, third, 2 * third));
        co_await peer.send(slice(frames, 2 * third, frames.size()));
      });
  ASSERT_EQ(values.size(), 150u);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i].value, analogs[i]) << i;
}

// ---- Direct operates ---------------------------------------------------------------------------

TEST_F(ClientTest, DirectOperateRequests) {
  struct Case {
    double value;
    std::uint16_t index;
    const char* request;
  };
  const Case cases[] = {
      {0.0, 7, "05 C0 00 00 0C 01 17 01 07 02 01 E8 03 00 00 00 00 00 00"},
      {-0.0, 7, "05 C1 00 00 0C 01 17 01 07 02 01 E8 03 00 00 00 00 00 00"},
      {1.0, 7, "05 C2 00 00 0C 01 17 01 07 01 01 E8 03 00 00 00 00 00 00"},
      {-3.5, 7, "05 C3 00 00 0C 01 17 01 07 01 01 E8 03 00 00 00 00 00 00"},
      {std::nan(""), 7, "05 C4 00 00 0C 01 17 01 07 01 01 E8 03 00 00 00 00 00 00"},
      {1.0, 300, "05 C5 00 00 0C 01 28 01 00 2C 01 01 01 E8 03 00 00 00 00 00 00"},
  };
  std::vector<std::string> requests;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        for (const auto& c : cases) {
          EXPECT_EQ(outcome(co_await client->write(binary_tag(c.index), value_of(c.value))), "ok");
        }
        EXPECT_EQ(outcome(co_await client->write_analog(2, 50.0)), "ok");
        EXPECT_EQ(outcome(co_await client->write_analog(256, 50.0)), "ok");
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        // Two more than the table has rows, for the analog writes that follow it. The count must
        // match the number of writes, or one side waits for the other.
        for (std::size_t i = 0; i < std::size(cases) + 2; ++i) {
          const auto request = co_await peer.read_request();
          requests.push_back(to_hex(request));
          co_await peer.send(frames_of(response(request.at(1))));
        }
      });
  ASSERT_EQ(requests.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(requests[i], cases[i].request) << i;
  EXPECT_EQ(requests[6], "05 C6 00 00 29 03 17 01 02 00 00 48 42 00");
  // From index 256 on the analog request changes to two-octet count and index as well: 28, 01 00,
  // 00 01.
  EXPECT_EQ(requests[7], "05 C7 00 00 29 03 28 01 00 00 01 00 00 48 42 00");
}

// ---- Late, unsolicited and foreign answers -----------------------------------------------------

TEST_F(ClientTest, LateAnswerIsSkippedByTheNextExchange) {
  LogCapture log;
  std::vector<Dnp3Value> values;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect(kShortTimeouts);
        EXPECT_EQ(outcome(co_await client->read(analog_tags(0))), "Timeout: DNP3 read timeout (0.15s)");
        auto result = co_await client->read(analog_tags(0));
        EXPECT_EQ(outcome(result), "ok");
        if (result) values = *result;
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        co_await peer.read_request();
        const auto second = co_await peer.read_request();
        // The request that timed out used number 0, so the repeated read has number 1, and that is
        // how the two answers sent next are told apart.
        EXPECT_EQ(second.at(1), 0xC1);
        co_await peer.send(frames_of(response(0, analog_values(0, 1.0f))));
        co_await peer.send(frames_of(response(1, analog_values(0, 2.0f))));
      });
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value, 2.0);
  EXPECT_EQ(
      warnings(log),
      (std::vector<std::string>{"Ignoring response to request 0 while awaiting the response to request 1"}));
}

TEST_F(ClientTest, UnsolicitedAndForeignFramesAreSkipped) {
  LogCapture log;
  std::vector<std::string> results;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        results.push_back(outcome(co_await client->time_sync()));
        results.push_back(outcome(co_await client->write_analog(1, 2.0)));
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        for (std::uint8_t seq = 0; seq < 2; ++seq) {
          co_await peer.read_request();
          // The skipped frames come before the real answer, so each exchange has to keep waiting
          // after every one of them.
          co_await peer.send(frames_of(fragment(FunctionCode::UnsolicitedResponse, 5)));
          // A read answered by another outstation, then a response addressed to another master.
          co_await peer.send(frames_of(fragment(FunctionCode::Read, seq), 11, kMaster));
          // Has the right source, function and sequence number, so the destination address alone
          // rules it out.
          co_await peer.send(frames_of(response(seq), kOutstation, 2));
          co_await peer.send(frames_of(response(seq)));
        }
      });
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok"}));
  const std::vector<std::string> per_exchange_0{
      "Ignoring unsolicited response (seq 5) while awaiting the response to request 0",
      "Ignoring frame from 11 to 1: expected outstation 10 to master 1",
      "Ignoring frame from 10 to 2: expected outstation 10 to master 1",
  };
  // The second exchange repeats the three warnings. Only the first of them names the awaited
  // request, so the other two are reused as they are.
  auto expected = per_exchange_0;
  expected.push_back("Ignoring unsolicited response (seq 5) while awaiting the response to request 1");
  expected.push_back(per_exchange_0[1]);
  expected.push_back(per_exchange_0[2]);
  EXPECT_EQ(warnings(log), expected);
}

// A bound that strikes inside a frame keeps what was read of it, so the next exchange finishes
// that frame instead of starting mid-frame.
TEST_F(ClientTest, TimeOutInsideAFrameKeepsTheStreamInStep) {
  std::vector<std::string> results;
  std::vector<Dnp3Value> values;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect(kShortTimeouts);
        results.push_back(outcome(co_await client->read(analog_tags(0))));
        // The write accepts any complete fragment as its answer, so this time-out also shows that
        // the half-received frame was not treated as one.
        results.push_back(outcome(co_await client->write(binary_tag(1), value_of(1))));
        auto result = co_await client->read(analog_tags(0));
        results.push_back(outcome(result));
        if (result) values = *result;
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        co_await peer.read_request();
        const auto late = frames_of(response(0, analog_values(0, 1.0f)));
        // Two octets of the header, then the header and part of the body: each time the master
        // gives up with a frame half-read.
        co_await peer.send(slice(late, 0, 2));
        const auto operate = co_await peer.read_request();
        co_await peer.send(slice(late, 2, 12));
        const auto last = co_await peer.read_request();
        EXPECT_EQ(operate.at(1), 0xC1);
        EXPECT_EQ(last.at(1), 0xC2);
        // The last read first completes the old frame, recognises it as the answer to request 0
        // and skips it; then its own answer follows. Had the first octets been dropped, this
        // remainder would have been read as a header.
        co_await peer.send(slice(late, 12, late.size()));
        co_await peer.send(frames_of(response(2, analog_values(0, 3.0f))));
      });
  EXPECT_EQ(results, (std::vector<std::string>{"Timeout: DNP3 read timeout (0.15s)",
                                               "Timeout: DNP3 direct operate timeout (0.15s)", "ok"}));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value, 3.0);
}

// Left in the stream as it stood: the next exchange reads a foreign function and reports it.
TEST_F(ClientTest, LateReadFragmentIsStillAnError) {
  std::vector<std::string> results;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        results.push_back(outcome(co_await client->time_sync()));
        results.push_back(outcome(co_await client->time_sync()));
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        co_await peer.read_request();
        co_await peer.send(frames_of(fragment(FunctionCode::Read, 0)));
        // The failed exchange used up number 0 and left the connection usable, so the second
        // request is answered as number 1 and succeeds.
        co_await peer.read_request();
        co_await peer.send(frames_of(response(1)));
      });
  EXPECT_EQ(results,
            (std::vector<std::string>{"Read failed: Expected RESPONSE for time sync, got Read", "ok"}));
}

// ---- One exchange at a time --------------------------------------------------------------------

TEST_F(ClientTest, ConcurrentOperationsNeverInterleave) {
  constexpr int kOperations = 6;
  // Sized in advance, so each operation writes to its own element and the vector is not resized
  // while they run.
  std::vector<std::string> results(kOperations);
  std::vector<std::uint8_t> order;
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        auto operation = [&](int i) -> awaitable<void> {
          if (i % 2 == 0) {
            results[i] = outcome(co_await client->read(analog_tags(0)));
          } else {
            results[i] = outcome(co_await client->write_analog(static_cast<std::uint16_t>(i), 1.0));
          }
        };
        // All six start at once on the pool and race for the connection.
        co_await (operation(0) && operation(1) && operation(2) && operation(3) && operation(4) &&
                  operation(5));
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        for (int i = 0; i < kOperations; ++i) {
          const auto request = co_await peer.read_request();
          order.push_back(request.at(1));
          // Nothing else may arrive while this request is unanswered.
          EXPECT_TRUE(co_await peer.silent_for(30ms));
          // The same reply serves both kinds of operation: reads find their point in it, and
          // writes take it as an acknowledgement.
          co_await peer.send(frames_of(response(request.at(1), analog_values(0, 4.0f))));
        }
      });
  // Numbers are in sending order, whichever operation wins the connection. The results are kept by
  // operation, so this does not depend on who went first.
  EXPECT_EQ(order, (std::vector<std::uint8_t>{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}));
  for (const auto& result : results) EXPECT_EQ(result, "ok");
}

// ---- Disconnecting -----------------------------------------------------------------------------

TEST_F(ClientTest, DisconnectClosesTheSendingSide) {
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        EXPECT_EQ(outcome(co_await client->disconnect()), "ok");
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        std::array<std::uint8_t, 1> octet{};
        const auto [ec, n] =
            co_await asio::async_read(peer.socket, asio::buffer(octet), asio::as_tuple(asio::use_awaitable));
        // An orderly end of stream, with no further octet before it.
        EXPECT_EQ(ec, asio::error::eof);
      });
}

TEST_F(ClientTest, DisconnectAfterAResetReportsTheShutdownError) {
  run(
      [&]() -> awaitable<void> {
        auto client = co_await connect();
        // The read fails because the peer closes with lingering switched on and set to zero, which
        // makes TCP send a reset. After that the socket is no longer connected, and disconnect
        // reports the error of its shutdown. Both texts end in the system's own error strings.
        EXPECT_EQ(outcome(co_await client->read(kNoTags)),
                  "Read failed: Read frame header failed: Connection reset by peer");
        EXPECT_EQ(outcome(co_await client->disconnect()),
                  "Protocol error: Shutdown error: Transport endpoint is not connected");
      },
      [&]() -> awaitable<void> {
        auto peer = co_await accept();
        co_await peer.read_request();
        // Closing with pending linger of zero resets the connection.
        peer.socket.set_option(asio::socket_base::linger(true, 0));
        peer.socket.close();
      });
}

// ---- End to end against the project's own outstation --------------------------------------------

class EndToEnd : public ClientTest {
 protected:
  // An outstation on a free loopback port, stopped when the test ends.
  OutstationServerHandles& start(std::uint16_t binaries, std::uint16_t analogs, std::uint16_t counters) {
    // Port 0 again picks a free port; the real one is read from local_endpoint once the server
    // runs.
    const OutstationConfig config{.port = 0,
                                  .bind_addr = "127.0.0.1",
                                  .master_address = kMaster,
                                  .outstation_address = kOutstation,
                                  .analog_count = analogs,
                                  .binary_count = binaries,
                                  .counter_count = counters};
    auto started = start_outstation_server(io_.get_executor(), config);
    if (!started) throw std::runtime_error("outstation did not start: " + started.error());
    // Replaces an outstation started earlier in the same test, so a reference returned by an
    // earlier call should not be used after this one.
    server_ = std::move(*started);
    return *server_;
  }

  // Needs a running server, because the port comes from its handles.
  Dnp3Config outstation() const {
    return {.id = "e2e",
            .host = "127.0.0.1",
            .port = server_->local_endpoint.port(),
            .master_address = kMaster,
            .outstation_address = kOutstation};
  }

  awaitable<std::unique_ptr<Dnp3Client>> connect_outstation() {
    auto client = co_await Dnp3Client::connect(outstation(), kTimeouts);
    if (!client) throw std::runtime_error("connect failed: " + client.error().to_string());
    co_return std::move(*client);
  }

  // Runs the callback under the database's mutex, since the server reads the same state from the
  // pool's threads. The callback must not take that mutex itself.
  template <class Change>
  void change(Change change) {
    std::lock_guard lock(server_->database->mutex);
    change(server_->database->state);
  }

  // The same lock for reading, with the state passed as const. The result is returned by value, so
  // nothing handed back by a callback that returns a value depends on the lock afterwards.
  template <class Look>
  auto look(Look look) {
    std::lock_guard lock(server_->database->mutex);
    return look(std::as_const(server_->database->state));
  }

  void TearDown() override {
    // Guards against a test that failed before it started a server. This runs while the pool's
    // threads are still going, ahead of the fixture's destructor.
    if (server_) server_->shutdown.send(true);
  }

  std::optional<OutstationServerHandles> server_;
};

Dnp3Point tag(std::uint8_t group, std::uint8_t variation, std::uint16_t index) {
  return {.name = "p" + std::to_string(index), .group = group, .variation = variation, .index = index};
}

TEST_F(EndToEnd, DatabaseValuesComeBackThroughRead) {
  start(4, 3, 2);
  change([](OutstationState& state) {
    state.binary_inputs = {true, false, false, true};
    state.analog_inputs = {1.5, -2.25, 1e6};
    // The second counter is 2^32 - 1, the largest value that four octets can carry.
    state.counters = {7, 4294967295.0};
  });
  // The last tag asks for analog index 3, although only indices 0 to 2 exist, so it has to come
  // back as NaN.
  const std::vector<Dnp3Point> tags{tag(1, 2, 0),  tag(1, 2, 1),  tag(1, 2, 3),  tag(30, 4, 0), tag(30, 4, 1),
                                    tag(30, 4, 2), tag(20, 1, 0), tag(20, 1, 1), tag(30, 4, 3)};
  std::vector<Dnp3Value> values;
  run([&]() -> awaitable<void> {
    auto client = co_await connect_outstation();
    auto result = co_await client->read(tags);
    EXPECT_EQ(outcome(result), "ok");
    if (result) values = *result;
  });
  ASSERT_EQ(values.size(), tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(values[i].point, tags[i]);
  const auto got = values_of(values);
  // Compared without the last element, because NaN is unequal to everything, itself included.
  EXPECT_EQ(std::vector<double>(got.begin(), got.end() - 1),
            (std::vector<double>{1, 0, 1, 1.5, -2.25, 1e6, 7, 4294967295.0}));
  EXPECT_TRUE(std::isnan(got.back()));
}

// Many points per type: several frames per response, and beyond 256 the two-octet qualifiers.
TEST_F(EndToEnd, WholeDatabasesReadBack) {
  for (const std::uint16_t count : {std::uint16_t{100}, std::uint16_t{1000}}) {
    SCOPED_TRACE(count);
    start(count, count, count);
    change([count](OutstationState& state) {
      for (std::uint16_t i = 0; i < count; ++i) {
        state.binary_inputs[i] = i % 3 == 0;
        // Halves up to 499.5 are exact in a four-octet float, so the comparison below can demand
        // equality.
        state.analog_inputs[i] = i * 0.5;
        state.counters[i] = i * 7.0;
      }
    });
    std::vector<Dnp3Point> tags;
    std::vector<double> expected;
    for (std::uint16_t i = 0; i < count; ++i) {
      // The three types alternate in the tag list while the response groups points by type, so
      // values have to be matched by type and index and not by position.
      tags.push_back(tag(1, 2, i));
      expected.push_back(i % 3 == 0 ? 1 : 0);
      tags.push_back(tag(30, 4, i));
      expected.push_back(i * 0.5);
      tags.push_back(tag(20, 1, i));
      expected.push_back(i * 7.0);
    }
    std::vector<Dnp3Value> values;
    run([&]() -> awaitable<void> {
      auto client = co_await connect_outstation();
      auto result = co_await client->read(tags);
      EXPECT_EQ(outcome(result), "ok");
      if (result) values = *result;
    });
    EXPECT_EQ(values_of(values), expected);
    // Shuts this outstation down before the next round replaces its handles.
    server_->shutdown.send(true);
  }
}

TEST_F(EndToEnd, EventScansReturnAndDrainTheirClass) {
  start(3, 3, 3);
  change([](OutstationState& state) {
    state.analog_inputs[1] = 12.5;
    state.analog_inputs[2] = -1;
    state.binary_inputs[0] = true;
    state.counters[2] = 9;
    // Called explicitly so that the changes above become events while the lock is still held and
    // before the first scan.
    detect_events(state);
  });
  const std::vector<Dnp3Point> tags{tag(30, 4, 0), tag(30, 4, 1), tag(30, 4, 2), tag(1, 2, 0), tag(20, 1, 2)};
  std::vector<std::vector<double>> scans;
  run([&]() -> awaitable<void> {
    auto client = co_await connect_outstation();
    // The order shows that each class drains on its own: class 1 gives both analogs and is then
    // empty, class 3 gives the binary, class 2 the counter, and asking 2 and 3 again finds
    // nothing.
    for (const std::uint8_t event_class : {1, 1, 3, 2, 2, 3}) {
      auto result = co_await client->scan_events(event_class, tags);
      EXPECT_EQ(outcome(result), "ok");
      scans.push_back(result ? values_of(*result) : std::vector<double>{});
    }
  });
  EXPECT_EQ(scans, (std::vector<std::vector<double>>{{12.5, -1}, {}, {1}, {9}, {}, {}}));
  EXPECT_TRUE(look([](const OutstationState& state) { return state.events.empty(); }));
}

TEST_F(EndToEnd, DirectOperatesDriveTheInputs) {
  // Three hundred points per type, so that indices 299 and 256 exist and the two-octet form of the
  // requests is exercised too.
  start(300, 300, 1);
  run([&]() -> awaitable<void> {
    auto client = co_await connect_outstation();
    EXPECT_EQ(outcome(co_await client->write(binary_tag(4), value_of(1))), "ok");
    EXPECT_EQ(outcome(co_await client->write(binary_tag(299), value_of(1))), "ok");
    EXPECT_EQ(outcome(co_await client->write_analog(2, 50.0)), "ok");
    EXPECT_EQ(outcome(co_await client->write_analog(256, -7.5)), "ok");
  });
  // The commands change the input points of the same index, which is where their effect is looked
  // for.
  look([](const OutstationState& state) {
    EXPECT_TRUE(state.binary_inputs[4]);
    EXPECT_TRUE(state.binary_inputs[299]);
    EXPECT_EQ(state.analog_inputs[2], 50.0);
    EXPECT_EQ(state.analog_inputs[256], -7.5);
    return 0;
  });
  run([&]() -> awaitable<void> {
    auto client = co_await connect_outstation();
    EXPECT_EQ(outcome(co_await client->write(binary_tag(4), value_of(0))), "ok");
  });
  // A second connection switches the point off again, so the command's off form is checked against
  // a point known to be on.
  EXPECT_FALSE(look([](const OutstationState& state) { return bool(state.binary_inputs[4]); }));
}

TEST_F(EndToEnd, TimeSyncFreezeAndRestarts) {
  start(1, 1, 1);
  const auto need_time = [](const OutstationState& state) {
    return (static_iin1(state) & iin1::kNeedTime) != 0;
  };
  const auto restarted = [](const OutstationState& state) { return state.device_restart; };
  EXPECT_TRUE(look(need_time));
  // Declared outside the scripts, so that one connection spans the three runs and the database can
  // be examined between them.
  std::unique_ptr<Dnp3Client> client;
  run([&]() -> awaitable<void> {
    client = co_await connect_outstation();
    EXPECT_EQ(outcome(co_await client->time_sync()), "ok");
    EXPECT_EQ(outcome(co_await client->freeze_counters()), "ok");
  });
  EXPECT_FALSE(look(need_time));
  run([&]() -> awaitable<void> {
    EXPECT_EQ(outcome(co_await client->send_restart(Dnp3Client::Restart::Warm)), "ok");
  });
  // A warm restart raises the restart flag but does not ask for the time again; the cold restart
  // further down does.
  EXPECT_TRUE(look(restarted));
  EXPECT_FALSE(look(need_time));
  run([&]() -> awaitable<void> {
    EXPECT_EQ(outcome(co_await client->send_restart(Dnp3Client::Restart::Cold)), "ok");
    EXPECT_EQ(outcome(co_await client->disconnect()), "ok");
  });
  EXPECT_TRUE(look(need_time));
  client.reset();
}

// ---- Diagnosis of failed exchanges ---------------------------------------------------------------

namespace diagnosis_script {

// A frame in standard IEEE 1815 framing: the header block with its own check, as a standard
// outstation would answer.
std::vector<std::uint8_t> standard_frame() {
  // Unlike the project's frames, the eight header octets are followed directly by their own check,
  // low octet first. The length 05 counts the control octet and the two addresses.
  std::vector<std::uint8_t> octets{0x05, 0x64, 0x05, 0x44, 0x01, 0x00, 0x0A, 0x00};
  const auto crc = ieee1815_crc(octets);
  octets.push_back(static_cast<std::uint8_t>(crc));
  octets.push_back(static_cast<std::uint8_t>(crc >> 8));
  return octets;
}

std::vector<std::uint8_t> corrupted(std::vector<std::uint8_t> octets) {
  // Flips every bit of the last octet, which belongs to the check, so the frame keeps its length
  // and fails only when it is verified.
  octets.back() ^= 0xFF;
  return octets;
}

}  // namespace diagnosis_script

TEST(StandardFraming, ChecksAndHeadersAreRecognised) {
  // The input is the text 123456789, the customary test string for comparing CRC variants.
  EXPECT_EQ(ieee1815_crc(hex("31 32 33 34 35 36 37 38 39")), 0xEA82);  // the catalogue check value
  EXPECT_TRUE(has_ieee1815_header(diagnosis_script::standard_frame()));
  // The project's frame goes on with data octets where a standard one has its header check, so it
  // must not be recognised. The three-octet input must be refused too, as it is too short to hold
  // a header.
  EXPECT_FALSE(has_ieee1815_header(encode(build_link_reset_frame(kMaster, kOutstation))));
  EXPECT_FALSE(has_ieee1815_header(hex("05 64 05")));
}

TEST_F(ClientTest, EachScriptedFaultGetsItsHint) {
  using Script = std::function<awaitable<void>()>;
  struct Case {
    std::string name;
    bool read = true;  // false: the connect itself fails
    Script outstation;
    std::string error;
    std::vector<std::string> hint;  // parts the hint must contain; empty: no hint
  };
  // Makes a script that answers the first request with the given octets and then waits for the
  // master to leave. The producer is captured by value, and the closure stays in cases, so both
  // are alive while the coroutine runs.
  const auto answer_read_with = [this](std::function<std::vector<std::uint8_t>()> octets) -> Script {
    return [this, octets]() -> awaitable<void> {
      auto peer = co_await accept();
      co_await peer.read_request();
      co_await peer.send(octets());
      co_await peer.until_closed();
    };
  };
  const std::string timeout = "Timeout: DNP3 read timeout (0.15s)";
  // Three rows end in the read time-out with a frame that was skipped: wrong outstation, wrong
  // sequence number, unsolicited. The caller sees the same error as for silence, and only the hint
  // tells them apart.
  const std::vector<Case> cases = {
      {"link reset unanswered",
       false,
       [this]() -> awaitable<void> {
         auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
         Peer peer{std::move(socket)};
         co_await peer.read_frame_octets();
         co_await peer.until_closed();
       },
       "Timeout: DNP3 link reset timeout (0.15s)",
       {"did not answer the link reset", "outstation address (10)", "master address (1)"}},
      {"address mismatch",
       true,
       answer_read_with([] { return frames_of(response(0), 11, kMaster); }),
       timeout,
       {"from outstation 11 to master 1 ignored", "expects outstation 10",
        "Set the outstation address to 11"}},
      {"check octets",
       true,
       answer_read_with([] { return diagnosis_script::corrupted(frames_of(response(0))); }),
       "Read failed: CRC mismatch at offset 3: expected ",
       {"failed the check octets", "IEEE 1815"}},
      {"standard framing",
       true,
       answer_read_with(diagnosis_script::standard_frame),
       "Read failed: CRC mismatch",
       {"standard IEEE 1815 check octets"}},
      {"late answer",
       true,
       answer_read_with([] { return frames_of(response(5)); }),
       timeout,
       {"skipped 1 late answer to earlier requests (last seq 5)", "Read request (seq 0)"}},
      {"unsolicited answer",
       true,
       answer_read_with([] { return frames_of(fragment(FunctionCode::UnsolicitedResponse, 0)); }),
       timeout,
       {"skipped 1 unsolicited response", "unsolicited reporting off"}},
      {"silence with the connection open",
       true,
       [this]() -> awaitable<void> {
         auto peer = co_await accept();
         co_await peer.read_request();
         co_await peer.until_closed();
       },
       timeout,
       {"No answer to the Read request (seq 0)", "still open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the monitor, so the recorded failure is still there after the client has been
    // destroyed at the end of the script. Each case gets a fresh one.
    auto diagnosis = std::make_shared<MasterDiagnosis>();
    std::string error;
    run(
        [&]() -> awaitable<void> {
          const MasterMonitor monitor{nullptr, diagnosis};
          auto client = co_await Dnp3Client::connect(config(), kShortTimeouts, monitor);
          if (!client) {
            error = client.error().to_string();
            co_return;
          }
          error = outcome(co_await (*client)->read(kNoTags));
        },
        [&]() -> awaitable<void> { co_await c.outstation(); });
    // Compared by its beginning, since check errors go on with values that the table does not
    // spell out.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    const auto failure = diagnosis->last();
    ASSERT_TRUE(failure.has_value());
    // What was recorded must be the very error the caller received, whether it came from the
    // connect or from the read.
    EXPECT_EQ(failure->error.to_string(), error);
    const auto hint = diagnose_master(*failure);
    ASSERT_TRUE(hint.has_value());
    // Looks for the telling parts of the hint, so the wording around them can change without
    // breaking the test.
    for (const auto& part : c.hint)
      EXPECT_NE(hint->find(part), std::string::npos) << *hint << "\nlacks: " << part;
  }
}

TEST_F(ClientTest, RefusedConnectionGetsItsHint) {
  auto diagnosis = std::make_shared<MasterDiagnosis>();
  // Taken before the acceptor closes, because config() asks the open acceptor for its port.
  const Dnp3Config refused_config = config();
  acceptor_.close();
  run([&]() -> awaitable<void> {
    const MasterMonitor monitor{nullptr, diagnosis};
    auto client = co_await Dnp3Client::connect(refused_config, kShortTimeouts, monitor);
    EXPECT_FALSE(client.has_value());
  });
  const auto failure = diagnosis->last();
  ASSERT_TRUE(failure.has_value());
  const auto hint = diagnose_master(*failure);
  ASSERT_TRUE(hint.has_value());
  // The hint has to name the address and port that were tried, so the port is added from the same
  // configuration.
  EXPECT_NE(
      hint->find("Nothing accepted the TCP connection to 127.0.0.1:" + std::to_string(refused_config.port)),
      std::string::npos)
      << *hint;
}

}  // namespace
}  // namespace dnp3
