/*
 * Exercises the outstation from its point database up to the running server. The first part calls
 * the functions directly: changes in the database become numbered events, builders turn database
 * and events into response octets, and requests act on the state. The second part starts the
 * server on a loopback port with two threads, drives it from the test's thread through a
 * hand-written master, and compares the octets that come back with the log entries and the
 * database. The database is shared with the server threads, so it is touched under its mutex, and
 * log entries arrive asynchronously, so a case waits for the last one it expects before comparing
 * the list. The last part does the same for several outstations behind one port.
 */
#include "dnp3/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dnp3/application.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/diagnosis.hpp"
#include "dnp3/objects.hpp"
#include "dnp3/transport.hpp"
#include "dnp3/wire_profile.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Octets = std::vector<std::uint8_t>;

// Reads numbers separated by white space and stops at the first piece that is not hex. The spaces
// matter: "01 02" gives two octets, while "0102" would be one number cut down to its low octet,
// 02.
Octets hex(std::string_view text) {
  Octets out;
  std::istringstream in{std::string(text)};
  unsigned value = 0;
  while (in >> std::hex >> value) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> octets) {
  std::string out;
  // Two digits, a space and the terminating zero fill the four characters exactly.
  char buf[4];
  for (auto octet : octets) {
    std::snprintf(buf, sizeof buf, "%02X ", octet);
    out += buf;
  }
  // Drops the space after the last octet; the check is needed because pop_back on an empty string
  // is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// The constructor takes the counts as binary, analog, counter, so this is 10 binary inputs, 10
// analog inputs and 4 counters.
dnp3::OutstationState small_state() {
  return dnp3::OutstationState(10, 10, 4);
}

// ---- Point database ------------------------------------------------------------------------------

TEST(DetectEvents, NewDatabaseRecordsNothing) {
  auto state = small_state();
  dnp3::detect_events(state);
  EXPECT_TRUE(state.events.empty());
  EXPECT_EQ(state.event_sequence, 0u);
}

// Detection compares the current values with copies kept from the pass before and then updates the
// copies. That is why the second pass, with nothing written in between, adds no event.
TEST(DetectEvents, OneChangeGivesOneEventOnce) {
  auto state = small_state();
  state.analog_inputs[3] = 5.0;
  dnp3::detect_events(state, 1234);
  ASSERT_EQ(state.events.size(), 1u);
  // The fields are class, group, index, value, timestamp and sequence number; the first event of a
  // new database has number 1.
  EXPECT_EQ(state.events[0], (dnp3::OutstationEvent{1, 30, 3, 5.0, 1234, 1}));
  dnp3::detect_events(state, 1235);
  EXPECT_EQ(state.events.size(), 1u);
}

TEST(DetectEvents, ThresholdAndNotANumber) {
  struct Case {
    std::vector<double> steps;  // successive values of analog input 0, one pass after each
    std::size_t events;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A change has to be greater than 1e-9 to count, so a step of exactly 1e-9 records nothing and
  // 2e-9 records one event. A difference that involves not-a-number is not greater than anything,
  // yet the copy is updated. In the last row the copy goes nan, 1.0, 2.0, and just the step from
  // 1.0 to 2.0 is seen.
  const Case cases[] = {
      {{1e-9}, 0},          {{2e-9}, 1}, {{nan}, 0},
      {{nan, 1.0}, 0},  // the copy holds not-a-number, so the way back is no change either
      {{nan, 1.0, 2.0}, 1},
  };
  for (const auto& c : cases) {
    auto state = small_state();
    for (double v : c.steps) {
      state.analog_inputs[0] = v;
      dnp3::detect_events(state);
    }
    EXPECT_EQ(state.events.size(), c.events)
        << "after " << c.steps.size() << " steps ending at " << c.steps.back();
  }
}

TEST(DetectEvents, OrderIsAnalogBinaryCounterWithOneTimestamp) {
  auto state = small_state();
  // The values are written in another order than the one expected below, which shows that the
  // order of events comes from the detection pass and not from the writes.
  state.binary_inputs[0] = true;
  state.counters[1] = 7.0;
  state.analog_inputs[2] = 1.0;
  dnp3::detect_events(state, 99);
  ASSERT_EQ(state.events.size(), 3u);
  EXPECT_EQ(state.events[0], (dnp3::OutstationEvent{1, 30, 2, 1.0, 99, 1}));
  EXPECT_EQ(state.events[1], (dnp3::OutstationEvent{3, 1, 0, 1.0, 99, 2}));
  EXPECT_EQ(state.events[2], (dnp3::OutstationEvent{2, 20, 1, 7.0, 99, 3}));
}

TEST(DetectEvents, RingKeepsTheNewest1024) {
  auto state = small_state();
  // Counting starts at 1 because analog inputs start at 0.0, and writing 0 would be no change. The
  // 1030 changes take the numbers 1 to 1030, and a buffer of 1024 has dropped the first six, so
  // the oldest one left is number 7.
  for (int i = 1; i <= 1030; ++i) {
    state.analog_inputs[0] = i;
    dnp3::detect_events(state);
  }
  ASSERT_EQ(state.events.size(), dnp3::kMaxBufferedEvents);
  EXPECT_EQ(state.events.front().sequence, 7u);
  EXPECT_EQ(state.events.back().sequence, 1030u);
}

TEST(DrainEvents, TakesOneClassAndKeepsTheRestInOrder) {
  auto state = small_state();
  // The arguments after the state are class, group, index, value and timestamp. The four events
  // take the numbers 1 to 4, so draining class 1 must return 1 and 3 and leave the class 3 event
  // ahead of the class 2 event.
  dnp3::record_event(state, 1, 30, 0, 1.0, 0);
  dnp3::record_event(state, 3, 1, 1, 1.0, 0);
  dnp3::record_event(state, 1, 30, 2, 2.0, 0);
  dnp3::record_event(state, 2, 20, 3, 3.0, 0);
  const auto drained = dnp3::drain_events(state, 1);
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].sequence, 1u);
  EXPECT_EQ(drained[1].sequence, 3u);
  ASSERT_EQ(state.events.size(), 2u);
  EXPECT_EQ(state.events[0].class_, 3);
  EXPECT_EQ(state.events[1].class_, 2);
  EXPECT_TRUE(dnp3::drain_events(state, 1).empty());
}

TEST(DetectEvents, RestartEmptiesTheBufferAndRestartsNumbering) {
  auto state = small_state();
  state.analog_inputs[0] = 1.0;
  dnp3::detect_events(state);
  state.time_synced = true;
  // A warm restart empties the events and raises the restart flag but keeps the time as
  // synchronised; the cold restart at the end of this case clears that flag as well.
  dnp3::apply_restart(state, /*cold=*/false);
  EXPECT_TRUE(state.events.empty());
  EXPECT_TRUE(state.device_restart);
  EXPECT_TRUE(state.time_synced);
  dnp3::detect_events(state);
  EXPECT_TRUE(state.events.empty()) << "the copies were kept, so no spurious event";
  state.analog_inputs[1] = 1.0;
  dnp3::detect_events(state);
  ASSERT_EQ(state.events.size(), 1u);
  // Numbering begins again at 1 although an event with that number existed before the restart.
  EXPECT_EQ(state.events[0].sequence, 1u);
  dnp3::apply_restart(state, /*cold=*/true);
  EXPECT_FALSE(state.time_synced);
}

// ---- Response builders -----------------------------------------------------------------------------

// The database of the worked example: binary on and off, analog 1.5, counter 7.
dnp3::OutstationState example_state() {
  dnp3::OutstationState state(2, 1, 1);
  state.binary_inputs[0] = true;
  state.analog_inputs[0] = 1.5;
  state.counters[0] = 7.0;
  // The pass brings the comparison copies up to the values just set, and clearing removes the
  // three events it recorded. Callers therefore get a state with no event bits in its responses
  // and nothing left for a later pass to find. The numbering is not reset by this, so the next
  // event is not number 1.
  dnp3::detect_events(state);
  state.events.clear();
  return state;
}

// A list of a single event with timestamp 0, in the form build_event_response takes.
std::vector<dnp3::OutstationEvent> one_event(std::uint8_t event_class, std::uint8_t group,
                                             std::uint16_t index, double value, std::uint32_t sequence = 1) {
  return {dnp3::OutstationEvent{event_class, group, index, value, 0, sequence}};
}

TEST(ResponseBuilders, FixedOctets) {
  struct Case {
    const char* name;
    Octets built;
    const char* expected;
  };
  // A response starts with 81, then 0xC0 combined with the low four bits of the sequence number
  // (19 is 0x13, so C3), then two indication octets. In the static read 10 says that the time is
  // needed, and the objects follow as binary, analog, counter, each with start and stop: 00 00 01
  // covers the binary points 0 to 1. Values are low octet first, so 10 27 00 00 in the cold
  // restart is 10000 and E8 03 00 00 in the warm one is 1000. The counter event of 7.9 is cut to
  // 7.
  const Case cases[] = {
      {"ack seq 3", dnp3::build_ack_response(3), "81 C3 00 00"},
      {"ack seq 19 keeps the low four bits", dnp3::build_ack_response(19), "81 C3 00 00"},
      {"static read", dnp3::build_read_response(example_state(), 0),
       "81 C0 10 00 01 02 00 00 01 01 00 1E 04 00 00 00 00 00 C0 3F 14 01 00 00 00 07 00 00 00"},
      {"empty database", dnp3::build_read_response(dnp3::OutstationState(0, 0, 0), 1), "81 C1 10 00"},
      {"analog event", dnp3::build_event_response(5, one_event(1, 30, 3, 2.5, 5)),
       "81 C5 00 00 1E 04 17 01 03 00 00 20 40"},
      {"no events", dnp3::build_event_response(5, {}), "81 C5 00 00"},
      {"binary event 1.0", dnp3::build_event_response(0, one_event(3, 1, 2, 1.0)),
       "81 C0 00 00 01 02 17 01 02 01"},
      {"binary event 0.4", dnp3::build_event_response(0, one_event(3, 1, 2, 0.4)),
       "81 C0 00 00 01 02 17 01 02 00"},
      {"counter event", dnp3::build_event_response(0, one_event(2, 20, 1, 7.9)),
       "81 C0 00 00 14 01 17 01 01 07 00 00 00"},
      {"cold restart", dnp3::build_restart_response(1, true), "81 C1 02 00 34 01 07 01 10 27 00 00"},
      {"warm restart", dnp3::build_restart_response(1, false), "81 C1 02 00 34 01 07 01 E8 03 00 00"},
      {"link status", dnp3::build_link_status_response(10, 1), "05 64 07 30 01 00 0A 00 0B 00 7C A8"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.built), c.expected) << c.name;
}

TEST(ResponseBuilders, EventResponseGroupsBinaryAnalogCounter) {
  // The input is deliberately mixed: counter, analog, binary, analog. The builder gathers events
  // by group, binary first, then analog, then counter, and keeps the given order inside a group,
  // so the two analog events share one header with count 02 and stay as index 1 before index 3.
  const std::vector<dnp3::OutstationEvent> events = {
      {2, 20, 0, 1.0, 0, 1}, {1, 30, 1, 2.0, 0, 2}, {3, 1, 2, 1.0, 0, 3}, {1, 30, 3, 4.0, 0, 4}};
  EXPECT_EQ(
      to_hex(dnp3::build_event_response(0, events)),
      "81 C0 00 00 01 02 17 01 02 01 1E 04 17 02 01 00 00 00 40 03 00 00 80 40 14 01 17 01 00 01 00 00 00");
}

TEST(ResponseBuilders, StaticIin1) {
  struct Case {
    const char* name;
    // Applied to a fresh example_state, which has no events buffered and no time written, so a row
    // starts from 0x10.
    std::function<void(dnp3::OutstationState&)> setup;
    std::uint8_t iin1;
  };
  // The bits add up: 0x10 until the time is written, 0x20 for class 1 events, 0xC0 for classes 2
  // and 3 together, and 0x02 after a restart. Events of classes 2 and 3 without a written time
  // give 0xC0 + 0x10 = 0xD0, and a warm restart followed by a class 1 event gives 0x20 + 0x02 =
  // 0x22.
  const Case cases[] = {
      {"fresh database needs the time", [](auto&) {}, 0x10},
      {"time written", [](auto& s) { s.time_synced = true; }, 0x00},
      {"class 1 event, time written",
       [](auto& s) {
         s.time_synced = true;
         dnp3::record_event(s, 1, 30, 0, 1.0, 0);
       },
       0x20},
      {"class 2 and 3 events",
       [](auto& s) {
         dnp3::record_event(s, 2, 20, 0, 1.0, 0);
         dnp3::record_event(s, 3, 1, 0, 1.0, 0);
       },
       0xD0},
      {"after a warm restart with a new class 1 event",
       [](auto& s) {
         s.time_synced = true;
         // The restart has to come before the event is recorded, because it empties the buffer.
         dnp3::apply_restart(s, false);
         dnp3::record_event(s, 1, 30, 0, 1.0, 0);
       },
       0x22},
  };
  for (const auto& c : cases) {
    auto state = example_state();
    c.setup(state);
    // Octet 2 of the response is the first indication octet. It is compared with static_iin1 as
    // well, so the two cannot drift apart.
    EXPECT_EQ(dnp3::build_read_response(state, 0)[2], c.iin1) << c.name;
    EXPECT_EQ(dnp3::static_iin1(state), c.iin1) << c.name;
  }
}

TEST(ResponseBuilders, CounterAndBinaryConversions) {
  // Converting a double outside the range of a 32-bit integer is undefined in C++, so the limits
  // matter: negative values and not-a-number give 0, larger values stop at 4294967295, and
  // fractions are cut off rather than rounded.
  const std::pair<double, std::uint32_t> counters[] = {{-3.0, 0},
                                                       {5000000000.0, 4294967295u},
                                                       {7.9, 7},
                                                       {std::numeric_limits<double>::quiet_NaN(), 0},
                                                       {4294967295.0, 4294967295u},
                                                       {0.0, 0}};
  for (auto [in, out] : counters) EXPECT_EQ(dnp3::counter_to_u32(in), out) << in;
  // The border of 0.5 itself counts as on.
  EXPECT_EQ(dnp3::binary_event_octet(0.5), 0x01);
  EXPECT_EQ(dnp3::binary_event_octet(0.4999), 0x00);
  EXPECT_EQ(dnp3::binary_event_octet(std::numeric_limits<double>::quiet_NaN()), 0x00);
}

// Parses a response the way the system's master does and returns every decoded point.
std::vector<dnp3::Dnp3PointValue> decode_points(const Octets& fragment) {
  auto parsed = dnp3::parse_response_asdu(fragment);
  EXPECT_TRUE(parsed.has_value());
  std::vector<dnp3::Dnp3PointValue> points;
  // After the failed check there is nothing to read from the result; the empty list then fails the
  // caller's check of the size.
  if (!parsed) return points;
  // Points come back in the order of the objects in the fragment. Callers rely on this when they
  // compute where the analog or counter values begin.
  for (const auto& object : parsed->objects) {
    auto decoded = dnp3::parse_objects(object.group, object.variation, object.start, object.count,
                                       object.prefix_size, object.data);
    points.insert(points.end(), decoded.begin(), decoded.end());
  }
  return points;
}

// Beyond one octet the builders switch to the two-octet qualifiers; below it they stay as they were.
TEST(ResponseBuilders, TwoOctetQualifiersBeyondOneOctet) {
  struct Case {
    std::size_t points;
    std::uint8_t qualifier;
  };
  // The highest index decides, not the count: 256 points end at index 255, which still fits in one
  // octet, while 257 points end at 256 and need the longer form.
  for (const auto c : {Case{256, 0x00}, Case{257, 0x01}, Case{65535, 0x01}}) {
    dnp3::OutstationState state(c.points, c.points, c.points);
    for (std::size_t i = 0; i < c.points; ++i) {
      state.binary_inputs[i] = i % 3 == 0;
      state.analog_inputs[i] = static_cast<double>(i) * 0.5;
      state.counters[i] = static_cast<double>(i);
    }
    const auto response = dnp3::build_read_response(state, 0);
    // Four header octets, then group and variation, put the qualifier of the first object at
    // offset 6.
    EXPECT_EQ(response[6], c.qualifier) << c.points;
    const auto points = decode_points(response);
    // The binary, analog and counter blocks have equal length, so the analog values start at
    // c.points and the counters at 2 * c.points.
    ASSERT_EQ(points.size(), 3 * c.points) << c.points;
    for (std::size_t i = 0; i < c.points; ++i) {
      ASSERT_EQ(points[i].index, i);
      ASSERT_EQ(points[i].value, i % 3 == 0 ? 1.0 : 0.0) << i;
      ASSERT_EQ(points[c.points + i].value, static_cast<double>(i) * 0.5) << i;
      ASSERT_EQ(points[2 * c.points + i].value, static_cast<double>(i)) << i;
    }
  }

  struct EventCase {
    const char* name;
    std::size_t count;
    std::uint16_t first_index;
    std::uint8_t qualifier;
  };
  // Either the count or an index can force the two-octet form 0x28. In the first row count 255 and
  // last index 1 + 254 = 255 both fit in one octet. In the second the last index is 255 too, but
  // the count of 256 does not fit. In the third a single event does not fit because of its index,
  // 256.
  const EventCase event_cases[] = {
      {"255 events, index 255", 255, 1, 0x17},
      {"256 events", 256, 0, 0x28},
      {"one event at index 256", 1, 256, 0x28},
      {"1024 events", 1024, 0, 0x28},
  };
  for (const auto& c : event_cases) {
    std::vector<dnp3::OutstationEvent> events;
    for (std::size_t i = 0; i < c.count; ++i) {
      events.push_back({1, 30, static_cast<std::uint16_t>(c.first_index + i), static_cast<double>(i), 0, 1});
    }
    const auto response = dnp3::build_event_response(0, events);
    EXPECT_EQ(response[6], c.qualifier) << c.name;
    const auto points = decode_points(response);
    ASSERT_EQ(points.size(), c.count) << c.name;
    for (std::size_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(points[i].index, c.first_index + i) << c.name;
      ASSERT_EQ(points[i].value, static_cast<double>(i)) << c.name;
    }
  }
}

// ---- Direct operate --------------------------------------------------------------------------------

TEST(DirectOperate, AppliesTheFirstPointAndAcknowledges) {
  // setup prepares the database before the request, check looks at it afterwards, and events is
  // the expected length of the buffer both after the operate and after a further detection pass.
  struct Case {
    const char* name;
    const char* request;
    std::function<void(dnp3::OutstationState&)> setup;
    std::function<void(const dnp3::OutstationState&)> check;
    std::size_t events;
    const char* answer;
  };
  // In the first request 29 03 17 01 is the object header with count 1, 02 the index and 00 00 48
  // 42 the float 50.0, low octet first. The answer is the same acknowledgement whether or not
  // anything was changed: index 90 01 is 0x0190 = 400, beyond the 301 analog inputs, and still
  // gets 81 C2 00 00. Switching on a binary that is on already records nothing, while an analog
  // request with too few value octets leaves the value alone but does record an event.
  const Case cases[] = {
      {"analog 2 to 50.0", "05 C2 00 00 29 03 17 01 02 00 00 48 42 00", [](auto&) {},
       [](const auto& s) { EXPECT_EQ(s.analog_inputs[2], 50.0); }, 1, "81 C2 00 00"},
      {"binary 4 on", "05 C1 00 00 0C 01 17 01 04 01 01 E8 03 00 00 00 00 00 00", [](auto&) {},
       [](const auto& s) { EXPECT_TRUE(s.binary_inputs[4]); }, 1, "81 C1 00 00"},
      {"binary 4 on when already on", "05 C1 00 00 0C 01 17 01 04 01 01 E8 03 00 00 00 00 00 00",
       [](auto& s) {
         s.binary_inputs[4] = true;
         // The copy is set along with the value. Otherwise the detection pass after the operate
         // would report this preparation as a change of its own.
         s.prev_binary_inputs[4] = true;
       },
       [](const auto& s) { EXPECT_TRUE(s.binary_inputs[4]); }, 0, "81 C1 00 00"},
      {"binary code 0x03 means off", "05 C1 00 00 0C 01 17 01 04 03 01",
       [](auto& s) {
         // Starting from on makes the switch to off visible as a change, and so as one event.
         s.binary_inputs[4] = true;
         s.prev_binary_inputs[4] = true;
       },
       [](const auto& s) { EXPECT_FALSE(s.binary_inputs[4]); }, 1, "81 C1 00 00"},
      {"analog index 400 out of range", "05 C2 00 00 29 03 28 01 00 90 01 00 00 48 42 00", [](auto&) {},
       [](const auto& s) { EXPECT_EQ(s.analog_inputs, std::vector<double>(301, 0.0)); }, 0, "81 C2 00 00"},
      {"short analog keeps the value but records it", "05 C2 00 00 29 03 17 01 01 00 00",
       [](auto& s) { s.analog_inputs[1] = s.prev_analog_inputs[1] = 3.0; },
       [](const auto& s) { EXPECT_EQ(s.analog_inputs[1], 3.0); }, 1, "81 C2 00 00"},
      {"index missing means 0", "05 C2 00 00 29 03 17 01", [](auto&) {}, [](const auto&) {}, 1,
       "81 C2 00 00"},
      {"other group", "05 C2 00 00 28 01 17 01 01 00 00 48 42", [](auto&) {}, [](const auto&) {}, 0,
       "81 C2 00 00"},
      {"two-octet index 300", "05 C2 00 00 29 03 28 01 00 2C 01 00 00 48 42 00", [](auto&) {},
       [](const auto& s) { EXPECT_EQ(s.analog_inputs[300], 50.0); }, 1, "81 C2 00 00"},
  };
  for (const auto& c : cases) {
    // With 301 analog inputs the index 300 of the last row is the highest valid one and 400 lies
    // outside.
    dnp3::Database database(dnp3::OutstationState(10, 301, 4));
    c.setup(database.state);
    // The sequence number is the low four bits of the second octet, so C2 gives 2, and the
    // acknowledgement must repeat it.
    const auto answer = dnp3::handle_direct_operate(database, hex(c.request), hex(c.request)[1] & 0x0F);
    EXPECT_EQ(to_hex(answer), c.answer) << c.name;
    c.check(database.state);
    EXPECT_EQ(database.state.events.size(), c.events) << c.name;
    // One operate, one event: the next detection pass finds nothing more.
    dnp3::detect_events(database.state);
    EXPECT_EQ(database.state.events.size(), c.events) << c.name << " (after a detection pass)";
  }
}

TEST(DirectOperate, RecordsTheOperatedValue) {
  dnp3::Database database(small_state());
  dnp3::handle_direct_operate(database, hex("05 C2 00 00 29 03 17 01 02 00 00 48 42 00"), 2);
  ASSERT_EQ(database.state.events.size(), 1u);
  // The operate itself records the event, with the value from the request and the class of analog
  // events, without waiting for a detection pass.
  const auto& event = database.state.events[0];
  EXPECT_EQ(event.class_, 1);
  EXPECT_EQ(event.group, 30);
  EXPECT_EQ(event.index, 2);
  EXPECT_EQ(event.value, 50.0);
  EXPECT_EQ(event.sequence, 1u);

  // Index 200 of a database of 10 analog inputs: nothing changes, the answer is the same.
  const auto answer =
      dnp3::handle_direct_operate(database, hex("05 C2 00 00 29 03 17 01 C8 00 00 48 42 00"), 2);
  EXPECT_EQ(to_hex(answer), "81 C2 00 00");
  EXPECT_EQ(database.state.events.size(), 1u);
}

TEST(DirectOperate, CountZeroOrTooShortDoesNotTakeTheLock) {
  for (const char* request : {"05 C2 00 00 29 03 17 00 02 00 00 48 42", "05 C2 00 00 29 03 17"}) {
    dnp3::Database database(small_state());
    // The test holds the database mutex while the handler runs on another thread. A handler that
    // tried to lock it would still be waiting when the two seconds are over.
    std::unique_lock held(database.mutex);
    auto answer = std::async(std::launch::async,
                             [&] { return dnp3::handle_direct_operate(database, hex(request), 2); });
    const bool answered = answer.wait_for(2s) == std::future_status::ready;
    // Released before get() is called, so that a handler that does wait for the mutex can finish
    // and the case fails instead of hanging.
    held.unlock();
    EXPECT_TRUE(answered) << request;
    EXPECT_EQ(to_hex(answer.get()), "81 C2 00 00") << request;
  }
}

// ---- Requests as the connection's profile reads them ----------------------------------------------

// The handlers act on what the connection's profile reads from a request, so the same requests from
// either profile's master change the database and the log alike.
TEST(AnswerRequest, EitherProfilesRequestsHaveTheSameEffect) {
  namespace request = dnp3::request;
  // One request and the exact log entries it must cause. The position of a step in the list is
  // also its sequence number.
  struct Step {
    dnp3::MasterRequest request;
    std::vector<std::string> log;
  };
  // The steps build on each other. The first scan of class 1 finds the event recorded before the
  // loop; the binary operate then supplies the event for the class 3 scan and the analog operate
  // the one for the second class 1 scan. Moving a step changes both the counts and the sequence
  // numbers in the expected entries.
  const Step steps[] = {
      {request::IntegrityPoll{}, {"Received function 0x01 (seq 0)"}},
      {request::EventScan{1}, {"Received function 0x01 (seq 1)", "Class 1 event scan -> 1 events"}},
      {request::TimeSync{1700000000000}, {"Received function 0x02 (seq 2)", "Time sync received (Group 50)"}},
      {request::OperateBinary{4, true}, {"Received function 0x05 (seq 3)"}},
      {request::OperateAnalog{2, 50.0, 0}, {"Received function 0x05 (seq 4)"}},
      {request::EventScan{3}, {"Received function 0x01 (seq 5)", "Class 3 event scan -> 1 events"}},
      {request::EventScan{1}, {"Received function 0x01 (seq 6)", "Class 1 event scan -> 1 events"}},
      {request::FreezeCounters{}, {"Received function 0x07 (seq 7)", "Counter freeze received"}},
      {request::WarmRestart{}, {"Received function 0x0E (seq 8)", "Warm restart received"}},
  };
  // A new database, queue and context for each profile, so both start from the same state.
  for (const auto name : dnp3::wire_profile_names()) {
    const auto profile = dnp3::make_wire_profile(name);
    auto [log, log_rx] = dnp3::make_unbounded_queue<dnp3::OutstationLogEntry>();
    dnp3::ConnectionContext context{std::make_shared<dnp3::Database>(small_state()), std::move(log)};
    // The context gets a plain pointer. The profile is declared before the context, so it is
    // destroyed after it.
    context.profile = profile.get();
    auto& state = context.database->state;
    // The integrity poll of step 0 must leave this event in place for the scan of step 1 to report
    // "1 events".
    dnp3::record_event(state, dnp3::kAnalogEventClass, 30, 1, 2.5, 0);

    for (std::size_t seq = 0; seq < std::size(steps); ++seq) {
      const auto& step = steps[seq];
      std::vector<std::uint8_t> response;
      // The profile builds the request as its own master would, and the same profile in the
      // context reads it, so the effect can be compared without comparing the octets of the two
      // profiles. A true result is expected here for each step.
      EXPECT_TRUE(dnp3::answer_request(profile->request(step.request, static_cast<std::uint8_t>(seq)),
                                       context, response))
          << name << ", step " << seq;
      // The handler has returned, so its entries are in the queue already; taking them out after
      // each step keeps the lists of the steps apart.
      std::vector<std::string> entries;
      while (auto entry = log_rx.try_receive()) entries.push_back(entry->message);
      EXPECT_EQ(entries, step.log) << name << ", step " << seq;
    }
    EXPECT_TRUE(state.binary_inputs[4]) << name;
    EXPECT_EQ(state.analog_inputs[2], 50.0) << name;
    // Holds together just because the restart in the last step is a warm one: it sets the restart
    // flag and leaves the time written in step 2 as synchronised.
    EXPECT_TRUE(state.time_synced && state.device_restart) << name;
    EXPECT_TRUE(state.events.empty()) << name;
  }
}

// ---- Server over loopback ------------------------------------------------------------------------

constexpr auto kWait = 5s;      // bound of every wait that should succeed
constexpr auto kQuiet = 200ms;  // how long silence must last to count as "no answer"
constexpr std::uint16_t kOutstation = 10;
constexpr std::uint16_t kMaster = 1;

// Collects the server's log entries as they arrive, until the queue closes.
class LogBook {
 public:
  // Runs as a coroutine on the server's threads while the test's thread asks for messages. An
  // empty result from receive marks the closed queue and ends the loop. The book is used through
  // this, so it has to outlive the coroutine; the fixtures see to that by waiting for the close
  // before they are taken down.
  asio::awaitable<void> collect(dnp3::QueueReceiver<dnp3::OutstationLogEntry> rx) {
    while (auto entry = co_await rx.receive()) {
      // The lock ends with the loop body, so it is not held while the coroutine is suspended in
      // receive.
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(*entry));
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // Set after the last entry was stored, so whoever sees the book closed also sees the complete
    // list.
    closed_ = true;
    changed_.notify_all();
  }

  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : entries_) out.push_back(entry.message);
    return out;
  }

  // Returns a copy, so a test can go through the entries while the collector adds more.
  std::vector<dnp3::OutstationLogEntry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

  // Waits until `message` has been logged (or the bound passes).
  bool wait_for(const std::string& message) {
    std::unique_lock lock(mutex_);
    // The condition is checked before the first wait, so a message logged earlier counts as well.
    // The search covers the whole history, which means that waiting for a text that was logged
    // before returns at once and does not prove a second one.
    return changed_.wait_for(lock, kWait, [&] {
      return std::ranges::any_of(entries_, [&](const auto& e) { return e.message == message; });
    });
  }

  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return closed_; });
  }

 private:
  // Guards the entries and the closed flag, both written on a server thread and read on the test's
  // thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<dnp3::OutstationLogEntry> entries_;
  bool closed_ = false;
};

// A master written out by hand: it sends what the test says and reads what comes back, every wait
// bounded. It runs its own single-threaded context on the test's thread.
class RawMaster {
 public:
  // Success means that the system completed the handshake. The server may not have accepted the
  // connection yet, which is why the fixture's connect also waits for the log entry.
  bool connect(const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    socket_.connect(endpoint, ec);
    return !ec;
  }

  // The server logs this port as the master's, which ties an entry to one connection. It needs an
  // open socket, so it has to be asked for before close().
  std::uint16_t local_port() const { return socket_.local_endpoint().port(); }

  bool send(const Octets& octets) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(octets), ec);
    return !ec;
  }

  // The defaults describe a frame of the expected master to the expected outstation; tests replace
  // one of them to make a frame the server should ignore.
  bool send_frame(Octets data, std::uint16_t destination = kOutstation, std::uint16_t source = kMaster,
                  bool dir = true) {
    return send(dnp3::encode(dnp3::Dnp3Frame{std::move(data), destination, source, dir, true, true, 0}));
  }

  bool send_link_reset(std::uint16_t destination = kOutstation, std::uint16_t source = kMaster) {
    return send_frame({0xC0, 0x01}, destination, source);
  }

  bool send_request(const Octets& fragment, std::uint16_t destination = kOutstation) {
    // Each segment travels in a frame of its own, with the transport header octet ahead of the
    // segment's data.
    for (const auto& segment : dnp3::segment_asdu(fragment)) {
      Octets data{dnp3::transport_header_octet(segment)};
      data.insert(data.end(), segment.data.begin(), segment.data.end());
      if (!send_frame(std::move(data), destination)) return false;
    }
    return true;
  }

  // Takes exactly n octets, reading ahead in large pieces (a 65535-point response is thousands of
  // frames) but never handing out more than asked.
  std::optional<Octets> read_exact(std::size_t n, std::chrono::milliseconds bound = kWait) {
    // Octets left over from an earlier read are used first, so the socket is not touched when
    // enough are pending. The bound applies to one read at a time, not to the whole of n, so a
    // long response may take longer as long as octets keep coming.
    while (pending_.size() < n) {
      Octets chunk(64 * 1024);
      std::size_t got = 0;
      bool done = false;
      boost::system::error_code error;
      socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t size) {
        error = ec;
        got = size;
        done = true;
      });
      // run_bounded comes back with the read finished or cancelled, so the handler no longer
      // refers to chunk and the other locals of this pass. A closed connection shows up as an
      // error; what was collected so far stays in pending_.
      if (!run_bounded(bound, done) || error) return std::nullopt;
      pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    Octets out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    // The rest of what was read stays at the front for the next call, which is how one large read
    // can serve many frames.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

  std::optional<Octets> read_frame_octets() {
    auto head = read_exact(dnp3::kFrameHeaderSize);
    if (!head) return std::nullopt;
    // The third octet of the header holds the length from which the size of the rest follows. The
    // start octets are not checked here; decode does that later.
    auto rest = read_exact(dnp3::frame_remainder_length((*head)[2]));
    if (!rest) return std::nullopt;
    head->insert(head->end(), rest->begin(), rest->end());
    return head;
  }

  // Reads frames until one completes a fragment. Frames must come from the outstation to us.
  std::optional<Octets> read_response(std::uint16_t outstation = kOutstation) {
    // New for each call, so a fragment has to begin and end within one call.
    dnp3::TransportReassembler reassembler;
    for (;;) {
      auto octets = read_frame_octets();
      if (!octets) return std::nullopt;
      auto frame = dnp3::decode(*octets);
      EXPECT_TRUE(frame.has_value());
      // Stops here because the checks below read the frame, which does not exist after a failed
      // decode.
      if (!frame) return std::nullopt;
      EXPECT_EQ(frame->source, outstation);
      EXPECT_EQ(frame->destination, kMaster);
      EXPECT_FALSE(frame->dir);
      auto segment = dnp3::read_transport_segment(frame->data);
      // A frame whose data holds no transport segment is passed over, and the next one is read.
      if (!segment) continue;
      if (auto fragment = reassembler.process(std::move(*segment))) return fragment;
    }
  }

  // Sends one request and waits for its answer, so requests made this way do not overlap.
  std::optional<Octets> exchange(const Octets& request, std::uint16_t outstation = kOutstation) {
    if (!send_request(request, outstation)) return std::nullopt;
    return read_response(outstation);
  }

  // True when nothing arrives for kQuiet and the connection stays open.
  bool stays_silent() {
    // Octets that an earlier read took from the socket but nobody asked for count as something
    // that arrived.
    if (!pending_.empty()) return false;
    bool done = false;
    Octets one(1);
    // A read of one octet completes on data and also when the connection ends, and both make the
    // result false. After a timeout the read is cancelled without having taken an octet, so the
    // master can go on using the connection.
    asio::async_read(socket_, asio::buffer(one),
                     [&](boost::system::error_code, std::size_t) { done = true; });
    run_bounded(kQuiet, done);
    return !done;
  }

  // True when the outstation closes the connection within the bound.
  bool closed_by_peer() {
    Octets one(1);
    bool done = false;
    boost::system::error_code error;
    asio::async_read(socket_, asio::buffer(one), [&](boost::system::error_code ec, std::size_t) {
      error = ec;
      done = true;
    });
    run_bounded(kWait, done);
    // Both parts are needed: a read that completed without an error brought data, and a timeout
    // leaves done false.
    return done && error;
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Runs until the operation that sets `done` completes or the bound passes; true if it completed.
  // A late operation is cancelled and finished off, so nothing is left pending.
  bool run_bounded(std::chrono::milliseconds bound, bool& done) {
    // A context that ran out of work counts as stopped and would return at once, so it is
    // restarted before each run.
    ctx_.restart();
    // Returns early when the operation completes, since the context then has no work left; the
    // full bound passes just when nothing happens.
    ctx_.run_for(bound);
    if (done) return true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    ctx_.restart();
    // Runs the handler of the cancelled read, which refers to local variables of the caller and so
    // must not stay queued after the return.
    ctx_.run();
    // The cancelled handler has just set done to true. It is put back, because the callers read it
    // to tell a completed read from a timeout.
    done = false;
    return false;
  }

  // Declared before the socket, which is built on it and has to be destroyed first.
  asio::io_context ctx_;
  tcp::socket socket_{ctx_};
  std::deque<std::uint8_t> pending_;  // read from the socket, not yet taken
};

class OutstationServer : public ::testing::Test {
 protected:
  OutstationServer() {
    // Two threads run the context, so work of the server can overlap. The work guard is a member
    // and exists before this body starts, which keeps run() from returning while there is nothing
    // to do yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }

  // The order matters. The server is told to stop and the closing of its log shows that it has,
  // while the threads still run to carry that out. After that the handles are released, the work
  // guard is dropped, the context is stopped and the threads are joined, so that no thread uses a
  // member that is being destroyed. Cases that did not start a server have no handles and skip the
  // first part; where the test stopped the server itself, the log is closed already and the wait
  // returns at once.
  ~OutstationServer() override {
    if (handles_) {
      handles_->shutdown.send(true);
      EXPECT_TRUE(log_.wait_closed()) << "the server did not stop";
      handles_.reset();
    }
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // Overrides address and port whatever the caller set. With port 0 the system picks a free one,
  // so runs do not collide, and endpoint() tells which it was.
  dnp3::OutstationServerHandles& start(dnp3::OutstationConfig config = {}) {
    config.bind_addr = "127.0.0.1";
    config.port = 0;
    auto started = dnp3::start_outstation_server(ctx_.get_executor(), config);
    EXPECT_TRUE(started.has_value()) << started.error();
    handles_.emplace(std::move(*started));
    // The receiving end of the log moves into the collector, so tests read the log through log_
    // and not through the handles.
    asio::co_spawn(ctx_, log_.collect(std::move(handles_->log_rx)), [](std::exception_ptr) {});
    return *handles_;
  }

  tcp::endpoint endpoint() const { return handles_->local_endpoint; }

  dnp3::Database& database() { return *handles_->database; }

  template <class F>
  void with_state(F f) {
    // Server threads use the same state, so f runs under the mutex. It should not wait for an
    // answer from the server, whose handlers take this mutex too.
    std::lock_guard lock(database().mutex);
    f(database().state);
  }

  std::string connected_entry(const RawMaster& master) {
    return "Master connected from 127.0.0.1:" + std::to_string(master.local_port());
  }

  // Connects and waits until the server has accepted this master.
  void connect(RawMaster& master) {
    ASSERT_TRUE(master.connect(endpoint()));
    // Waiting for this entry puts it first in the log before the test sends anything, and shows
    // that the server is now serving this master.
    ASSERT_TRUE(log_.wait_for(connected_entry(master)));
  }

  std::optional<tavrin::test::LogCapture> capture_;  // first, so it outlives the server threads
  // Declared before the work guard, which refers to it.
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
  LogBook log_;
  std::optional<dnp3::OutstationServerHandles> handles_;
};

TEST_F(OutstationServer, LinkResetIsAnsweredWithLinkStatus) {
  start();
  RawMaster master;
  connect(master);
  ASSERT_TRUE(master.send_link_reset());
  auto status = master.read_frame_octets();
  ASSERT_TRUE(status.has_value());
  // Addresses are low octet first: 01 00 is the master as destination and 0A 00 the outstation,
  // 10, as source.
  EXPECT_EQ(to_hex(*status), "05 64 07 30 01 00 0A 00 0B 00 7C A8");
  // The answer can reach the master before the collector has stored the entry, so the test waits
  // for the last expected entry and then compares the whole list.
  ASSERT_TRUE(log_.wait_for("Link reset received, status sent"));
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{connected_entry(master), "Link reset received, status sent"}));
  // Neither entry belongs to an application request, so the function code is 0.
  for (const auto& entry : log_.entries()) EXPECT_EQ(entry.function_code, 0);
}

TEST_F(OutstationServer, EventPollDrainsOneClass) {
  start();
  with_state([](auto& s) {
    s.analog_inputs[0] = 1.5;
    s.analog_inputs[2] = -2.0;
    s.binary_inputs[1] = true;
    // Makes three events: two of class 1 from the analog inputs and one of class 3 from the binary
    // input. The poll below asks for class 1.
    dnp3::detect_events(s);
  });
  RawMaster master;
  connect(master);
  auto response = master.exchange(dnp3::build_event_scan_request(4, 1));
  ASSERT_TRUE(response.has_value());
  // The count 02 is followed by index 00 with 1.5 and index 02 with -2.0. The indication octets
  // are zero although a class 3 event is still waiting.
  EXPECT_EQ(to_hex(*response), "81 C4 00 00 1E 04 17 02 00 00 00 C0 3F 02 00 00 00 C0");
  ASSERT_TRUE(log_.wait_for("Class 1 event scan -> 2 events"));
  const auto entries = log_.entries();
  // The connection, the received request and the result of the scan; the last two carry the
  // function code of the request.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].message, "Received function 0x01 (seq 4)");
  EXPECT_EQ(entries[1].function_code, 1);
  EXPECT_EQ(entries[2].function_code, 1);
  with_state([](auto& s) {
    // The drained class is gone and the binary event is still there for a later poll of its own
    // class.
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].class_, 3);
  });
}

TEST_F(OutstationServer, StaticReadAnswersWithTheWholeDatabase) {
  start();
  with_state([](auto& s) {
    s.binary_inputs[3] = true;
    s.counters[0] = 12.0;
    dnp3::detect_events(s);
  });
  RawMaster master;
  connect(master);
  auto response = master.exchange(dnp3::build_integrity_poll_request(7));
  ASSERT_TRUE(response.has_value());
  Octets expected;
  // Built from the live state after the exchange, which works because a static read changes
  // neither the values nor the events.
  with_state([&](auto& s) { expected = dnp3::build_read_response(s, 7); });
  EXPECT_EQ(*response, expected);
  // 0xC0 for the waiting binary and counter events plus 0x10 for the time that was not written.
  EXPECT_EQ((*response)[2], 0xD0) << "class 2 and 3 events buffered, time not written";
  with_state([](auto& s) { EXPECT_EQ(s.events.size(), 2u) << "a static read leaves the events"; });
}

TEST_F(OutstationServer, TimeWriteAndRestarts) {
  start();
  RawMaster master;
  connect(master);
  auto ack = master.exchange(dnp3::build_time_sync_request(1, 1700000000000));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(to_hex(*ack), "81 C1 00 00");
  auto read = master.exchange(dnp3::build_integrity_poll_request(2));
  ASSERT_TRUE(read.has_value());
  // The time request has cleared the 0x10 that a new database reports. No point was changed, so
  // there are no event bits either.
  EXPECT_EQ((*read)[2], 0x00);

  auto warm = master.exchange(dnp3::build_warm_restart_request(3));
  ASSERT_TRUE(warm.has_value());
  EXPECT_EQ(to_hex(*warm), "81 C3 02 00 34 01 07 01 E8 03 00 00");
  read = master.exchange(dnp3::build_integrity_poll_request(4));
  ASSERT_TRUE(read.has_value());
  // The restart bit 0x02 alone: after a warm restart the time is still valid.
  EXPECT_EQ((*read)[2], 0x02);

  auto cold = master.exchange(dnp3::build_cold_restart_request(5));
  ASSERT_TRUE(cold.has_value());
  EXPECT_EQ(to_hex(*cold), "81 C5 02 00 34 01 07 01 10 27 00 00");
  read = master.exchange(dnp3::build_integrity_poll_request(6));
  ASSERT_TRUE(read.has_value());
  // 0x10 + 0x02: the cold restart has also made the time invalid again.
  EXPECT_EQ((*read)[2], 0x12);

  auto freeze = master.exchange(dnp3::build_freeze_request(7));
  ASSERT_TRUE(freeze.has_value());
  EXPECT_EQ(to_hex(*freeze), "81 C7 00 00");

  ASSERT_TRUE(log_.wait_for("Counter freeze received"));
  const std::vector<std::string> expected = {
      connected_entry(master),          "Received function 0x02 (seq 1)", "Time sync received (Group 50)",
      "Received function 0x01 (seq 2)", "Received function 0x0E (seq 3)", "Warm restart received",
      "Received function 0x01 (seq 4)", "Received function 0x0D (seq 5)", "Cold restart received",
      "Received function 0x01 (seq 6)", "Received function 0x07 (seq 7)", "Counter freeze received",
  };
  // Each request logs its function and sequence number first; time writes, restarts and freezes
  // add a second entry, while reads of the whole database do not.
  EXPECT_EQ(log_.messages(), expected);
}

TEST_F(OutstationServer, UnsupportedFunctionGoesUnansweredOnAnOpenConnection) {
  start();
  RawMaster master;
  connect(master);
  ASSERT_TRUE(master.send_request(hex("03 C2 00 00 0C 01 17 01 00 01")));
  // The request is received and logged but gets no answer, not even an error, and the connection
  // stays up, as the exchange below shows.
  EXPECT_TRUE(master.stays_silent());
  ASSERT_TRUE(log_.wait_for("Received function 0x03 (seq 2)"));
  // Still open and served.
  auto ack = master.exchange(hex("14 C3 00 00"));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(to_hex(*ack), "81 C3 00 00");
}

TEST_F(OutstationServer, IgnoredFramesLeaveNoEntry) {
  start();
  RawMaster master;
  connect(master);
  // dir clear, as another outstation would send; then a 3-octet fragment.
  ASSERT_TRUE(master.send_frame({0xC0, 0x01}, kOutstation, kMaster, /*dir=*/false));
  // Three octets of fragment, one fewer than the four of the shortest requests answered in these
  // tests. The frame after it carries no data at all, not even a transport octet.
  ASSERT_TRUE(master.send_request(hex("01 C0 00")));
  ASSERT_TRUE(master.send_frame({}));
  EXPECT_TRUE(master.stays_silent());
  // This exchange shows that the connection survived the ignored frames. Its entry also comes
  // after whatever they might have logged, so waiting for it makes the comparison of the full list
  // meaningful.
  auto ack = master.exchange(hex("15 C1 00 00"));
  ASSERT_TRUE(ack.has_value());
  ASSERT_TRUE(log_.wait_for("Received function 0x15 (seq 1)"));
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{connected_entry(master), "Received function 0x15 (seq 1)"}));
}

TEST_F(OutstationServer, FramesForOtherAddressesAreIgnoredAndSaidOnce) {
  start();
  RawMaster master;
  connect(master);
  // Three frames with wrong addresses: one for another outstation, then two from another master.
  // The log names the first, 1 to 11, with a hint after it, and passes over the others on this
  // connection without a word.
  ASSERT_TRUE(master.send_link_reset(/*destination=*/11, kMaster));
  ASSERT_TRUE(master.send_link_reset(kOutstation, /*source=*/3));
  ASSERT_TRUE(master.send_link_reset(kOutstation, /*source=*/3));
  EXPECT_TRUE(master.stays_silent());
  ASSERT_TRUE(master.send_link_reset());
  ASSERT_TRUE(master.read_frame_octets().has_value());
  ASSERT_TRUE(log_.wait_for("Link reset received, status sent"));
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{connected_entry(master),
                                      "Frame from 1 to 11 ignored: expected master 1 to outstation 10",
                                      dnp3::address_mismatch_hint(kMaster, 11, kMaster, kOutstation),
                                      "Link reset received, status sent"}));
}

TEST_F(OutstationServer, BadStartOctetEndsTheConnectionAndTheNextMasterIsServed) {
  start();
  RawMaster first;
  connect(first);
  // The second start octet is 65 instead of 64, so the stream cannot be read as frames and the
  // server hangs up.
  ASSERT_TRUE(first.send(hex("05 65 07 C0 0A 00 01 00 00 00")));
  EXPECT_TRUE(first.closed_by_peer());
  ASSERT_TRUE(log_.wait_for("Master disconnected"));
  // The hint is logged after the disconnect, so waiting for both in this order makes the list
  // complete before it is compared.
  ASSERT_TRUE(log_.wait_for(dnp3::bad_start_hint(hex("05 65"))));
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{connected_entry(first), "Master disconnected",
                                                       dnp3::bad_start_hint(hex("05 65"))}));

  RawMaster second;
  connect(second);
  // The listener was not affected by the first master's failure, and the new connection starts
  // with a clean stream.
  ASSERT_TRUE(second.send_link_reset());
  EXPECT_TRUE(second.read_frame_octets().has_value());
}

TEST_F(OutstationServer, CorruptFrameEndsTheConnection) {
  start();
  RawMaster master;
  connect(master);
  auto frame = dnp3::encode(dnp3::Dnp3Frame{{0xC0, 0x01}, kOutstation, kMaster, true, true, true, 0});
  // Inverting the last octet damages the check value at the end of the frame while its header and
  // length stay right.
  frame.back() ^= 0xFF;
  ASSERT_TRUE(master.send(frame));
  EXPECT_TRUE(master.closed_by_peer());
  EXPECT_TRUE(log_.wait_for("Master disconnected"));
  // The hint follows the entry it explains and names the check failure.
  ASSERT_TRUE(log_.wait_for(dnp3::bad_frame_hint(frame, dnp3::decode(frame).error().message)));
  const auto messages = log_.messages();
  // Ends the test if an entry is missing, because the two lines below index the list directly.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "Master disconnected");
  EXPECT_NE(messages[2].find("CRC mismatch at offset 3"), std::string::npos) << messages[2];
}

TEST_F(OutstationServer, SecondMasterWaitsForTheFirst) {
  start();
  RawMaster first;
  connect(first);
  RawMaster second;
  ASSERT_TRUE(second.connect(endpoint()));  // lands in the backlog
  // The octets wait in the system's buffers until the server accepts the connection.
  ASSERT_TRUE(second.send_link_reset());
  EXPECT_TRUE(second.stays_silent());
  // Ends the session that kept the server busy; from here on the waiting connection can be
  // accepted.
  first.close();
  ASSERT_TRUE(log_.wait_for(connected_entry(second)));
  // Answers the reset that was sent before the connection was accepted, so the early octets were
  // not lost.
  auto status = second.read_frame_octets();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(to_hex(*status), "05 64 07 30 01 00 0A 00 0B 00 7C A8");
  const auto messages = log_.messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[1], "Master disconnected");
  EXPECT_EQ(messages[2], connected_entry(second));
}

TEST_F(OutstationServer, PortInUseFailsWithTheSystemText) {
  asio::io_context other;
  // Bound and listening for as long as holder lives, so the start below meets a port in use.
  tcp::acceptor holder(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  dnp3::OutstationConfig config;
  config.bind_addr = "127.0.0.1";
  config.port = holder.local_endpoint().port();
  auto started = dnp3::start_outstation_server(ctx_.get_executor(), config);
  ASSERT_FALSE(started.has_value());
  // The error is the operating system's own text, passed on unchanged.
  EXPECT_EQ(started.error(), "Address already in use");
}

TEST_F(OutstationServer, UnresolvableAddressFails) {
  dnp3::OutstationConfig config;
  // The top-level name invalid is reserved and does not resolve. The text of the error depends on
  // the system, so the test asks just for some text.
  config.bind_addr = "no-such-host.invalid";
  config.port = 0;
  auto started = dnp3::start_outstation_server(ctx_.get_executor(), config);
  ASSERT_FALSE(started.has_value());
  EXPECT_FALSE(started.error().empty());
}

// Stopping also ends the connection being served and frees the port at once.
TEST_F(OutstationServer, StopWhileAMasterIsConnected) {
  // Placed before start() so that the capture already exists when the server logs that it is
  // listening.
  capture_.emplace();
  auto& handles = start();
  // Taken now, since the test needs the number after the server has stopped.
  const auto port = endpoint().port();
  RawMaster master;
  connect(master);
  handles.shutdown.send(true);
  EXPECT_TRUE(master.closed_by_peer());
  ASSERT_TRUE(log_.wait_closed());
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{connected_entry(master), "Master disconnected", "Server stopped"}));
  asio::io_context other;
  tcp::acceptor rebound(other);
  boost::system::error_code ec;
  rebound.open(tcp::v4(), ec);
  // Lets the bind succeed while connections that just ended on this port still linger in the
  // system; a socket that is still listening there would make it fail all the same.
  rebound.set_option(tcp::acceptor::reuse_address(true), ec);
  rebound.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << "the port is still taken: " << ec.message();

  const auto texts = capture_->texts();
  // The line shows the configured port, 0, and not the one the system chose.
  EXPECT_NE(std::ranges::find(texts, "DNP3 outstation listening on 127.0.0.1:0"), texts.end());
  EXPECT_NE(std::ranges::find(texts, "Outstation server shutting down"), texts.end());
}

TEST_F(OutstationServer, StopWhileIdleAndAFalseChangeIsIgnored) {
  auto& handles = start();
  // The server acts on the value sent, so false changes nothing, and the master below is still
  // served.
  handles.shutdown.send(false);
  RawMaster master;
  connect(master);
  master.close();
  // Makes sure that the session is over, so the stop reaches a server without a connection.
  ASSERT_TRUE(log_.wait_for("Master disconnected"));
  handles.shutdown.send(true);
  ASSERT_TRUE(log_.wait_closed());
  EXPECT_EQ(log_.messages().back(), "Server stopped");
}

TEST_F(OutstationServer, DroppedStopSenderStopsTheServer) {
  auto& handles = start();
  RawMaster master;
  connect(master);
  { auto dropped = std::move(handles.shutdown); }
  // The sender was destroyed at the end of the block above without sending a value, and the server
  // takes that as a stop: it ends the running session and closes its log.
  EXPECT_TRUE(master.closed_by_peer());
  ASSERT_TRUE(log_.wait_closed());
  EXPECT_EQ(log_.messages().back(), "Server stopped");
}

TEST_F(OutstationServer, DirectOperatesChangeTheDatabaseWithOneEventEach) {
  dnp3::OutstationConfig config;
  // The request for index 300 below needs more analog inputs than that.
  config.analog_count = 400;
  start(config);
  RawMaster master;
  connect(master);
  auto ack = master.exchange(dnp3::build_analog_output_direct_operate(2, 7, 50.0));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(to_hex(*ack), "81 C2 00 00");
  ack = master.exchange(dnp3::build_analog_output_direct_operate(3, 300, -4.25));
  ASSERT_TRUE(ack.has_value());
  ack = master.exchange(dnp3::build_direct_operate_binary(4, 5, true));
  ASSERT_TRUE(ack.has_value());
  with_state([](auto& s) {
    EXPECT_EQ(s.analog_inputs[7], 50.0);
    EXPECT_EQ(s.analog_inputs[300], -4.25);
    EXPECT_TRUE(s.binary_inputs[5]);
    // The operates have recorded their own events and updated the copies, so this pass adds none
    // and the count stays at three.
    dnp3::detect_events(s);
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events[1].index, 300);
  });
  // Events above index 255 come back with two-octet indices.
  auto events = master.exchange(dnp3::build_event_scan_request(5, 1));
  ASSERT_TRUE(events.has_value());
  const auto points = decode_points(*events);
  // The scan asks for class 1, so the binary operate's event is not among the points.
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].index, 7);
  EXPECT_EQ(points[1].index, 300);
  EXPECT_EQ(points[1].value, -4.25);
}

TEST_F(OutstationServer, DatabaseOf65535PointsIsReadBackInFull) {
  dnp3::OutstationConfig config;
  config.analog_count = config.binary_count = config.counter_count = 65535;
  start(config);
  with_state([](auto& s) {
    for (std::size_t i = 0; i < 65535; ++i) {
      s.binary_inputs[i] = i % 2 == 1;
      s.analog_inputs[i] = static_cast<double>(i);
      // The values run from 65535 down to 1, so no counter keeps its initial 0 and each one gives
      // an event. Counters come last in a detection pass, which leaves the events of the counters
      // 64511 to 65534 in the buffer.
      s.counters[i] = static_cast<double>(65535 - i);
    }
    dnp3::detect_events(s);
  });
  RawMaster master;
  connect(master);
  auto response = master.exchange(dnp3::build_integrity_poll_request(0));
  ASSERT_TRUE(response.has_value());
  const auto points = decode_points(*response);
  // A complete answer holds the three blocks one after the other, each 65535 points long, which
  // gives the offsets used below.
  ASSERT_EQ(points.size(), 3u * 65535);
  for (std::size_t i = 0; i < 65535; ++i) {
    ASSERT_EQ(points[i].index, i);
    ASSERT_EQ(points[i].value, i % 2 == 1 ? 1.0 : 0.0);
    ASSERT_EQ(points[65535 + i].value, static_cast<double>(i));
    ASSERT_EQ(points[2 * 65535 + i].value, static_cast<double>(65535 - i));
  }
  // The ring now holds the newest 1024 events, all counters: a poll of more than 255 events with
  // indices above 255 is complete too.
  auto events = master.exchange(dnp3::build_event_scan_request(1, 2));
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(decode_points(*events).size(), dnp3::kMaxBufferedEvents);
}

// ---- Several outstations on one port -------------------------------------------------------------

class SharedPort : public ::testing::Test {
 protected:
  SharedPort() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }

  // All outstations are told to stop before the first wait, and the threads keep running until
  // each log has closed. The rest follows in the order that lets the threads end before the
  // members they use.
  ~SharedPort() override {
    for (auto& handles : handles_) handles.shutdown.send(true);
    for (auto& log : logs_) EXPECT_TRUE(log->wait_closed()) << "an outstation did not stop";
    handles_.clear();
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // Outstations of the dialect at `addresses`, of 1 + position analog inputs each, on one port.
  void start(const std::vector<std::uint16_t>& addresses, std::uint32_t idle_timeout_s = 300) {
    std::vector<dnp3::OutstationConfig> configs;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      dnp3::OutstationConfig config;
      config.bind_addr = "127.0.0.1";
      // Each configuration asks for port 0, and the server opens one port that they share.
      config.port = 0;
      config.outstation_address = addresses[i];
      // A different number of analog inputs makes the responses of the outstations differ, so an
      // answer from the wrong one is noticed.
      config.analog_count = static_cast<std::uint16_t>(1 + i);
      config.idle_timeout_s = idle_timeout_s;
      configs.push_back(config);
    }
    auto started = dnp3::start_shared_outstation_server(ctx_.get_executor(), configs);
    ASSERT_TRUE(started.has_value()) << started.error();
    handles_ = std::move(*started);
    for (auto& handles : handles_) {
      // The collector keeps using this book while the vector grows. The vector holds pointers, so
      // the book itself stays where it is.
      auto& log = *logs_.emplace_back(std::make_unique<LogBook>());
      asio::co_spawn(ctx_, log.collect(std::move(handles.log_rx)), [](std::exception_ptr) {});
    }
  }

  tcp::endpoint endpoint() const { return handles_.front().local_endpoint; }

  // Builds the expected answer from the outstation's own database, under its mutex, with the
  // sequence number of the request.
  Octets read_response_of(std::size_t outstation, std::uint8_t seq) {
    std::lock_guard lock(handles_[outstation].database->mutex);
    return dnp3::build_read_response(handles_[outstation].database->state, seq);
  }

  static std::string connected_entry(const RawMaster& master) {
    return "Master connected from 127.0.0.1:" + std::to_string(master.local_port());
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<LogBook>> logs_;
  std::vector<dnp3::OutstationServerHandles> handles_;
};

// One master speaks to both outstations of the port over one connection; a frame no outstation owns
// is said once in each log, one that names an outstation from another master only in that one's.
TEST_F(SharedPort, FramesGoToTheOutstationTheirAddressNames) {
  start({10, 11});
  ASSERT_EQ(handles_.size(), 2u);
  EXPECT_EQ(handles_[0].local_endpoint, handles_[1].local_endpoint);
  RawMaster master;
  ASSERT_TRUE(master.connect(endpoint()));
  // The address 10 is valid but the master is not the one it expects; nobody owns the address 12
  // of the next two frames.
  ASSERT_TRUE(master.send_link_reset(10, /*source=*/3));
  ASSERT_TRUE(master.send_link_reset(12, kMaster));
  ASSERT_TRUE(master.send_link_reset(12, kMaster));
  EXPECT_TRUE(master.stays_silent());

  ASSERT_TRUE(master.send_link_reset(11));
  const auto status = master.read_frame_octets();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(to_hex(*status), "05 64 07 30 01 00 0B 00 0B 00 C8 DE") << "the link status of 11";
  auto answer = master.exchange(dnp3::build_integrity_poll_request(7), 11);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, read_response_of(1, 7));
  answer = master.exchange(dnp3::build_integrity_poll_request(3), 10);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, read_response_of(0, 3));
  // Guards the comparisons above: if both outstations gave the same response, they would prove
  // nothing about where a request went.
  EXPECT_NE(read_response_of(0, 3), read_response_of(1, 3)) << "one analog input against two";

  ASSERT_TRUE(logs_[0]->wait_for("Received function 0x01 (seq 3)"));
  // The one remark this log makes about ignored frames went to the frame from 3, so the frames for
  // 12 are missing here. The connection is entered when the master first sends a frame meant for
  // this outstation, which is why that entry comes after the remark.
  EXPECT_EQ(logs_[0]->messages(),
            (std::vector<std::string>{"Frame from 3 to 10 ignored: expected master 1 to outstation 10",
                                      dnp3::address_mismatch_hint(3, 10, kMaster, 10),
                                      connected_entry(master), "Received function 0x01 (seq 3)"}));
  EXPECT_EQ(logs_[1]->messages(),
            (std::vector<std::string>{"Frame from 1 to 12 ignored: expected master 1 to outstation 11",
                                      dnp3::address_mismatch_hint(kMaster, 12, kMaster, 11),
                                      connected_entry(master), "Link reset received, status sent",
                                      "Received function 0x01 (seq 7)"}));
  // Link resets are not counted: outstation 11 has answered one and still shows a single request.
  EXPECT_EQ(handles_[0].activity->requests.load(), 1u);
  EXPECT_EQ(handles_[1].activity->requests.load(), 1u);
  EXPECT_TRUE(handles_[0].activity->connected.load());
}

// A stop ends one outstation's sessions and leaves the port to the others; the last one frees it.
TEST_F(SharedPort, AnOutstationStopsAloneAndTheLastFreesThePort) {
  start({10, 11});
  const auto port = endpoint().port();
  RawMaster master;
  ASSERT_TRUE(master.connect(endpoint()));
  // Each outstation is addressed once, so both have a session on this connection before one of
  // them is stopped.
  ASSERT_TRUE(master.exchange(dnp3::build_integrity_poll_request(1), 10).has_value());
  ASSERT_TRUE(master.exchange(dnp3::build_integrity_poll_request(2), 11).has_value());

  handles_[0].shutdown.send(true);
  ASSERT_TRUE(logs_[0]->wait_closed());
  EXPECT_EQ(logs_[0]->messages(),
            (std::vector<std::string>{connected_entry(master), "Received function 0x01 (seq 1)",
                                      "Master disconnected", "Server stopped"}));
  // The stopped outstation no longer counts as connected, although the master's connection is
  // still open for the other one.
  EXPECT_TRUE(handles_[0].activity->stopped.load());
  EXPECT_FALSE(handles_[0].activity->connected.load());
  // Its address is nobody's now.
  ASSERT_TRUE(master.send_request(dnp3::build_integrity_poll_request(3), 10));
  EXPECT_TRUE(master.stays_silent());
  const auto answer = master.exchange(dnp3::build_integrity_poll_request(4), 11);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, read_response_of(1, 4));
  ASSERT_TRUE(logs_[1]->wait_for("Frame from 1 to 10 ignored: expected master 1 to outstation 11"));

  // With the last outstation gone nothing is left to serve, so the connection is closed and the
  // port released.
  handles_[1].shutdown.send(true);
  EXPECT_TRUE(master.closed_by_peer());
  ASSERT_TRUE(logs_[1]->wait_closed());
  const auto last = logs_[1]->messages();
  // Makes sure that the two iterators taken from the end stay inside the list.
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(last.end() - 2, last.end()),
            (std::vector<std::string>{"Master disconnected", "Server stopped"}));
  asio::io_context other;
  tcp::acceptor rebound(other);
  boost::system::error_code ec;
  rebound.open(tcp::v4(), ec);
  rebound.set_option(tcp::acceptor::reuse_address(true), ec);
  rebound.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << "the port is still taken: " << ec.message();
}

// As many masters at once as the port has outstations, each with its own session; one more waits for
// a connection to end, as a second master of a single outstation does.
TEST_F(SharedPort, AsManyMastersAtOnceAsOutstations) {
  start({10, 11});
  RawMaster first;
  RawMaster second;
  RawMaster third;
  ASSERT_TRUE(first.connect(endpoint()));
  ASSERT_TRUE(second.connect(endpoint()));
  ASSERT_TRUE(first.exchange(dnp3::build_integrity_poll_request(1), 10).has_value());
  // The second master addresses the same outstation as the first, so two sessions of one
  // outstation run side by side.
  ASSERT_TRUE(second.exchange(dnp3::build_integrity_poll_request(2), 10).has_value());
  // Two connections are open for two outstations, so this one is completed by the system but not
  // yet served. Its request waits and is answered once the first master has closed.
  ASSERT_TRUE(third.connect(endpoint()));
  ASSERT_TRUE(third.send_request(dnp3::build_integrity_poll_request(3), 11));
  EXPECT_TRUE(third.stays_silent());
  first.close();
  const auto answer = third.read_response(11);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, read_response_of(1, 3));
  // Counts the connections that addressed this outstation: the first and the second master. The
  // third spoke to 11.
  EXPECT_EQ(handles_[0].activity->connections.load(), 2u);
  EXPECT_TRUE(handles_[0].activity->connected.load()) << "the second master is still there";
}

// A connection gone silent is let go, and said so in the logs of the outstations it served.
TEST_F(SharedPort, ASilentMasterIsLetGo) {
  // One second of silence is well below the five that closed_by_peer waits.
  start({10, 11}, /*idle_timeout_s=*/1);
  RawMaster master;
  ASSERT_TRUE(master.connect(endpoint()));
  ASSERT_TRUE(master.send_link_reset(11));
  ASSERT_TRUE(master.read_frame_octets().has_value());
  EXPECT_TRUE(master.closed_by_peer());
  ASSERT_TRUE(logs_[1]->wait_for("Nothing received from the master for 1 s: connection closed"));
  EXPECT_EQ(logs_[1]->messages(),
            (std::vector<std::string>{connected_entry(master), "Link reset received, status sent",
                                      "Master disconnected",
                                      "Nothing received from the master for 1 s: connection closed"}));
  // The master did not address outstation 10, so neither the connection nor its end is entered
  // there.
  EXPECT_TRUE(logs_[0]->messages().empty());
}

// Outstations sharing a port speak one profile and have addresses of their own.
TEST(SharedPortStart, RefusesMixedProfilesAndATakenAddress) {
  // The context is not run in this case, so both refusals have to come straight from the call.
  asio::io_context io;
  // Two default configurations have the same address, 10, which is the first refusal expected
  // below.
  std::vector<dnp3::OutstationConfig> configs(2);
  for (auto& config : configs) {
    config.bind_addr = "127.0.0.1";
    config.port = 0;
  }
  auto started = dnp3::start_shared_outstation_server(io.get_executor(), configs);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Outstations sharing a port need addresses of their own: 10 is taken twice");
  // Gives the second outstation an address of its own, so that the remaining conflict is the
  // profile.
  configs[1].outstation_address = 11;
  configs[1].profile = "ieee1815";
  started = dnp3::start_shared_outstation_server(io.get_executor(), configs);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Outstations sharing a port speak one profile: 'tavrin' and 'ieee1815'");
}

}  // namespace
