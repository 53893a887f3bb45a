// The standard (IEEE 1815) codec against octet vectors: check values known by hand and from public
// references, and every frame of the reference captures, which an independent implementation sent.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnp3/ieee1815_application.hpp"
#include "dnp3/ieee1815_capture_vectors.hpp"
#include "dnp3/ieee1815_link.hpp"
#include "dnp3/ieee1815_objects.hpp"
#include "dnp3/ieee1815_requests.hpp"
#include "dnp3/ieee1815_response.hpp"
#include "dnp3/ieee1815_transport.hpp"

namespace dnp3::ieee1815 {
namespace {

using Octets = std::vector<std::uint8_t>;

// Reads two digits per octet and skips spaces, which may stand only between whole octets: "2edd
// 01" gives 2e, dd, 01. A lone last digit is dropped, and std::stoi throws on a pair that does not
// start as a number.
Octets hex(std::string_view text) {
  Octets out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Writes lower case without spaces. Expected strings that contain spaces therefore go through hex
// and back before they are compared with this output.
std::string to_hex(std::span<const std::uint8_t> octets) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto octet : octets) {
    out += kDigits[octet >> 4];
    out += kDigits[octet & 0xF];
  }
  return out;
}

// The frames of a capture, in order, each with the side that sent it.
struct CapturedFrame {
  bool from_master = false;
  Octets octets;
};

// Taking the array by reference keeps its length N. A payload may hold several frames back to
// back, but each frame has to end within its own payload, as nothing is carried over to the next.
template <std::size_t N>
std::vector<CapturedFrame> frames_of(const captures::CapturedPayload (&payloads)[N]) {
  std::vector<CapturedFrame> frames;
  for (const auto& payload : payloads) {
    const Octets stream = hex(payload.hex);
    std::size_t at = 0;
    while (at < stream.size()) {
      // The size comes from the frame's own header; the second condition catches a frame that
      // claims more octets than the payload has left.
      const auto size = checked_frame_size(std::span(stream).subspan(at));
      if (!size || at + *size > stream.size()) {
        // ASSERT macros need a function returning void, so the failure is recorded by hand and
        // only the rest of this payload is given up.
        ADD_FAILURE() << "a captured payload does not split into frames at " << at;
        break;
      }
      frames.push_back(
          {payload.from_master, Octets(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                       stream.begin() + static_cast<std::ptrdiff_t>(at + *size))});
      // The step covers the whole frame, checks included, so the next round starts on the next
      // frame's first octet.
      at += *size;
    }
  }
  return frames;
}

// Joins the captures in a fixed order. Each frames_of result is a temporary that lives through its
// loop, so its frames can be moved instead of copied.
std::vector<CapturedFrame> every_captured_frame() {
  auto frames = frames_of(captures::kLanTime);
  for (auto& f : frames_of(captures::kCommands)) frames.push_back(std::move(f));
  for (auto& f : frames_of(captures::kMultiFragment)) frames.push_back(std::move(f));
  return frames;
}

// The application fragments one side sent, reassembled from its frames.
std::vector<Octets> fragments_of(const std::vector<CapturedFrame>& frames, bool from_master) {
  std::vector<Octets> fragments;
  // One reassembler serves the whole capture, because a fragment may spread over many frames. It
  // sees one side only: each side numbers its own segments, and mixing them would break the
  // sequence.
  TransportReassembler reassembler;
  for (const auto& frame : frames) {
    if (frame.from_master != from_master) continue;
    const auto decoded = decode_frame(frame.octets);
    // Frames without user data carry no transport segment. Leaving them out here is what allows
    // segment to be dereferenced below without a test.
    if (!decoded || decoded->data.empty()) continue;
    const auto segment = view_segment(decoded->data);
    // Most calls in a long fragment yield nothing; a result comes when a segment completes the
    // fragment, and it is copied into a vector of its own.
    if (const auto fragment = reassembler.process(*segment))
      fragments.emplace_back(fragment->begin(), fragment->end());
  }
  return fragments;
}

// ---- Check ------------------------------------------------------------------------------------

TEST(Ieee1815Crc, KnownChecks) {
  struct Case {
    std::string_view input;
    std::uint16_t check;
  };
  // "123456789" is the catalogued check input of CRC-16/DNP; the frame headers are a reset link
  // states (master 1024 to outstation 1) and two frames of the reference captures, whose checks
  // travel low octet first.
  const Case cases[] = {
      {"313233343536373839", 0xEA82},
      {"056405C001000004", 0x21E9},
      {"056411c40a000100", 0x1506},
      {"05640a4401000a00", 0x256e},
      {"", 0xFFFF},
  };
  for (const auto& c : cases) {
    const Octets octets = hex(c.input);
    // Three implementations must agree with the known value and so with each other. The check
    // 0x21E9 of the second input appears on the wire as e9 21, as in the first link frame further
    // down. Empty input gives 0xFFFF because the register starts at zero and is complemented at
    // the end.
    EXPECT_EQ(crc16_dnp_bitwise(octets), c.check) << c.input;
    EXPECT_EQ(crc16_dnp_bytewise(octets), c.check) << c.input;
    EXPECT_EQ(crc16_dnp_sliced(octets), c.check) << c.input;
  }
  // Proves that crc16_dnp can be evaluated at compile time, empty input included.
  static_assert(crc16_dnp(std::span<const std::uint8_t>()) == 0xFFFF);
}

TEST(Ieee1815Crc, FastFormsAgreeWithTheBitwiseDefinitionAtEveryLength) {
  // The fixed seed gives the same octets on each run, so a failure can be repeated.
  std::mt19937 random(1815);
  // Going up one octet at a time covers whole steps and each kind of remainder in the faster
  // forms, well past the 16 data octets that one check covers in a frame.
  for (std::size_t length = 0; length <= 40; ++length) {
    for (int round = 0; round < 20; ++round) {
      Octets octets(length);
      for (auto& octet : octets) octet = static_cast<std::uint8_t>(random());
      const std::uint16_t reference = crc16_dnp_bitwise(octets);
      ASSERT_EQ(crc16_dnp_bytewise(octets), reference) << to_hex(octets);
      ASSERT_EQ(crc16_dnp_sliced(octets), reference) << to_hex(octets);
    }
  }
}

// ---- Link ---------------------------------------------------------------------------------------

TEST(Ieee1815Link, LinkServiceFramesHaveTheirKnownOctets) {
  struct Case {
    const char* name;
    LinkFrame frame;
    std::string_view octets;
  };
  // The first frame, octet by octet: start 05 64, length 05 (no user data), control c0,
  // destination 01 00, source 00 04 (1024, low octet first), check e9 21. The arguments after the
  // direction are destination, then source. In the test link states frame the two last flags add
  // FCB and FCV, which turns the control octet from d2 without FCB into f2.
  const Case cases[] = {
      {"reset link states, master 1024 to 1", primary_frame(PrimaryFunction::ResetLinkStates, true, 1, 1024),
       "056405c001000004e921"},
      // The frames below were checked by Wireshark's dissector (see the oracle test).
      {"reset link states, master 1 to 10", primary_frame(PrimaryFunction::ResetLinkStates, true, 10, 1),
       "056405c00a000100b1ac"},
      {"request link status", primary_frame(PrimaryFunction::RequestLinkStatus, true, 10, 1),
       "056405c90a000100feda"},
      {"test link states with FCB", primary_frame(PrimaryFunction::TestLinkStates, true, 10, 1, true, true),
       "056405f20a0001007258"},
      {"ACK from the outstation", secondary_frame(SecondaryFunction::Ack, false, 1, 10),
       "0564050001000a00 2edd"},
      {"link status", secondary_frame(SecondaryFunction::LinkStatus, false, 1, 10), "0564050b01000a00 6ded"},
  };
  for (const auto& c : cases) {
    const Octets expected = hex(c.octets);
    // The same vector is used both ways: encoding must give its octets and decoding must give back
    // an equal frame.
    EXPECT_EQ(to_hex(encode_frame(c.frame)), to_hex(expected)) << c.name;
    const auto decoded = decode_frame(expected);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.frame) << c.name;
  }
}

TEST(Ieee1815Link, EveryCapturedFrameDecodesAndEncodesBackToTheSameOctets) {
  const auto frames = every_captured_frame();
  // Without this floor, captures that failed to load or split would leave the loop with little or
  // nothing to check.
  ASSERT_GT(frames.size(), 150U);
  for (const auto& captured : frames) {
    const auto frame = decode_frame(captured.octets);
    ASSERT_TRUE(frame.has_value()) << to_hex(captured.octets) << ": " << frame.error().message;
    // The master (1) sends with DIR, the outstation (10) without; both send unconfirmed user data.
    EXPECT_EQ(frame->dir, captured.from_master);
    EXPECT_TRUE(frame->prm);
    EXPECT_EQ(frame->destination, captured.from_master ? 10 : 1);
    EXPECT_EQ(frame->source, captured.from_master ? 1 : 10);
    EXPECT_EQ(classify(*frame), LinkService::UserData);
    EXPECT_FALSE(needs_ack(*frame));
    // Comparing whole frames covers the check octets as well as the fields tested above.
    EXPECT_EQ(to_hex(encode_frame(*frame)), to_hex(captured.octets));
  }
}

TEST(Ieee1815Link, BrokenFramesAreRefusedWithTheirCause) {
  // The outstation's answer to the integrity poll (two data blocks plus a partial one).
  const Octets good = hex("05641c4401000a007636c9c98100000c01280100000003016400df0400006400000000005b");
  // The length 0x1c is 28, less 5 for control and addresses leaves 23 octets of user data: a block
  // of 16 and one of 7, each followed by two check octets. With the 10 header octets that makes 10
  // + 18 + 9 = 37, the layout on which the offsets below rest.
  ASSERT_TRUE(decode_frame(good).has_value());
  // Changes the lowest bit of one octet in a copy, the smallest damage a check has to notice.
  const auto flipped = [&](std::size_t at) {
    Octets octets = good;
    octets[at] ^= 0x01;
    return octets;
  };
  Octets short_length = hex("056404c00a000100");  // a sound check over a length below 5
  const auto check = crc16_dnp(short_length);
  // The check is appended low octet first, as on the wire, so that the length is the only thing
  // wrong with this frame.
  short_length.push_back(static_cast<std::uint8_t>(check));
  short_length.push_back(static_cast<std::uint8_t>(check >> 8));
  Octets trailing = good;
  trailing.push_back(0x00);

  // Offsets in the 37 octets: 1 is the second start octet, 5 the high octet of the destination, 9
  // the end of the header check, 12 lies in the first data block, and the last octet belongs to
  // the second block's check. The cuts leave 9 of the 10 header octets, or 36 of 37 in all.
  struct Case {
    const char* name;
    Octets octets;
    LinkErrorKind kind;
  };
  const Case cases[] = {
      {"empty", {}, LinkErrorKind::TooShort},
      {"header cut short", Octets(good.begin(), good.begin() + 9), LinkErrorKind::TooShort},
      {"data cut short", Octets(good.begin(), good.end() - 1), LinkErrorKind::TooShort},
      {"bad start", flipped(1), LinkErrorKind::BadStart},
      {"header octet changed", flipped(5), LinkErrorKind::HeaderCheck},
      {"header check changed", flipped(9), LinkErrorKind::HeaderCheck},
      {"first data block changed", flipped(12), LinkErrorKind::DataCheck},
      {"last data block's check changed", flipped(good.size() - 1), LinkErrorKind::DataCheck},
      {"length below 5", short_length, LinkErrorKind::BadLength},
      {"an octet after the frame", trailing, LinkErrorKind::TrailingOctets},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_frame(c.octets);
    // Must stop the test on failure, as error() may be read only when decoding was refused.
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.name << ": " << decoded.error().message;
    EXPECT_FALSE(decoded.error().message.empty());
  }
}

TEST(Ieee1815Link, FrameSizesFollowTheLengthOctet) {
  // Size is 10 for the header, plus length - 5 data octets, plus 2 check octets for each started
  // block of 16. Length 22 gives 10 + 17 + 4 = 31; length 255 gives 250 data octets in 16 blocks,
  // so 10 + 250 + 32 = 292.
  EXPECT_EQ(frame_size_for_length(5), 10U);
  EXPECT_EQ(frame_size_for_length(6), 13U);     // one data octet and its check
  EXPECT_EQ(frame_size_for_length(21), 28U);    // one whole block
  EXPECT_EQ(frame_size_for_length(22), 31U);    // a second block begins
  EXPECT_EQ(frame_size_for_length(255), 292U);  // the largest frame
  // The largest frame round-trips with every block checked.
  LinkFrame frame = user_data_frame(true, 10, 1, Octets(kMaxUserData, 0xA5));
  const Octets octets = encode_frame(frame);
  ASSERT_EQ(octets.size(), kMaxFrameSize);
  // The length octet is at its limit, so no frame can carry more user data than this.
  EXPECT_EQ(octets[2], 0xFF);
  EXPECT_EQ(decode_frame(octets), frame);
}

// ---- Transport ----------------------------------------------------------------------------------

TEST(Ieee1815Transport, SegmentsCarry249OctetsAndNumberOnAcrossFragments) {
  // 600 octets split into 249 + 249 + 102, each segment gaining one header octet. The pattern
  // repeats every 256 octets, not every 249, so the two full segments differ and swapping them
  // would show.
  Octets fragment(600);
  for (std::size_t i = 0; i < fragment.size(); ++i) fragment[i] = static_cast<std::uint8_t>(i);
  // The sequence has six bits and runs 62, 63, 0 here. segment_fragment updates the variable,
  // which ends as the number for the next segment.
  std::uint8_t seq = 62;
  const auto segments = segment_fragment(fragment, seq);
  ASSERT_EQ(segments.size(), 3U);
  EXPECT_EQ(segments[0].size(), 250U);
  EXPECT_EQ(segments[1].size(), 250U);
  EXPECT_EQ(segments[2].size(), 103U);
  EXPECT_EQ(segments[0][0], 0x40 | 62);  // FIR
  EXPECT_EQ(segments[1][0], 63);         // neither
  EXPECT_EQ(segments[2][0], 0x80 | 0);   // FIN, the sequence wrapped
  EXPECT_EQ(seq, 1);

  // The shared reassembler puts them back together.
  TransportReassembler reassembler;
  // Stays empty unless some segment completes the fragment, so the comparison below also fails
  // when reassembly never finishes.
  std::optional<Octets> whole;
  for (const auto& segment : segments) {
    if (const auto done = reassembler.process(*view_segment(segment)))
      whole.emplace(done->begin(), done->end());
  }
  EXPECT_EQ(whole, fragment);

  // A short fragment is one segment with FIR and FIN; an empty one still makes a segment.
  const auto one = segment_fragment(Octets{0xC0, 0x00}, seq);
  // The header c1 is FIN (80) and FIR (40) with sequence 1, the number left over from the long
  // fragment.
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(to_hex(one[0]), "c1c000");
  EXPECT_EQ(segment_fragment({}, seq).size(), 1U);
  // An empty frame payload lacks even the transport header, unlike the segment made from an empty
  // fragment.
  EXPECT_FALSE(view_segment({}).has_value());
}

TEST(Ieee1815Transport, TheMultiFragmentCaptureReassemblesIntoConfirmedFragments) {
  // The capture begins inside the integrity poll's first fragment (sequence 2), so its rest is
  // dropped; the four fragments that follow arrive whole, the last with FIN and without CON.
  const auto frames = frames_of(captures::kMultiFragment);
  const auto responses = fragments_of(frames, false);
  // Stops here on a different count, since the loop below indexes the first five.
  ASSERT_EQ(responses.size(), 7U);  // five of the integrity poll, then the answers to the time sync
  std::vector<std::uint8_t> asked;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto view = parse_response_header(responses[i]);
    ASSERT_TRUE(view.has_value());
    EXPECT_LE(responses[i].size(), kDefaultMaxFragmentSize);
    EXPECT_FALSE(view->header.control.fir) << i;
    EXPECT_EQ(view->header.control.fin, i == 4) << i;
    EXPECT_EQ(view->header.control.con, i != 4) << i;
    // The sequences run from 3 to 7, one up for each fragment, which shows that none was lost or
    // doubled.
    EXPECT_EQ(view->header.control.seq, 3 + i);
    if (view->header.control.con) asked.push_back(view->header.control.seq);
  }
  // Every fragment with CON was confirmed with its own sequence, the cut one (2) included.
  std::vector<std::uint8_t> confirmed;
  // The master's side is reassembled separately; its other requests are parsed too but only the
  // confirms are collected.
  for (const auto& request : fragments_of(frames, true)) {
    const auto view = parse_request_header(request);
    ASSERT_TRUE(view.has_value());
    if (view->header.function == static_cast<std::uint8_t>(Function::Confirm)) {
      confirmed.push_back(view->header.control.seq);
    }
  }
  // The cut fragment never reached responses, so its sequence is put in front by hand. The
  // comparison of {2, 3, 4, 5, 6} also fixes the order of the confirms and rules out extra ones.
  asked.insert(asked.begin(), 2);
  EXPECT_EQ(confirmed, asked);
}

// ---- Application ------------------------------------------------------------------------------

TEST(Ieee1815Application, HeadersReadAndWriteTheirFields) {
  const auto response = parse_response_header(hex("e2819e01"));
  ASSERT_TRUE(response.has_value());
  // Control e2 is 1110 0010: FIR, FIN and CON set, UNS clear, sequence 2. The function octet 81 is
  // 129, and 9e and 01 are the two IIN octets.
  EXPECT_EQ(response->header.control, (AppControl{true, true, true, false, 2}));
  EXPECT_EQ(response->header.function, 129);
  EXPECT_TRUE(response->header.iin.has1(iin1::kDeviceRestart));
  EXPECT_EQ(
      iin_names(response->header.iin),
      "CLASS_1_EVENTS, CLASS_2_EVENTS, CLASS_3_EVENTS, NEED_TIME, DEVICE_RESTART, NO_FUNC_CODE_SUPPORT");
  // Only IIN2 bits that refuse the request count as errors. An event buffer overflow is not one,
  // alone or beside PARAMETER_ERROR, and even a fully set first octet gives an empty string.
  EXPECT_EQ(iin2_request_error(response->header.iin), "NO_FUNC_CODE_SUPPORT");
  EXPECT_EQ(iin2_request_error(Iin{0, iin2::kParameterError | iin2::kEventBufferOverflow}),
            "PARAMETER_ERROR");
  EXPECT_EQ(iin2_request_error(Iin{0xFF, iin2::kEventBufferOverflow}), "");

  const auto unsolicited = parse_response_header(hex("f382 0000"));
  ASSERT_TRUE(unsolicited.has_value());
  EXPECT_TRUE(unsolicited->header.control.uns);
  EXPECT_TRUE(unsolicited->objects.empty());

  EXPECT_FALSE(parse_response_header(hex("c001 0000")).has_value());  // a read is not a response
  // A response header takes four octets, two of them IIN, and a request header two; each input
  // here is one short.
  EXPECT_FALSE(parse_response_header(hex("c081 00")).has_value());
  EXPECT_FALSE(parse_request_header(hex("c0")).has_value());
  const auto odd = parse_request_header(hex("c5 63"));  // a function nobody defines still parses
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(is_known_function(odd->header.function));

  Octets written;
  // Control b9 is FIR (80), CON (20) and UNS (10) with sequence 9; FIN is clear. Function 130 is
  // 82, and the IIN octets follow as given.
  write_response_header({AppControl{true, false, true, true, 9}, 130, Iin{0x90, 0x04}}, written);
  EXPECT_EQ(to_hex(written), "b9829004");
}

TEST(Ieee1815Application, FunctionNamesCoverTheStandardCodes) {
  const std::pair<Function, std::string_view> cases[] = {
      {Function::Confirm, "CONFIRM"},
      {Function::ImmediateFreeze, "IMMED_FREEZE"},
      {Function::ImmediateFreezeNoAck, "IMMED_FREEZE_NR"},
      {Function::FreezeClear, "FREEZE_CLEAR"},
      {Function::DelayMeasurement, "DELAY_MEASURE"},
      {Function::RecordCurrentTime, "RECORD_CURRENT_TIME"},
      {Function::UnsolicitedResponse, "UNSOLICITED_RESPONSE"},
  };
  for (const auto& [function, name] : cases) EXPECT_EQ(function_name(function), name);
  // The explicit type passes a raw function octet instead of a Function, as a parser would hold it
  // for a code outside the enumeration.
  EXPECT_EQ(function_name(std::uint8_t{99}), "UNKNOWN");
}

// ---- Objects ------------------------------------------------------------------------------------

TEST(Ieee1815Objects, TheCatalogueHasTheStandardSizes) {
  struct Case {
    std::uint8_t group;
    std::uint8_t variation;
    std::size_t size;
    PointType type;
  };
  // Sizes add up from the parts: g32v7 has 1 flag octet, a 4-octet float and a 6-octet time, 11 in
  // all, while g30v4 is a bare 16-bit value of 2. Group 12 and the analog commands have type None
  // because they are commands, not points.
  const Case cases[] = {
      {1, 2, 1, PointType::BinaryInput},     {2, 1, 1, PointType::BinaryInput},
      {2, 2, 7, PointType::BinaryInput},     {2, 3, 3, PointType::BinaryInput},
      {3, 2, 1, PointType::DoubleBitInput},  {4, 2, 7, PointType::DoubleBitInput},
      {4, 3, 3, PointType::DoubleBitInput},  {10, 2, 1, PointType::BinaryOutput},
      {11, 2, 7, PointType::BinaryOutput},   {12, 1, 11, PointType::None},
      {20, 1, 5, PointType::Counter},        {20, 2, 3, PointType::Counter},
      {20, 5, 4, PointType::Counter},        {20, 6, 2, PointType::Counter},
      {21, 1, 5, PointType::FrozenCounter},  {21, 5, 11, PointType::FrozenCounter},
      {21, 6, 9, PointType::FrozenCounter},  {21, 9, 4, PointType::FrozenCounter},
      {21, 10, 2, PointType::FrozenCounter}, {22, 5, 11, PointType::Counter},
      {22, 6, 9, PointType::Counter},        {23, 5, 11, PointType::FrozenCounter},
      {30, 1, 5, PointType::AnalogInput},    {30, 2, 3, PointType::AnalogInput},
      {30, 3, 4, PointType::AnalogInput},    {30, 4, 2, PointType::AnalogInput},
      {30, 5, 5, PointType::AnalogInput},    {30, 6, 9, PointType::AnalogInput},
      {32, 1, 5, PointType::AnalogInput},    {32, 3, 11, PointType::AnalogInput},
      {32, 4, 9, PointType::AnalogInput},    {32, 7, 11, PointType::AnalogInput},
      {32, 8, 15, PointType::AnalogInput},   {40, 1, 5, PointType::AnalogOutput},
      {40, 4, 9, PointType::AnalogOutput},   {41, 1, 5, PointType::None},
      {41, 2, 3, PointType::None},           {41, 3, 5, PointType::None},
      {41, 4, 9, PointType::None},           {42, 7, 11, PointType::AnalogOutput},
      {42, 8, 15, PointType::AnalogOutput},  {50, 1, 6, PointType::None},
      {50, 3, 6, PointType::None},           {51, 1, 6, PointType::None},
      {52, 1, 2, PointType::None},           {52, 2, 2, PointType::None},
  };
  for (const auto& c : cases) {
    const ObjectInfo* info = find_object(c.group, c.variation);
    ASSERT_NE(info, nullptr) << int{c.group} << "v" << int{c.variation};
    EXPECT_EQ(info->size, c.size) << info->label;
    EXPECT_EQ(info->type, c.type) << info->label;
    // Three objects, each with a two-octet prefix: for g12v1 that is 3 * (11 + 2) = 39.
    EXPECT_EQ(object_data_size(*info, 3, 2), 3 * (c.size + 2)) << info->label;
  }
  // Packed objects round up to whole octets: 9 single bits need 2 octets, 9 double-bit points are
  // 18 bits and need 3. Group 60 names event classes and carries no data itself.
  EXPECT_EQ(object_data_size(*find_object(1, 1), 9, 0), 2U);
  EXPECT_EQ(object_data_size(*find_object(3, 1), 9, 0), 3U);
  EXPECT_EQ(object_data_size(*find_object(80, 1), 8, 0), 1U);
  EXPECT_EQ(object_data_size(*find_object(60, 1), 0, 0), 0U);
  // Callers must test for null: an unlisted variation and an unlisted group both give it.
  EXPECT_EQ(find_object(30, 7), nullptr);
  EXPECT_EQ(find_object(120, 1), nullptr);
}

TEST(Ieee1815Objects, PointsDecodeFromTheirStandardLayouts) {
  struct Case {
    std::uint8_t group;
    std::uint8_t variation;
    std::string_view octets;
    double value;
    std::optional<std::uint8_t> flags;
    std::optional<std::uint64_t> time_ms;
  };
  // Travels as six octets, low first: 3c 3e a5 79 a2 01, the tail of the timed vectors below.
  constexpr std::uint64_t kCto = 0x01a279a53e3c;
  // Multi-octet values are low octet first. Counters are unsigned, so ffffffff is 4294967295,
  // while analogs are signed, so feffffff is -2. Double-bit states sit in the top two bits: 81
  // gives 2 and 41 gives 1. Empty flags or time mean that the variation does not carry them.
  const Case cases[] = {
      {1, 2, "81", 1, 0x81, {}},  // state in bit 7
      {1, 2, "01", 0, 0x01, {}},
      {2, 2, "81 3c3ea579a201", 1, 0x81, kCto},  // from the commands capture
      {2, 3, "01 f401", 0, 0x01, kCto + 500},    // relative to the common time
      {3, 2, "81", 2, 0x81, {}},                 // determined on
      {4, 1, "41", 1, 0x41, {}},                 // determined off
      {10, 2, "80", 1, 0x80, {}},
      {20, 1, "01 e8030000", 1000, 0x01, {}},
      {20, 6, "ffff", 65535, {}, {}},
      {21, 5, "01 ffffffff 3c3ea579a201", 4294967295.0, 0x01, kCto},
      {22, 2, "21 0700", 7, 0x21, {}},  // rollover
      {30, 1, "01 feffffff", -2, 0x01, {}},
      {30, 2, "21 0080", -32768, 0x21, {}},  // over range
      {30, 4, "ff7f", 32767, {}, {}},
      {30, 5, "01 0000a03f", 1.25, 0x01, {}},
      {30, 6, "01 000000000000f4bf", -1.25, 0x01, {}},
      {32, 7, "01 0000803f 3c3ea579a201", 1.0, 0x01, kCto},
      {40, 3, "01 00006040", 3.5, 0x01, {}},
      {42, 8, "01 0000000000000240 3c3ea579a201", 2.25, 0x01, kCto},
  };
  const DecodeContext context{kCto};
  for (const auto& c : cases) {
    const ObjectInfo* info = find_object(c.group, c.variation);
    ASSERT_NE(info, nullptr);
    const Octets octets = hex(c.octets);
    // Catches a vector with missing or extra octets before it can be mistaken for a decoding
    // error.
    ASSERT_EQ(octets.size(), info->size) << info->label;
    const auto point = decode_point(*info, 5, octets, context);
    // Exact comparison works because the values chosen, such as 1.25 and 3.5, have no rounding in
    // binary floating point.
    EXPECT_EQ(point.value, c.value) << info->label;
    EXPECT_EQ(point.flags, c.flags) << info->label;
    EXPECT_EQ(point.time_ms, c.time_ms) << info->label;
    EXPECT_EQ(point.index, 5);
    Octets written;
    // Encoding gets the same common time, so that g2v3 can turn kCto + 500 back into the relative
    // 500, f4 01.
    encode_point(*info, point, written, kCto);
    EXPECT_EQ(to_hex(written), to_hex(octets)) << info->label;
  }
  // A relative time with no common time before it has no time at all.
  EXPECT_EQ(decode_point(*find_object(2, 3), 0, hex("01f401"), {}).time_ms, std::nullopt);
}

TEST(Ieee1815Objects, PackedPointsRunFromTheLowBit) {
  std::vector<DecodedPoint> points;
  // Ten points from index 4: a5 read from its low bit gives 1,0,1,0,0,1,0,1 and 02 adds 0,1. The
  // last index is 4 + 10 - 1 = 13.
  decode_packed(*find_object(1, 1), 4, 10, hex("a5 02"), points);
  std::string bits;
  for (const auto& point : points) bits += point.value != 0 ? '1' : '0';
  EXPECT_EQ(bits, "1010010101");
  EXPECT_EQ(points.front().index, 4);
  EXPECT_EQ(points.back().index, 13);
  EXPECT_FALSE(points.front().flags.has_value());
  Octets written;
  encode_packed(*find_object(1, 1), points, written);
  // The six unused bits of the last octet are written as zero.
  EXPECT_EQ(to_hex(written), "a502");

  points.clear();
  // Two bits per point, low pair first: e4 is 11 10 01 00 and gives 0, 1, 2, 3; the fifth point
  // takes the low pair of 03.
  decode_packed(*find_object(3, 1), 0, 5, hex("e4 03"), points);
  std::vector<double> states;
  for (const auto& point : points) states.push_back(point.value);
  EXPECT_EQ(states, (std::vector<double>{0, 1, 2, 3, 3}));
  // Fewer octets than the count needs: only the points present.
  points.clear();
  // Twenty points would need three octets; the one present holds eight, and decoding ends there
  // without reading on.
  decode_packed(*find_object(10, 1), 0, 20, hex("ff"), points);
  EXPECT_EQ(points.size(), 8U);
}

TEST(Ieee1815Objects, CommandsAndTheirEchoes) {
  Octets written;
  // Code 03, count 01, on and off times of 100 as 64 00 00 00 each, then the status, 11 octets in
  // all.
  encode_crob({control_code::kLatchOn, 1, 100, 100, 0}, written);
  EXPECT_EQ(to_hex(written), "0301640000006400000000");
  // The refusal of index 99 from the commands capture.
  const auto refused = decode_crob(hex("0301640000006400000004"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(command_status_name(refused->status), "NOT_SUPPORTED");
  // Ten octets: the status is missing, so there is no command to return.
  EXPECT_FALSE(decode_crob(hex("03016400000064000000")).has_value());

  // Close and trip override the plain reading of a pulse: PulseOn alone or with close turns on,
  // with trip it turns off. Nul asks for neither, hence the empty optional.
  const std::pair<std::uint8_t, std::optional<bool>> codes[] = {
      {control_code::kPulseOn, true},
      {control_code::kLatchOn, true},
      {control_code::kClose | control_code::kPulseOn, true},
      {control_code::kPulseOff, false},
      {control_code::kLatchOff, false},
      {control_code::kTrip | control_code::kPulseOn, false},
      {control_code::kNul, std::nullopt},
  };
  for (const auto& [code, on] : codes) EXPECT_EQ(control_turns_on(code), on) << int{code};

  struct Analog {
    std::uint8_t variation;
    double value;
    std::string_view octets;
  };
  // Each vector ends with the status octet 00. Out-of-range 1e12 becomes 7fffffff instead of
  // wrapping, and 2.6 becomes 3 in the 16-bit form, where cutting off would give 2.
  const Analog analogs[] = {
      {1, 7, "0700000000"},   {1, 1e12, "ffffff7f00"},  // held within a 32-bit integer
      {2, -3, "fdff00"},      {2, 2.6, "030000"},       // rounded
      {3, 3.5, "0000604000"}, {4, 2.25, "000000000000024000"},
  };
  for (const auto& c : analogs) {
    // The buffer is shared by all cases and still holds the control block from above, so it is
    // emptied before each command.
    written.clear();
    encode_analog_command(c.variation, {c.value, 0}, written);
    EXPECT_EQ(to_hex(written), to_hex(hex(c.octets))) << int{c.variation} << " " << c.value;
  }
  // The status comes back from the last octet, 04, beside the value -3.
  EXPECT_EQ(decode_analog_command(2, hex("fdff04")), (AnalogCommand{-3, 4}));
  EXPECT_EQ(command_status_name(200), "UNDEFINED");
}

TEST(Ieee1815Objects, TheResponseCollectorFollowsTheCommonTime) {
  ResponseContent content;
  // begin_object chooses the object that the following point or packed calls are read as, and the
  // results gather in content. Order matters: the common time from g51 has to come before the
  // relative times that build on it.
  ResponseCollector collector(content);
  ASSERT_NE(collector.begin_object(51, 1), nullptr);
  collector.point(0, hex("e8 03 00 00 00 00"));  // 1000 ms
  ASSERT_NE(collector.begin_object(2, 3), nullptr);
  // fa 00 is 250, added to the common time of 1000 gives the 1250 ms expected below.
  collector.point(4, hex("81 fa00"));
  ASSERT_NE(collector.begin_object(52, 1), nullptr);
  // g52v1 counts in seconds, so 2 becomes a delay of 2000 ms.
  collector.point(0, hex("0200"));
  ASSERT_NE(collector.begin_object(12, 1), nullptr);
  collector.point(99, hex("0301640000006400000004"));
  ASSERT_NE(collector.begin_object(41, 3), nullptr);
  collector.point(1, hex("0000604000"));
  ASSERT_NE(collector.begin_object(1, 1), nullptr);
  collector.packed(0, 3, hex("05"));
  // An object outside the catalogue gives null and is noted in content.unknown, so the caller can
  // tell what it could not read.
  EXPECT_EQ(collector.begin_object(110, 4), nullptr);

  // One event and three packed inputs; the time, the delay and the command echoes are kept apart
  // from the points.
  ASSERT_EQ(content.points.size(), 4U);
  EXPECT_EQ(content.points[0].time_ms, 1250U);
  EXPECT_EQ(content.points[0].value, 1);
  EXPECT_EQ(content.delay_ms, 2000U);
  ASSERT_EQ(content.commands.size(), 2U);
  EXPECT_EQ(content.commands[0].index, 99);
  EXPECT_EQ(content.commands[0].status, 4);
  EXPECT_EQ(content.commands[1].analog.value, 3.5);
  EXPECT_EQ(content.unknown, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{110, 4}}));
}

// ---- Master requests --------------------------------------------------------------------------

TEST(Ieee1815Requests, MatchTheFragmentsOfTheReferenceMaster) {
  struct Case {
    const char* name;
    Octets built;
    std::string_view captured;
  };
  // Shared by select and operate, whose object octets must match for an outstation to accept the
  // operate.
  const Crob latch_on{control_code::kLatchOn, 1, 100, 100, 0};
  // The first argument is the application sequence, the low half of the first octet: 6 gives c6,
  // with FIR and FIN set. Event class n is variation n + 1 of group 60 (3c), so class 3 is 3c04.
  // Commands use qualifier 28, a two-octet count and index, so index 99 is 6300. Ranges that fit
  // one octet take qualifier 00, and a stop of 300 forces 01 with two-octet limits, 0000 and 2c01.
  const Case cases[] = {
      {"disable unsolicited", disable_unsolicited(0), "c0153c02063c03063c0406"},
      {"clear restart", clear_restart(1), "c102500100070700"},
      {"integrity poll", integrity_poll(2), "c2013c02063c03063c04063c0106"},
      {"confirm", application_confirm(2, false), "c200"},
      {"delay measurement", delay_measurement(3), "c317"},
      {"write absolute time", write_absolute_time(4, 0x01a279a53963), "c402320107016339a579a201"},
      {"record current time", record_current_time(3), "c318"},
      {"write last recorded time", write_last_recorded_time(4, 0x01a279a55c1a), "c402320307011a5ca579a201"},
      {"class 1 scan", event_scan(6, 1), "c6013c0206"},
      {"class 3 scan", event_scan(8, 3), "c8013c0406"},
      {"select latch on", crob_request(9, Function::Select, 0, latch_on),
       "c9030c0128010000000301640000006400000000"},
      {"operate latch on", crob_request(10, Function::Operate, 0, latch_on),
       "ca040c0128010000000301640000006400000000"},
      {"direct operate on index 99", crob_request(13, Function::DirectOperate, 99, latch_on),
       "cd050c0128010063000301640000006400000000"},
      {"analog output g41v1", analog_output_request(14, Function::DirectOperate, 1, 1, 7),
       "ce05290128010001000700000000"},
      {"analog output g41v2", analog_output_request(15, Function::Select, 2, 2, -3),
       "cf0329022801000200fdff00"},
      {"analog output g41v3", analog_output_request(1, Function::DirectOperate, 3, 3, 3.5),
       "c1052903280100030000006040"
       "00"},
      {"analog output g41v4", analog_output_request(2, Function::DirectOperate, 4, 4, 2.25),
       "c205290428010004000000000000000240"
       "00"},
      {"immediate freeze", immediate_freeze(6), "c607140006"},
      {"warm restart", warm_restart(7), "c70e"},
      {"read g1v0 2-5 (one-octet range)", read_range(5, 1, 0, 2, 5), "c5010100000205"},
      {"read g30v0 0-300 (two-octet range)", read_range(5, 30, 0, 0, 300),
       "c5011e0001"
       "00002c01"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.built), to_hex(hex(c.captured))) << c.name;
}

TEST(Ieee1815Requests, TheUnsolicitedConfirmCarriesUns) {
  // The control octet d3 is c0 for FIR and FIN, 10 for UNS and sequence 3; the ordinary confirm
  // above has no UNS bit.
  EXPECT_EQ(to_hex(application_confirm(3, true)), "d300");
  EXPECT_EQ(to_hex(enable_unsolicited(4)), "c4143c02063c03063c0406");
  EXPECT_EQ(to_hex(cold_restart(12)), "cc0d");
}

TEST(Ieee1815Requests, TimeSyncDelayIsHalfTheRoundTripLessTheOutstationsTime) {
  // Arguments are the sending time, the receiving time and the outstation's own delay: (1100 -
  // 1000 - 20) / 2 = 40.
  EXPECT_EQ(propagation_delay_ms(1000, 1100, 20), 40U);
  EXPECT_EQ(propagation_delay_ms(1000, 1100, 0), 50U);
  // The result is unsigned, so 10 - 20 has to stop at 0; wrapping would turn it into a huge delay
  // and a badly wrong clock.
  EXPECT_EQ(propagation_delay_ms(1000, 1010, 20), 0U);  // a device slower than the round trip
  EXPECT_EQ(propagation_delay_ms(1100, 1000, 0), 0U);   // a clock stepped back
}

}  // namespace
}  // namespace dnp3::ieee1815
