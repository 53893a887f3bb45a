// Wireshark's own DNP3 dissector, through tshark, as an independent decoder of the standard frames
// this codec writes: every master request and a set of outstation responses go into a capture file,
// and tshark must find every check sound and read the functions, objects and values we meant.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dnp3/ieee1815_application.hpp"
#include "dnp3/ieee1815_link.hpp"
#include "dnp3/ieee1815_objects.hpp"
#include "dnp3/ieee1815_requests.hpp"
#include "dnp3/ieee1815_transport.hpp"
#include "dnp3/pcapng.hpp"
#include "dnp3/trace.hpp"
#include "support/tshark.hpp"

namespace dnp3::ieee1815 {
namespace {

using Octets = std::vector<std::uint8_t>;
using tavrin::test::have_tshark;
using tavrin::test::split;

// The link addresses of the two ends. The link-frame test writes them out as 10 and 1 in its
// expected text, so a change here has to be made there too.
constexpr std::uint16_t kMaster = 1;
constexpr std::uint16_t kOutstation = 10;
// The outstation's endpoint and tshark's decode-as rule both take the port from here, so the
// dissector is applied to the connection the frames are on.
constexpr std::uint16_t kPort = 24815;  // only a number in the file: nothing listens on it

// One application fragment and what tshark should read in it.
struct Exchange {
  // Picks the direction bit, the link addresses and the transport counter with which the builder
  // sends this fragment.
  bool from_master = false;
  Octets fragment;
  // Decimal text: "129" for a response, "130" for an unsolicited one.
  std::string function;  // dnp3.al.func
  // Group and variation as two hex octets, in the order of the object headers: group 30 variation
  // 5 is "0x1e05". Empty when the fragment carries no object.
  std::string objects;   // dnp3.al.obj, comma-separated, as tshark writes them
};

// Frames on one made-up TCP connection, each direction numbering its transport segments on.
class CaptureBuilder {
 public:
  // A bare link frame holds no transport segment, so neither sequence counter moves.
  void add_link_frame(bool from_master, const LinkFrame& frame) { add(from_master, encode_frame(frame)); }

  void add_fragment(bool from_master, const Octets& fragment) {
    // This has to be a reference: the numbering must go on from this side's last fragment, and a
    // local copy would start each fragment at the same number.
    std::uint8_t& seq = from_master ? master_seq_ : outstation_seq_;
    for (const auto& segment : segment_fragment(fragment, seq)) {
      // The destination comes before the source in these calls, so the two addresses change places
      // with the direction.
      const auto frame = from_master ? user_data_frame(true, kOutstation, kMaster, segment)
                                     : user_data_frame(false, kMaster, kOutstation, segment);
      add(from_master, encode_frame(frame));
    }
  }

  // Counts link frames, not fragments: a fragment cut into three segments adds three. The first
  // test holds this against the number of rows tshark prints.
  std::size_t frames() const { return frames_.size(); }

  // Runs tshark over the capture with the given arguments.
  std::string tshark(const std::string& arguments) const {
    // The port is not DNP3's registered 20000, so tshark is told to read TCP data on it as DNP3.
    return tavrin::test::tshark_over(frames_, "-d tcp.port==" + std::to_string(kPort) + ",dnp3 " + arguments);
  }

 private:
  void add(bool from_master, Octets octets) {
    auto frame = std::make_shared<RawTraceFrame>();
    // Numbered from 1, because the frame is not yet in the list when its size is read.
    frame->id = frames_.size() + 1;
    // Microseconds from a fixed start, 1 ms apart, so the third frame is 2000 us after the first.
    // The capture is the same on every run and its times rise in frame order.
    frame->time_us = 1'700'000'000'000'000 + static_cast<std::int64_t>(frames_.size()) * 1000;
    frame->end = from_master ? TraceEnd::Master : TraceEnd::Outstation;
    // Each frame is recorded at the end that sent it, which is why local is the sender and peer
    // the receiver below.
    frame->dir = TraceDir::Tx;
    frame->local = from_master ? master_ : outstation_;
    frame->peer = from_master ? outstation_ : master_;
    frame->octets = std::move(octets);
    frames_.push_back(std::move(frame));
  }

  boost::asio::ip::tcp::endpoint master_{boost::asio::ip::make_address("127.0.0.1"), 40001};
  boost::asio::ip::tcp::endpoint outstation_{boost::asio::ip::make_address("127.0.0.1"), kPort};
  // In the order added, which is the order of the rows the tests read back.
  std::vector<TracedFrame> frames_;
  // One transport counter for each direction, since the receiver of one side's segments does not
  // see the other's numbers.
  std::uint8_t master_seq_ = 0;
  std::uint8_t outstation_seq_ = 0;
};

// Begins a response that is complete in one fragment, with first and final both set; callers
// append their objects to it. The unsolicited argument sets the control bit and the function
// together, so the two cannot disagree.
Octets response_header(std::uint8_t seq, Iin iin = {}, bool con = false, bool unsolicited = false) {
  Octets out;
  write_response_header(
      {AppControl{true, true, con, unsolicited, seq},
       static_cast<std::uint8_t>(unsolicited ? Function::UnsolicitedResponse : Function::Response), iin},
      out);
  return out;
}

// An ONLINE point for the encoders. Its group and variation are not set here, as the object's
// description is handed to the encoder beside it. A time of 0 is for variations that carry none.
DecodedPoint value_point(std::uint16_t index, double value, std::uint64_t time_ms = 0) {
  DecodedPoint point;
  point.index = index;
  point.value = value;
  point.flags = flags::kOnline;
  point.time_ms = time_ms;
  return point;
}

// Points start..start+values.size()-1 of one object with a start-stop range.
void put_range_object(std::uint8_t group, std::uint8_t variation, std::uint16_t start,
                      const std::vector<double>& values, Octets& out) {
  // The catalogue entry decides below how the values are laid out, so the group and variation must
  // be ones it lists.
  const ObjectInfo* info = find_object(group, variation);
  // The stop index is inclusive: three values from 0 give 0 to 2. The list must hold at least one
  // value, as an empty one has no last index.
  put_header_range(group, variation, start, static_cast<std::uint16_t>(start + values.size() - 1), out);
  std::vector<DecodedPoint> points;
  for (std::size_t i = 0; i < values.size(); ++i)
    points.push_back(value_point(static_cast<std::uint16_t>(start + i), values[i]));
  // Objects made of whole points are written one after the other. The others share octets between
  // neighbouring points, so the encoder needs the complete list at once.
  if (info->layout == Layout::Point) {
    for (const auto& point : points) encode_point(*info, point, out);
  } else {
    encode_packed(*info, points, out);
  }
}

// Events with two-octet indices, each with the same time.
void put_event_object(std::uint8_t group, std::uint8_t variation,
                      const std::vector<std::pair<std::uint16_t, double>>& events, std::uint64_t time_ms,
                      Octets& out, std::uint64_t cto_ms = 0) {
  const ObjectInfo* info = find_object(group, variation);
  // The same "true" must go to the header and to each index: the header announces the index width,
  // and a reader steps through the events by it.
  put_header_indexed(group, variation, static_cast<std::uint16_t>(events.size()), true, out);
  for (const auto& [index, value] : events) {
    put_index(index, true, out);
    // For a relative-time variation, cto_ms is the common time the event is counted from: an event
    // at kTime + 250 with cto_ms at kTime is 250 ms. Other variations are called with the default
    // 0.
    encode_point(*info, value_point(index, value, time_ms), out, cto_ms);
  }
}

// Milliseconds since 1970. The value needs 41 bits, so it would not survive a 32-bit field but
// fits DNP3's 48-bit time.
constexpr std::uint64_t kTime = 1'765'800'000'123;  // a December 2025 afternoon

// Builds the conversation in capture order; the test compares by position, so each entry must
// stand where its fragment is sent. The expected texts are written by hand rather than taken from
// the encoder, which keeps them an independent check. A response repeats the application sequence
// number of the request it answers.
std::vector<Exchange> standard_exchanges() {
  std::vector<Exchange> exchanges;
  const auto request = [&](Octets fragment, std::string function, std::string objects) {
    exchanges.push_back({true, std::move(fragment), std::move(function), std::move(objects)});
  };
  // The function comes last so that it can default to a solicited response; the unsolicited one
  // passes "130".
  const auto response = [&](Octets fragment, std::string objects, std::string function = "129") {
    exchanges.push_back({false, std::move(fragment), std::move(function), std::move(objects)});
  };

  request(disable_unsolicited(0), "21", "0x3c02,0x3c03,0x3c04");
  response(response_header(0, {iin1::kDeviceRestart | iin1::kNeedTime, 0}), "");
  // Answers the restart indication in the response before it by writing group 80 (0x50) variation
  // 1.
  request(clear_restart(1), "2", "0x5001");
  response(response_header(1), "");

  // Classes 1, 2 and 3 are asked for before class 0 (0x3c01), so events come ahead of the static
  // data.
  request(integrity_poll(2), "1", "0x3c02,0x3c03,0x3c04,0x3c01");
  {
    // This response asks for a confirm, and the application confirm after it carries the same
    // sequence number, 2.
    Octets out = response_header(2, {iin1::kNeedTime, 0}, true);
    put_event_object(2, 2, {{1, 1}}, kTime, out);
    put_event_object(32, 7, {{1, 2.5}}, kTime, out);
    put_event_object(22, 1, {{0, 1001}}, kTime, out);
    put_range_object(1, 2, 0, {0, 1, 0, 1}, out);
    put_range_object(30, 5, 0, {0, 1.25, 2.5}, out);
    put_range_object(20, 1, 0, {1000, 1001}, out);
    response(std::move(out), "0x0202,0x2007,0x1601,0x0102,0x1e05,0x1401");
  }
  request(application_confirm(2, false), "0", "");

  // Class n is read as group 60 variation n + 1, so class 1 is 0x3c02.
  request(event_scan(3, 1), "1", "0x3c02");
  request(event_scan(4, 2), "1", "0x3c03");
  request(event_scan(5, 3), "1", "0x3c04");
  {
    // Every other static and event variation the master decodes, with a relative-time event after
    // its common time.
    Octets out = response_header(5);
    // Nine single-bit states take two octets, so the packing has to run over an octet boundary.
    put_range_object(1, 1, 0, {1, 0, 1, 1, 0, 0, 0, 1, 1}, out);
    // Double-bit states take two bits each, so five of them also run into a second octet. The
    // values cover all four states, 0 to 3.
    put_range_object(3, 1, 0, {1, 2, 0, 3, 2}, out);
    put_range_object(3, 2, 0, {1, 2}, out);
    put_range_object(10, 1, 0, {1, 0, 1}, out);
    put_range_object(10, 2, 0, {1, 0}, out);
    put_range_object(20, 2, 0, {7, 8}, out);
    // 70000 does not fit in 16 bits, so a counter cut short on the way would lose its value;
    // -70000 below does the same for a signed input.
    put_range_object(20, 5, 0, {70000}, out);
    put_range_object(20, 6, 0, {9}, out);
    put_range_object(21, 1, 0, {5}, out);
    put_range_object(21, 2, 0, {5}, out);
    put_range_object(21, 5, 0, {5}, out);
    put_range_object(21, 6, 0, {5}, out);
    put_range_object(21, 9, 0, {5}, out);
    put_range_object(21, 10, 0, {5}, out);
    put_range_object(30, 1, 0, {-70000}, out);
    put_range_object(30, 2, 0, {-7}, out);
    put_range_object(30, 3, 0, {123456}, out);
    put_range_object(30, 4, 0, {12}, out);
    put_range_object(30, 6, 0, {-0.125}, out);
    put_range_object(40, 1, 0, {1}, out);
    put_range_object(40, 2, 0, {2}, out);
    put_range_object(40, 3, 0, {3.5}, out);
    put_range_object(40, 4, 0, {4.25}, out);
    put_event_object(2, 1, {{3, 0}}, 0, out);
    put_event_object(4, 1, {{0, 1}}, 0, out);
    put_event_object(4, 2, {{0, 2}}, kTime, out);
    put_event_object(11, 1, {{1, 1}}, 0, out);
    put_event_object(11, 2, {{1, 0}}, kTime, out);
    put_event_object(22, 2, {{0, 3}}, 0, out);
    put_event_object(22, 5, {{0, 4}}, kTime, out);
    put_event_object(22, 6, {{0, 5}}, kTime, out);
    put_event_object(23, 1, {{0, 6}}, 0, out);
    put_event_object(23, 5, {{0, 7}}, kTime, out);
    put_event_object(32, 1, {{0, -1}}, 0, out);
    put_event_object(32, 3, {{0, 100}}, kTime, out);
    put_event_object(32, 6, {{0, 0.5}}, 0, out);
    put_event_object(32, 8, {{0, 0.75}}, kTime, out);
    put_event_object(42, 3, {{0, 11}}, kTime, out);
    put_event_object(42, 7, {{0, 1.5}}, kTime, out);
    // The common time has to precede the relative-time events, because a reader counts them from
    // the last common time it has met.
    put_header_count(group::kCto, 1, 1, out);
    put_time48(kTime, out);
    put_event_object(2, 3, {{4, 1}}, kTime + 250, out, kTime);
    put_event_object(4, 3, {{1, 1}}, kTime + 500, out, kTime);
    response(
        std::move(out),
        "0x0101,0x0301,0x0302,0x0a01,0x0a02,0x1402,0x1405,0x1406,0x1501,0x1502,0x1505,0x1506,0x1509,0x150a,"
        "0x1e01,0x1e02,0x1e03,0x1e04,0x1e06,0x2801,0x2802,0x2803,0x2804,0x0201,0x0401,0x0402,0x0b01,0x0b02,"
        "0x1602,0x1605,0x1606,0x1701,0x1705,0x2001,0x2003,0x2006,0x2008,0x2a03,0x2a07,0x3301,0x0203,0x0403");
  }

  // The fields are control code, count, on-time and off-time in milliseconds, and status.
  const Crob latch_on{control_code::kLatchOn, 1, 100, 100, 0};
  const Crob pulse_on{control_code::kPulseOn, 1, 1000, 0, 0};
  // Trip is a modifier on a pulse, so the two codes are combined into one octet: 0x80 with 0x01
  // gives 0x81.
  const Crob trip{control_code::kTrip | control_code::kPulseOn, 1, 500, 0, 0};
  // Select and operate carry the same control block and consecutive sequence numbers, as
  // select-before-operate requires.
  request(crob_request(6, Function::Select, 0, latch_on), "3", "0x0c01");
  request(crob_request(7, Function::Operate, 0, latch_on), "4", "0x0c01");
  // Index 300 is above 255, so it needs the two-octet index.
  request(crob_request(8, Function::DirectOperate, 300, pulse_on), "5", "0x0c01");
  request(crob_request(9, Function::DirectOperateNoAck, 1, trip), "6", "0x0c01");
  {
    // Echoes the control sent with sequence 8, changed only in its status, which is how an
    // outstation refuses a command.
    Octets out = response_header(8);
    put_header_indexed(group::kBinaryCommand, 1, 1, true, out);
    put_index(300, true, out);
    Crob refused = pulse_on;
    refused.status = static_cast<std::uint8_t>(CommandStatus::NotSupported);
    encode_crob(refused, out);
    response(std::move(out), "0x0c01");
  }
  // Sequences 10 to 13 go with objects 0x2901 to 0x2904. Variation 2 is a 16-bit integer and gets
  // a negative value.
  for (std::uint8_t variation = 1; variation <= 4; ++variation) {
    request(analog_output_request(static_cast<std::uint8_t>(9 + variation), Function::DirectOperate,
                                  variation, 1, variation == 2 ? -3 : 3.5),
            "5", "0x290" + std::to_string(variation));
  }
  request(analog_output_request(14, Function::Select, 3, 2, 12.5), "3", "0x2903");
  request(analog_output_request(15, Function::Operate, 3, 2, 12.5), "4", "0x2903");

  // The application sequence number has four bits, so after 15 it starts again at 0.
  request(delay_measurement(0), "23", "");
  {
    Octets out = response_header(0);
    put_header_count(group::kDelay, 2, 1, out);
    out.insert(out.end(), {0x14, 0x00});  // 20 ms
    response(std::move(out), "0x3402");
  }
  request(write_absolute_time(1, kTime), "2", "0x3201");
  // First step of the LAN time procedure: the outstation notes when this request arrives, and the
  // write after it gives the time of that moment.
  request(record_current_time(2), "24", "");
  request(write_last_recorded_time(3, kTime), "2", "0x3203");
  request(immediate_freeze(4), "7", "0x1400");
  // Variation 0 leaves the choice of variation to the outstation.
  request(read_all(5, 30, 0), "1", "0x1e00");
  request(read_range(6, 1, 0, 2, 5), "1", "0x0100");
  // Stop index 300 does not fit in one octet, so this range needs two-octet limits, unlike the 2
  // to 5 before it.
  request(read_range(7, 30, 5, 0, 300), "1", "0x1e05");
  {
    // More than one segment: three frames, reassembled by the dissector.
    Octets out = response_header(7);
    std::vector<double> values;
    // 101 points of five octets (flags and a float) are 505 octets. A segment carries at most 249
    // octets of a fragment, so two hold 498 and a third is needed.
    for (int i = 0; i <= 100; ++i) values.push_back(1.25 * i);
    put_range_object(30, 5, 0, values, out);
    response(std::move(out), "0x1e05");
  }
  request(cold_restart(8), "13", "");
  request(warm_restart(9), "14", "");
  request(enable_unsolicited(10), "20", "0x3c02,0x3c03,0x3c04");
  {
    // Unsolicited responses have their own sequence numbers, hence 3 here after 10. The confirm
    // that follows repeats the 3 and is marked unsolicited too.
    Octets out = response_header(3, {iin1::kClass1Events, 0}, true, true);
    put_event_object(2, 2, {{7, 1}}, kTime, out);
    response(std::move(out), "0x0202", "130");
  }
  request(application_confirm(3, true), "0", "");
  return exchanges;
}

// Texts in tshark's detailed output that mean it did not read a frame as we meant it.
constexpr const char* kComplaints[] = {
    "incorrect",           "Bad", "Malformed", "Unknown Object", "Invalid length", "Expert Info (Error",
    "Expert Info (Warning"};

TEST(Ieee1815Oracle, TsharkReadsEveryRequestAndResponseAsMeant) {
  if (!have_tshark()) {
    GTEST_SKIP()
        << "tshark is not installed here, so Wireshark's DNP3 dissector is not consulted (scripts/setup "
           "installs it)";
  }
  const auto exchanges = standard_exchanges();
  CaptureBuilder builder;
  for (const auto& exchange : exchanges) builder.add_fragment(exchange.from_master, exchange.fragment);

  // The detailed text is searched for complaints first; the field output further down would not
  // show them.
  const std::string detail = builder.tshark("-V");
  for (const char* complaint : kComplaints) {
    const auto at = detail.find(complaint);
    // On failure, prints 4000 characters beginning up to 3000 before the complaint, so that the
    // frame it belongs to can be seen.
    EXPECT_EQ(at, std::string::npos) << "tshark says \"" << complaint << "\":\n"
                                     << detail.substr(
                                            at == std::string::npos ? 0 : (at < 3000 ? 0 : at - 3000), 4000);
  }

  // Tab-separated columns with every occurrence in a frame joined by commas, the form in which
  // Exchange holds its objects.
  const std::string fields = builder.tshark(
      "-T fields -E separator=/t -E occurrence=a -E aggregator=, -e frame.number -e dnp3.ctl -e dnp3.al.func "
      "-e dnp3.al.obj");
  std::vector<std::string> functions;
  std::vector<std::string> objects;
  std::size_t rows = 0;
  for (const auto& line : split(fields, '\n')) {
    const auto row = split(line, '\t');
    // Passes over pieces that are not a full row, such as an empty one after the last line break.
    if (row.size() != 4) continue;
    ++rows;
    // A frame with only part of a fragment has no function; the dissector shows it on the frame
    // that completes the fragment. The long response thus gives three rows but one entry.
    if (row[2].empty()) continue;
    functions.push_back(row[2]);
    objects.push_back(row[3]);
  }
  ASSERT_EQ(rows, builder.frames()) << fields;
  // Must stop the test here, since the loop below uses one index for both lists.
  ASSERT_EQ(functions.size(), exchanges.size()) << fields;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    EXPECT_EQ(functions[i], exchanges[i].function) << "fragment " << i;
    EXPECT_EQ(objects[i], exchanges[i].objects) << "fragment " << i;
  }
}

TEST(Ieee1815Oracle, TsharkReadsTheValuesWeEncoded) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed here";
  CaptureBuilder builder;
  // One bit in each indication octet, so octets written in the wrong order would be noticed.
  Octets out = response_header(1, {iin1::kDeviceRestart, iin2::kObjectUnknown});
  // These values are exact in a 32-bit float, so tshark prints them without rounding digits.
  put_range_object(30, 5, 0, {0, 1.25, -2.5}, out);
  put_range_object(1, 2, 0, {0, 1, 1}, out);
  put_header_indexed(group::kBinaryCommand, 1, 1, true, out);
  put_index(99, true, out);
  encode_crob({control_code::kLatchOn, 1, 100, 100, static_cast<std::uint8_t>(CommandStatus::NotSupported)},
              out);
  builder.add_fragment(false, out);
  // The order of the fields fixes the meaning of row[0] to row[7] below.
  const std::string fields = builder.tshark(
      "-T fields -E separator=/t -E occurrence=a -E aggregator=, -e dnp3.al.ana.float -e dnp3.al.biq.b7 "
      "-e dnp3.al.ctrlstatus -e dnp3.al.index -e dnp3.al.iin.rst -e dnp3.al.iin.obju -e dnp3.al.count "
      "-e dnp3.al.on_time");
  const auto row = split(split(fields, '\n').at(0), '\t');  // one frame, one line
  ASSERT_EQ(row.size(), 8U) << fields;
  EXPECT_EQ(row[0], "0,1.25,-2.5");
  EXPECT_EQ(row[1], "0,1,1");
  EXPECT_EQ(row[2], "4");  // NOT_SUPPORTED
  // Searched rather than compared, so other indices in the same column do not matter.
  EXPECT_NE(row[3].find("99"), std::string::npos) << row[3];
  // tshark may print a flag as 1 or as True, so both are accepted.
  EXPECT_TRUE(row[4] == "1" || row[4] == "True") << row[4];
  EXPECT_TRUE(row[5] == "1" || row[5] == "True") << row[5];
  EXPECT_EQ(row[6], "1");
  EXPECT_EQ(row[7], "100");
}

TEST(Ieee1815Oracle, TsharkReadsTheLinkServiceFrames) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed here";
  CaptureBuilder builder;
  builder.add_link_frame(true, primary_frame(PrimaryFunction::ResetLinkStates, true, kOutstation, kMaster));
  builder.add_link_frame(false, secondary_frame(SecondaryFunction::Ack, false, kMaster, kOutstation));
  builder.add_link_frame(true, primary_frame(PrimaryFunction::RequestLinkStatus, true, kOutstation, kMaster));
  // The last argument sets the data flow control bit: 0x1b is 0x10 with function 11.
  builder.add_link_frame(false,
                         secondary_frame(SecondaryFunction::LinkStatus, false, kMaster, kOutstation, true));
  builder.add_link_frame(false,
                         primary_frame(PrimaryFunction::RequestLinkStatus, false, kMaster, kOutstation));
  const std::string detail = builder.tshark("-V");
  for (const char* complaint : kComplaints) {
    EXPECT_EQ(detail.find(complaint), std::string::npos) << complaint << "\n" << detail;
  }
  const std::string fields = builder.tshark(
      "-T fields -E separator=/t -e dnp3.ctl -e dnp3.ctl.prifunc -e dnp3.ctl.secfunc -e dnp3.dst -e "
      "dnp3.src");
  // Control 0xc9 is DIR (0x80), PRM (0x40) and function 9; from the outstation the same request is
  // 0x49. A frame fills either the primary or the secondary column and leaves the other empty.
  EXPECT_EQ(fields,
            "0xc0\t0\t\t10\t1\n"
            "0x00\t\t0\t1\t10\n"
            "0xc9\t9\t\t10\t1\n"
            "0x1b\t\t11\t1\t10\n"
            "0x49\t9\t\t1\t10\n\n");
}

TEST(Ieee1815Oracle, TsharkReadsTheHeadersOfTheLinkFramesItCallsMalformed) {
  // Wireshark 4.0 looks for user data after a test link states, a NACK and a not-supported frame,
  // which carry none, and calls them malformed; their headers and checks it reads as sound.
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed here";
  CaptureBuilder builder;
  // The two last arguments set FCB and FCV: 0x80, 0x40, 0x20 and 0x10 with function 2 give 0xf2.
  builder.add_link_frame(
      true, primary_frame(PrimaryFunction::TestLinkStates, true, kOutstation, kMaster, true, true));
  builder.add_link_frame(false, secondary_frame(SecondaryFunction::Nack, false, kMaster, kOutstation));
  builder.add_link_frame(true, secondary_frame(SecondaryFunction::NotSupported, true, kOutstation, kMaster));
  const std::string detail = builder.tshark("-V");
  // Looks for this one complaint and not the whole list, since "Malformed" is expected here.
  EXPECT_EQ(detail.find("incorrect"), std::string::npos) << detail;
  std::size_t good = 0;
  // Each search starts one character past the last match, so a match is counted once and the loop
  // ends when none is left.
  for (std::size_t at = 0;
       (at = detail.find("[Data Link Header Checksum Status: Good]", at)) != std::string::npos; ++at) {
    ++good;
  }
  EXPECT_EQ(good, 3U) << detail;
  for (const char* control :
       {"Control: 0xf2 (DIR, PRM, FCB, FCV, Test Function For Link)", "Control: 0x01 (NACK)",
        "Control: 0x8f (DIR, Link Service Not Used or Implemented)"}) {
    EXPECT_NE(detail.find(control), std::string::npos) << control << "\n" << detail;
  }
}

}  // namespace
}  // namespace dnp3::ieee1815
