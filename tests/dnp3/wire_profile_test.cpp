// The protocol seam: the frame reader over a stream, the object-header walker, the dialect's
// catalogue against the tables it replaced, and the dialect profile's link and transport pieces.

#include "dnp3/wire_profile.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dnp3/bytes.hpp"
#include "dnp3/profile_dialect.hpp"
#include "dnp3/transport.hpp"
#include "support/hex.hpp"

namespace dnp3 {
namespace {

using tavrin::test::hex;
using tavrin::test::to_hex;
using Octets = std::vector<std::uint8_t>;

// ---- Bytes --------------------------------------------------------------------------------------

TEST(BytesTest, ReadsWhatItWritesAndReportsRunningShort) {
  // Integers and floats go out lowest octet first: 0x1234 becomes 34 12, and 1.5F, whose bits are
  // 3FC00000, becomes 00 00 C0 3F. The seven values fill 35 octets with no padding between them.
  Octets out;
  bytes::put_u16(out, 0x1234);
  bytes::put_u24(out, 0x56789A);
  bytes::put_u32(out, 0xDEADBEEF);
  bytes::put_u48(out, 0x010203040506);
  bytes::put_u64(out, 0x1122334455667788);
  bytes::put_f32(out, 1.5F);
  bytes::put_f64(out, -2.25);
  EXPECT_EQ(
      to_hex(out),
      "34 12 9A 78 56 EF BE AD DE 06 05 04 03 02 01 88 77 66 55 44 33 22 11 00 00 C0 3F 00 00 00 00 00 00 "
      "02 C0");
  bytes::Reader in(out);
  EXPECT_EQ(in.u16(), 0x1234);
  EXPECT_EQ(in.u24(), 0x56789AU);
  EXPECT_EQ(in.u32(), 0xDEADBEEFU);
  EXPECT_EQ(in.u48(), 0x010203040506U);
  EXPECT_EQ(in.u64(), 0x1122334455667788U);
  EXPECT_EQ(in.f32(), 1.5F);
  EXPECT_EQ(in.f64(), -2.25);
  // Reading exactly to the end does not count as running short; only the read after it does.
  EXPECT_TRUE(in);
  EXPECT_EQ(in.remaining(), 0U);
  // A read past the end gives 0 and marks the reader, whatever follows.
  EXPECT_EQ(in.u16(), 0);
  EXPECT_TRUE(in.ran_short());
  EXPECT_FALSE(in);

  const Octets three = hex("01 02 03");
  bytes::Reader part(three);
  EXPECT_EQ(part.u32(), 0U);        // four wanted, three there: nothing is taken...
  EXPECT_EQ(part.remaining(), 0U);  // ...and the reader stands at the end
  EXPECT_TRUE(part.take(1).empty());
}

// ---- Frame reader -------------------------------------------------------------------------------

const WireProfile& dialect() {
  return dialect_profile();
}

// The data counts up from seed and wraps past 0xFF, so frames built with different seeds can be
// told apart. The addresses and the direction are the same for every frame built here.
Dnp3Frame data_frame(std::size_t data_size, std::uint8_t seed) {
  Dnp3Frame frame = dialect().data_frame(1, 10, true);
  for (std::size_t i = 0; i < data_size; ++i) frame.data.push_back(static_cast<std::uint8_t>(seed + i));
  return frame;
}

// Frames of every block shape: no data, a part block, exactly one block, the largest.
std::vector<Dnp3Frame> sample_frames() {
  // link_frame returns an optional, since a dialect may lack a service; the reset used here
  // exists, so it can be dereferenced.
  return {*dialect().link_frame(LinkFunction::ResetLinkStates, 1, 10, true),
          data_frame(0, 0),
          data_frame(11, 0x20),
          data_frame(12, 0x40),
          data_frame(27, 0x60),
          data_frame(kMaxFrameData, 0x80)};
}

// Owns copies of what a reader gave out, so results can be compared after the reader has been fed
// again. NeedMore is not recorded, as it only ends a drain.
struct Collected {
  std::vector<Dnp3Frame> frames;
  std::vector<Octets> dropped;  // octets of each bad start or bad frame, in order
  std::vector<FrameReader::Status> statuses;
};

// Calls next until it asks for more, because a single put may complete several frames or a drop
// followed by a frame. A status other than Frame or NeedMore has its octets filed as dropped.
void drain(FrameReader& reader, Collected& out) {
  for (;;) {
    const auto result = reader.next();
    if (result.status == FrameReader::Status::NeedMore) return;
    out.statuses.push_back(result.status);
    if (result.status == FrameReader::Status::Frame) {
      out.frames.push_back(*result.frame);
    } else {
      out.dropped.emplace_back(result.octets.begin(), result.octets.end());
    }
  }
}

TEST(FrameReaderTest, EveryStreamSplitAtEveryOffsetGivesTheSameFrames) {
  const auto frames = sample_frames();
  Octets stream;
  for (const auto& frame : frames) encode_into(frame, stream);
  // Runs up to and including the stream's size, so both ends are tried, where one of the two puts
  // is empty.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    FrameReader reader(dialect());
    Collected got;
    reader.put(std::span(stream).first(split));
    drain(reader, got);
    reader.put(std::span(stream).subspan(split));
    drain(reader, got);
    ASSERT_EQ(got.frames, frames) << "split at " << split;
    EXPECT_TRUE(got.dropped.empty());
    // Nothing may stay behind once the last frame is out; a leftover would be read as the start of
    // the next frame.
    EXPECT_EQ(reader.buffered(), 0U);
  }
  // One octet at a time, the reader asking for exactly what the frame still needs.
  FrameReader reader(dialect());
  Collected got;
  for (const auto octet : stream) {
    // After a drain the reader holds no complete frame, so it has to want at least one octet more.
    // A 0 here would stall a caller that reads only as much as is wanted.
    EXPECT_GE(reader.wanted(), 1U);
    // The octet is written straight into the reader's own room, and commit then says how much of
    // that room was filled. The order matters: only committed octets count as received.
    const auto room = reader.prepare(1);
    room[0] = octet;
    reader.commit(1);
    drain(reader, got);
  }
  EXPECT_EQ(got.frames, frames);
}

TEST(FrameReaderTest, FindsItsFootingAfterGarbageAndBadFrames) {
  const Octets good = encode(data_frame(20, 1));
  Octets bad_check = good;
  // Flips the last octet, which belongs to the check. The length stays right, so the reader finds
  // the frame's end and the good frame behind it.
  bad_check.back() ^= 0xFF;
  struct Case {
    const char* name;
    Octets before;  // stream ahead of one good frame
    Resync resync;
    // Holds for a stream that arrives in one piece; garbage that arrives split may be reported by
    // more statuses.
    std::vector<FrameReader::Status> statuses;  // before the good frame
    std::vector<std::string> dropped;
  };
  using S = FrameReader::Status;
  // After 64 05 the good frame begins with 05 64, so the stream reads 64 05 05 64. The reader must
  // give up the first 05 and still keep the second as a start. Under WholeHeader it drops three
  // octets at once instead of searching, so that case has exactly three octets of garbage to leave
  // the good frame in line.
  const Case cases[] = {
      {"garbage up to the next start pair",
       hex("00 FF 05 12 64"),
       Resync::NextStart,
       {S::BadStart},
       {"00 FF 05 12 64"}},
      {"first start octets without the second are garbage",
       hex("05 05"),
       Resync::NextStart,
       {S::BadStart},
       {"05 05"}},
      {"garbage that ends in a first start octet", hex("64 05"), Resync::NextStart, {S::BadStart}, {"64 05"}},
      {"a frame whose check fails is dropped whole",
       bad_check,
       Resync::NextStart,
       {S::BadFrame},
       {to_hex(bad_check)}},
      {"the system's own rule drops the three header octets",
       hex("01 02 03"),
       Resync::WholeHeader,
       {S::BadStart},
       {"01 02 03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Octets stream = c.before;
    stream.insert(stream.end(), good.begin(), good.end());
    // Whole, and split at every offset: the same drops and the same frame.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
      FrameReader reader(dialect(), c.resync);
      Collected got;
      reader.put(std::span(stream).first(split));
      drain(reader, got);
      reader.put(std::span(stream).subspan(split));
      drain(reader, got);
      auto statuses = c.statuses;
      statuses.push_back(S::Frame);
      // Garbage may be dropped in more pieces when it arrives in pieces; what is dropped is the same.
      std::string dropped_all;
      // Joins the drops into one spaced string, which makes their number irrelevant: 00 FF and 05
      // 12 64 read the same as one drop of five octets.
      for (const auto& d : got.dropped) dropped_all += (dropped_all.empty() ? "" : " ") + to_hex(d);
      std::string expected_all;
      for (const auto& d : c.dropped) expected_all += (expected_all.empty() ? "" : " ") + d;
      EXPECT_EQ(dropped_all, expected_all) << "split at " << split;
      ASSERT_EQ(got.frames.size(), 1U) << "split at " << split;
      EXPECT_EQ(got.frames[0], *decode(good));
      // With the first put empty, the stream arrives whole in the second, so the number and the
      // bounds of the drops are fixed and can be compared exactly.
      if (split == 0) {
        EXPECT_EQ(got.statuses, statuses);
        std::vector<std::string> dropped;
        for (const auto& d : got.dropped) dropped.push_back(to_hex(d));
        EXPECT_EQ(dropped, c.dropped);
      }
    }
  }
}

TEST(FrameReaderTest, ReportsTheCodecsErrorText) {
  FrameReader reader(dialect());
  // A length octet of 4 cannot hold the link header; the reader takes the nine octets it implies.
  reader.put(hex("05 64 04 C0 0A 00 01 00 00 00"));
  const auto result = reader.next();
  ASSERT_EQ(result.status, FrameReader::Status::BadFrame);
  // Three octets up to the length, four counted by it and two of check make nine. The tenth octet
  // put in is not part of the bad frame.
  EXPECT_EQ(to_hex(Octets(result.octets.begin(), result.octets.end())), "05 64 04 C0 0A 00 01 00 00");
  EXPECT_EQ(result.error, decode(result.octets).error());
  EXPECT_EQ(result.error.message, "Frame too short: 9 bytes");
}

// ---- Object-header walker ---------------------------------------------------------------------

// Every qualifier, so the walker is tried on the forms the dialect does not send as well.
constexpr std::uint8_t kAllQualifiers[] = {
    kQualifierStartStop8,     kQualifierStartStop16,    kQualifierAll, kQualifierCount8, kQualifierCount16,
    kQualifierCountPrefixed8, kQualifierCountPrefixed16};

// Keeps the dialect's object kinds, and with them its point sizes, but accepts the wider list of
// qualifiers. It is built once and shared by reference.
const ObjectCatalogue& every_qualifier_catalogue() {
  static const ObjectCatalogue catalogue{dialect_catalogue().kinds, kAllQualifiers};
  return catalogue;
}

// Copies the fields of a visited header so that a walk can be compared as a list. header_size
// counts the octets from the group through the range, and length those that follow up to the next
// header, index prefixes included.
struct HeaderSeen {
  std::uint8_t group, variation, qualifier;
  std::uint16_t start, count;
  std::uint8_t prefix_size;
  std::size_t header_size, length;
  bool operator==(const HeaderSeen&) const = default;
};

std::vector<HeaderSeen> walk_all(const Octets& objects, WalkResult& result) {
  std::vector<HeaderSeen> seen;
  // The visitor returns nothing, which lets the walk go on to its end; a visitor that returns
  // false stops it. The reason for the end goes back through result.
  result = walk_objects(objects, 0, every_qualifier_catalogue(), Sizing::Layout, [&](const ObjectHeader& h) {
    seen.push_back(
        {h.group, h.variation, h.qualifier, h.start, h.count, h.prefix_size, h.header_size, h.length});
  });
  return seen;
}

TEST(ObjectWalkerTest, ReadsEveryQualifierInOneAndTwoOctetForms) {
  struct Case {
    const char* name;
    const char* objects;
    std::vector<HeaderSeen> headers;
    WalkEnd end;
  };
  // Start 2 and stop 3 give 3 - 2 + 1 = 2 points of 4 octets, so length 8. Start 5 and stop 3 give
  // -1, which is 65535 in 16 bits, with no octets behind it. Ten packed bits take two octets.
  // Under 0x17 a command is one index octet plus ten. For the unknown group 99 no point size is
  // known, so only its two prefixes are stepped over, and the next header is read at 0A.
  const Case cases[] = {
      {"start/stop, one octet",
       "1E 04 00 02 03 00 00 80 3F 00 00 00 40",
       {{30, 4, 0x00, 2, 2, 0, 5, 8}},
       WalkEnd::Complete},
      {"start/stop, two octets",
       "01 02 01 00 01 01 01 01 00",
       {{1, 2, 0x01, 256, 2, 0, 7, 2}},
       WalkEnd::Complete},
      {"stop below start wraps the count",
       "3C 01 00 05 03",
       {{60, 1, 0x00, 5, 65535, 0, 5, 0}},
       WalkEnd::Complete},
      {"all points, then a count",
       "3C 02 06 3C 01 07 01",
       {{60, 2, 0x06, 0, 0, 0, 3, 0}, {60, 1, 0x07, 0, 1, 0, 4, 0}},
       WalkEnd::Complete},
      {"count, two octets",
       "14 01 08 02 00 01 00 00 00 02 00 00 00",
       {{20, 1, 0x08, 0, 2, 0, 5, 8}},
       WalkEnd::Complete},
      {"index prefix, one octet",
       "0C 01 17 01 07 01 01 E8 03 00 00 00 00 00 00",
       {{12, 1, 0x17, 0, 1, 1, 4, 11}},
       WalkEnd::Complete},
      {"index prefix, two octets",
       "29 03 28 01 00 34 12 00 00 80 3F 00",
       {{41, 3, 0x28, 0, 1, 2, 5, 7}},
       WalkEnd::Complete},
      {"packed bits", "01 01 00 00 09 FF 03", {{1, 1, 0x00, 0, 10, 0, 5, 2}}, WalkEnd::Complete},
      {"an unknown object steps over its prefixes",
       "63 01 17 02 04 05 0A 02 07 01 01",
       {{99, 1, 0x17, 0, 2, 1, 4, 2}, {10, 2, 0x07, 0, 1, 0, 4, 1}},
       WalkEnd::Complete},
      {"points cut short: the length is what is there",
       "1E 04 07 03 00 00",
       {{30, 4, 0x07, 0, 3, 0, 4, 2}},
       WalkEnd::Complete},
      {"unsupported qualifier ends the walk",
       "0A 02 07 01 01 1E 04 5B 01",
       {{10, 2, 0x07, 0, 1, 0, 4, 1}},
       WalkEnd::UnsupportedQualifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalkResult result;
    EXPECT_EQ(walk_all(hex(c.objects), result), c.headers);
    // Points cut short still end as Complete: three points of 4 octets want 12, two are there, and
    // length says 2. A caller has to compare length with count to notice.
    EXPECT_EQ(result.end, c.end);
  }
}

TEST(ObjectWalkerTest, AHeaderCutAnywhereEndsTheWalkThere) {
  // One header of each qualifier with its range fields; every cut inside the range fields is a
  // truncated header, a cut before them leaves too little for a header at all.
  const char* headers[] = {"1E 04 00 00 01", "1E 04 01 00 00 01 00", "1E 04 06",      "1E 04 07 01",
                           "1E 04 08 01 00", "1E 04 17 01",          "1E 04 28 01 00"};
  for (const char* text : headers) {
    const Octets header = hex(text);
    for (std::size_t cut = 0; cut < header.size(); ++cut) {
      SCOPED_TRACE(std::string(text) + " cut at " + std::to_string(cut));
      WalkResult result;
      const auto seen =
          walk_all(Octets(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(cut)), result);
      EXPECT_TRUE(seen.empty());
      // A header needs its group, variation and qualifier first. 1E 04 07 01 cut at 3 has these
      // but lacks the count, so it is truncated; cut at 2 there is no header to speak of and the
      // walk is complete.
      EXPECT_EQ(result.end, cut < kObjectHeaderPrefix ? WalkEnd::Complete : WalkEnd::TruncatedHeader);
      // The offset stays at the start of the header that was cut, not at the octet where the data
      // ran out.
      EXPECT_EQ(result.offset, 0U);
    }
  }
}

TEST(ObjectWalkerTest, TheDialectRefusesTheQualifiersItNeverDefined) {
  for (const std::uint8_t qualifier : {kQualifierAll, kQualifierCount16}) {
    const Octets objects{30, 4, qualifier, 1, 0};
    // The visitor must not be called, since the qualifier is refused before the header is handed
    // over. FAIL returns from the function it stands in, so it needs a lambda that returns
    // nothing.
    const auto result =
        walk_objects(objects, 0, dialect_catalogue(), Sizing::Layout, [](const ObjectHeader&) { FAIL(); });
    EXPECT_EQ(result.end, WalkEnd::UnsupportedQualifier) << int(qualifier);
  }
}

TEST(ObjectWalkerTest, AVisitorCanStopTheWalk) {
  const Octets objects = hex("3C 02 07 01 3C 03 07 01");
  int visits = 0;
  const auto result = walk_objects(objects, 0, dialect_catalogue(), Sizing::Layout, [&](const ObjectHeader&) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(result.end, WalkEnd::Stopped);
  // The header that was visited has four octets and no data, so the walk stands at the second
  // header, from where a caller could go on.
  EXPECT_EQ(result.offset, 4U);
}

TEST(ObjectWalkerTest, DecodesPointsWithIndices) {
  // Group 32 variation 3 with a two-octet count of 2 and two-octet prefixes: 07 00 is index 7 with
  // 1.0, and 2C 01 is index 300 with -2.0. The point is four octets, filled by the float, so the
  // two optional fields at the end stay empty.
  const Octets objects = hex("20 03 28 02 00 07 00 00 00 80 3F 2C 01 00 00 00 C0");
  std::vector<DecodedPoint> points;
  walk_objects(objects, 0, dialect_catalogue(), Sizing::Layout,
               [&](const ObjectHeader& h) { decode_points(h, points); });
  const std::vector<DecodedPoint> expected = {
      {PointType::AnalogInput, 7, 32, 3, 1.0, std::nullopt, std::nullopt},
      {PointType::AnalogInput, 300, 32, 3, -2.0, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(points, expected);
}

// ---- The dialect's catalogue against the tables it replaced -----------------------------------

struct SizeRow {
  std::uint8_t group;
  std::uint8_t variation;
  std::uint8_t size;
};

// Octets per point the master stepped over responses by; every other pair counted 0.
constexpr SizeRow kResponseStepTable[] = {
    {1, 2, 1},  {10, 2, 1}, {12, 1, 1}, {20, 1, 4}, {20, 2, 2}, {20, 5, 4}, {21, 1, 4}, {21, 2, 2},
    {21, 5, 4}, {30, 1, 4}, {30, 2, 2}, {30, 3, 4}, {30, 4, 4}, {30, 6, 4}, {32, 1, 4}, {32, 2, 2},
    {32, 3, 4}, {32, 4, 8}, {40, 1, 4}, {40, 2, 2}, {40, 3, 4}, {40, 4, 8},
};

// The trace's sizes: the same with the request objects at their true sizes.
constexpr SizeRow kTraceExtras[] = {{12, 1, 10}, {41, 3, 5}, {50, 1, 8}, {52, 1, 4}};

// No row has size 0, so a result of 0 can only mean that the pair is not in the table. The size
// test relies on that to fall back from one table to the other.
std::uint8_t table_size(std::span<const SizeRow> table, int g, int v) {
  for (const auto& row : table) {
    if (row.group == g && row.variation == v) return row.size;
  }
  return 0;
}

// A point's octets hold its flag octet, value, time and status, so reading any of them never runs
// past the point: in every profile's catalogue.
TEST(CatalogueTest, EveryPointHoldsItsFlagsValueTimeAndStatus) {
  for (const auto name : wire_profile_names()) {
    for (const auto& kind : make_wire_profile(name)->catalogue().kinds) {
      // Packed bits have no whole octets per point, and a kind without a value has nothing to
      // read, so the sum below does not apply to either.
      if (kind.packed_bits != 0 || kind.value == ValueForm::None) continue;
      const std::size_t time = kind.time == TimeForm::Absolute48   ? 6
                               : kind.time == TimeForm::Relative16 ? 2
                                                                   : 0;
      // A flag octet, a four-octet value and a 48-bit time need 1 + 4 + 6 = 11 octets. The size
      // may be larger, because a point can hold octets beyond these four parts.
      EXPECT_GE(kind.size, (kind.flags ? 1 : 0) + value_octets(kind.value) + time + (kind.status ? 1 : 0))
          << name << " group " << int{kind.group} << " variation " << int{kind.variation};
    }
  }
}

TEST(DialectCatalogueTest, SizesEqualTheTablesItReplaced) {
  const auto& catalogue = dialect_catalogue();
  // The counters are int because an eight-bit one would wrap at 255 and the loop would not end.
  for (int g = 0; g < 256; ++g) {
    for (int v = 0; v < 256; ++v) {
      const auto* kind = catalogue.find(static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(v));
      const std::uint8_t step = kind != nullptr ? kind->response_size : 0;
      ASSERT_EQ(step, table_size(kResponseStepTable, g, v)) << g << "/" << v;
      // The extras are asked first, since group 12 variation 1 is in both tables: its layout is 10
      // octets, while the response step is 1.
      std::uint8_t layout = table_size(kTraceExtras, g, v);
      if (layout == 0) layout = table_size(kResponseStepTable, g, v);
      const std::uint8_t size = kind != nullptr ? kind->size : 0;
      ASSERT_EQ(size, layout) << g << "/" << v;
      // These two pairs have no row in either table, so their sizes must be 0 and only packed_bits
      // tells them from unknown objects.
      const bool packed = (g == 1 || g == 10) && v == 1;
      ASSERT_EQ(kind != nullptr && kind->packed_bits == 1, packed) << g << "/" << v;
    }
  }
}

TEST(DialectCatalogueTest, FunctionsAreTheDialectsFifteen) {
  std::vector<int> codes;
  // Collected in the profile's own order, so the comparison pins the order of the functions as
  // well as their codes.
  for (const auto& f : dialect().functions()) codes.push_back(f.code);
  EXPECT_EQ(codes, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 20, 21, 129, 130}));
  EXPECT_EQ(dialect().function_info(5)->name, "DirectOperate");
  EXPECT_EQ(dialect().function_info(5)->label, "Direct operate");
  EXPECT_EQ(dialect().function_info(10), nullptr);
}

// ---- The dialect profile ----------------------------------------------------------------------

TEST(DialectProfileTest, LinkServicesAreTheDialectsOctetsAndClassifyBack) {
  // The length 07 counts the control octet, two addresses of two octets and the two data octets C0
  // 01. Address 10 goes out first as 0A 00, then 1 as 01 00, and two check octets close the frame.
  const auto reset = *dialect().link_frame(LinkFunction::ResetLinkStates, 1, 10, true);
  EXPECT_EQ(to_hex(encode(reset)), "05 64 07 F0 0A 00 01 00 C0 01 5B D9");
  const auto status = *dialect().link_frame(LinkFunction::LinkStatus, 10, 1, false);
  EXPECT_EQ(to_hex(encode(status)), "05 64 07 30 01 00 0A 00 0B 00 7C A8");
  EXPECT_EQ(dialect().classify(reset), LinkFunction::ResetLinkStates);
  EXPECT_EQ(dialect().classify(status), LinkFunction::LinkStatus);
  // The same data from the other side, or without the frame count bits, is user data.
  auto upstream = reset;
  upstream.dir = false;
  EXPECT_EQ(dialect().classify(upstream), LinkFunction::UserData);
  auto no_fcv = reset;
  no_fcv.fcv = false;
  EXPECT_EQ(dialect().classify(no_fcv), LinkFunction::UserData);
  EXPECT_EQ(dialect().classify(data_frame(3, 0)), LinkFunction::UserData);
  // The dialect has no link test, and the empty result says so; callers must check it before they
  // use the frame.
  EXPECT_FALSE(dialect().link_frame(LinkFunction::TestLink, 1, 10, true).has_value());
}

TEST(DialectProfileTest, TransportAndApplicationHeaders) {
  // Goes through all 256 octets, which shows that no bit is lost on the way there and back, and
  // that the profile and the free function agree on the layout.
  for (int octet = 0; octet < 256; ++octet) {
    const auto header = dialect().unpack_transport(static_cast<std::uint8_t>(octet));
    EXPECT_EQ(dialect().pack_transport(header), octet);
    const TransportSegment segment{{}, header.fir, header.fin, header.seq};
    EXPECT_EQ(transport_header_octet(segment), octet);
  }
  // The function comes first here and the control second: 0xC3 has the two top flags set and
  // number 3. The first indication octet 0x12 has two bits set, which read as restart and need for
  // time, and indication_octets must give the same pair back.
  const auto header = dialect().read_app_header(hex("81 C3 12 00"), AppDirection::Response);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->function, 0x81);
  EXPECT_EQ(header->control, (AppControl{true, true, false, false, 3}));
  const auto iin = dialect().indications(header->iin1, header->iin2);
  EXPECT_TRUE(iin.device_restart && iin.need_time);
  EXPECT_FALSE(iin.class1_events || iin.function_not_supported);
  EXPECT_EQ(dialect().indication_octets(iin), (std::pair<std::uint8_t, std::uint8_t>{0x12, 0x00}));
  // A request with a function nobody knows still has a header; a response must be known.
  EXPECT_TRUE(dialect().read_app_header(hex("63 C0 00 00"), AppDirection::Request).has_value());
  EXPECT_EQ(dialect().read_app_header(hex("63 C0 00 00"), AppDirection::Response).error().message,
            "Unknown function code: 0x63");
  // Requests carry the two indication octets too, so four octets are the least a header can have
  // in either direction.
  EXPECT_EQ(dialect().read_app_header(hex("01 C0 00"), AppDirection::Request).error().message,
            "ASDU too short: 3 bytes");
}

TEST(DialectProfileTest, FramingAFragmentEqualsSegmentingIt) {
  // The sizes sit around the segment limit of 249. The largest makes five segments, four full ones
  // and one of 4 octets.
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{248}, std::size_t{249}, std::size_t{250}, std::size_t{1000}}) {
    Octets fragment(size);
    for (std::size_t i = 0; i < size; ++i) fragment[i] = static_cast<std::uint8_t>(i * 7);
    Octets expected;
    Dnp3Frame frame = dialect().data_frame(1, 10, true);
    for (const auto& segment : segment_asdu(fragment)) {
      // Replaces the data of the segment before, then adds this one behind its header octet.
      // Without the reset the frames would pile up.
      frame.data = {transport_header_octet(segment)};
      frame.data.insert(frame.data.end(), segment.data.begin(), segment.data.end());
      encode_into(frame, expected);
    }
    Octets wire;
    // Starts out like frame above, with the same addresses and direction, so both ways build on
    // equal link headers.
    Dnp3Frame scratch = dialect().data_frame(1, 10, true);
    dialect().frame_fragment(fragment, scratch, wire);
    EXPECT_EQ(wire, expected) << size;
  }
}

// What the dialect's master already sends keeps its octets whatever the new fields say by default;
// the standard master's other requests come out in the dialect's own header and objects.
TEST(DialectProfileTest, WritesTheStandardMastersRequestsInItsOwnLayout) {
  using request::BinaryControl;
  using request::OperateMode;
  // In the first case 05 is the function, c2 the control with number 2, and 0000 the indications.
  // Then come group 12 variation 1, qualifier 17, count 1, index 1 and code 01. The times follow
  // as four octets each: e8030000 is 1000, where the pulse case has fa000000 for 250 and ee020000
  // for 750. The mode changes only the function: 03 select, 04 operate, 05 direct, 06 without
  // acknowledgement.
  const std::pair<MasterRequest, std::string_view> cases[] = {
      {request::OperateBinary{1, true}, "05c200000c011701010101e803000000000000"},
      {request::OperateBinary{1, false}, "05c200000c011701010201e803000000000000"},
      {request::OperateBinary{1, true, BinaryControl::Default, OperateMode::Select},
       "03c200000c011701010101e803000000000000"},
      {request::OperateBinary{1, true, BinaryControl::Default, OperateMode::Operate},
       "04c200000c011701010101e803000000000000"},
      {request::OperateBinary{1, true, BinaryControl::Trip, OperateMode::DirectOperateNoAck},
       "06c200000c011701018101e803000000000000"},
      {request::OperateBinary{1, true, BinaryControl::LatchOff}, "05c200000c011701010401e803000000000000"},
      // A pulse's times, where asked for.
      {request::OperateBinary{1, true, BinaryControl::PulseOn, OperateMode::DirectOperate, {250, 750}},
       "05c200000c011701010101fa000000ee020000"},
      {request::OperateAnalog{1, 3.5, 1, OperateMode::Select}, "03c2000029031701010000604000"},
      {request::TimeSync{0x01a279a53963, true}, "02c20000320307016339a579a2010000"},
      {request::DelayMeasurement{}, "17c20000"},
      {request::RecordCurrentTime{}, "18c20000"},
      {request::ClearRestart{}, "02c20000500100070700"},
      {request::Confirm{true}, "00c20000"},
      {request::EnableUnsolicited{}, "14c200003c0207013c0307013c040701"},
      {request::DisableUnsolicited{}, "15c200003c0207013c0307013c040701"},
  };
  // The expected text goes through hex and back so that both sides have the same spacing and a
  // failure shows octets.
  for (const auto& [request, octets] : cases)
    EXPECT_EQ(to_hex(dialect().request(request, 2)), to_hex(hex(octets)));
}

TEST(DialectProfileTest, ParsesRequestsIntoHeadersAndObjects) {
  // Index 300 does not fit one octet, so the master switches to two-octet index prefixes; that is
  // why prefix_size is 2 and length 12 below.
  const auto fragment = dialect().request(request::OperateBinary{300, true}, 5);
  const auto request = parse_request_asdu(fragment);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->header.function, 5);
  EXPECT_EQ(request->header.control.seq, 5);
  ASSERT_EQ(request->objects.size(), 1U);
  const auto& object = request->objects[0];
  EXPECT_EQ(object.group, 12);
  EXPECT_EQ(object.prefix_size, 2);
  EXPECT_EQ(object.count, 1);
  EXPECT_EQ(object.length, 12U);  // two index octets, then the ten of the command
  EXPECT_EQ(request->walk.end, WalkEnd::Complete);
  std::uint16_t index = 0;
  std::uint8_t code = 0;
  // The index is taken off before the call, so octets starts at the control code. Both variables
  // begin at 0, which differs from the expected values, so a callback that is not run fails the
  // checks.
  for_each_point(object, [&](std::uint16_t i, std::span<const std::uint8_t> octets, std::uint8_t) {
    index = i;
    code = octets[0];
  });
  EXPECT_EQ(index, 300);
  EXPECT_EQ(code, kControlCodeOn);
}

// ---- What a request asks of the outstation -----------------------------------------------------

// How a profile's outstation reads one request: the event class of a read, whether a write
// carries the time, and the first point of a direct operate.
struct Reading {
  // Empty for a read of static data as well: class 0 and an integrity poll do not count as event
  // reads.
  std::optional<std::uint8_t> event_class;
  bool time = false;
  std::optional<OperateCommand> command;
  bool operator==(const Reading&) const = default;
};

// The four helpers below name the shapes a reading takes in the tables, one question answered at a
// time and the others left at their empty answer.
Reading nothing() {
  return {std::nullopt, false, std::nullopt};
}
Reading events(std::uint8_t event_class) {
  return {event_class, false, std::nullopt};
}
Reading time_write() {
  return {std::nullopt, true, std::nullopt};
}
Reading operate(OperateCommand command) {
  return {std::nullopt, false, command};
}

std::string describe(const Reading& r) {
  std::string out = "class " + (r.event_class ? std::to_string(*r.event_class) : std::string("-"));
  out += r.time ? ", time" : "";
  // The empty case is checked first, as get_if needs a variant to look into. It gives null for the
  // other kind of command, so at most one of the two texts is added.
  if (const auto* binary = r.command ? std::get_if<command::Binary>(&*r.command) : nullptr)
    out += ", binary " + std::to_string(binary->index) + (binary->on ? " on" : " off");
  if (const auto* analog = r.command ? std::get_if<command::Analog>(&*r.command) : nullptr)
    out += ", analog " + std::to_string(analog->index) + " " +
           (analog->value ? std::to_string(*analog->value) : std::string("(none)"));
  return out;
}

// Puts the three questions to the same parsed request, so a case also checks what the request must
// not be taken for.
Reading read_request(const WireProfile& profile, std::span<const std::uint8_t> fragment) {
  const auto request = profile.parse_request(fragment);
  EXPECT_TRUE(request.has_value()) << to_hex(Octets(fragment.begin(), fragment.end()));
  // The expectation above has already failed the test; returning here only avoids using a request
  // that was not parsed.
  if (!request) return nothing();
  return {profile.event_class_read(*request), profile.writes_time(*request),
          profile.operate_command(*request)};
}

// Each profile's outstation reads back what its own master asks for, in the same typed terms.
TEST(RequestReadingTest, BothProfilesReadBackWhatTheirMasterAsks) {
  struct Case {
    const char* name;
    MasterRequest request;
    Reading expected;
  };
  // Indices on both sides of 255 make the master use its wider form where it has one. The analog
  // values 50.0 and -1.5 are exact in a 32-bit float, so they can be compared for equality.
  const Case cases[] = {
      {"integrity poll", request::IntegrityPoll{}, nothing()},
      {"class 1", request::EventScan{1}, events(1)},
      {"class 3", request::EventScan{3}, events(3)},
      {"class 0 by scan", request::EventScan{0}, nothing()},
      {"one object", request::ReadObjects{30, 1}, nothing()},
      {"freeze", request::FreezeCounters{}, nothing()},
      {"time", request::TimeSync{1700000000123}, time_write()},
      {"cold restart", request::ColdRestart{}, nothing()},
      {"binary 4 on", request::OperateBinary{4, true}, operate(command::Binary{4, true})},
      {"binary 300 off", request::OperateBinary{300, false}, operate(command::Binary{300, false})},
      {"analog 2", request::OperateAnalog{2, 50.0, 0}, operate(command::Analog{2, 50.0})},
      {"analog 300", request::OperateAnalog{300, -1.5, 0}, operate(command::Analog{300, -1.5})},
  };
  for (const auto name : wire_profile_names()) {
    const auto profile = make_wire_profile(name);
    for (const auto& c : cases) {
      // Written and read by the same profile, so this proves that the two halves agree; the octets
      // themselves are pinned by other tests.
      const auto read = read_request(*profile, profile->request(c.request, 3));
      EXPECT_EQ(read, c.expected) << name << ", " << c.name << ": " << describe(read);
    }
  }
}

// The dialect's outstation reads its requests at fixed places, whatever the qualifier says, and a
// request cut off reads as far as it goes. Its peers rely on every one of these readings.
TEST(RequestReadingTest, TheDialectReadsFixedPlacesWhateverTheQualifier) {
  struct Case {
    const char* name;
    const char* fragment;
    Reading expected;
  };
  // After the four header octets, group, variation and qualifier, the next octet is read as the
  // count and the one after as the index. Under 0x07, 01 02 thus means index 2, and 00 00 48 42 is
  // 50.0; with start 5 and stop 7, 5 is the count and 7 the index. For event reads the class is
  // the variation less one. Code 0x03 is off though its lowest bit is set, and 0x41 is on, so
  // neither a bit test nor equality with 1 would do.
  const Case cases[] = {
      {"class 1 under a qualifier the dialect never defined", "01 C0 00 00 3C 02 06", events(1)},
      {"class 2 with the header cut after the variation", "01 C0 00 00 3C 03", events(2)},
      {"cut after the group: variation 1, static data", "01 C0 00 00 3C", nothing()},
      {"the first object decides", "01 C0 00 00 3C 02 07 01 3C 01 07 01", events(1)},
      {"class 0 first", "01 C0 00 00 3C 01 07 01 3C 02 07 01", nothing()},
      {"time by its group alone", "02 C0 00 00 32", time_write()},
      {"count and index read as 0x17 under 0x07", "05 C2 00 00 29 03 07 01 02 00 00 48 42 00",
       operate(command::Analog{2, 50.0})},
      {"start and stop read as count and index", "05 C2 00 00 29 03 00 05 07",
       operate(command::Analog{7, std::nullopt})},
      {"index cut off reads as 0", "05 C2 00 00 29 03 17 01", operate(command::Analog{0, std::nullopt})},
      {"two-octet index cut in half reads as 0", "05 C2 00 00 29 03 28 01 00 2C",
       operate(command::Analog{0, std::nullopt})},
      {"two-octet index", "05 C2 00 00 29 03 28 01 00 2C 01 00 00 48 42",
       operate(command::Analog{300, 50.0})},
      {"count 0 names no point", "05 C2 00 00 29 03 17 00 02 00 00 48 42 00", nothing()},
      {"count cut off", "05 C2 00 00 29 03 17", nothing()},
      {"code 0x03 is off", "05 C1 00 00 0C 01 17 01 04 03", operate(command::Binary{4, false})},
      {"code 0x41 is on", "05 C1 00 00 0C 01 17 01 04 41", operate(command::Binary{4, true})},
      {"code cut off is off", "05 C1 00 00 0C 01 17 01 04", operate(command::Binary{4, false})},
      {"another group", "05 C2 00 00 28 01 17 01 01 00 00 48 42", nothing()},
  };
  for (const auto& c : cases) {
    const auto read = read_request(dialect(), hex(c.fragment));
    EXPECT_EQ(read, c.expected) << c.name << ": " << describe(read);
  }
}

TEST(WireProfileFactoryTest, MakesTheDialectByNameOnly) {
  // The dialect comes first in the list, so code that takes the front name gets it.
  EXPECT_EQ(wire_profile_names().front(), "tavrin");
  const auto profile = make_wire_profile("tavrin");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->name(), "tavrin");
  // Names are matched exactly, case included, and an unknown or empty name gives a null pointer,
  // which a caller has to test before use.
  EXPECT_EQ(make_wire_profile("Tavrin"), nullptr);
  EXPECT_EQ(make_wire_profile(""), nullptr);
}

}  // namespace
}  // namespace dnp3
