/*
 * Checks the frame trace from end to end: decoding recorded frames into named fields, keeping them
 * in a bounded ring, and exporting them as a capture. The helpers build frames with the codec's
 * own builders, wrap them as recorded frames and look fields up by name, so the tests compare
 * decoded text with known input. A decoder holds reassembly state between calls, so the frames of
 * one fragment must go through the same decoder in order, and unrelated cases each get a fresh
 * one. The same decoder is exercised on the default framing and on the "ieee1815" profile, which
 * is chosen by the profile pointer on the recorded frame. The tracer tests rely on ids that rise
 * by one per frame, and the capture test reads the written file back with a small parser of its
 * own.
 */
#include "dnp3/trace.hpp"

#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>

#include <functional>
#include <string>
#include <vector>

#include "dnp3/application.hpp"
#include "dnp3/client.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/ieee1815_link.hpp"
#include "dnp3/pcapng.hpp"
#include "dnp3/server.hpp"
#include "dnp3/transport.hpp"
#include "dnp3/wire_profile.hpp"
#include "support/hex.hpp"

namespace dnp3 {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using tavrin::test::hex;
using Octets = std::vector<std::uint8_t>;

// These link addresses appear literally in the expected summaries, such as "1 -> 10" for a frame
// from the master, so changing one means changing those strings too.
constexpr std::uint16_t kMaster = 1;
constexpr std::uint16_t kOutstation = 10;

// The capture test expects these ports in its packet addresses, and they tell the two ends apart
// because the host is the same for both.
const tcp::endpoint kMasterEndpoint(make_address("127.0.0.1"), 50712);
const tcp::endpoint kOutstationEndpoint(make_address("127.0.0.1"), 20000);

// The frames that carry `fragment`, one element per frame, as either end sends them.
std::vector<Octets> frames_of(std::span<const std::uint8_t> fragment, bool from_master) {
  std::vector<Octets> frames;
  // A fragment longer than one segment gives several frames. Each frame's data is the transport
  // octet followed by that segment's share of the fragment, so joining the shares in order gives
  // the fragment back.
  for (const auto& segment : segment_asdu(fragment)) {
    Dnp3Frame frame{.data = {transport_header_octet(segment)},
                    .destination = from_master ? kOutstation : kMaster,
                    .source = from_master ? kMaster : kOutstation,
                    .dir = from_master,
                    .fcb = true,
                    .fcv = true,
                    .function = 0};
    frame.data.insert(frame.data.end(), segment.data.begin(), segment.data.end());
    frames.push_back(encode(frame));
  }
  return frames;
}

// The defaults describe a frame received by the master. The id, time and profile keep their
// initial values, so callers that need them set them afterwards.
RawTraceFrame raw(Octets octets, TraceEnd end = TraceEnd::Master, TraceDir dir = TraceDir::Rx) {
  RawTraceFrame frame;
  frame.end = end;
  frame.dir = dir;
  frame.connection = 1;
  // Local and peer are seen from the recording end. Two records of one frame, taken at opposite
  // ends, therefore have these two endpoints swapped.
  frame.local = end == TraceEnd::Master ? kMasterEndpoint : kOutstationEndpoint;
  frame.peer = end == TraceEnd::Master ? kOutstationEndpoint : kMasterEndpoint;
  frame.octets = std::move(octets);
  return frame;
}

// Looks at one level only and returns the first field of that name, or null. The pointer points
// into the caller's vector, so it is good only while that vector lives unchanged.
const TraceField* find(const std::vector<TraceField>& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// The frame octets a field's ranges name, in order.
Octets octets_of(const RawTraceFrame& frame, const TraceField& field) {
  Octets out;
  for (const auto& [start, length] : field.ranges) {
    EXPECT_LE(start + length, frame.octets.size()) << field.name;
    // The expectation above reports a bad range but does not stop the function, so this skip is
    // what keeps the iterators below inside the frame.
    if (start + length > frame.octets.size()) continue;
    out.insert(out.end(), frame.octets.begin() + static_cast<std::ptrdiff_t>(start),
               frame.octets.begin() + static_cast<std::ptrdiff_t>(start + length));
  }
  return out;
}

// Every range of every field lies inside the frame, and no field other than a check covers a check
// octet: application fields skip the check octets between blocks.
void expect_ranges_avoid_checks(const RawTraceFrame& frame, const std::vector<TraceField>& fields,
                                const std::vector<bool>& is_check) {
  for (const auto& field : fields) {
    // The range of the Link field itself is exempt from the test. Its children are still examined,
    // so a link field that strays onto a check octet is caught.
    if (field.name == "Link") {
      expect_ranges_avoid_checks(frame, field.children, is_check);
      continue;
    }
    for (const auto& [start, length] : field.ranges) {
      // This has to be fatal, because the loop below indexes is_check without a bounds check. It
      // leaves only the current call, so when it fails in a nested call the outer one goes on with
      // its remaining fields.
      ASSERT_LE(start + length, frame.octets.size()) << field.name;
      // A field with a verdict is itself a check and may cover check octets. Its children are
      // still walked.
      if (field.ok.has_value()) continue;
      for (std::size_t k = start; k < start + length; ++k)
        EXPECT_FALSE(is_check[k]) << field.name << " at " << k;
    }
    expect_ranges_avoid_checks(frame, field.children, is_check);
  }
}

// Works out from the frame size alone which octets are checks, independently of the decoder. After
// the header come blocks of up to kCheckBlockSize data octets, each followed by its check.
std::vector<bool> check_positions(std::size_t size) {
  std::vector<bool> is_check(size, false);
  // Stops once no more than a check's worth of octets remains, which also keeps the subtraction
  // below from wrapping. A frame that is only a header yields no marked positions.
  for (std::size_t p = kFrameHeaderSize; size > p + kCheckSize;) {
    const std::size_t length = std::min(kCheckBlockSize, size - p - kCheckSize);
    // Two octets are marked per block, so this line relies on kCheckSize being 2.
    is_check[p + length] = is_check[p + length + 1] = true;
    p += length + kCheckSize;
  }
  return is_check;
}

// Three binary inputs, two analog inputs and one counter. These sizes give the point ranges
// expected from a static response: g1v2 0-2, g30v4 0-1 and g20v1 0.
OutstationState small_database() {
  OutstationState state(3, 2, 1);
  state.binary_inputs = {true, false, true};
  state.analog_inputs = {1.5, -2.0};
  state.counters = {7.0};
  return state;
}

// Runs each builder's output through the decoder and compares the one-line summary, the link
// fields and, where listed, some application fields. A new kind of frame needs one more row in the
// table.
TEST(TraceDecoder, EveryKindOfFrameTheSystemSends) {
  struct Case {
    std::string name;
    std::vector<Octets> frames;  // the last one is checked
    TraceEnd end;
    std::string summary;
    std::vector<std::pair<std::string, std::string>> app;  // top-level application fields
  };
  const OutstationState db = small_database();
  // The 30 and the first 3 are what the summary shows as group and index, "g30v4 [3]".
  const std::vector<OutstationEvent> events{{1, 30, 3, 2.5, 0, 1}};
  const std::vector<Case> cases = {
      {"link reset",
       {encode(build_link_reset_frame(kMaster, kOutstation))},
       TraceEnd::Master,
       "Link reset (FC 0), 1 -> 10",
       {}},
      {"link status",
       {build_link_status_response(kOutstation, kMaster)},
       TraceEnd::Outstation,
       "Link status, 10 -> 1",
       {}},
      {"integrity poll",
       frames_of(build_integrity_poll_request(5), true),
       TraceEnd::Master,
       "Read seq 5, class 0",
       {{"Function", "Read (1)"}, {"Reserved", "00 00"}, {"Object", "class 0"}}},
      {"event scan",
       frames_of(build_event_scan_request(6, 2), true),
       TraceEnd::Master,
       "Read seq 6, class 2",
       {}},
      {"static response",
       frames_of(build_read_response(db, 3), false),
       TraceEnd::Outstation,
       "Response seq 3, IIN 0x10, g1v2 0-2, g30v4 0-1, g20v1 0",
       {{"Function", "Response (129)"}, {"IIN", "0x10 0x00"}, {"Object", "g1v2 0-2"}}},
      {"event response",
       frames_of(build_event_response(4, events), false),
       TraceEnd::Outstation,
       "Response seq 4, IIN 0x00, g30v4 [3]",
       {}},
      {"binary operate",
       frames_of(build_direct_operate_binary(7, 3, true), true),
       TraceEnd::Master,
       "Direct operate seq 7, g12v1 [3]",
       {}},
      {"analog operate",
       frames_of(build_analog_output_direct_operate(8, 2, 50.0), true),
       TraceEnd::Master,
       "Direct operate seq 8, g41v3 [2]",
       {}},
      {"time sync",
       frames_of(build_time_sync_request(2, 1000), true),
       TraceEnd::Master,
       "Write seq 2, g50v1 count 1",
       {}},
      {"freeze",
       frames_of(build_freeze_request(1), true),
       TraceEnd::Master,
       "Freeze seq 1, g20v0 count 0",
       {}},
      {"cold restart",
       frames_of(build_cold_restart_request(0), true),
       TraceEnd::Master,
       "Cold restart seq 0",
       {}},
      {"restart answer",
       frames_of(build_restart_response(0, true), false),
       TraceEnd::Outstation,
       "Response seq 0, IIN 0x02, g52v1 count 1",
       {}},
      {"ack", frames_of(build_ack_response(9), false), TraceEnd::Outstation, "Response seq 9, IIN 0x00", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A decoder made anew for each case keeps segments of one case from being joined to those of
    // the next.
    TraceDecoder decoder;
    DecodedFrame decoded;
    RawTraceFrame frame;
    // The frames are fed in order and only the last result is kept, since the application layer
    // appears on the frame that completes the fragment.
    for (const auto& octets : c.frames) {
      frame = raw(octets, c.end, TraceDir::Tx);
      decoded = decoder.decode(frame);
    }
    EXPECT_EQ(decoded.summary, c.summary);
    EXPECT_FALSE(decoded.error.has_value());
    const auto* link = find(decoded.fields, "Link");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(find(link->children, "Header check")->ok, std::optional<bool>(true));
    EXPECT_EQ(find(link->children, "Source")->value, c.end == TraceEnd::Master ? "1" : "10");
    expect_ranges_avoid_checks(frame, decoded.fields, check_positions(frame.octets.size()));
    const auto* app = find(decoded.fields, "Application");
    // Summaries that begin with "Link" mark the frames without application data. For them the
    // Application field must be absent, and there is nothing further to compare.
    if (c.summary.starts_with("Link")) {
      EXPECT_EQ(app, nullptr);
      continue;
    }
    ASSERT_NE(app, nullptr);
    for (const auto& [name, value] : c.app) {
      // The lookup returns the first field of a name, so "Object" in the static response row
      // checks g1v2 only. The other two objects are covered by the summary.
      const auto* field = find(app->children, name);
      ASSERT_NE(field, nullptr) << name;
      EXPECT_EQ(field->value, value) << name;
    }
  }
}

// Follows a fragment over two frames and proves that each field's ranges lead back to the right
// octets, even where a check splits a point.
TEST(TraceDecoder, FieldsLinkToTheirOctetsAcrossChecksAndFrames) {
  // 100 analog inputs: a fragment of 409 octets in two frames of many check blocks each.
  OutstationState db(0, 100, 0);
  // Quarter steps are exact in binary floating point and differ from point to point, so the text
  // compares exactly. Point 99 becomes 99 / 4 = 24.75.
  for (std::size_t i = 0; i < db.analog_inputs.size(); ++i) db.analog_inputs[i] = static_cast<double>(i) / 4;
  const auto fragment = build_read_response(db, 12);
  const auto frames = frames_of(fragment, false);
  ASSERT_EQ(frames.size(), 2u);
  TraceDecoder decoder;
  const auto first = raw(frames[0], TraceEnd::Master, TraceDir::Rx);
  const auto second = raw(frames[1], TraceEnd::Master, TraceDir::Rx);
  const auto one = decoder.decode(first);
  // The first frame only starts reassembly, so it has a segment summary and no Application field.
  // The decoder must keep its octets for the next call.
  EXPECT_EQ(one.summary, "Segment 1 of fragment (seq 0)");
  EXPECT_EQ(find(one.fields, "Application"), nullptr);
  const auto two = decoder.decode(second);
  EXPECT_EQ(two.summary, "Response seq 12, IIN 0x10, g30v4 0-99");
  const auto* app = find(two.fields, "Application");
  ASSERT_NE(app, nullptr);
  // The application field of the completing frame holds exactly its share of the fragment.
  const Octets tail(fragment.begin() + kMaxSegmentPayload, fragment.end());
  EXPECT_EQ(octets_of(second, *app), tail);
  const auto* object = find(app->children, "Object");
  ASSERT_NE(object, nullptr);
  // Point 0 travelled in the first frame; point 99 is the last four octets of the fragment, and a
  // point straddling a check block comes back whole from its split ranges.
  const auto* point0 = find(object->children, "Point 0");
  ASSERT_NE(point0, nullptr);
  // No octet of this point lies in the second frame, so it has no ranges here, yet its value is
  // known from the reassembled fragment.
  EXPECT_TRUE(point0->ranges.empty());
  EXPECT_EQ(point0->value, "0");
  const auto* point99 = find(object->children, "Point 99");
  ASSERT_NE(point99, nullptr);
  EXPECT_EQ(point99->value, "24.75");
  EXPECT_EQ(octets_of(second, *point99), Octets(fragment.end() - 4, fragment.end()));
  // Without this flag the loop would pass even if no point were ever split.
  bool split_seen = false;
  for (const auto& point : object->children) {
    // Points with no range came in the first frame, and points with one range lie unbroken in this
    // one. Neither tests the joining of ranges.
    if (point.ranges.size() < 2) continue;
    split_seen = true;
    // The name is "Point " and the index, so the digits start at position 6. Nine octets come
    // before the first point, four of response header and five of object header, and each point
    // takes four: "Point 70" starts at 9 + 280 = 289.
    const auto index = std::stoul(point.name.substr(6));
    const std::size_t at = 9 + 4 * index;
    EXPECT_EQ(octets_of(second, point), Octets(fragment.begin() + static_cast<std::ptrdiff_t>(at),
                                               fragment.begin() + static_cast<std::ptrdiff_t>(at + 4)));
  }
  EXPECT_TRUE(split_seen);
  expect_ranges_avoid_checks(second, two.fields, check_positions(second.octets.size()));
}

// A frame that cannot be decoded must still give a trace entry, with the codec's message as its
// error and the same text in its summary.
TEST(TraceDecoder, FramesThatFailCarryTheCodecsText) {
  auto corrupt = encode(build_link_reset_frame(kMaster, kOutstation));
  // One bit is flipped after encoding, so the header no longer agrees with its check and the
  // verdict is false.
  corrupt[5] ^= 0x01;
  struct Case {
    Octets octets;
    std::string error;
    std::optional<bool> header_check;
  };
  // The first expected text is taken from the codec itself, so the trace must repeat it unchanged.
  // The second case has just three octets but reports its start bytes, which shows that they are
  // judged before the length. The last two are too short to hold a header check, so they expect no
  // verdict.
  const Case cases[] = {
      {corrupt, decode(corrupt).error().message, false},
      {hex("05 65 07"), "Invalid start bytes: 05 65", std::nullopt},
      {hex("05 64 05 C0"), "Frame too short: 4 bytes", std::nullopt},
  };
  for (const auto& c : cases) {
    TraceDecoder decoder;
    const auto decoded = decoder.decode(raw(c.octets));
    ASSERT_TRUE(decoded.error.has_value());
    EXPECT_EQ(*decoded.error, c.error);
    EXPECT_EQ(decoded.summary, "Bad frame: " + c.error);
    const auto* check = find(find(decoded.fields, "Link")->children, "Header check");
    // A missing check field and a check field without a verdict both count as no verdict here.
    EXPECT_EQ(check ? check->ok : std::nullopt, c.header_check);
  }
}

// The three segments are fed in the order 1, 0, 2 to one decoder. The first arrival has no
// fragment to join, the next starts one, and the last skips the expected segment 1, so the
// fragment is dropped. No fragment completes, so the filler octets are never read as an
// application message.
TEST(TraceDecoder, SegmentsOutOfTurnAreNamed) {
  const auto frames = frames_of(Octets(600, 0x81), false);  // three segments
  TraceDecoder decoder;
  EXPECT_EQ(decoder.decode(raw(frames[1])).summary, "Segment without a first segment (seq 1), discarded");
  EXPECT_EQ(decoder.decode(raw(frames[0])).summary, "Segment 1 of fragment (seq 0)");
  EXPECT_EQ(decoder.decode(raw(frames[2])).summary,
            "Segment out of sequence (expected 1, got 2), fragment dropped");
}

// ---- The standard profile ----------------------------------------------------------------------

const WireProfile& standard() {
  // The result is dereferenced at once, so the name must be one the lookup knows.
  return *find_wire_profile("ieee1815");
}

// The standard frames that carry `fragment`, one element per frame.
std::vector<Octets> standard_frames_of(std::span<const std::uint8_t> fragment, bool from_master) {
  // The sending station's address comes first here. The ieee1815 frame builders used in the cases
  // below take the destination first, so the arguments cannot be copied from one to the other.
  Dnp3Frame frame = from_master ? standard().data_frame(kMaster, kOutstation, true)
                                : standard().data_frame(kOutstation, kMaster, false);
  Octets wire;
  // All the frames are written one after another into a single buffer, with the addresses taken
  // from the template frame. The loop below cuts them apart again.
  standard().frame_fragment(fragment, frame, wire);
  std::vector<Octets> frames;
  for (std::size_t p = 0; p < wire.size();) {
    // The third octet of each frame is its length octet, and the profile turns it into the full
    // size on the wire, checks included.
    const std::size_t size = standard().frame_size(wire[p + 2]);
    frames.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(p),
                        wire.begin() + static_cast<std::ptrdiff_t>(p + size));
    p += size;
  }
  return frames;
}

// The standard frame's check octets: the header's after its eighth octet, then one after every
// sixteen octets of data and after the last.
std::vector<bool> standard_check_positions(std::size_t size) {
  std::vector<bool> is_check(size, false);
  // The frame must have at least its ten header octets, since these two positions are set without
  // a test.
  is_check[8] = is_check[9] = true;
  for (std::size_t p = 10; size > p + 2;) {
    // The last block may be short. A five-octet request with its transport octet makes 6 data
    // octets and a frame of 10 + 6 + 2 = 18, so the length is 6 and the checks are at 16 and 17.
    const std::size_t length = std::min<std::size_t>(16, size - p - 2);
    is_check[p + length] = is_check[p + length + 1] = true;
    p += length + 2;
  }
  return is_check;
}

RawTraceFrame standard_raw(Octets octets, TraceEnd end) {
  RawTraceFrame frame = raw(std::move(octets), end, TraceDir::Tx);
  // The profile pointer is what makes the decoder read the frame by the standard. A frame from
  // raw() alone leaves it at its default.
  frame.profile = find_wire_profile("ieee1815");
  return frame;
}

// The field at `path`, names parted by '/'; "Object[2]" is the third of the fields so named.
const TraceField* field_at(const std::vector<TraceField>& fields, std::string_view path) {
  const std::vector<TraceField>* level = &fields;
  const TraceField* found = nullptr;
  // Each turn takes one part off the path and goes down one level. An empty path returns null, and
  // a field whose own name contains a slash cannot be reached.
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    std::size_t nth = 0;
    if (part.ends_with(']')) {
      const auto open = part.rfind('[');
      // For "Object[2]" the bracket is at 6 and the size is 9, so one character from position 7 is
      // read, giving 2. Without a bracket nth stays 0 and the first match wins.
      nth = std::stoul(std::string(part.substr(open + 1, part.size() - open - 2)));
      part = part.substr(0, open);
    }
    found = nullptr;
    for (const auto& field : *level) {
      // The countdown runs only when the name matches, because of the short circuit, so fields of
      // other names in between do not use up the index.
      if (field.name == part && nth-- == 0) {
        found = &field;
        break;
      }
    }
    if (found == nullptr) return nullptr;
    level = &found->children;
  }
  return found;
}

// Each row gives octets, the expected summary and field values by path. The link checks are then
// compared with positions worked out separately from the frame size.
TEST(TraceDecoder, StandardFramesReadByTheStandardsNames) {
  struct Case {
    std::string name;
    std::vector<Octets> frames;  // the last one is checked
    TraceEnd end;
    std::string summary;
    std::vector<std::pair<std::string, std::string>> fields;  // path, value
  };
  using ieee1815::secondary_frame;
  using ieee1815::SecondaryFunction;
  // The fragments are written as raw octets so that the expectations do not depend on a builder.
  // In "F5 82" the control octet F5 has FIR, FIN, CON and UNS set and sequence 5, and 82 is
  // function 130. Numbers are little-endian: "E8 03 00 00" is 1000. The g2v3 event carries only an
  // offset, "0A 00", so its time is the common time from the g51v1 object before it plus 10 ms,
  // 1700000000010.
  const std::vector<Case> cases = {
      {"link reset, which carries no data",
       {ieee1815::encode_frame(
           ieee1815::primary_frame(ieee1815::PrimaryFunction::ResetLinkStates, true, kOutstation, kMaster))},
       TraceEnd::Master,
       "RESET_LINK_STATES, 1 -> 10",
       {{"Link/Control/DIR (direction)", "1 (from master)"},
        {"Link/Control/PRM (primary)", "1"},
        {"Link/Control/FCV (frame count valid)", "0"},
        {"Link/Control/Function", "0 (RESET_LINK_STATES)"}}},
      {"an acknowledgement asking to hold off",
       {ieee1815::encode_frame(secondary_frame(SecondaryFunction::Ack, false, kMaster, kOutstation, true))},
       TraceEnd::Outstation,
       "ACK, 10 -> 1",
       {{"Link/Control/PRM (primary)", "0"},
        {"Link/Control/DFC (data flow control)", "1"},
        {"Link/Control/Function", "0 (ACK)"}}},
      {"class 1 read",
       standard_frames_of(hex("C2 01 3C 02 06"), true),
       TraceEnd::Master,
       "Read seq 2, class 1",
       {{"Link/Control/Function", "4 (UNCONFIRMED_USER_DATA)"},
        {"Transport/FIR (first segment)", "1"},
        {"Transport/FIN (final segment)", "1"},
        {"Application/Function", "Read (1), READ"},
        {"Application/Control/FIR (first fragment)", "1"},
        {"Application/Control/CON (confirm)", "0"},
        {"Application/Control/SEQ (sequence)", "2"}}},
      {"static data with flags, indications set",
       standard_frames_of(hex("C0 81 80 02"                     // restart, object unknown
                              " 01 02 00 00 01 81 01"           // binary inputs 0-1
                              " 03 02 00 00 00 81"              // double-bit input 0, determined on
                              " 1E 01 00 00 00 21 E8 03 00 00"  // analog input 0, over range
                              " 14 01 00 00 00 21 07 00 00 00"  // counter 0, rolled over
                              " 34 02 07 01 FA 00"),            // fine delay, 250 ms
                          false),
       TraceEnd::Outstation,
       "Response seq 0, IIN 0x80 0x02, g1v2 0-1, g3v2 0, g30v1 0, g20v1 0, g52v2 count 1",
       {{"Application/Function", "Response (129), RESPONSE"},
        {"Application/IIN/IIN1/DEVICE_RESTART", "1"},
        {"Application/IIN/IIN2/OBJECT_UNKNOWN", "1"},
        {"Application/Object[0]/Point 0", "On, flags 0x81 (ONLINE, STATE)"},
        {"Application/Object[0]/Point 0/Flags", "0x81 (ONLINE, STATE)"},
        {"Application/Object[0]/Point 1", "Off, flags 0x01 (ONLINE)"},
        {"Application/Object[1]/Point 0", "2 (determined on), flags 0x81 (ONLINE)"},
        {"Application/Object[2]/Point 0", "1000, flags 0x21 (ONLINE, OVER_RANGE)"},
        {"Application/Object[3]/Point 0/Flags", "0x21 (ONLINE, ROLLOVER)"},
        {"Application/Object[4]/Point 0", "250 ms"}}},
      {"unsolicited events with absolute and relative times",
       standard_frames_of(hex("F5 82 00 00"
                              " 33 01 07 01 00 68 E5 CF 8B 01"          // common time
                              " 02 03 17 01 05 81 0A 00"                // binary input 5, 10 ms after
                              " 02 02 17 01 03 01 00 68 E5 CF 8B 01"),  // binary input 3 at its time
                          false),
       TraceEnd::Outstation,
       "Unsolicited response seq 5, IIN 0x00, g51v1 count 1, g2v3 [5], g2v2 [3]",
       {{"Application/Control/UNS (unsolicited)", "1"},
        {"Application/Control/CON (confirm)", "1"},
        {"Application/Object[0]/Point 0", "2023-11-14 22:13:20.000 UTC (1700000000000 ms)"},
        {"Application/Object[1]/Point 5/Time",
         "2023-11-14 22:13:20.010 UTC (1700000000010 ms), 10 ms after the common time"},
        {"Application/Object[2]/Point 3/Flags", "0x01 (ONLINE)"},
        {"Application/Object[2]/Point 3/Time", "2023-11-14 22:13:20.000 UTC (1700000000000 ms)"}}},
      {"a refused control's echo",
       standard_frames_of(hex("C7 81 00 00 0C 01 28 01 00 03 00 41 01 E8 03 00 00 00 00 00 00 04"), false),
       TraceEnd::Outstation,
       "Response seq 7, IIN 0x00, g12v1 [3]",
       {{"Application/Object/Point 3/Control code", "0x41 (PULSE_ON, CLOSE)"},
        {"Application/Object/Point 3/On time", "1000 ms"},
        {"Application/Object/Point 3/Status", "4 (NOT_SUPPORTED)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new decoder also means that a case must carry its own common time if it uses relative
    // times.
    TraceDecoder decoder;
    DecodedFrame decoded;
    RawTraceFrame frame;
    for (const auto& octets : c.frames) {
      frame = standard_raw(octets, c.end);
      decoded = decoder.decode(frame);
    }
    // The error is dereferenced only when the expectation fails, and then it holds a value.
    EXPECT_FALSE(decoded.error.has_value()) << *decoded.error;
    EXPECT_EQ(decoded.summary, c.summary);
    const auto is_check = standard_check_positions(frame.octets.size());
    expect_ranges_avoid_checks(frame, decoded.fields, is_check);
    // Every check found where the standard puts it, and sound.
    std::size_t checks = 0;
    for (const auto& field : find(decoded.fields, "Link")->children) {
      // Link children without a verdict are ordinary fields and are not counted as checks.
      if (!field.ok) continue;
      ++checks;
      EXPECT_TRUE(*field.ok) << field.name << " " << field.value;
      ASSERT_EQ(field.ranges.size(), 1u);
      EXPECT_TRUE(is_check[field.ranges[0].first] && is_check[field.ranges[0].first + 1]) << field.name;
    }
    // Each check takes two marked octets, so half the marked count is the number of checks the
    // frame has. A block check that the decoder left out would fail here.
    EXPECT_EQ(checks, static_cast<std::size_t>(std::ranges::count(is_check, true)) / 2);
    for (const auto& [path, value] : c.fields) {
      const auto* field = field_at(decoded.fields, path);
      ASSERT_NE(field, nullptr) << path;
      EXPECT_EQ(field->value, value) << path;
    }
  }
}

// Every object the standard catalogue describes, one point each in a response, reads whole: a value
// for the point, its flags by name where it has flags, nothing left over.
TEST(TraceDecoder, EveryStandardObjectReadsWhole) {
  const auto& catalogue = standard().catalogue();
  std::size_t read = 0;
  for (const auto& kind : catalogue.kinds) {
    if (kind.size == 0 && kind.packed_bits == 0) continue;  // variation 0 and class data carry no points
    SCOPED_TRACE(fmt::format("g{}v{}", kind.group, kind.variation));
    Octets fragment = hex("C0 81 00 00");
    // Qualifier 0 with start 0 and stop 0 asks for a one-octet index range holding just point 0.
    fragment.insert(fragment.end(), {kind.group, kind.variation, 0x00, 0x00, 0x00});
    // A packed kind puts several points in an octet, so one point still takes a whole octet. Other
    // kinds take their catalogue size.
    const std::size_t size = kind.packed_bits != 0 ? 1 : kind.size;
    // The first octet is 0x01, which is the ONLINE flag where the kind has flags. In a kind
    // without flags it is simply part of the value.
    for (std::size_t k = 0; k < size; ++k) fragment.push_back(k == 0 ? 0x01 : 0x00);  // online
    TraceDecoder decoder;
    // Only the last frame is decoded, so the fragment has to fit in one frame. Otherwise the
    // Application lookup below would fail.
    const auto decoded =
        decoder.decode(standard_raw(standard_frames_of(fragment, false).back(), TraceEnd::Master));
    const auto* object = field_at(decoded.fields, "Application/Object");
    ASSERT_NE(object, nullptr) << decoded.summary;
    EXPECT_EQ(field_at(decoded.fields, "Application/Trailing octets"), nullptr) << decoded.summary;
    EXPECT_EQ(field_at(decoded.fields, "Application/Unsupported object header"), nullptr) << decoded.summary;
    const auto* type = field_at(object->children, "Type");
    EXPECT_TRUE(type != nullptr && !type->value.empty());
    const auto* point = field_at(object->children, "Point 0");
    ASSERT_NE(point, nullptr);
    EXPECT_FALSE(point->value.empty());
    const auto* flags = field_at(point->children, "Flags");
    // This works both ways: a kind without flags must not show a Flags field. The time test below
    // is two-sided in the same manner.
    EXPECT_EQ(flags ? flags->value : "", kind.flags ? "0x01 (ONLINE)" : "");
    EXPECT_EQ(field_at(point->children, "Time") != nullptr, kind.time != TimeForm::None);
    ++read;
  }
  EXPECT_GT(read, 0u);  // the catalogue was walked, not skipped
}

// Five frames go in against a batch limit of 3 and a ring limit of 4, so the batch and the ring
// must overflow separately, each by its own rule.
TEST(FrameTracer, BatchesAreBoundedAndCountWhatTheyDrop) {
  FrameTracer tracer(TraceLimits{.batch = 3, .ring = 4});
  const auto frame = encode(build_link_reset_frame(kMaster, kOutstation));
  // One recorded buffer may hold several frames, as when they are written together. The tracer
  // must cut it into separate entries.
  Octets two_frames = frame;
  two_frames.insert(two_frames.end(), frame.begin(), frame.end());
  tracer.record(TraceEnd::Master, TraceDir::Tx, 1, kMasterEndpoint, kOutstationEndpoint, frame);
  EXPECT_TRUE(tracer.kept().size() == 1);  // the tracer records what it is handed; the taps ask enabled()
  tracer.set_enabled(true);
  tracer.record(TraceEnd::Master, TraceDir::Tx, 1, kMasterEndpoint, kOutstationEndpoint, two_frames);
  tracer.record(TraceEnd::Master, TraceDir::Tx, 1, kMasterEndpoint, kOutstationEndpoint, two_frames);
  // One frame and then two pairs make five. Three fit in the batch and two are counted as dropped.
  auto batch = tracer.take_batch();
  EXPECT_EQ(batch.frames.size(), 3u);
  EXPECT_EQ(batch.dropped, 2u);
  for (const auto& f : batch.frames) EXPECT_EQ(f->octets, frame);  // written together, cut apart
  EXPECT_LT(batch.frames[0]->id, batch.frames[1]->id);
  EXPECT_EQ(tracer.kept().size(), 4u);  // the newest four
  // Ids are given to frames the batch dropped as well, so the fifth frame has id 5 and the ring
  // holds 2 to 5.
  EXPECT_EQ(tracer.kept().back()->id, 5u);
  // Taking a batch empties it but leaves the ring alone, so the ring needs its own clear.
  EXPECT_TRUE(tracer.take_batch().frames.empty());
  tracer.clear();
  EXPECT_TRUE(tracer.kept().empty());
  tracer.record(TraceEnd::Master, TraceDir::Tx, 1, kMasterEndpoint, kOutstationEndpoint, frame);
  EXPECT_EQ(tracer.take_batch().dropped, 0u);
}

// Readers keep their own position as the last id they have seen, so one reader's progress does not
// affect another's.
TEST(FrameTracer, EachReaderTakesFromItsOwnPlaceAndIsToldWhatItMissed) {
  FrameTracer tracer(TraceLimits{.batch = 100, .ring = 4});
  tracer.set_enabled(true);
  const auto frame = encode(build_link_reset_frame(kMaster, kOutstation));
  const auto record = [&](int n) {
    for (int i = 0; i < n; ++i)
      tracer.record(TraceEnd::Master, TraceDir::Tx, 1, kMasterEndpoint, kOutstationEndpoint, frame);
  };
  const auto ids = [](const TraceSlice& slice) {
    std::vector<std::uint64_t> out;
    for (const auto& f : slice.frames) out.push_back(f->id);
    return out;
  };
  record(3);
  // A reader passes the last id it saw, or 0 for a first look. Missed counts the frames that left
  // the ring after that id, and more says that the limit cut the answer short.
  struct Case {
    std::uint64_t after;
    std::size_t max;
    std::vector<std::uint64_t> ids;
    std::uint64_t missed;
    bool more;
  };
  record(3);  // ids 1 to 6; the ring keeps 3 to 6
  // With 3 to 6 kept, a reader at 1 should get 2 next and so has missed one frame. A reader at 0
  // also lacks 1 and 2, but is told of none. A limit of 2 gives 3 and 4 with more set, and asking
  // again after 4 gives the rest.
  const Case cases[] = {
      {0, 10, {3, 4, 5, 6}, 0, false},  // a first look misses nothing of its own
      {0, 2, {3, 4}, 0, true},         {4, 10, {5, 6}, 0, false},
      {1, 10, {3, 4, 5, 6}, 1, false},  // frame 2 left before this reader asked
      {6, 10, {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    const auto slice = tracer.after(c.after, c.max);
    EXPECT_EQ(ids(slice), c.ids);
    EXPECT_EQ(slice.missed, c.missed);
    EXPECT_EQ(slice.more, c.more);
  }
  EXPECT_EQ(tracer.newest(), 6u);
  // Cleared frames were not missed.
  tracer.clear();
  // Clearing does not restart the ids, so this frame is 7 and a reader's old position stays
  // meaningful.
  record(1);
  // The reader at 4 never got 5 and 6, but they were cleared and not pushed out, so the gap in the
  // ids is not reported as missed.
  const auto after_clear = tracer.after(4, 10);
  EXPECT_EQ(ids(after_clear), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(after_clear.missed, 0u);
}

// A frame shown on its own decodes with the frames of its stream before it, so the frame that
// completes a fragment still carries its application layer.
TEST(FrameTracer, AFramesStreamComesBackForItsDecoding) {
  OutstationState db(0, 100, 0);
  const auto fragment = build_read_response(db, 12);
  const auto frames = frames_of(fragment, false);
  ASSERT_EQ(frames.size(), 2u);
  FrameTracer tracer;
  tracer.set_enabled(true);
  const auto poll = frames_of(build_integrity_poll_request(12), true)[0];
  // The four records get ids 1 to 4 in this order. The second differs from the first in direction
  // and the third in connection alone, so both must be left out of the stream of frame 4.
  tracer.record(TraceEnd::Master, TraceDir::Rx, 1, kMasterEndpoint, kOutstationEndpoint, frames[0]);
  tracer.record(TraceEnd::Master, TraceDir::Tx, 1, kMasterEndpoint, kOutstationEndpoint,
                poll);  // other direction
  tracer.record(TraceEnd::Master, TraceDir::Rx, 2, kMasterEndpoint, kOutstationEndpoint,
                frames[0]);  // other connection
  tracer.record(TraceEnd::Master, TraceDir::Rx, 1, kMasterEndpoint, kOutstationEndpoint, frames[1]);
  // The result ends with the requested frame and runs from oldest to newest, which is the order
  // the decoder needs. The second argument caps how many frames come back.
  const auto stream = tracer.stream_up_to(4, 64);
  ASSERT_EQ(stream.size(), 2u);
  EXPECT_EQ(stream[0]->id, 1u);
  EXPECT_EQ(stream[1]->id, 4u);
  TraceDecoder decoder;
  DecodedFrame decoded;
  for (const auto& frame : stream) decoded = decoder.decode(*frame);
  EXPECT_EQ(decoded.summary, "Response seq 12, IIN 0x10, g30v4 0-99");
  // With a cap of one, a single frame is returned, and an id that was never recorded gives an
  // empty stream.
  EXPECT_EQ(tracer.stream_up_to(4, 1).size(), 1u);
  EXPECT_TRUE(tracer.stream_up_to(99, 64).empty());
}

// ---- Capture export ------------------------------------------------------------------------------

struct Packet {
  std::uint64_t time_us = 0;
  std::string from;
  std::string to;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  Octets payload;
};

std::uint32_t le32(const Octets& o, std::size_t at) {
  // The octets are promoted to int, so the top one is cast before its shift. Otherwise a value of
  // 0x80 or more would be shifted into the sign bit.
  return o[at] | o[at + 1] << 8 | o[at + 2] << 16 | static_cast<std::uint32_t>(o[at + 3]) << 24;
}
std::uint32_t be32(const Octets& o, std::size_t at) {
  return static_cast<std::uint32_t>(o[at]) << 24 | o[at + 1] << 16 | o[at + 2] << 8 | o[at + 3];
}

// A reader of exactly what the writer makes: blocks walked by their lengths, IPv4 packets unpacked.
std::vector<Packet> read_capture(const Octets& file) {
  std::vector<Packet> packets;
  std::size_t p = 0;
  // These are the section header's block type and its byte-order magic. Reading the magic
  // correctly as little-endian shows that the file is little-endian, which the other block reads
  // depend on.
  EXPECT_EQ(le32(file, 0), 0x0A0D0D0Au);
  EXPECT_EQ(le32(file, 8), 0x1A2B3C4Du);
  // Twelve octets is the smallest block: its type, its length and the length repeated at the end.
  while (p + 12 <= file.size()) {
    const auto type = le32(file, p);
    const auto total = le32(file, p + 4);
    EXPECT_EQ(total % 4, 0u);
    // The length is written at both ends of a block, and the two must agree for the file to be
    // readable backwards.
    EXPECT_EQ(le32(file, p + total - 4), total);
    if (type == 1) {
      EXPECT_EQ(file[p + 8], 1);  // Ethernet
    }
    if (type == 6) {
      // The packet data starts after the type, length, interface, two timestamp words, captured
      // length and original length, seven words or 28 octets. The captured length at 20 leaves out
      // the padding that rounds the block up to four.
      const std::size_t d = p + 28;
      const auto length = le32(file, p + 20);
      Packet packet;
      // The high word of the timestamp comes first, although each word is itself little-endian.
      packet.time_us = std::uint64_t{le32(file, p + 12)} << 32 | le32(file, p + 16);
      const Octets frame(file.begin() + static_cast<std::ptrdiff_t>(d),
                         file.begin() + static_cast<std::ptrdiff_t>(d + length));
      EXPECT_EQ(frame[12], 0x08);
      EXPECT_EQ(frame[23], 6);  // TCP
      // The IPv4 header starts after 14 octets of Ethernet, so the source address is at 14 + 12 =
      // 26 and the destination at 30. With no options the TCP header starts at 34, with the ports
      // first, then the sequence and acknowledgement numbers at 38 and 42.
      const auto ip = [&](std::size_t at) {
        return std::to_string(frame[at]) + "." + std::to_string(frame[at + 1]) + "." +
               std::to_string(frame[at + 2]) + "." + std::to_string(frame[at + 3]);
      };
      packet.from = ip(26) + ":" + std::to_string(frame[34] << 8 | frame[35]);
      packet.to = ip(30) + ":" + std::to_string(frame[36] << 8 | frame[37]);
      packet.seq = be32(frame, 38);
      packet.ack = be32(frame, 42);
      // 14 octets of Ethernet, 20 of IPv4 and 20 of TCP come before the payload. This offset holds
      // only while the writer adds no header options.
      packet.payload.assign(frame.begin() + 54, frame.end());
      // The IPv4 total length covers its own header and everything after it, but not the Ethernet
      // header.
      EXPECT_EQ(std::size_t(frame[16] << 8 | frame[17]), frame.size() - 14);
      packets.push_back(std::move(packet));
    }
    p += total;
  }
  // The walk must end exactly at the end of the file, so leftover octets or a wrong block length
  // fail here.
  EXPECT_EQ(p, file.size());
  return packets;
}

// Both ends of one connection were recorded in the same process, so most frames appear twice. The
// capture must hold each frame once and still look like one continuous TCP conversation.
TEST(Pcapng, BothEndsOfOneConnectionGoInOnceWithRunningSequenceNumbers) {
  const auto reset = encode(build_link_reset_frame(kMaster, kOutstation));
  const auto status = build_link_status_response(kOutstation, kMaster);
  const auto poll = frames_of(build_integrity_poll_request(0), true)[0];
  std::vector<TracedFrame> frames;
  const auto add = [&](const Octets& octets, TraceEnd end, TraceDir dir, std::int64_t time) {
    auto frame = std::make_shared<RawTraceFrame>(raw(octets, end, dir));
    frame->id = frames.size() + 1;
    frame->time_us = time;
    // The two ends number the connection differently, so the writer cannot pair their records by
    // this number.
    frame->connection = end == TraceEnd::Master ? 1 : 2;
    frames.push_back(std::move(frame));
  };
  // The outstation's record of the reset survives where the master's was dropped from the ring.
  add(reset, TraceEnd::Outstation, TraceDir::Rx, 1000);
  // Status and poll are each recorded at both ends and the reset at one, so the five records must
  // become three packets.
  add(status, TraceEnd::Outstation, TraceDir::Tx, 1100);
  add(status, TraceEnd::Master, TraceDir::Rx, 1200);
  add(poll, TraceEnd::Master, TraceDir::Tx, 2000);
  add(poll, TraceEnd::Outstation, TraceDir::Rx, 2100);
  const auto capture = write_pcapng(frames);
  const auto packets = read_capture(capture.octets);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(capture.packets, 3u);
  EXPECT_EQ(packets[0].payload, reset);
  EXPECT_EQ(packets[1].payload, status);
  EXPECT_EQ(packets[2].payload, poll);
  // The record of the reset comes from the outstation, which received it, so the sender is that
  // record's peer and not its local endpoint.
  EXPECT_EQ(packets[0].from, "127.0.0.1:50712");
  EXPECT_EQ(packets[0].to, "127.0.0.1:20000");
  EXPECT_EQ(packets[1].from, "127.0.0.1:20000");
  // The reset's only record was made at 1000, and its packet keeps that time.
  EXPECT_EQ(packets[0].time_us, 1000u);
  // Each direction's sequence runs on by its octets; each acknowledges what the other has sent.
  EXPECT_EQ(packets[2].seq, packets[0].seq + reset.size());
  // The poll follows the status, so it acknowledges all the status octets. In the same way the
  // status acknowledges the reset before it.
  EXPECT_EQ(packets[2].ack, packets[1].seq + status.size());
  EXPECT_EQ(packets[1].ack, packets[0].seq + reset.size());
}

}  // namespace
}  // namespace dnp3
