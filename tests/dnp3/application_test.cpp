/*
 * Checks the application layer at the octet level: function codes, the request builders and the
 * response parser. The builder tests compare whole requests with hex strings, while the parser
 * tests go the other way, from hex text through hex() to parsed objects. One test joins the two by
 * feeding built requests back into the parser. A parsed object's data is a view that runs from its
 * first point to the end of the fragment, so the expected values are offsets into the octets
 * rather than copies. The fragment has to outlive such a view unless it was handed over to the
 * parser.
 */
#include "dnp3/application.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/hex.hpp"
#include "support/log_capture.hpp"

namespace dnp3 {
namespace {

using tavrin::test::hex;
using tavrin::test::LogCapture;
using tavrin::test::to_hex;

// Works as a balance: each of the 15 table rows that converts adds one to known, then the sweep
// over all 256 octets takes one away for each octet accepted. Zero at the end means the table and
// the accepted set are the same, so a newly accepted code needs a row here.
TEST(FunctionCodeTest, KnownCodesAndNames) {
  struct Case {
    std::uint8_t octet;
    FunctionCode code;
    const char* name;
  };
  const Case cases[] = {
      {1, FunctionCode::Read, "Read"},
      {2, FunctionCode::Write, "Write"},
      {3, FunctionCode::Select, "Select"},
      {4, FunctionCode::Operate, "Operate"},
      {5, FunctionCode::DirectOperate, "DirectOperate"},
      {6, FunctionCode::DirectOperateNoAck, "DirectOperateNoAck"},
      {7, FunctionCode::Freeze, "Freeze"},
      {8, FunctionCode::FreezeClear, "FreezeClear"},
      {9, FunctionCode::FreezeAtTime, "FreezeAtTime"},
      {13, FunctionCode::ColdRestart, "ColdRestart"},
      {14, FunctionCode::WarmRestart, "WarmRestart"},
      {20, FunctionCode::EnableUnsolicited, "EnableUnsolicited"},
      {21, FunctionCode::DisableUnsolicited, "DisableUnsolicited"},
      {129, FunctionCode::Response, "Response"},
      {130, FunctionCode::UnsolicitedResponse, "UnsolicitedResponse"},
  };
  int known = 0;
  for (const auto& c : cases) {
    const auto code = function_code_from_u8(c.octet);
    ASSERT_TRUE(code.has_value()) << int(c.octet);
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(function_name(*code), c.name);
    ++known;
  }
  // Every other octet is refused with its own value in the text.
  for (unsigned octet = 0; octet < 256; ++octet) {
    // The counter is unsigned and narrowed only here, since an eight-bit counter would wrap from
    // 255 to 0 and the loop would not end.
    if (function_code_from_u8(static_cast<std::uint8_t>(octet))) --known;
  }
  EXPECT_EQ(known, 0);
  // The text has two upper-case hex digits with a leading zero, so 0 reads 0x00 and 10 reads 0x0A.
  EXPECT_EQ(function_code_from_u8(0x00).error().message, "Unknown function code: 0x00");
  EXPECT_EQ(function_code_from_u8(0x0A).error().message, "Unknown function code: 0x0A");
  EXPECT_EQ(function_code_from_u8(0xFF).error().message, "Unknown function code: 0xFF");
}

// Each row is built when the table is initialised. A request starts with the function octet, the
// control octet C0 plus the sequence number, and two zero octets; the object header follows.
TEST(RequestBuilderTest, Octets) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> built;
    const char* octets;
  };
  // The low four bits of the sequence are used: 17 gives C1 and 16 gives C0. Classes 1 to 3 become
  // variation class + 1, while 0 and 7 both fall back to 01. Indices up to 255 take qualifier 17
  // with one-octet count and index; from 256 on it is 28 with two octets each, low octet first, so
  // 300 is sent as 2C 01. Floats are little-endian too: 50.0 is 0x42480000 and goes out as 00 00
  // 48 42.
  const Case cases[] = {
      {"read", build_read_request(3, 30, 4), "01 C3 00 00 1E 04 07 01"},
      {"sequence uses its low four bits", build_read_request(17, 1, 2), "01 C1 00 00 01 02 07 01"},
      {"integrity poll", build_integrity_poll_request(0), "01 C0 00 00 3C 01 07 01"},
      {"event scan class 0", build_event_scan_request(1, 0), "01 C1 00 00 3C 01 07 01"},
      {"event scan class 1", build_event_scan_request(1, 1), "01 C1 00 00 3C 02 07 01"},
      {"event scan class 2", build_event_scan_request(1, 2), "01 C1 00 00 3C 03 07 01"},
      {"event scan class 3", build_event_scan_request(1, 3), "01 C1 00 00 3C 04 07 01"},
      {"event scan class 7", build_event_scan_request(1, 7), "01 C1 00 00 3C 01 07 01"},
      {"freeze", build_freeze_request(15), "07 CF 00 00 14 00 07 00"},
      {"time sync", build_time_sync_request(4, 0x0102030405060708),
       "02 C4 00 00 32 01 07 01 08 07 06 05 04 03 02 01"},
      {"cold restart", build_cold_restart_request(5), "0D C5 00 00"},
      {"warm restart", build_warm_restart_request(16), "0E C0 00 00"},
      {"binary on, index 7", build_direct_operate_binary(2, 7, true),
       "05 C2 00 00 0C 01 17 01 07 01 01 E8 03 00 00 00 00 00 00"},
      {"binary off, index 255", build_direct_operate_binary(9, 255, false),
       "05 C9 00 00 0C 01 17 01 FF 02 01 E8 03 00 00 00 00 00 00"},
      {"binary on, index 256", build_direct_operate_binary(2, 256, true),
       "05 C2 00 00 0C 01 28 01 00 00 01 01 01 E8 03 00 00 00 00 00 00"},
      {"binary off, index 65535", build_direct_operate_binary(2, 65535, false),
       "05 C2 00 00 0C 01 28 01 00 FF FF 02 01 E8 03 00 00 00 00 00 00"},
      {"analog 50.0, index 2", build_analog_output_direct_operate(2, 2, 50.0),
       "05 C2 00 00 29 03 17 01 02 00 00 48 42 00"},
      {"analog 1.0, index 0", build_analog_output_direct_operate(0, 0, 1.0),
       "05 C0 00 00 29 03 17 01 00 00 00 80 3F 00"},
      {"analog -2.5, index 300", build_analog_output_direct_operate(1, 300, -2.5),
       "05 C1 00 00 29 03 28 01 00 2C 01 00 00 20 C0 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.built), c.octets) << c.name;
}

// The time is not known in advance, so it is bracketed by two clock readings, and the value sent
// must lie between them, ends included.
TEST(RequestBuilderTest, TimeSyncReadsTheClock) {
  const auto before = now_ms();
  const auto request = build_time_sync_request(0);
  const auto after = now_ms();
  // Four header octets, four of object header and eight of time make 16. The assertion has to stop
  // the test here, because the loop below indexes up to octet 15.
  ASSERT_EQ(request.size(), 16u);
  std::uint64_t sent = 0;
  // Runs from octet 15 down to octet 8, so the last octet ends up most significant, which undoes
  // the little-endian layout. The shift binds tighter than the bitwise or.
  for (int i = 7; i >= 0; --i) sent = sent << 8 | request[8 + i];
  EXPECT_LE(before, sent);
  EXPECT_LE(sent, after);
  // Plausibly today rather than a unit mix-up: after 2020 and before 2100.
  EXPECT_GT(before, 1'577'836'800'000u);
  EXPECT_LT(before, 4'102'444'800'000u);
}

// One parser case: a fragment in hex and what must come out of it. The objects are written with
// empty data, because their views can be made only once the fragment's octets exist.
struct ParseCase {
  const char* name;
  const char* fragment;
  FunctionCode function;
  // The low four bits of the second octet; 0F gives 15 although its upper bits differ from the
  // usual C0.
  std::uint8_t seq;
  std::uint8_t iin1;
  std::vector<ParsedObject> objects;  // data filled in from the offsets below
  // Parallel to objects: entry i is the offset in the fragment where the data of object i begins,
  // so both lists need the same length.
  std::vector<std::size_t> data_offsets;
  // The complete log expected from the parse, in order; an empty list means that nothing may be
  // logged.
  std::vector<std::string> warnings;
};

TEST(ParseResponseAsduTest, ObjectHeaders) {
  // Offsets count from the start of the fragment. In "binary then analog" the first header fills
  // octets 4 to 8, range 0 to 9 gives ten one-octet points at 9 to 18, the next header fills 19 to
  // 23, and its data starts at 24. In the wrapping case 1 - 3 + 1 is -1, or 65535 in sixteen bits;
  // four octets each run far past the end, so the object is kept and parsing stops there. A header
  // cut short yields no object and no warning.
  const ParseCase cases[] = {
      {"header only", "81 C3 00 00", FunctionCode::Response, 3, 0x00, {}, {}, {}},
      {"six octets hold no object", "81 C3 00 00 01 02", FunctionCode::Response, 3, 0x00, {}, {}, {}},
      {"flags of octet 1 and octet 3 are not examined",
       "82 0F 91 FF",
       FunctionCode::UnsolicitedResponse,
       15,
       0x91,
       {},
       {},
       {}},
      {"header cut before its range", "81 C0 00 00 01 02 00 05", FunctionCode::Response, 0, 0, {}, {}, {}},
      {"binary then analog",
       "81 C0 10 00 01 02 00 00 09 00 01 00 01 00 01 00 01 00 01 1E 04 00 00 00 00 00 C0 3F",
       FunctionCode::Response,
       0,
       0x10,
       {{1, 2, 0, 10, 0, {}}, {30, 4, 0, 1, 0, {}}},
       {9, 24},
       {}},
      {"start 3 stop 1 wraps to 65535 and runs past the end",
       "81 C0 00 00 1E 04 00 03 01 00 00 80 3F 01 02 00 00 00",
       FunctionCode::Response,
       0,
       0,
       {{30, 4, 3, 65535, 0, {}}},
       {9},
       {}},
      {"one-octet prefix",
       "81 C1 00 00 1E 04 17 03 00 00 00 80 3F 01 00 00 00 40 02 00 00 40 40 14 01 07 01 05 00 00 00",
       FunctionCode::Response,
       1,
       0,
       {{30, 4, 0, 3, 1, {}}, {20, 1, 0, 1, 0, {}}},
       {8, 27},
       {}},
      {"packed points take one bit each",
       "81 C0 00 00 01 01 00 00 09 FF 03 0A 02 07 01 01",
       FunctionCode::Response,
       0,
       0,
       {{1, 1, 0, 10, 0, {}}, {10, 2, 0, 1, 0, {}}},
       {9, 15},
       {}},
      {"unknown objects step over their header and prefix",
       "81 C0 00 00 63 01 17 02 04 05 0A 02 07 01 01",
       FunctionCode::Response,
       0,
       0,
       {{99, 1, 0, 2, 1, {}}, {10, 2, 0, 1, 0, {}}},
       {8, 14},
       {}},
      {"unsupported qualifier keeps what came before",
       "81 C0 00 00 0A 02 07 01 01 1E 04 06 01 02",
       FunctionCode::Response,
       0,
       0,
       {{10, 2, 0, 1, 0, {}}},
       {8},
       {"Unsupported qualifier: 0x06"}},
      {"unsupported qualifier first",
       "81 C0 00 00 1E 04 5B",
       FunctionCode::Response,
       0,
       0,
       {},
       {},
       {"Unsupported qualifier: 0x5B"}},
      // Two-octet forms.
      {"start/stop of two octets",
       "81 C0 00 00 1E 04 01 FF 00 00 01 00 00 80 3F 00 00 00 40 14 01 07 01 07 00 00 00",
       FunctionCode::Response,
       0,
       0,
       {{30, 4, 255, 2, 0, {}}, {20, 1, 0, 1, 0, {}}},
       {11, 23},
       {}},
      {"two-octet start/stop cut short",
       "81 C0 00 00 1E 04 01 FF 00 00",
       FunctionCode::Response,
       0,
       0,
       {},
       {},
       {}},
      {"count with two-octet prefix",
       "81 C0 00 00 01 02 28 02 00 2C 01 01 00 00 00 1E 04 07 01 00 00 80 3F",
       FunctionCode::Response,
       0,
       0,
       {{1, 2, 0, 2, 2, {}}, {30, 4, 0, 1, 0, {}}},
       {9, 19},
       {}},
      {"two-octet count cut short", "81 C0 00 00 01 02 28 02", FunctionCode::Response, 0, 0, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Kept in a named variable because the parsed objects view these octets for the rest of the
    // iteration.
    const auto fragment = hex(c.fragment);
    const auto parsed = parse_response_asdu(fragment);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->function, c.function);
    EXPECT_EQ(parsed->seq, c.seq);
    // Bit 0 of the parsed flags is the lowest bit of the octet, so 0x91 sets bits 0, 4 and 7.
    for (std::size_t bit = 0; bit < 8; ++bit) EXPECT_EQ(parsed->iin1[bit], (c.iin1 >> bit & 1) != 0) << bit;
    auto expected = c.objects;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The view has no length limit: it reaches the end of the fragment, over the object's own
      // points and the headers behind them.
      expected[i].data = std::span(fragment).subspan(c.data_offsets[i]);
    }
    EXPECT_EQ(parsed->objects, expected);
    std::vector<LogCapture::Line> warnings;
    for (const auto& w : c.warnings) warnings.push_back({spdlog::level::warn, w});
    EXPECT_EQ(log.lines(), warnings);
  }
}

// The length check comes first, as 81 C3 00 holds a valid function but is refused as too short.
// The function is checked before the objects: 83 is refused although a well-formed object follows
// it.
TEST(ParseResponseAsduTest, Errors) {
  struct Case {
    const char* fragment;
    const char* message;
  };
  const Case cases[] = {
      {"", "ASDU too short: 0 bytes"},
      {"81 C3 00", "ASDU too short: 3 bytes"},
      {"00 C0 00 00", "Unknown function code: 0x00"},
      {"83 C0 00 00 01 02 00 00 00 01", "Unknown function code: 0x83"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_response_asdu(hex(c.fragment));
    ASSERT_FALSE(parsed.has_value()) << c.fragment;
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

// The length is the count times point size plus prefix size, except for packed points, whose bits
// are rounded up to whole octets: 10 points need 2 and 65535 need 8192. Three floats with a
// one-octet prefix take 3 x (4 + 1) = 15. Types without a known size count their prefixes alone,
// so 30/5 with 9 points gives 9.
TEST(ParseResponseAsduTest, ObjectLengths) {
  struct Case {
    std::uint8_t group;
    std::uint8_t variation;
    std::uint16_t count;
    std::uint8_t prefix_size;
    std::size_t length;
  };
  const Case cases[] = {
      {1, 1, 10, 0, 2},  {10, 1, 8, 0, 1},  {1, 1, 0, 0, 0},   {1, 1, 65535, 0, 8192}, {1, 2, 10, 0, 10},
      {30, 4, 3, 1, 15}, {30, 4, 3, 2, 18}, {20, 1, 2, 0, 8},  {21, 5, 1, 0, 4},       {20, 3, 5, 0, 0},
      {30, 2, 2, 0, 4},  {30, 5, 9, 1, 9},  {32, 4, 2, 0, 16}, {40, 2, 3, 0, 6},       {12, 1, 1, 1, 2},
      {60, 1, 7, 0, 0},  {10, 3, 4, 2, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(object_length(c.group, c.variation, c.count, c.prefix_size), c.length)
        << int(c.group) << "/" << int(c.variation) << " x" << c.count;
  }
}

TEST(ParseResponseAsduTest, ReadsItsOwnDirectOperates) {
  // The two-octet index of a direct operate is read back by the same qualifier rules.
  for (const std::uint16_t index : {0, 7, 255, 256, 4660, 65535}) {
    // Octet 0 is then overwritten to make the request a response; the object behind it stays as
    // the builder wrote it.
    auto request = build_analog_output_direct_operate(2, index, 1.0);
    request[0] = static_cast<std::uint8_t>(FunctionCode::Response);
    const auto parsed = parse_response_asdu(request);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->objects.size(), 1u) << index;
    const auto& object = parsed->objects[0];
    EXPECT_EQ(object.count, 1);
    // Fatal on purpose, since the prefix size decides below whether one or two octets are read.
    // Index 4660 is 0x1234 and arrives as 34 12.
    ASSERT_EQ(object.prefix_size, index > 255 ? 2 : 1);
    const std::uint16_t sent = object.prefix_size == 1
                                   ? object.data[0]
                                   : static_cast<std::uint16_t>(object.data[0] | object.data[1] << 8);
    EXPECT_EQ(sent, index);
  }
}

// Passing a temporary vector hands its octets to the response, while passing a named one makes the
// response a view with an empty owned_fragment().
TEST(ParseResponseAsduTest, HandedOverFragmentOutlivesTheCallerAndCopies) {
  // Two objects over one fragment: the response keeps the fragment it was handed, and a copy of the
  // response views its own copy, so neither depends on the caller's octets or on the other response.
  const auto octets = hex("81 C0 00 00 1E 04 00 00 00 00 00 80 3F 01 02 00 03 03 01");
  ParsedResponse copy;
  {
    auto owned = parse_response_asdu(std::vector<std::uint8_t>(octets));
    ASSERT_TRUE(owned.has_value());
    ParsedResponse moved = std::move(*owned);
    // Copy assignment and copy construction are both exercised, as each has to point the new
    // object views at its own octets. Only copy survives the block, so a view left on moved would
    // dangle.
    copy = moved;
    const ParsedResponse constructed(moved);
    ASSERT_EQ(moved.objects.size(), 2u);
    for (const ParsedResponse* response :
         std::initializer_list<const ParsedResponse*>{&moved, &copy, &constructed}) {
      for (const auto& object : response->objects) {
        const auto* owned_octets = response->owned_fragment().data();
        EXPECT_GE(object.data.data(), owned_octets);
        EXPECT_LE(object.data.data() + object.data.size(), owned_octets + response->owned_fragment().size());
      }
    }
  }
  const auto viewed = parse_response_asdu(octets);
  ASSERT_TRUE(viewed.has_value());
  EXPECT_TRUE(viewed->owned_fragment().empty());
  // The two responses view different buffers, so this equality compares the octets rather than
  // their addresses.
  EXPECT_EQ(copy.objects, viewed->objects);
  auto octets_of = [](std::span<const std::uint8_t> data) { return to_hex({data.begin(), data.end()}); };
  EXPECT_EQ(octets_of(copy.objects[0].data), "00 00 80 3F 01 02 00 03 03 01");
  EXPECT_EQ(octets_of(copy.objects[1].data), "01");
}

TEST(ParseResponseAsduTest, NeverReadsPastTheEnd) {
  // Every prefix of a fragment with all qualifier forms parses without reading beyond it (the
  // sanitizer build would catch a stray read); the header count only grows with the length.
  const auto full =
      hex("81 C0 00 00 01 01 00 00 09 FF 03 1E 04 01 00 01 01 01 00 00 80 3F 00 00 00 40 "
          "14 01 28 01 00 05 01 07 00 00 00 0A 02 17 01 02 01 1E 04 07 01 00 00 80 3F");
  std::size_t previous = 0;
  for (std::size_t n = 0; n <= full.size(); ++n) {
    // A fresh vector of exactly n octets puts the end of the allocation where the fragment ends,
    // which is what lets a sanitizer notice a read beyond it.
    const std::vector<std::uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const auto parsed = parse_response_asdu(prefix);
    ASSERT_EQ(parsed.has_value(), n >= 4) << n;
    if (!parsed) continue;
    // A cut may shorten an object's data but must not drop an object that a shorter prefix already
    // gave. The full fragment has five headers.
    EXPECT_GE(parsed->objects.size(), previous) << n;
    previous = parsed->objects.size();
  }
  EXPECT_EQ(previous, 5u);
}

}  // namespace
}  // namespace dnp3
