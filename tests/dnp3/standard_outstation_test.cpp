// The standard (IEEE 1815) outstation. Its session is a state machine without a socket, so the
// procedures (confirms, fragments, selects, unsolicited reports, time-outs) are driven here with
// requests written by the master's own request builder or octet by octet, and a clock of the test's
// own; every answer is read back through the master's standard parser. Then the project's master
// against the real server, both in the standard, and Wireshark's dissector over that traffic.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dnp3/client.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/handlers.hpp"
#include "dnp3/ieee1815_application.hpp"
#include "dnp3/ieee1815_capture_vectors.hpp"
#include "dnp3/ieee1815_objects.hpp"
#include "dnp3/ieee1815_outstation.hpp"
#include "dnp3/server.hpp"
#include "dnp3/trace.hpp"
#include "dnp3/transport.hpp"
#include "dnp3/wire_profile.hpp"
#include "support/hex.hpp"
#include "support/tshark.hpp"

namespace dnp3 {
namespace {

namespace std1815 = ieee1815;
using namespace std::chrono_literals;
using tavrin::test::hex;
using Octets = std::vector<std::uint8_t>;
using Clock = OutstationSession::Clock;

const WireProfile& standard() {
  return *find_wire_profile("ieee1815");
}

constexpr std::uint8_t kNotSupported = static_cast<std::uint8_t>(std1815::CommandStatus::NotSupported);
constexpr std::uint8_t kNoSelect = static_cast<std::uint8_t>(std1815::CommandStatus::NoSelect);
constexpr std::uint8_t kTimeout = static_cast<std::uint8_t>(std1815::CommandStatus::Timeout);
constexpr std::uint8_t kSuccess = static_cast<std::uint8_t>(std1815::CommandStatus::Success);

// One answer of the outstation, read back by the master's parser.
struct Answer {
  Octets octets;
  AppResponse response;
  std::vector<DecodedPoint> points;

  const AppControl& control() const { return response.header.control; }
  std::uint8_t iin1() const { return response.header.iin1; }
  std::uint8_t iin2() const { return response.header.iin2; }
  std::vector<std::pair<int, int>> objects() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& object : response.objects) out.emplace_back(object.group, object.variation);
    return out;
  }
  // The echoed commands' status octets, in order.
  std::vector<std::uint8_t> statuses() const {
    std::vector<std::uint8_t> out;
    for (const auto& object : response.objects) {
      for_each_point(object, [&](std::uint16_t, std::span<const std::uint8_t> point, std::uint8_t) {
        out.push_back(point.back());
      });
    }
    return out;
  }
};

// A standard outstation session over a small database, with the test's own clock.
class Station {
 public:
  Station(std::size_t binaries = 4, std::size_t analogs = 3, std::size_t counters = 2)
      : database_(std::make_shared<Database>(OutstationState(binaries, analogs, counters))) {
    standard().prepare_database(database_->state);
    auto [tx, rx] = make_unbounded_queue<OutstationLogEntry>();
    log_ = std::make_unique<QueueReceiver<OutstationLogEntry>>(std::move(rx));
    context_ = std::make_unique<ConnectionContext>(ConnectionContext{database_, std::move(tx)});
    context_->profile = &standard();
    session_ = standard().outstation_session(*context_);
  }

  Clock::time_point now = Clock::time_point{} + 24h;

  // What the session sends once the master has connected.
  std::optional<Answer> start() {
    Octets out;
    if (!session_->start(now, out)) return std::nullopt;
    return read(out);
  }
  std::optional<Answer> send(const MasterRequest& request, std::uint8_t seq, bool broadcast = false) {
    return send(standard().request(request, seq), broadcast);
  }
  std::optional<Answer> send(const Octets& fragment, bool broadcast = false) {
    Octets out;
    if (!session_->receive(fragment, broadcast, now, out)) return std::nullopt;
    return read(out);
  }
  std::optional<Answer> confirm(std::uint8_t seq, bool unsolicited = false) {
    return send(request::Confirm{unsolicited}, seq);
  }
  // Moves the clock on and lets the session act on its own if it wants to.
  std::optional<Answer> wait(Clock::duration duration) {
    now += duration;
    if (session_->next_wake() > now) return std::nullopt;
    Octets out;
    if (!session_->wake(now, out)) return std::nullopt;
    return read(out);
  }
  // The null unsolicited response of the start, confirmed.
  void started() {
    const auto null = start();
    ASSERT_TRUE(null);
    ASSERT_FALSE(confirm(null->control().seq, true));
  }

  template <class Change>
  void change(Change change) {
    std::lock_guard lock(database_->mutex);
    change(database_->state);
  }
  OutstationState state() {
    std::lock_guard lock(database_->mutex);
    return database_->state;
  }
  std::vector<std::string> log() {
    std::vector<std::string> lines;
    while (auto entry = log_->try_receive()) lines.push_back(entry->message);
    return lines;
  }

 private:
  static Answer read(const Octets& octets) {
    Answer answer;
    answer.octets = octets;
    auto parsed = standard().parse_response(answer.octets);
    EXPECT_TRUE(parsed.has_value()) << tavrin::test::to_hex(octets);
    if (!parsed) return answer;
    EXPECT_EQ(parsed->walk.end, WalkEnd::Complete) << tavrin::test::to_hex(octets);
    answer.response = std::move(*parsed);
    standard().response_points(answer.response, answer.points);
    return answer;
  }

  std::shared_ptr<Database> database_;
  std::unique_ptr<QueueReceiver<OutstationLogEntry>> log_;
  std::unique_ptr<ConnectionContext> context_;
  std::unique_ptr<OutstationSession> session_;
};

std::vector<int> indices_of(const std::vector<DecodedPoint>& points) {
  std::vector<int> out;
  for (const auto& point : points) out.push_back(point.index);
  return out;
}

// ---- Static data ---------------------------------------------------------------------------------

TEST(StandardOutstation, IntegrityPollReportsEveryPointOnlineInTheStandardForms) {
  Station station;
  station.change([](OutstationState& s) {
    s.binary_inputs[1] = true;
    s.analog_inputs[2] = -12.5;
    s.counters[0] = 10.6;
    s.counters[1] = 70000;
  });
  const auto answer = station.send(request::IntegrityPoll{}, 5);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->objects(), (std::vector<std::pair<int, int>>{{1, 2}, {30, 5}, {20, 1}}));
  EXPECT_EQ(answer->control(), (AppControl{.fir = true, .fin = true, .con = false, .uns = false, .seq = 5}));
  // A new device reports its restart and that it needs the time.
  EXPECT_EQ(answer->iin1(), std1815::iin1::kDeviceRestart | std1815::iin1::kNeedTime);
  EXPECT_EQ(answer->iin2(), 0);
  ASSERT_EQ(answer->points.size(), 9U);
  for (const auto& point : answer->points) EXPECT_EQ(point.flags.value_or(0) & 0x7F, std1815::flags::kOnline);
  EXPECT_EQ(answer->points[1].value, 1.0);
  EXPECT_EQ(answer->points[6].value, -12.5);
  // A simulated count is counted as the dialect counts it.
  EXPECT_EQ(answer->points[7].value, 10.0);
  EXPECT_EQ(answer->points[8].value, 70000.0);
}

// Reads of one type, in each qualifier a master may use, and the answers to what cannot be read.
TEST(StandardOutstation, ReadsOfOneTypeAnswerWhatTheyName) {
  struct Case {
    const char* what;
    const char* objects;  // after the request header
    std::vector<std::pair<int, int>> reported;
    std::vector<int> indices;
    std::uint8_t iin2;
  };
  const Case cases[] = {
      {"binary, any variation", "01 00 06", {{1, 2}}, {0, 1, 2, 3}, 0},
      {"binary, packed", "01 01 06", {{1, 1}}, {0, 1, 2, 3}, 0},
      {"analog by range", "1E 00 00 01 02", {{30, 5}}, {1, 2}, 0},
      {"analog 16-bit by two-octet range", "1E 02 01 00 00 01 00", {{30, 2}}, {0, 1}, 0},
      {"analog double, all", "1E 06 06", {{30, 6}}, {0, 1, 2}, 0},
      {"counter by count", "14 00 07 01", {{20, 1}}, {0}, 0},
      {"counter 16-bit without flag", "14 06 06", {{20, 6}}, {0, 1}, 0},
      {"analog by index list", "1E 00 17 02 02 00", {{30, 5}}, {2, 0}, 0},
      {"counter by two-octet index list", "14 01 28 01 00 01 00", {{20, 1}}, {1}, 0},
      {"packed binary by index list", "01 01 17 01 03", {{1, 2}}, {3}, 0},
      {"two types in one read", "01 02 00 00 00 14 00 06", {{1, 2}, {20, 1}}, {0, 0, 1}, 0},
      {"range past the database", "01 02 00 02 09", {{1, 2}}, {2, 3}, std1815::iin2::kParameterError},
      {"range backwards", "01 02 00 03 01", {}, {}, std1815::iin2::kParameterError},
      {"an object it does not keep", "0A 02 06", {}, {}, std1815::iin2::kObjectUnknown},
      {"a variation it cannot represent", "1E 07 06", {}, {}, std1815::iin2::kObjectUnknown},
      {"a qualifier it does not know", "01 02 5B 01", {}, {}, std1815::iin2::kParameterError},
      {"a header cut short", "01 02 00 01", {}, {}, std1815::iin2::kParameterError},
  };
  for (const auto& c : cases) {
    Station station;
    auto fragment = hex("C3 01");
    const auto objects = hex(c.objects);
    fragment.insert(fragment.end(), objects.begin(), objects.end());
    const auto answer = station.send(fragment);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->objects(), c.reported) << c.what;
    EXPECT_EQ(indices_of(answer->points), c.indices) << c.what;
    EXPECT_EQ(answer->iin2(), c.iin2) << c.what;
    EXPECT_EQ(answer->control().seq, 3) << c.what;
  }
}

TEST(StandardOutstation, RequestsItCannotServeAreAnsweredWithTheReason) {
  Station station;
  // Initialize data (function 15) is not one this outstation does.
  const auto answer = station.send(hex("C1 0F"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->iin2(), std1815::iin2::kNoFunctionCodeSupport);
  EXPECT_TRUE(answer->response.objects.empty());
  EXPECT_EQ(station.log().back(), "Function 0x0F (INITIALIZE_DATA) not supported");
  // A fragment too short to hold a request header is not answered at all, and breaks nothing.
  EXPECT_FALSE(station.send(hex("C2")));
  EXPECT_TRUE(station.send(request::IntegrityPoll{}, 3));
}

// A response larger than a fragment goes out one fragment at a time, each after the confirm of the
// one before, and together they hold every point once.
TEST(StandardOutstation, LargeResponsesGoOutAFragmentPerConfirm) {
  Station station(1000, 1000, 1000);
  station.change([](OutstationState& s) {
    for (std::size_t i = 0; i < 1000; ++i) s.analog_inputs[i] = 0.5 * static_cast<double>(i);
  });
  auto answer = station.send(request::IntegrityPoll{}, 14);
  std::vector<DecodedPoint> points;
  std::vector<Answer> fragments;
  while (answer) {
    fragments.push_back(*answer);
    points.insert(points.end(), answer->points.begin(), answer->points.end());
    if (answer->control().fin) break;
    EXPECT_TRUE(answer->control().con);
    // Without its confirm the next fragment does not come; a confirm of another fragment is not it.
    EXPECT_FALSE(station.wait(1s));
    EXPECT_FALSE(station.confirm(static_cast<std::uint8_t>((answer->control().seq + 5) & 15)));
    answer = station.confirm(answer->control().seq);
  }
  ASSERT_GE(fragments.size(), 3U);
  for (std::size_t k = 0; k < fragments.size(); ++k) {
    EXPECT_LE(fragments[k].octets.size(), std1815::kDefaultMaxFragmentSize);
    EXPECT_EQ(fragments[k].control().fir, k == 0);
    EXPECT_EQ(fragments[k].control().fin, k + 1 == fragments.size());
    EXPECT_EQ(fragments[k].control().seq, (14 + k) & 15);
  }
  EXPECT_FALSE(fragments.back().control().con);
  ASSERT_EQ(points.size(), 3000U);
  for (std::size_t i = 0; i < 3000; ++i) EXPECT_EQ(points[i].index, i % 1000);
  EXPECT_EQ(points[1000 + 999].value, 499.5);
}

// ---- Events --------------------------------------------------------------------------------------

TEST(StandardOutstation, EventsLeaveTheBufferOnlyWithTheirConfirm) {
  Station station;
  station.started();
  station.change([](OutstationState& s) {
    s.analog_inputs[1] = 7.25;
    s.counters[0] = 3;
    s.binary_inputs[3] = true;
    detect_events(s, 1'700'000'000'000);
  });
  // Analog events are class 1, counters class 2, binaries class 3.
  EXPECT_EQ(station.state().events.size(), 3U);
  auto scan = station.send(request::EventScan{1}, 2);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->objects(), (std::vector<std::pair<int, int>>{{32, 7}}));
  EXPECT_TRUE(scan->control().con);
  ASSERT_EQ(scan->points.size(), 1U);
  EXPECT_EQ(scan->points[0].value, 7.25);
  EXPECT_EQ(scan->points[0].time_ms, 1'700'000'000'000U);
  EXPECT_NE(scan->iin1() & std1815::iin1::kClass1Events, 0);
  // Not confirmed: the next scan reports the same event again.
  scan = station.send(request::EventScan{1}, 3);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->points.size(), 1U);
  EXPECT_FALSE(station.confirm(2));  // the confirm of the earlier answer is not this one's
  EXPECT_EQ(station.state().events.size(), 3U);
  EXPECT_FALSE(station.confirm(3));
  EXPECT_EQ(station.state().events.size(), 2U);
  scan = station.send(request::EventScan{1}, 4);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->points.empty());
  EXPECT_FALSE(scan->control().con);
  EXPECT_EQ(scan->iin1() & std1815::iin1::kClass1Events, 0);
  EXPECT_NE(scan->iin1() & (std1815::iin1::kClass2Events | std1815::iin1::kClass3Events), 0);
  // The integrity poll carries the other classes' events, in the order they happened, before the
  // static data.
  const auto poll = station.send(request::IntegrityPoll{}, 5);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->objects(), (std::vector<std::pair<int, int>>{{2, 2}, {22, 5}, {1, 2}, {30, 5}, {20, 1}}));
  EXPECT_TRUE(poll->control().con);
  EXPECT_FALSE(station.confirm(5));
  EXPECT_TRUE(station.state().events.empty());
  EXPECT_EQ(station.log(),
            (std::vector<std::string>{"Received function 0x01 (seq 2)", "Class 1 event scan -> 1 events",
                                      "Received function 0x01 (seq 3)", "Class 1 event scan -> 1 events",
                                      "Received function 0x01 (seq 4)", "Class 1 event scan -> 0 events",
                                      "Received function 0x01 (seq 5)"}));
}

TEST(StandardOutstation, ALostEventIsReportedUntilTheMasterHasTakenEvents) {
  Station station;
  station.change([](OutstationState& s) {
    for (std::size_t i = 0; i <= kMaxBufferedEvents; ++i) {
      record_event(s, kAnalogEventClass, group::kAnalogInput, 0, static_cast<double>(i), 1);
    }
  });
  auto scan = station.send(request::EventScan{1}, 0);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->iin2(), std1815::iin2::kEventBufferOverflow);
  // Every buffered event, over as many fragments as it takes.
  std::size_t events = scan->points.size();
  while (!scan->control().fin) {
    scan = station.confirm(scan->control().seq);
    ASSERT_TRUE(scan);
    events += scan->points.size();
  }
  EXPECT_EQ(events, kMaxBufferedEvents);
  EXPECT_FALSE(station.confirm(scan->control().seq));
  const auto after = station.send(request::EventScan{1}, 9);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->iin2(), 0);
}

TEST(StandardOutstation, AResponseWithoutItsConfirmIsGivenUpAfterTheTimeOut) {
  Station station(600, 600, 600);
  const auto first = station.send(request::IntegrityPoll{}, 1);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->control().fin);
  EXPECT_FALSE(station.wait(6s));
  // The confirm that comes too late no longer releases the rest.
  EXPECT_FALSE(station.confirm(1));
}

// ---- Unsolicited reports -------------------------------------------------------------------------

TEST(StandardOutstation, UnsolicitedResponsesAreConfirmedOrSentAgain) {
  Station station;
  const auto null = station.start();
  ASSERT_TRUE(null);
  EXPECT_EQ(null->response.header.function, 130);
  EXPECT_EQ(null->control(), (AppControl{.fir = true, .fin = true, .con = true, .uns = true, .seq = 0}));
  EXPECT_TRUE(null->response.objects.empty());
  EXPECT_NE(null->iin1() & std1815::iin1::kDeviceRestart, 0);
  // Not confirmed: the same octets again once the confirm time has passed, not before.
  EXPECT_FALSE(station.wait(4s));
  const auto again = station.wait(2s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->octets, null->octets);
  // A solicited confirm is not the unsolicited one's.
  EXPECT_FALSE(station.confirm(0, false));
  EXPECT_FALSE(station.confirm(0, true));
  EXPECT_FALSE(station.wait(10s));

  // Events are reported unasked only for the classes the master enabled.
  station.change([](OutstationState& s) {
    s.analog_inputs[0] = 1.5;
    s.counters[1] = 9;
    detect_events(s, 5);
  });
  EXPECT_FALSE(station.wait(1s));
  const auto enabled = station.send(request::EnableUnsolicited{}, 7);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->iin2(), 0);
  auto report = station.wait(100ms);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->control(), (AppControl{.fir = true, .fin = true, .con = true, .uns = true, .seq = 1}));
  EXPECT_EQ(report->objects(), (std::vector<std::pair<int, int>>{{32, 7}, {22, 5}}));
  // A read while the report waits for its confirm does not report the same events twice.
  const auto scan = station.send(request::EventScan{1}, 8);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->points.empty());
  EXPECT_FALSE(station.confirm(1, true));
  EXPECT_TRUE(station.state().events.empty());
  EXPECT_FALSE(station.wait(1s));

  const auto disabled = station.send(request::DisableUnsolicited{}, 9);
  ASSERT_TRUE(disabled);
  station.change([](OutstationState& s) {
    s.analog_inputs[0] = 2.5;
    detect_events(s, 6);
  });
  EXPECT_FALSE(station.wait(1s));
  EXPECT_EQ(station.state().events.size(), 1U);
}

// A request the master wants no answer to leaves nothing behind that would hold back the reports.
TEST(StandardOutstation, ARequestWithoutAnAnswerHoldsBackNoReport) {
  Station station;
  ASSERT_TRUE(station.start());
  EXPECT_FALSE(station.confirm(0, true));
  ASSERT_TRUE(station.send(request::EnableUnsolicited{}, 1));
  EXPECT_FALSE(station.send(request::OperateBinary{.index = 0,
                                                   .on = true,
                                                   .control = request::BinaryControl::LatchOn,
                                                   .mode = request::OperateMode::DirectOperateNoAck},
                            2));
  station.change([](OutstationState& s) {
    s.analog_inputs[0] = 1.5;
    detect_events(s, 5);
  });
  const auto report = station.wait(100ms);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->control().uns);
  EXPECT_FALSE(report->points.empty());
}

// A restart empties the buffer and numbers events afresh: the report that was waiting is given up, the
// next one takes the next sequence, and the old report's late confirm removes nothing new.
TEST(StandardOutstation, ARestartGivesUpTheReportWaitingForItsConfirm) {
  Station station;
  ASSERT_TRUE(station.start());
  EXPECT_FALSE(station.confirm(0, true));
  ASSERT_TRUE(station.send(request::EnableUnsolicited{}, 1));
  const auto change = [&](double value, std::uint64_t at) {
    station.change([&](OutstationState& s) {
      s.analog_inputs[0] = value;
      detect_events(s, at);
    });
  };
  change(1.5, 5);
  const auto before = station.wait(100ms);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->control().seq, 1);
  ASSERT_TRUE(station.send(request::ColdRestart{}, 2));
  change(2.5, 6);
  const auto after = station.wait(100ms);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->control().seq, 2);
  EXPECT_FALSE(after->points.empty());
  EXPECT_FALSE(station.confirm(1, true));
  EXPECT_EQ(station.state().events.size(), 1U);
  EXPECT_FALSE(station.confirm(2, true));
  EXPECT_TRUE(station.state().events.empty());
}

// ---- Controls ------------------------------------------------------------------------------------

request::OperateBinary binary(std::uint16_t index, request::BinaryControl control,
                              request::OperateMode mode) {
  return {.index = index, .on = true, .control = control, .mode = mode};
}

// Select-before-operate: the operate acts only as the very next request after its select, with the
// same objects, within the select time.
TEST(StandardOutstation, AnOperateActsOnlyOnTheSelectBeforeIt) {
  using request::BinaryControl;
  using request::OperateMode;
  struct Case {
    const char* what;
    bool select;
    std::uint16_t operated_index;
    std::uint8_t operate_seq;
    Clock::duration delay;
    std::uint8_t status;
    bool read_between = false;
  };
  const Case cases[] = {
      {"the operate of the select", true, 2, 5, 1s, kSuccess},
      {"no select before", false, 2, 5, 1s, kNoSelect},
      {"after the select time", true, 2, 5, 11s, kTimeout},
      {"another point than selected", true, 1, 5, 1s, kNoSelect},
      {"not the next sequence", true, 2, 7, 1s, kNoSelect},
      {"another request between", true, 2, 5, 1s, kNoSelect, true},
  };
  for (const auto& c : cases) {
    Station station;
    if (c.select) {
      const auto selected = station.send(binary(2, BinaryControl::LatchOn, OperateMode::Select), 4);
      ASSERT_TRUE(selected) << c.what;
      EXPECT_EQ(selected->statuses(), std::vector<std::uint8_t>{kSuccess}) << c.what;
      EXPECT_FALSE(station.state().binary_inputs[2]) << c.what << ": a select changes nothing";
    }
    station.now += c.delay;
    if (c.read_between) {
      ASSERT_TRUE(station.send(request::EventScan{1}, 11));
    }
    const auto operated =
        station.send(binary(c.operated_index, BinaryControl::LatchOn, OperateMode::Operate), c.operate_seq);
    ASSERT_TRUE(operated) << c.what;
    EXPECT_EQ(operated->statuses(), std::vector<std::uint8_t>{c.status}) << c.what;
    EXPECT_EQ(operated->control().seq, c.operate_seq) << c.what;
    const auto state = station.state();
    EXPECT_EQ(state.binary_inputs[c.operated_index], c.status == kSuccess) << c.what;
    EXPECT_EQ(state.events.size(), c.status == kSuccess ? 1U : 0U) << c.what;
  }
}

TEST(StandardOutstation, EachControlDrivesTheBinaryInputOfItsIndex) {
  using request::BinaryControl;
  struct Case {
    BinaryControl control;
    bool on;
  };
  const Case cases[] = {{BinaryControl::LatchOn, true}, {BinaryControl::LatchOff, false},
                        {BinaryControl::PulseOn, true}, {BinaryControl::PulseOff, false},
                        {BinaryControl::Close, true},   {BinaryControl::Trip, false}};
  for (const auto& c : cases) {
    Station station;
    station.change([&](OutstationState& s) { s.binary_inputs[1] = s.prev_binary_inputs[1] = !c.on; });
    const auto answer = station.send(binary(1, c.control, request::OperateMode::DirectOperate), 2);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statuses(), std::vector<std::uint8_t>{kSuccess});
    EXPECT_EQ(station.state().binary_inputs[1], c.on);
    EXPECT_EQ(station.state().events.size(), 1U);
  }
  // Without an answer the command acts all the same.
  Station station;
  EXPECT_FALSE(station.send(binary(0, BinaryControl::LatchOn, request::OperateMode::DirectOperateNoAck), 3));
  EXPECT_TRUE(station.state().binary_inputs[0]);
}

TEST(StandardOutstation, ACommandItCannotCarryOutChangesNothingAndSaysWhy) {
  Station station;
  // Index 9 beyond the four binaries; a control block whose code is the null operation.
  const auto beyond =
      station.send(binary(9, request::BinaryControl::LatchOn, request::OperateMode::DirectOperate), 1);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->statuses(), std::vector<std::uint8_t>{kNotSupported});
  const auto null = station.send(hex("C2 05 0C 01 17 01 01 00 01 E8 03 00 00 00 00 00 00 00"));
  ASSERT_TRUE(null);
  EXPECT_EQ(null->statuses(), std::vector<std::uint8_t>{kNotSupported});
  const auto analog = station.send(request::OperateAnalog{.index = 7, .value = 1.0, .variation = 3}, 3);
  ASSERT_TRUE(analog);
  EXPECT_EQ(analog->statuses(), std::vector<std::uint8_t>{kNotSupported});
  EXPECT_TRUE(station.state().events.empty());
  EXPECT_EQ(station.log().back(), "DIRECT_OPERATE analog 7: NOT_SUPPORTED");
}

// A control request with anything but commands in it, or whose objects do not read, cannot be echoed:
// the answer carries no objects, says why, and nothing is operated.
TEST(StandardOutstation, AControlRequestThatCannotBeReadIsRefusedWithoutAnEcho) {
  struct Case {
    const char* name;
    const char* request;
    std::uint8_t iin2;
  };
  const Case cases[] = {
      {"no objects", "C1 05", std1815::iin2::kParameterError},
      {"a read header among commands", "C1 05 0C 01 17 01 01 03 01 E8 03 00 00 00 00 00 00 00 01 02 06",
       std1815::iin2::kObjectUnknown},
      {"a command cut short", "C1 05 0C 01 17 01 01 03 01 E8 03", std1815::iin2::kParameterError},
      {"a binary input where a command goes", "C1 03 01 02 00 00 00 81", std1815::iin2::kObjectUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Station station;
    const auto answer = station.send(hex(c.request));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->response.objects.empty()) << tavrin::test::to_hex(answer->octets);
    EXPECT_EQ(answer->iin2() & c.iin2, c.iin2);
    EXPECT_FALSE(station.state().binary_inputs[1]) << "nothing was operated";
    EXPECT_TRUE(station.state().events.empty());
  }
}

TEST(StandardOutstation, AnalogOutputsOfEveryVariationSetTheAnalogInput) {
  struct Case {
    std::uint8_t variation;
    double sent;
    double set;
  };
  const Case cases[] = {{1, 123456, 123456}, {2, -321, -321}, {3, 3.5, 3.5}, {4, 2.0625, 2.0625}};
  for (const auto& c : cases) {
    Station station;
    const auto answer =
        station.send(request::OperateAnalog{.index = 1, .value = c.sent, .variation = c.variation}, 6);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->objects(), (std::vector<std::pair<int, int>>{{41, c.variation}}));
    EXPECT_EQ(answer->statuses(), std::vector<std::uint8_t>{kSuccess});
    EXPECT_EQ(station.state().analog_inputs[1], c.set);
  }
}

// ---- Time, restarts, freezes, broadcasts -----------------------------------------------------------

TEST(StandardOutstation, IndicationsFollowTheTimeAndRestartProcedures) {
  namespace iin1 = std1815::iin1;
  Station station;
  const auto iin1_of = [&](std::optional<Answer> answer) {
    EXPECT_TRUE(answer);
    return answer ? answer->iin1() : 0;
  };
  EXPECT_EQ(iin1_of(station.send(request::ClearRestart{}, 1)), iin1::kNeedTime);
  EXPECT_EQ(iin1_of(station.send(request::TimeSync{.epoch_ms = 1'700'000'000'000}, 2)), 0);
  // Only the restart indication may be written, and only to 0.
  auto refused = station.send(hex("C3 02 50 01 00 07 07 01"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->iin2(), std1815::iin2::kParameterError);
  // The time as last recorded needs a recording first.
  refused = station.send(request::TimeSync{.epoch_ms = 5, .last_recorded = true}, 4);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->iin2(), std1815::iin2::kParameterError);
  EXPECT_TRUE(station.send(request::RecordCurrentTime{}, 5));
  const auto recorded = station.send(request::TimeSync{.epoch_ms = 5, .last_recorded = true}, 6);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->iin2(), 0);

  struct Step {
    MasterRequest request;
    const char* tail;  // the delay object the answer ends with
    std::uint8_t iin1;
  };
  const Step steps[] = {
      {request::DelayMeasurement{}, "34 02 07 01 00 00", 0},
      {request::WarmRestart{}, "34 02 07 01 E8 03", iin1::kDeviceRestart},
      {request::ClearRestart{}, "", 0},
      {request::ColdRestart{}, "34 02 07 01 10 27", iin1::kDeviceRestart | iin1::kNeedTime},
  };
  std::uint8_t seq = 7;
  for (const auto& step : steps) {
    const auto answer = station.send(step.request, seq++);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->iin1(), step.iin1) << step.tail;
    const Octets tail = hex(step.tail);
    const Octets objects(answer->octets.begin() + 4, answer->octets.end());
    EXPECT_EQ(tavrin::test::to_hex(objects), tavrin::test::to_hex(tail));
  }
  const auto log = station.log();
  EXPECT_EQ(std::ranges::count(log, std::string("Time sync received (Group 50)")), 2);
  EXPECT_EQ(std::ranges::count(log, std::string("Cold restart received")), 1);
  EXPECT_EQ(std::ranges::count(log, std::string("Warm restart received")), 1);
}

TEST(StandardOutstation, FreezesAndBroadcasts) {
  Station station;
  station.change([](OutstationState& s) { s.counters = {5, 6}; });
  const auto frozen = station.send(request::FreezeCounters{}, 1);
  ASSERT_TRUE(frozen);
  EXPECT_TRUE(frozen->response.objects.empty());
  EXPECT_EQ(station.state().counters, (std::vector<double>{5, 6}));
  EXPECT_EQ(station.log().back(), "Counter freeze received");
  // Freeze and clear without an answer: the frozen counts hold what the counters held.
  station.change([](OutstationState& s) { s.counters = {7, 8}; });
  EXPECT_FALSE(station.send(hex("C2 0A 14 00 06")));
  EXPECT_EQ(station.state().counters, (std::vector<double>{0, 0}));
  const auto read = station.send(hex("C2 01 15 00 06"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->objects(), (std::vector<std::pair<int, int>>{{21, 1}}));
  ASSERT_EQ(read->points.size(), 2U);
  EXPECT_EQ(read->points[0].value, 7.0);
  EXPECT_EQ(read->points[1].value, 8.0);

  // Sent to every outstation: acted on, not answered, and said in the next answer once.
  EXPECT_FALSE(station.send(request::TimeSync{.epoch_ms = 1}, 3, true));
  EXPECT_TRUE(station.state().time_synced);
  const auto next = station.send(request::IntegrityPoll{}, 4);
  ASSERT_TRUE(next);
  EXPECT_NE(next->iin1() & std1815::iin1::kBroadcast, 0);
  const auto after = station.send(request::IntegrityPoll{}, 5);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->iin1() & std1815::iin1::kBroadcast, 0);
}

// Both change detectors keep a value within its deadband of the last reported one from making an
// event, and report a slow drift once it has gone far enough.
TEST(Deadbands, SmallMovesMakeNoEventsAndADriftMakesOne) {
  OutstationConfig config;
  config.analog_count = 1;
  config.counter_count = 1;
  config.binary_count = 0;
  config.analog_deadband = 1.0;
  config.counter_deadband = 10.0;
  const TouchedPoints touched{{0}, {}, {0}};
  for (const bool full_pass : {true, false}) {
    OutstationState state(config);
    const auto pass = [&] {
      if (full_pass) {
        detect_events(state, 1);
      } else {
        detect_events(state, touched, 1);
      }
    };
    std::vector<double> reported;
    for (const double analog : {0.4, 0.8, 1.2, 1.5, 2.3}) {
      state.analog_inputs[0] = analog;
      state.counters[0] = analog * 10;
      pass();
    }
    for (const auto& event : state.events) reported.push_back(event.value);
    // 1.2 is beyond 1.0 from 0; 2.3 beyond 1.0 from 1.2; the counter crosses 10 at 12 and 23.
    EXPECT_EQ(reported, (std::vector<double>{1.2, 12, 2.3, 23}))
        << (full_pass ? "full pass" : "touched points");
  }
  // Without a deadband every change is an event, as before.
  OutstationState plain(1, 1, 0);
  plain.analog_inputs[0] = 0.4;
  detect_events(plain, 1);
  EXPECT_EQ(plain.events.size(), 1U);
}

// ---- An independent master's requests --------------------------------------------------------------

// Every request the reference captures' master sent is served as its own outstation served it: the
// same objects in the answer where the request names points rather than event classes (whose events
// lie in other classes here), the same command statuses, and never a request error. (The capture of
// a large answer begins after its request: only its later requests are replayed.)
TEST(StandardOutstation, AnIndependentMastersRequestsAreServedAsItsOutstationServedThem) {
  struct Capture {
    const char* name;
    std::span<const std1815::captures::CapturedPayload> payloads;
    std::size_t points;
  };
  const Capture captures[] = {
      {"lan-time", std1815::captures::kLanTime, 10},
      {"commands", std1815::captures::kCommands, 10},
      {"multi-fragment", std1815::captures::kMultiFragment, 1000},
  };
  for (const auto& capture : captures) {
    // The points as the captures' outstation was set up.
    Station station(capture.points, capture.points, capture.points);
    station.change([&](OutstationState& s) {
      for (std::size_t i = 0; i < capture.points; ++i) {
        s.binary_inputs[i] = s.prev_binary_inputs[i] = i % 2 == 1;
        s.analog_inputs[i] = s.prev_analog_inputs[i] = 1.25 * static_cast<double>(i);
        s.counters[i] = s.prev_counters[i] = 1000.0 + static_cast<double>(i);
      }
    });
    std::vector<Octets> requests;
    std::vector<Octets> theirs;
    {
      FrameReader reader(standard());
      TransportReassembler from_master;
      TransportReassembler from_outstation;
      for (const auto& payload : capture.payloads) {
        reader.put(hex(payload.hex));
        for (auto read = reader.next(); read.status == FrameReader::Status::Frame; read = reader.next()) {
          const auto segment = standard().view_segment(read.frame->data);
          if (standard().classify(*read.frame) != LinkFunction::UserData || !segment) continue;
          auto& reassembler = payload.from_master ? from_master : from_outstation;
          if (const auto fragment = reassembler.process(*segment)) {
            (payload.from_master ? requests : theirs).emplace_back(fragment->begin(), fragment->end());
          }
        }
      }
    }
    // Their solicited answers, by sequence, in order.
    std::vector<AppResponse> answers;
    for (const auto& fragment : theirs) {
      auto parsed = standard().parse_response(fragment);
      ASSERT_TRUE(parsed) << capture.name;
      if (!parsed->header.control.uns) answers.push_back(*parsed);
    }
    std::size_t next_answer = 0;
    std::size_t served = 0;

    for (const auto& request : requests) {
      const auto header = standard().read_app_header(request, AppDirection::Request);
      ASSERT_TRUE(header) << capture.name;
      const auto ours = station.send(request);
      if (!ours) continue;
      ++served;
      const std::string what = std::string(capture.name) + " request " + tavrin::test::to_hex(request);
      EXPECT_EQ(ours->iin2() & std1815::iin2::kRequestErrors, 0) << what;
      // Theirs to the same request: the next solicited answer of the same sequence.
      while (next_answer < answers.size() && answers[next_answer].header.control.seq != ours->control().seq) {
        ++next_answer;
      }
      if (next_answer == answers.size()) {
        ADD_FAILURE() << what << ": their outstation sent no answer to it";
        break;
      }
      const auto& their = answers[next_answer++];
      const auto request_parsed = standard().parse_request(request);
      const bool reads_classes =
          request_parsed && std::ranges::any_of(request_parsed->objects, [](const auto& o) {
            return o.group == std1815::group::kClassData;
          });
      using F = std1815::Function;
      const auto function = static_cast<F>(header->function);
      if (reads_classes && function == F::Read) continue;
      // A restart's delay comes in whole seconds there (g52v1), in milliseconds here (g52v2).
      if (function == F::ColdRestart || function == F::WarmRestart) continue;
      std::vector<std::pair<int, int>> their_objects;
      for (const auto& object : their.objects) their_objects.emplace_back(object.group, object.variation);
      EXPECT_EQ(ours->objects(), their_objects) << what;
      if (function == F::Select || function == F::Operate || function == F::DirectOperate) {
        Answer theirs_as_answer;
        theirs_as_answer.response = their;
        EXPECT_EQ(ours->statuses(), theirs_as_answer.statuses()) << what;
      }
    }
    EXPECT_GT(served, 0U) << capture.name;
  }
}

// ---- The project's master against the real server, both in the standard --------------------------

class StandardEndToEnd : public ::testing::Test {
 protected:
  StandardEndToEnd() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~StandardEndToEnd() override {
    if (server_) server_->shutdown.send(true);
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  static OutstationConfig settings(std::uint16_t binaries, std::uint16_t analogs, std::uint16_t counters) {
    return {.port = 0,
            .bind_addr = "127.0.0.1",
            .master_address = 1,
            .outstation_address = 10,
            .analog_count = analogs,
            .binary_count = binaries,
            .counter_count = counters,
            .profile = "ieee1815"};
  }
  void start(std::uint16_t binaries, std::uint16_t analogs, std::uint16_t counters,
             std::shared_ptr<FrameTracer> tracer = nullptr) {
    start(settings(binaries, analogs, counters), std::move(tracer));
  }
  void start(const OutstationConfig& config, std::shared_ptr<FrameTracer> tracer = nullptr) {
    auto started = start_outstation_server(io_.get_executor(), config, std::move(tracer));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  std::vector<std::string> log() {
    std::vector<std::string> lines;
    while (auto entry = server_->log_rx.try_receive()) lines.push_back(entry->message);
    return lines;
  }
  Dnp3Config master() const {
    return {.id = "standard",
            .host = "127.0.0.1",
            .port = server_->local_endpoint.port(),
            .master_address = 1,
            .outstation_address = 10,
            .profile = "ieee1815"};
  }
  template <class Body>
  void run(Body body) {
    auto done = boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    done.get();
  }
  template <class Change>
  void change(Change change) {
    std::lock_guard lock(server_->database->mutex);
    change(server_->database->state);
  }
  OutstationState state() {
    std::lock_guard lock(server_->database->mutex);
    return server_->database->state;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::optional<OutstationServerHandles> server_;
};

Dnp3Point tag(std::uint8_t group, std::uint16_t index) {
  return {.name = "p" + std::to_string(index), .group = group, .variation = 1, .index = index};
}

TEST_F(StandardEndToEnd, TheMasterReadsScansControlsAndSyncsTheSimulator) {
  start(4, 3, 2);
  change([](OutstationState& s) {
    s.binary_inputs[1] = s.prev_binary_inputs[1] = true;
    s.analog_inputs[2] = s.prev_analog_inputs[2] = 42.5;
    s.counters[0] = s.prev_counters[0] = 5;
  });
  run([&]() -> boost::asio::awaitable<void> {
    auto connected = co_await Dnp3Client::connect(master(), Dnp3Timeouts{.connect = 3s, .response = 3s});
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().to_string());
    if (!connected) co_return;
    auto& client = **connected;

    const auto all = co_await client.read_all();
    EXPECT_TRUE(all);
    EXPECT_EQ(all ? all->size() : 0U, 9U);
    if (all && all->size() == 9U) {
      // Binaries, counters, then analogs.
      EXPECT_EQ((*all)[1].value, 1.0);
      EXPECT_EQ((*all)[4].value, 5.0);
      EXPECT_EQ((*all)[8].value, 42.5);
      EXPECT_EQ((*all)[8].flags, std1815::flags::kOnline);
    }
    const std::vector<Dnp3Point> tags{tag(30, 2), tag(20, 0), tag(1, 1)};
    const auto read = co_await client.read(tags);
    EXPECT_TRUE(read);
    EXPECT_EQ(read ? read->size() : 0U, 3U);
    if (read && read->size() == 3U) {
      EXPECT_EQ((*read)[0].value, 42.5);
      EXPECT_EQ((*read)[1].value, 5.0);
      EXPECT_EQ((*read)[2].value, 1.0);
    }

    // An event is delivered once: the scan after its confirm finds nothing.
    change([](OutstationState& s) {
      s.analog_inputs[0] = 3.25;
      detect_events(s);
    });
    const std::vector<Dnp3Point> analog0{tag(30, 0)};
    const auto scan = co_await client.scan_events(1, analog0);
    EXPECT_TRUE(scan);
    EXPECT_EQ(scan ? scan->size() : 0U, 1U);
    if (scan && scan->size() == 1U) {
      EXPECT_EQ((*scan)[0].value, 3.25);
      EXPECT_TRUE((*scan)[0].time_ms.has_value());
    }
    const auto rescan = co_await client.scan_events(1, analog0);
    EXPECT_TRUE(rescan && rescan->empty());

    const Dnp3Value on3{tag(12, 3), 1.0};
    const auto selected = co_await client.write(on3.point, on3, true);
    EXPECT_TRUE(selected);
    const Dnp3Value trip1{tag(12, 1), 1.0};
    const auto tripped = co_await client.write(trip1.point, trip1, false, request::BinaryControl::Trip);
    EXPECT_TRUE(tripped);
    const auto analog = co_await client.write_analog(1, 12.75, 3, true);
    EXPECT_TRUE(analog);
    const auto synced = co_await client.time_sync();
    EXPECT_TRUE(synced);
    const auto frozen = co_await client.freeze_counters();
    EXPECT_TRUE(frozen);
    const auto restarted = co_await client.send_restart(Dnp3Client::Restart::Cold);
    EXPECT_TRUE(restarted);
    co_await client.disconnect();
  });
  const auto after = state();
  EXPECT_TRUE(after.binary_inputs[3]);
  EXPECT_FALSE(after.binary_inputs[1]);
  EXPECT_EQ(after.analog_inputs[1], 12.75);
  // The master cleared the restart the cold restart set; a cold restart forgets the time.
  EXPECT_FALSE(after.device_restart);
  EXPECT_FALSE(after.time_synced);
}

// A standard integrity poll reads the event classes too: the events it takes out of the outstation's
// buffer go to the monitor, not only into the poll's present values.
TEST_F(StandardEndToEnd, APollHandsTheEventsItTookOn) {
  start(2, 2, 2);
  std::mutex mutex;
  std::vector<DecodedPoint> handed;
  MasterMonitor monitor;
  monitor.polled_events = [&](std::vector<DecodedPoint> points) {
    std::lock_guard lock(mutex);
    handed.insert(handed.end(), points.begin(), points.end());
  };
  const auto taken = [&] {
    std::lock_guard lock(mutex);
    return std::exchange(handed, {});
  };
  run([&]() -> boost::asio::awaitable<void> {
    auto connected =
        co_await Dnp3Client::connect(master(), Dnp3Timeouts{.connect = 3s, .response = 3s}, monitor);
    EXPECT_TRUE(connected);
    if (!connected) co_return;
    auto& client = **connected;
    change([](OutstationState& s) {
      s.analog_inputs[1] = 9.5;
      detect_events(s, 1'700'000'000'500);
    });
    const std::vector<Dnp3Point> tags{tag(30, 1)};
    const auto read = co_await client.read(tags);
    EXPECT_TRUE(read);
    auto events = taken();
    EXPECT_EQ(events.size(), 1U);
    if (events.size() == 1) {
      EXPECT_EQ(events[0].type, PointType::AnalogInput);
      EXPECT_EQ(events[0].index, 1);
      EXPECT_EQ(events[0].value, 9.5);
      EXPECT_EQ(events[0].time_ms, 1'700'000'000'500U);
    }
    change([](OutstationState& s) {
      s.binary_inputs[0] = true;
      detect_events(s, 1'700'000'000'600);
    });
    const auto all = co_await client.read_all();
    EXPECT_TRUE(all);
    events = taken();
    EXPECT_EQ(events.size(), 1U);
    if (events.size() == 1) {
      EXPECT_EQ(events[0].type, PointType::BinaryInput);
    }
    // Taken once: neither a scan nor the next poll brings them again.
    const std::vector<Dnp3Point> analog1{tag(30, 1)};
    const auto scan = co_await client.scan_events(1, analog1);
    EXPECT_TRUE(scan && scan->empty());
    const auto again = co_await client.read_all();
    EXPECT_TRUE(again);
    EXPECT_TRUE(taken().empty());
    co_await client.disconnect();
  });
}

// A confirmed event is gone from the outstation: a scan gives every event of a tag's point, in the
// order they happened, not one value per tag.
TEST_F(StandardEndToEnd, AScanGivesEveryEventOfEachPoint) {
  start(2, 2, 2);
  change([](OutstationState& s) {
    s.analog_inputs[1] = 1.5;
    detect_events(s, 1000);
    s.analog_inputs[0] = 7.0;
    s.analog_inputs[1] = 2.5;
    detect_events(s, 2000);
  });
  run([&]() -> boost::asio::awaitable<void> {
    auto connected = co_await Dnp3Client::connect(master(), Dnp3Timeouts{.connect = 3s, .response = 3s});
    EXPECT_TRUE(connected);
    if (!connected) co_return;
    const std::vector<Dnp3Point> tags{tag(30, 1), tag(30, 0)};
    const auto scan = co_await (*connected)->scan_events(1, tags);
    EXPECT_TRUE(scan);
    if (scan) {
      std::vector<std::pair<int, double>> got;
      for (const auto& value : *scan) got.emplace_back(value.point.index, value.value);
      EXPECT_EQ(got, (std::vector<std::pair<int, double>>{{1, 1.5}, {1, 2.5}, {0, 7.0}}));
      EXPECT_EQ(scan->front().time_ms, 1000U);
    }
    co_await (*connected)->disconnect();
  });
}

// A master that connects and then says nothing does not hold the outstation for ever: where the
// profile can ask for the link status it is asked once, and an answer keeps the connection.
TEST_F(StandardEndToEnd, ASilentMasterIsAskedForItsLinkStatusOrLetGo) {
  struct Case {
    const char* profile;
    bool answer;
    const char* ending;  // the log line after "Master disconnected"; empty while it stays
  };
  const Case cases[] = {
      {"tavrin", false, "Nothing received from the master for 1 s: connection closed"},
      {"ieee1815", false, "No answer from the master to a link status request within 1 s: connection closed"},
      {"ieee1815", true, ""},
  };
  for (const auto& c : cases) {
    auto config = settings(1, 1, 1);
    config.profile = c.profile;
    config.idle_timeout_s = 1;
    start(config);
    boost::asio::io_context local;
    boost::asio::ip::tcp::socket socket(local);
    socket.connect(server_->local_endpoint);
    const timeval bound{.tv_sec = 4, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const auto read_some = [&](Octets& into) {
      into.assign(292, 0);
      boost::system::error_code ec;
      into.resize(socket.read_some(boost::asio::buffer(into), ec));
      return ec;
    };
    Octets received;
    auto ec = read_some(received);
    // The standard outstation's unsolicited responses come first; the link services are what is
    // looked at here.
    const auto skip_data_frames = [&] {
      while (!ec && received.size() > 2 && received[2] > 5) {
        const std::size_t data = received[2] - 5U;
        const std::size_t size = 10 + data + 2 * ((data + 15) / 16);
        if (received.size() > size) {
          received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(size));
        } else {
          ec = read_some(received);
        }
      }
    };
    skip_data_frames();
    if (std::string_view(c.profile) == "ieee1815") {
      ASSERT_FALSE(ec) << c.profile << ": " << ec.message();
      // Request link status from outstation 10 to master 1.
      EXPECT_EQ(tavrin::test::to_hex(received), "05 64 05 49 01 00 0A 00 DB 9B") << c.profile;
      if (c.answer) {
        Octets status;
        standard().encode_frame(*standard().link_frame(LinkFunction::LinkStatus, 1, 10, true), status);
        boost::asio::write(socket, boost::asio::buffer(status));
        // Heard again: asked again after the next silence, not let go.
        ec = read_some(received);
        skip_data_frames();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(tavrin::test::to_hex(received), "05 64 05 49 01 00 0A 00 DB 9B");
        socket.close();
        server_->shutdown.send(true);
        continue;
      }
      ec = read_some(received);
      skip_data_frames();
    }
    EXPECT_EQ(ec, boost::asio::error::eof) << c.profile << ": " << ec.message();
    // The log has it once the connection's task has ended.
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && std::ranges::find(lines, std::string(c.ending)) == lines.end(); ++i) {
      std::this_thread::sleep_for(20ms);
      for (auto& line : log()) lines.push_back(std::move(line));
    }
    EXPECT_NE(std::ranges::find(lines, std::string(c.ending)), lines.end()) << c.profile;
    server_->shutdown.send(true);
  }
}

// Wireshark's own dissector reads both directions of a session with sound checks.
TEST_F(StandardEndToEnd, TsharkReadsBothDirectionsOfASession) {
  if (!tavrin::test::have_tshark())
    GTEST_SKIP() << "tshark is not installed here (scripts/setup installs it)";
  auto tracer = std::make_shared<FrameTracer>();
  tracer->set_enabled(true);
  start(300, 300, 300, tracer);
  change([](OutstationState& s) {
    s.analog_inputs[4] = 8.5;
    s.binary_inputs[2] = true;
    detect_events(s);
  });
  run([&]() -> boost::asio::awaitable<void> {
    auto connected = co_await Dnp3Client::connect(master(), Dnp3Timeouts{.connect = 3s, .response = 3s});
    EXPECT_TRUE(connected);
    if (!connected) co_return;
    auto& client = **connected;
    const auto all = co_await client.read_all();
    EXPECT_TRUE(all);
    const Dnp3Value on0{tag(12, 0), 1.0};
    const auto selected = co_await client.write(on0.point, on0, true);
    EXPECT_TRUE(selected);
    const auto analog = co_await client.write_analog(0, 1.5, 1, false);
    EXPECT_TRUE(analog);
    const auto synced = co_await client.time_sync();
    EXPECT_TRUE(synced);
    const auto restarted = co_await client.send_restart(Dnp3Client::Restart::Warm);
    EXPECT_TRUE(restarted);
    co_await client.disconnect();
  });
  const auto batch = tracer->take_batch();
  ASSERT_FALSE(batch.frames.empty());
  const std::string port = std::to_string(server_->local_endpoint.port());
  const std::string detail = tavrin::test::tshark_over(batch.frames, "-d tcp.port==" + port + ",dnp3 -V");
  for (const char* complaint : {"incorrect", "Malformed", "Expert Info (Error", "Expert Info (Warning"}) {
    EXPECT_EQ(detail.find(complaint), std::string::npos) << complaint << "\n" << detail;
  }
  const std::string fields =
      tavrin::test::tshark_over(batch.frames, "-d tcp.port==" + port + ",dnp3 -T fields -e dnp3.al.func");
  for (const char* function : {"130", "1", "129", "0", "3", "4", "5", "23", "2", "14"}) {
    EXPECT_NE(fields.find(std::string(function) + "\n"), std::string::npos) << function << "\n" << fields;
  }
}

}  // namespace
}  // namespace dnp3
