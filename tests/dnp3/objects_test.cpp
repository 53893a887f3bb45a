/*
 * Checks how the object data of a DNP3 response is decoded into points, and that a response parsed
 * as a whole yields the right points in order. Hex octets from tables go to parse_objects and to
 * its appending form, and the results are compared field by field, including the group and
 * variation a point is filed under, which can differ from those asked for. A captured log shows
 * whether an object was refused or taken quietly. The last case varies layout, prefix and length
 * together and works out the expected number of points from the octets at hand.
 */
#include "dnp3/objects.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dnp3/application.hpp"
#include "support/hex.hpp"
#include "support/log_capture.hpp"

namespace dnp3 {
namespace {

using tavrin::test::hex;
using tavrin::test::LogCapture;

// The numeric fields are the arguments of parse_objects in call order, data is the hex text that
// follows them, and points is the whole expected result. The group and variation inside points are
// those the parser files a point under: 21/5 comes back as 20/1, and 30/1 as 30/3.
struct ObjectCase {
  const char* name;
  std::uint8_t group;
  std::uint8_t variation;
  std::uint16_t start;
  std::uint16_t count;
  // Octets of index in front of a point. With 0 the indices run on from start; with a prefix start
  // is ignored, so the row with start 100 and prefixes 03 and FF yields indices 3 and 255.
  std::uint8_t prefix_size;
  const char* data;
  std::vector<Dnp3PointValue> points;  // {value, index, group, variation}
};

TEST(ParseObjectsTest, DecodingTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Packed rows read bits from the lowest up: 05 02 from start 8 turns on points 8 and 10 from the
  // first octet and 8 + 8 + 1 = 17 from the second. A count larger than the data is cut to what is
  // there, so one octet FF with count 20 gives 8 points. A prefixed point must fit whole: the
  // cut-off row holds 11 octets, two points of 2 + 4 octets need 12, and one point comes out.
  const ObjectCase cases[] = {
      {"binary with flags reads bit 0",
       1,
       2,
       0,
       3,
       0,
       "01 81 80",
       {{1, 0, 1, 2}, {1, 1, 1, 2}, {0, 2, 1, 2}}},
      {"binary output with flags", 10, 2, 4, 2, 0, "00 FF", {{0, 4, 10, 2}, {1, 5, 10, 2}}},
      {"packed from start 8",
       1,
       1,
       8,
       10,
       0,
       "05 02",
       {{1, 8, 1, 1},
        {0, 9, 1, 1},
        {1, 10, 1, 1},
        {0, 11, 1, 1},
        {0, 12, 1, 1},
        {0, 13, 1, 1},
        {0, 14, 1, 1},
        {0, 15, 1, 1},
        {0, 16, 1, 1},
        {1, 17, 1, 1}}},
      {"packed output", 10, 1, 0, 3, 0, "06", {{0, 0, 10, 1}, {1, 1, 10, 1}, {1, 2, 10, 1}}},
      {"packed, count beyond the data",
       1,
       1,
       0,
       20,
       0,
       "FF",
       {{1, 0, 1, 1},
        {1, 1, 1, 1},
        {1, 2, 1, 1},
        {1, 3, 1, 1},
        {1, 4, 1, 1},
        {1, 5, 1, 1},
        {1, 6, 1, 1},
        {1, 7, 1, 1}}},
      {"analog variation 1 is a plain signed integer", 30, 1, 0, 1, 0, "FF FF FF FF", {{-1, 0, 30, 3}}},
      {"analog variation 3",
       30,
       3,
       0,
       2,
       0,
       "00 00 00 80 FF FF FF 7F",
       {{-2147483648.0, 0, 30, 3}, {2147483647.0, 1, 30, 3}}},
      {"analog variation 4 is a float", 30, 4, 0, 1, 0, "00 00 80 3F", {{1.0, 0, 30, 4}}},
      {"analog variation 6 files as 4", 30, 6, 2, 1, 0, "00 00 20 C0", {{-2.5, 2, 30, 4}}},
      {"counter variation 1", 20, 1, 0, 1, 0, "07 00 00 00", {{7, 0, 20, 1}}},
      {"frozen counter variation 5 files as counter",
       21,
       5,
       0,
       1,
       0,
       "FF FF FF FF",
       {{4294967295.0, 0, 20, 1}}},
      {"frozen counter variation 1", 21, 1, 3, 1, 0, "00 01 00 00", {{256, 3, 20, 1}}},
      {"group 32 variation 1", 32, 1, 0, 1, 0, "FE FF FF FF", {{-2, 0, 32, 1}}},
      {"group 40 variation 2 is signed 16-bit",
       40,
       2,
       0,
       2,
       0,
       "FF 7F 00 80",
       {{32767, 0, 40, 2}, {-32768, 1, 40, 2}}},
      {"group 32 variation 3", 32, 3, 0, 1, 0, "00 00 C0 3F", {{1.5, 0, 32, 3}}},
      {"group 40 variation 4 is a double", 40, 4, 0, 1, 0, "00 00 00 00 00 00 F8 3F", {{1.5, 0, 40, 4}}},
      {"double not-a-number passes through", 32, 4, 0, 1, 0, "00 00 00 00 00 00 F8 7F", {{nan, 0, 32, 4}}},
      {"indices wrap", 30, 4, 65535, 2, 0, "00 00 80 3F 00 00 00 40", {{1, 65535, 30, 4}, {2, 0, 30, 4}}},
      {"packed indices wrap", 1, 1, 65535, 2, 0, "02", {{0, 65535, 1, 1}, {1, 0, 1, 1}}},
      {"one-octet prefix", 30, 4, 0, 2, 1, "05 00 00 80 3F 09 00 00 00 40", {{1, 5, 30, 4}, {2, 9, 30, 4}}},
      {"one-octet prefix ignores start", 1, 2, 100, 2, 1, "03 01 FF 00", {{1, 3, 1, 2}, {0, 255, 1, 2}}},
      {"two-octet prefix",
       20,
       1,
       0,
       2,
       2,
       "2C 01 0A 00 00 00 FF FF 0B 00 00 00",
       {{10, 300, 20, 1}, {11, 65535, 20, 1}}},
      {"two-octet prefix, binary", 1, 2, 0, 1, 2, "00 01 01", {{1, 256, 1, 2}}},
      {"points past the end are left out", 40, 2, 0, 4, 0, "01 00 02 00 03", {{1, 0, 40, 2}, {2, 1, 40, 2}}},
      {"prefixed point cut off", 30, 4, 0, 2, 2, "01 00 00 00 80 3F 02 00 00 00 80", {{1, 1, 30, 4}}},
      {"count 0", 30, 4, 0, 0, 0, "00 00 80 3F", {}},
      {"no data", 20, 1, 0, 5, 1, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for this row, so the check for an empty log at the end of the body sees
    // nothing of earlier rows.
    LogCapture log;
    const auto data = hex(c.data);
    const auto points = parse_objects(c.group, c.variation, c.start, c.count, c.prefix_size, data);
    // Ends the test on a wrong length, because the loop below indexes both lists with the same i.
    ASSERT_EQ(points.size(), c.points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto& want = c.points[i];
      // Not-a-number compares unequal to itself, so an equality check would fail on a right
      // result.
      if (std::isnan(want.value)) {
        EXPECT_TRUE(std::isnan(points[i].value)) << i;
      } else {
        EXPECT_EQ(points[i].value, want.value) << i;
      }
      EXPECT_EQ(points[i].index, want.index) << i;
      EXPECT_EQ(points[i].group, want.group) << i;
      EXPECT_EQ(points[i].variation, want.variation) << i;
    }
    // The appending form adds the same points after what the list already holds.
    const Dnp3PointValue held{-1.0, 9, 99, 9};
    // The held point has a group no row uses, so overwriting it would show. The decoded points
    // then start at position 1, hence the i + 1 below.
    std::vector<Dnp3PointValue> appended = {held};
    parse_objects_into(c.group, c.variation, c.start, c.count, c.prefix_size, data, appended);
    ASSERT_EQ(appended.size(), 1 + points.size());
    EXPECT_EQ(appended[0], held);
    for (std::size_t i = 0; i < points.size(); ++i) {
      // Comparing bit patterns lets the not-a-number row through the same check and also tells 0.0
      // from -0.0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(appended[i + 1].value),
                std::bit_cast<std::uint64_t>(points[i].value));
      EXPECT_EQ(appended[i + 1].index, points[i].index);
      EXPECT_EQ(appended[i + 1].group, points[i].group);
      EXPECT_EQ(appended[i + 1].variation, points[i].variation);
    }
    // Data cut short, a count of 0 and missing data are ordinary input and log nothing.
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(ParseObjectsTest, UnsupportedObjectsGiveADebugLine) {
  struct Case {
    std::uint8_t group;
    std::uint8_t variation;
    const char* line;
  };
  const Case cases[] = {
      {30, 2, "Unsupported DNP3 object: Group 30 Var 2"},
      {30, 5, "Unsupported DNP3 object: Group 30 Var 5"},
      {30, 7, "Unsupported DNP3 object: Group 30 Var 7"},
      {1, 3, "Unsupported DNP3 object: Group 1 Var 3"},
      {10, 0, "Unsupported DNP3 object: Group 10 Var 0"},
      {12, 1, "Unsupported DNP3 object: Group 12 Var 1"},
      {20, 2, "Unsupported DNP3 object: Group 20 Var 2"},
      {21, 6, "Unsupported DNP3 object: Group 21 Var 6"},
      {32, 0, "Unsupported DNP3 object: Group 32 Var 0"},
      {40, 5, "Unsupported DNP3 object: Group 40 Var 5"},
      {255, 255, "Unsupported DNP3 object: Group 255 Var 255"},
  };
  // There are octets to decode, so an empty result comes from the refused object and not from a
  // lack of data.
  const auto data = hex("01 02 03 04 05 06 07 08");
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_TRUE(parse_objects(c.group, c.variation, 0, 2, 0, data).empty()) << c.line;
    // The whole list is compared: a single line at debug level for the object, although its count
    // is 2.
    EXPECT_EQ(log.lines(), (std::vector<LogCapture::Line>{{spdlog::level::debug, c.line}}));
  }
}

TEST(ParseObjectsTest, PackedParsersDifferOnlyInTheirGroup) {
  const auto data = hex("A5 01");
  const auto inputs = parse_binary_input_packed(data, 3, 9);
  const auto outputs = parse_binary_output_packed(data, 3, 9);
  ASSERT_EQ(inputs.size(), 9u);
  ASSERT_EQ(outputs.size(), 9u);
  // A5 is 1010 0101, read from the lowest bit up as 1 0 1 0 0 1 0 1; the ninth point is bit 0 of
  // the next octet, 01. Start 3 gives the indices 3 to 11.
  const double expected[] = {1, 0, 1, 0, 0, 1, 0, 1, 1};
  for (std::size_t j = 0; j < 9; ++j) {
    EXPECT_EQ(inputs[j], (Dnp3PointValue{expected[j], static_cast<std::uint16_t>(3 + j), 1, 1})) << j;
    EXPECT_EQ(outputs[j], (Dnp3PointValue{expected[j], static_cast<std::uint16_t>(3 + j), 10, 1})) << j;
  }
}

TEST(ParseObjectsTest, TwoOctetQualifiersRoundTripThroughBothParsers) {
  // A response as an outstation with a large database sends it: 300 binary inputs by two-octet
  // start/stop, then two analog events with two-octet indices, then a counter with one-octet forms.
  std::vector<std::uint8_t> fragment = hex("81 C4 00 00 01 02 01 00 00 2B 01");
  // The header above ends in start 00 00 and stop 2B 01, low octet first, which is 299, so 300
  // flag octets have to follow.
  for (int i = 0; i < 300; ++i) fragment.push_back(i % 3 == 0 ? 0x01 : 0x00);
  // Two more objects: 1E 04 28 with count 2 and the indices 2C 01 (300) and FF FF (65535), then 14
  // 01 17 with count 1, index 7 and the value 2A, which is 42.
  const auto rest =
      hex("1E 04 28 02 00 "
          "2C 01 00 00 80 3F "
          "FF FF 00 00 00 40 "
          "14 01 17 01 07 2A 00 00 00");
  fragment.insert(fragment.end(), rest.begin(), rest.end());

  const auto parsed = parse_response_asdu(fragment);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_EQ(parsed->objects.size(), 3u);
  std::vector<Dnp3PointValue> points;
  // The parsed header fields go straight into parse_objects, so start, count and prefix size must
  // mean the same to both parsers. Points stay in fragment order: 300 binaries, 2 analogs, 1
  // counter.
  for (const auto& object : parsed->objects) {
    const auto decoded = parse_objects(object.group, object.variation, object.start, object.count,
                                       object.prefix_size, object.data);
    points.insert(points.end(), decoded.begin(), decoded.end());
  }
  ASSERT_EQ(points.size(), 303u);
  for (std::uint16_t i = 0; i < 300; ++i) {
    EXPECT_EQ(points[i], (Dnp3PointValue{i % 3 == 0 ? 1.0 : 0.0, i, 1, 2})) << i;
  }
  EXPECT_EQ(points[300], (Dnp3PointValue{1.0, 300, 30, 4}));
  EXPECT_EQ(points[301], (Dnp3PointValue{2.0, 65535, 30, 4}));
  EXPECT_EQ(points[302], (Dnp3PointValue{42.0, 7, 20, 1}));
}

TEST(ParseObjectsTest, NeverReadsPastTheEnd) {
  // Every supported layout, every prefix size and every data length up to a few points: the
  // decoded count is what fits, and the sanitizer build would catch any stray read.
  const std::pair<std::uint8_t, std::uint8_t> objects[] = {{1, 1},  {1, 2},  {10, 1}, {10, 2}, {20, 1},
                                                           {21, 5}, {30, 1}, {30, 4}, {32, 2}, {40, 4}};
  for (const auto& [object_group, variation] : objects) {
    const std::size_t size = object_point_size(object_group, variation);
    for (std::uint8_t prefix_size = 0; prefix_size <= 2; ++prefix_size) {
      for (std::size_t n = 0; n <= 40; ++n) {
        // The vector holds exactly n octets, so a read of one more leaves its contents.
        const std::vector<std::uint8_t> exact(n, 0xA5);
        // The count of 65535 is far above what 40 octets can hold, so the data length alone
        // decides how many points come out.
        const auto points = parse_objects(object_group, variation, 0, 65535, prefix_size, std::span(exact));
        // A point size of 0 marks packed bits, eight to an octet whatever the prefix size.
        // Otherwise whole points count: 4 octets of value with a prefix of 2 and n = 40 give 40 /
        // 6 = 6.
        const std::size_t fits = size == 0 ? n * 8 : n / (size + prefix_size);
        EXPECT_EQ(points.size(), fits)
            << int(object_group) << "/" << int(variation) << " prefix " << int(prefix_size) << " n " << n;
      }
    }
  }
}

}  // namespace
}  // namespace dnp3
