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
#include "dnp3/ieee1815_transport.hpp"

namespace dnp3::ieee1815 {
namespace {

using Octets = std::vector<std::uint8_t>;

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

template <std::size_t N>
std::vector<CapturedFrame> frames_of(const captures::CapturedPayload (&payloads)[N]) {
  std::vector<CapturedFrame> frames;
  for (const auto& payload : payloads) {
    const Octets stream = hex(payload.hex);
    std::size_t at = 0;
    while (at < stream.size()) {
      const auto size = checked_frame_size(std::span(stream).subspan(at));
      if (!size || at + *size > stream.size()) {
        ADD_FAILURE() << "a captured payload does not split into frames at " << at;
        break;
      }
      frames.push_back(
          {payload.from_master, Octets(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                       stream.begin() + static_cast<std::ptrdiff_t>(at + *size))});
      at += *size;
    }
  }
  return frames;
}

std::vector<CapturedFrame> every_captured_frame() {
  auto frames = frames_of(captures::kLanTime);
  for (auto& f : frames_of(captures::kCommands)) frames.push_back(std::move(f));
  for (auto& f : frames_of(captures::kMultiFragment)) frames.push_back(std::move(f));
  return frames;
}

// The application fragments one side sent, reassembled from its frames.
std::vector<Octets> fragments_of(const std::vector<CapturedFrame>& frames, bool from_master) {
  std::vector<Octets> fragments;
  TransportReassembler reassembler;
  for (const auto& frame : frames) {
    if (frame.from_master != from_master) continue;
    const auto decoded = decode_frame(frame.octets);
    if (!decoded || decoded->data.empty()) continue;
    const auto segment = view_segment(decoded->data);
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
    EXPECT_EQ(crc16_dnp_bitwise(octets), c.check) << c.input;
    EXPECT_EQ(crc16_dnp_bytewise(octets), c.check) << c.input;
    EXPECT_EQ(crc16_dnp_sliced(octets), c.check) << c.input;
  }
  static_assert(crc16_dnp(std::span<const std::uint8_t>()) == 0xFFFF);
}

TEST(Ieee1815Crc, FastFormsAgreeWithTheBitwiseDefinitionAtEveryLength) {
  std::mt19937 random(1815);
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
    EXPECT_EQ(to_hex(encode_frame(c.frame)), to_hex(expected)) << c.name;
    const auto decoded = decode_frame(expected);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.frame) << c.name;
  }
}

TEST(Ieee1815Link, EveryCapturedFrameDecodesAndEncodesBackToTheSameOctets) {
  const auto frames = every_captured_frame();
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
    EXPECT_EQ(to_hex(encode_frame(*frame)), to_hex(captured.octets));
  }
}

TEST(Ieee1815Link, BrokenFramesAreRefusedWithTheirCause) {
  // The outstation's answer to the integrity poll (two data blocks plus a partial one).
  const Octets good = hex("05641c4401000a007636c9c98100000c01280100000003016400df0400006400000000005b");
  ASSERT_TRUE(decode_frame(good).has_value());
  const auto flipped = [&](std::size_t at) {
    Octets octets = good;
    octets[at] ^= 0x01;
    return octets;
  };
  Octets short_length = hex("056404c00a000100");  // a sound check over a length below 5
  const auto check = crc16_dnp(short_length);
  short_length.push_back(static_cast<std::uint8_t>(check));
  short_length.push_back(static_cast<std::uint8_t>(check >> 8));
  Octets trailing = good;
  trailing.push_back(0x00);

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
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.name << ": " << decoded.error().message;
    EXPECT_FALSE(decoded.error().message.empty());
  }
}

TEST(Ieee1815Link, FrameSizesFollowTheLengthOctet) {
  EXPECT_EQ(frame_size_for_length(5), 10U);
  EXPECT_EQ(frame_size_for_length(6), 13U);     // one data octet and its check
  EXPECT_EQ(frame_size_for_length(21), 28U);    // one whole block
  EXPECT_EQ(frame_size_for_length(22), 31U);    // a second block begins
  EXPECT_EQ(frame_size_for_length(255), 292U);  // the largest frame
  // The largest frame round-trips with every block checked.
  LinkFrame frame = user_data_frame(true, 10, 1, Octets(kMaxUserData, 0xA5));
  const Octets octets = encode_frame(frame);
  ASSERT_EQ(octets.size(), kMaxFrameSize);
  EXPECT_EQ(octets[2], 0xFF);
  EXPECT_EQ(decode_frame(octets), frame);
}

// ---- Transport ----------------------------------------------------------------------------------

TEST(Ieee1815Transport, SegmentsCarry249OctetsAndNumberOnAcrossFragments) {
  Octets fragment(600);
  for (std::size_t i = 0; i < fragment.size(); ++i) fragment[i] = static_cast<std::uint8_t>(i);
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
  std::optional<Octets> whole;
  for (const auto& segment : segments) {
    if (const auto done = reassembler.process(*view_segment(segment)))
      whole.emplace(done->begin(), done->end());
  }
  EXPECT_EQ(whole, fragment);

  // A short fragment is one segment with FIR and FIN; an empty one still makes a segment.
  const auto one = segment_fragment(Octets{0xC0, 0x00}, seq);
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(to_hex(one[0]), "c1c000");
  EXPECT_EQ(segment_fragment({}, seq).size(), 1U);
  EXPECT_FALSE(view_segment({}).has_value());
}

TEST(Ieee1815Transport, TheMultiFragmentCaptureReassemblesIntoConfirmedFragments) {
  // The capture begins inside the integrity poll's first fragment (sequence 2), so its rest is
  // dropped; the four fragments that follow arrive whole, the last with FIN and without CON.
  const auto frames = frames_of(captures::kMultiFragment);
  const auto responses = fragments_of(frames, false);
  ASSERT_EQ(responses.size(), 7U);  // five of the integrity poll, then the answers to the time sync
  std::vector<std::uint8_t> asked;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto view = parse_response_header(responses[i]);
    ASSERT_TRUE(view.has_value());
    EXPECT_LE(responses[i].size(), kDefaultMaxFragmentSize);
    EXPECT_FALSE(view->header.control.fir) << i;
    EXPECT_EQ(view->header.control.fin, i == 4) << i;
    EXPECT_EQ(view->header.control.con, i != 4) << i;
    EXPECT_EQ(view->header.control.seq, 3 + i);
    if (view->header.control.con) asked.push_back(view->header.control.seq);
  }
  // Every fragment with CON was confirmed with its own sequence, the cut one (2) included.
  std::vector<std::uint8_t> confirmed;
  for (const auto& request : fragments_of(frames, true)) {
    const auto view = parse_request_header(request);
    ASSERT_TRUE(view.has_value());
    if (view->header.function == static_cast<std::uint8_t>(Function::Confirm)) {
      confirmed.push_back(view->header.control.seq);
    }
  }
  asked.insert(asked.begin(), 2);
  EXPECT_EQ(confirmed, asked);
}

// ---- Application ------------------------------------------------------------------------------

TEST(Ieee1815Application, HeadersReadAndWriteTheirFields) {
  const auto response = parse_response_header(hex("e2819e01"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->header.control, (AppControl{true, true, true, false, 2}));
  EXPECT_EQ(response->header.function, 129);
  EXPECT_TRUE(response->header.iin.has1(iin1::kDeviceRestart));
  EXPECT_EQ(
      iin_names(response->header.iin),
      "CLASS_1_EVENTS, CLASS_2_EVENTS, CLASS_3_EVENTS, NEED_TIME, DEVICE_RESTART, NO_FUNC_CODE_SUPPORT");
  EXPECT_EQ(iin2_request_error(response->header.iin), "NO_FUNC_CODE_SUPPORT");
  EXPECT_EQ(iin2_request_error(Iin{0, iin2::kParameterError | iin2::kEventBufferOverflow}),
            "PARAMETER_ERROR");
  EXPECT_EQ(iin2_request_error(Iin{0xFF, iin2::kEventBufferOverflow}), "");

  const auto unsolicited = parse_response_header(hex("f382 0000"));
  ASSERT_TRUE(unsolicited.has_value());
  EXPECT_TRUE(unsolicited->header.control.uns);
  EXPECT_TRUE(unsolicited->objects.empty());

  EXPECT_FALSE(parse_response_header(hex("c001 0000")).has_value());  // a read is not a response
  EXPECT_FALSE(parse_response_header(hex("c081 00")).has_value());
  EXPECT_FALSE(parse_request_header(hex("c0")).has_value());
  const auto odd = parse_request_header(hex("c5 63"));  // a function nobody defines still parses
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(is_known_function(odd->header.function));

  Octets written;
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
  EXPECT_EQ(function_name(std::uint8_t{99}), "UNKNOWN");
}

// ---- Master requests --------------------------------------------------------------------------

TEST(Ieee1815Requests, MatchTheFragmentsOfTheReferenceMaster) {
  struct Case {
    const char* name;
    Octets built;
    std::string_view captured;
  };
  const Crob latch_on{control_code::kLatchOn, 1, 100, 100, 0};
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
  EXPECT_EQ(to_hex(application_confirm(3, true)), "d300");
  EXPECT_EQ(to_hex(enable_unsolicited(4)), "c4143c02063c03063c0406");
  EXPECT_EQ(to_hex(cold_restart(12)), "cc0d");
}

TEST(Ieee1815Requests, TimeSyncDelayIsHalfTheRoundTripLessTheOutstationsTime) {
  EXPECT_EQ(propagation_delay_ms(1000, 1100, 20), 40U);
  EXPECT_EQ(propagation_delay_ms(1000, 1100, 0), 50U);
  EXPECT_EQ(propagation_delay_ms(1000, 1010, 20), 0U);  // a device slower than the round trip
  EXPECT_EQ(propagation_delay_ms(1100, 1000, 0), 0U);   // a clock stepped back
}

}  // namespace
}  // namespace dnp3::ieee1815
