// The standard (IEEE 1815) wire profile through the seam every connection uses: its frames, headers
// and catalogue against the reference captures, read with the shared frame reader and object walker.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnp3/ieee1815_capture_vectors.hpp"
#include "dnp3/ieee1815_requests.hpp"
#include "dnp3/transport.hpp"
#include "dnp3/wire_profile.hpp"

namespace dnp3 {
namespace {

using Octets = std::vector<std::uint8_t>;

// Takes two digits at a time, so "0564" gives 0x05 and 0x64. A single digit left at the end is
// dropped, and empty text gives no octets.
Octets hex(std::string_view text) {
  Octets out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes lower-case digits, high half first, so the expected strings in these tests must be
// lower-case too.
std::string to_hex(std::span<const std::uint8_t> octets) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto octet : octets) {
    out += kDigits[octet >> 4];
    out += kDigits[octet & 0xF];
  }
  return out;
}

class Ieee1815Profile : public ::testing::Test {
 protected:
  // gtest builds the fixture anew for each test, so no test sees a profile another one has used.
  std::unique_ptr<WireProfile> profile_ = make_wire_profile("ieee1815");

  // The application fragments one side of a capture sent, read with the shared frame reader and
  // reassembler through the profile.
  template <std::size_t N>
  std::vector<Octets> fragments(const ieee1815::captures::CapturedPayload (&payloads)[N], bool from_master) {
    std::vector<Octets> out;
    // One reader and one reassembler serve the whole capture, so a frame or fragment that runs
    // over several payloads is still put together.
    FrameReader reader(*profile_);
    TransportReassembler reassembler;
    for (const auto& payload : payloads) {
      // The other side's octets must stay out: they are a separate stream with its own transport
      // numbering.
      if (payload.from_master != from_master) continue;
      reader.put(hex(payload.hex));
      // A payload may complete several frames or none. The loop takes out what is complete and
      // leaves a partial frame in the reader for the next payload.
      for (auto result = reader.next(); result.status != FrameReader::Status::NeedMore;
           result = reader.next()) {
        EXPECT_EQ(result.status, FrameReader::Status::Frame) << result.error.message;
        // The expectation above records the failure without stopping, so a result without a frame
        // has to be passed over before it is dereferenced.
        if (result.status != FrameReader::Status::Frame) continue;
        const Dnp3Frame& frame = *result.frame;
        EXPECT_EQ(profile_->classify(frame), LinkFunction::UserData);
        EXPECT_EQ(frame.dir, from_master);
        EXPECT_TRUE(frame.prm);
        // What the profile reads it writes back octet for octet.
        std::vector<std::uint8_t> again;
        profile_->encode_frame(frame, again);
        EXPECT_EQ(to_hex(again), to_hex(result.octets));
        // The first octet of user data is the transport header and the rest is the segment. at()
        // throws if a frame has no data at all.
        const auto header = profile_->unpack_transport(frame.data.at(0));
        const TransportSegmentView segment{std::span(frame.data).subspan(1), header.fir, header.fin,
                                           header.seq};
        // Yields a fragment only once its last segment is in. The octets are copied, so the result
        // outlives the reassembler.
        if (const auto fragment = reassembler.process(segment))
          out.emplace_back(fragment->begin(), fragment->end());
      }
    }
    return out;
  }

  // Every point of a response, relative times counted from the common time before them.
  std::vector<DecodedPoint> points(const Octets& fragment, AppResponse* response_out = nullptr) {
    // Parses one fragment and gathers its points in wire order. If it does not parse, the test is
    // marked as failed and the list comes back empty.
    const auto response = profile_->parse_response(fragment);
    EXPECT_TRUE(response.has_value());
    if (!response) return {};
    // The object walk must reach the end of the fragment; otherwise points could be missing
    // without notice.
    EXPECT_EQ(response->walk.end, WalkEnd::Complete);
    std::vector<DecodedPoint> out;
    std::optional<std::uint64_t> common_time;
    for (const auto& object : response->objects) {
      // Group 51 is the common time, six octets long. It is taken before the object is decoded and
      // holds for the objects after it until another one replaces it.
      if (object.group == 51 && object.points().size() >= 6) {
        common_time = read_point(*object.kind, object.points()).value;
      }
      decode_points(object, out, common_time);
    }
    // Lets a test look at the header and indications as well as the points.
    if (response_out != nullptr) *response_out = *response;
    return out;
  }
};

TEST_F(Ieee1815Profile, IsChosenByItsName) {
  ASSERT_NE(profile_, nullptr);
  EXPECT_EQ(profile_->name(), "ieee1815");
  // The name must also be in the list of profiles, not just be accepted by the factory.
  const auto names = wire_profile_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "ieee1815"), names.end());
}

TEST_F(Ieee1815Profile, LinkServiceFramesAreTheStandardOnes) {
  // In the first frame 0564 starts it, 05 is the length, c0 the control octet, 0a00 destination
  // 10, 0100 source 1 and b1ac the check. Addresses are written low octet first.
  const std::pair<LinkFunction, std::string_view> cases[] = {
      {LinkFunction::ResetLinkStates, "056405c00a000100b1ac"},
      {LinkFunction::RequestLinkStatus, "056405c90a000100feda"},
  };
  for (const auto& [function, octets] : cases) {
    // The source address comes first in this call, although the destination comes first on the
    // wire.
    const auto frame = profile_->link_frame(function, 1, 10, true);
    ASSERT_TRUE(frame.has_value());
    std::vector<std::uint8_t> wire;
    profile_->encode_frame(*frame, wire);
    EXPECT_EQ(to_hex(wire), octets);
    Dnp3Frame decoded;
    ASSERT_TRUE(profile_->decode_frame(wire, decoded).has_value());
    EXPECT_EQ(profile_->classify(decoded), function);
  }
  // The outstation's answers: ACK and link status, neither DIR nor PRM.
  const auto ack = profile_->link_frame(LinkFunction::Ack, 10, 1, false);
  std::vector<std::uint8_t> wire;
  profile_->encode_frame(*ack, wire);
  EXPECT_EQ(to_hex(wire), "0564050001000a002edd");
  Dnp3Frame decoded;
  ASSERT_TRUE(profile_->decode_frame(wire, decoded).has_value());
  EXPECT_EQ(profile_->classify(decoded), LinkFunction::Ack);  // not a reset, though its function is 0 too
  // Flips a bit in the destination's high octet, turning address 1 into 257, so the check no
  // longer matches and decoding must fail.
  wire[5] ^= 1;
  EXPECT_FALSE(profile_->decode_frame(wire, decoded).has_value());
}

TEST_F(Ieee1815Profile, RequestsAreTheReferenceMastersFragments) {
  // Numbers go out low octet first: the time 0x01a279a53963 is 6339a579a201, -3 in 16 bits is
  // fdff, and 3.5 as a float is 00006040. The 00 that ends a command is its status.
  const std::pair<MasterRequest, std::string_view> cases[] = {
      {request::IntegrityPoll{}, "c2013c02063c03063c04063c0106"},
      {request::EventScan{1}, "c2013c0206"},
      {request::EventScan{3}, "c2013c0406"},
      {request::FreezeCounters{}, "c207140006"},
      {request::TimeSync{0x01a279a53963}, "c202320107016339a579a201"},
      {request::WarmRestart{}, "c20e"},
      {request::ColdRestart{}, "c20d"},
      {request::ReadObjects{30, 0}, "c2011e0006"},
      {request::OperateBinary{1, true}, "c2050c0128010001000301000000000000000000"},
      {request::OperateAnalog{1, 3.5, 3},
       "c2052903280100010000006040"
       "00"},
      {request::OperateAnalog{2, -3, 2}, "c20529022801000200fdff00"},
  };
  // The 2 is the sequence number. With the first and final bits, 0x80 and 0x40, it makes the c2
  // that opens these fragments.
  for (const auto& [request, octets] : cases) EXPECT_EQ(to_hex(profile_->request(request, 2)), octets);
}

// The rest of what a standard master sends: the two steps of select-before-operate and direct
// operate without an answer, the named controls (a pulse lasts a second; trip and close are pulses),
// both time procedures, the restart indication, confirms and unsolicited responses.
TEST_F(Ieee1815Profile, RequestsOfTheStandardMaster) {
  using request::BinaryControl;
  using request::OperateMode;
  // The on/off value counts only with the default control, where true is latch on (03) and false
  // latch off (04). A named control overrides it: LatchOn with false is still 03. A pulse of 1000
  // ms is e8030000, and an explicit 250 and 750 give fa000000 and ee020000. Analog variation 0
  // leaves the choice to the profile, which sends 3.5 as variation 3.
  const std::pair<MasterRequest, std::string_view> cases[] = {
      {request::OperateBinary{1, true, BinaryControl::Default, OperateMode::Select},
       "c2030c0128010001000301000000000000000000"},
      {request::OperateBinary{1, false, BinaryControl::Default, OperateMode::Operate},
       "c2040c0128010001000401000000000000000000"},
      {request::OperateBinary{0, true, BinaryControl::PulseOn, OperateMode::DirectOperateNoAck},
       "c2060c0128010000000101e80300000000000000"},
      {request::OperateBinary{1, false, BinaryControl::PulseOff}, "c2050c0128010001000201e80300000000000000"},
      {request::OperateBinary{1, false, BinaryControl::Trip}, "c2050c0128010001008101e80300000000000000"},
      {request::OperateBinary{1, false, BinaryControl::Close}, "c2050c0128010001004101e80300000000000000"},
      {request::OperateBinary{1, true, BinaryControl::PulseOn, OperateMode::DirectOperate, {250, 750}},
       "c2050c0128010001000101fa000000ee02000000"},
      {request::OperateBinary{1, false, BinaryControl::LatchOn}, "c2050c0128010001000301000000000000000000"},
      {request::OperateBinary{1, true, BinaryControl::LatchOff}, "c2050c0128010001000401000000000000000000"},
      {request::OperateAnalog{1, 3.5, 3, OperateMode::Select},
       "c20329032801000100000060400"
       "0"},
      {request::OperateAnalog{1, 3.5, 0, OperateMode::Operate},
       "c20429032801000100000060400"
       "0"},
      {request::OperateAnalog{1, 7, 1},
       "c2052901280100010007000000"
       "00"},
      {request::OperateAnalog{1, 0.5, 4},
       "c20529042801000100000000000000e03f"
       "00"},
      {request::DelayMeasurement{}, "c217"},
      {request::RecordCurrentTime{}, "c218"},
      {request::TimeSync{0x01a279a53963, true}, "c202320307016339a579a201"},
      {request::ClearRestart{}, "c202500100070700"},
      {request::Confirm{false}, "c200"},
      {request::Confirm{true}, "d200"},
      {request::EnableUnsolicited{}, "c2143c02063c03063c0406"},
      {request::DisableUnsolicited{}, "c2153c02063c03063c0406"},
  };
  // Confirm{true} begins with d2 because the unsolicited bit, 0x10, is added to c2. ClearRestart
  // writes 0 to indication bit 7 alone, as a range from 7 to 7.
  for (const auto& [request, octets] : cases) EXPECT_EQ(to_hex(profile_->request(request, 2)), octets);
}

TEST_F(Ieee1815Profile, TheCapturedIntegrityPollReadsAsTheReadmeSays) {
  // binary input i = (i odd), analog input i = 1.25 i, counter i = 1000 + i, all ONLINE.
  const auto responses = fragments(ieee1815::captures::kLanTime, false);
  // Stops the test before the third response is indexed.
  ASSERT_GE(responses.size(), 3U);
  AppResponse response;
  const auto read = points(responses[2], &response);
  EXPECT_TRUE(response.iin.need_time);
  std::map<PointType, int> counts;
  for (const auto& point : read) {
    ++counts[point.type];
    ASSERT_TRUE(point.flags.has_value());
    EXPECT_EQ(*point.flags & 0x01, 0x01) << "ONLINE";
    // A point of another type fails the test instead of passing unchecked.
    switch (point.type) {
      case PointType::BinaryInput:
        EXPECT_EQ(point.value, point.index % 2 == 1 ? 1.0 : 0.0) << point.index;
        break;
      case PointType::AnalogInput:
        // Index 3, for example, must read 3.75, which a float holds exactly, so plain equality
        // will do.
        EXPECT_EQ(point.value, 1.25 * point.index);
        break;
      case PointType::Counter:
        EXPECT_EQ(point.value, 1000 + point.index);
        break;
      default:
        ADD_FAILURE() << "unexpected point type";
    }
  }
  // The loop above would also pass on an empty or short list, so the numbers of points are checked
  // as well.
  EXPECT_EQ(counts[PointType::BinaryInput], 10);
  EXPECT_EQ(counts[PointType::AnalogInput], 10);
  EXPECT_EQ(counts[PointType::Counter], 4);
}

TEST_F(Ieee1815Profile, TheCapturedEventsCarryTheirTimes) {
  // The first integrity poll of the commands capture: one event of each class, then static data.
  const auto responses = fragments(ieee1815::captures::kCommands, false);
  ASSERT_GE(responses.size(), 3U);
  AppResponse response;
  const auto read = points(responses[2], &response);
  // The response carries events, so the outstation asks for a confirm before it lets go of them.
  EXPECT_TRUE(response.header.control.con);
  std::vector<std::uint8_t> groups;
  for (const auto& point : read) {
    // Keeps the event groups and passes over the static points that follow in the same response.
    if (point.group == 2 || point.group == 32 || point.group == 22) {
      groups.push_back(point.group);
      // The counter event is not required to have a time; the binary and analog ones are.
      if (point.group != 22) {
        ASSERT_TRUE(point.time_ms.has_value());
        EXPECT_GT(*point.time_ms, 1'700'000'000'000U);  // a time of the capture's day, in milliseconds
      }
    }
  }
  // Comparing the whole list checks the order and also that there is exactly one event of each
  // group.
  EXPECT_EQ(groups, (std::vector<std::uint8_t>{2, 32, 22}));
}

TEST_F(Ieee1815Profile, TheCapturedCommandEchoesKeepTheirStatus) {
  const auto responses = fragments(ieee1815::captures::kCommands, false);
  // The refused control on index 99 answers NOT_SUPPORTED in its echo.
  bool found = false;
  // Goes through all the responses, since the echoes are spread among answers to other requests.
  for (const auto& fragment : responses) {
    const auto response = profile_->parse_response(fragment);
    ASSERT_TRUE(response.has_value());
    for (const auto& object : response->objects) {
      if (object.group != 12) continue;
      for_each_point(object, [&](std::uint16_t index, std::span<const std::uint8_t> octets, std::uint8_t) {
        if (index == 99) {
          found = true;
          // The status is the last octet of a control block: 4 is NOT_SUPPORTED, and the other
          // controls must end in 0, success.
          EXPECT_EQ(octets.back(), 4);
        } else {
          EXPECT_EQ(octets.back(), 0);
        }
      });
    }
  }
  // Without this the test would pass on a capture with no control on index 99.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace dnp3
