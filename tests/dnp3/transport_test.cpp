/*
 * Checks both directions of the transport layer: cutting an application fragment into numbered
 * segments with a header octet, and rebuilding a fragment from segments that may be lost, repeated
 * or too many. The cutting tests compare sizes, header octets and the rejoined data. The
 * reassembly tests feed scripted or freshly cut segments in order to one TransportReassembler,
 * whose state carries over from call to call, and look at what comes out of process and what is
 * logged. Owned segments and borrowed views must give the same results, and the last tests pin the
 * size cap from both sides.
 */
#include "dnp3/transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dnp3/server.hpp"
#include "support/hex.hpp"
#include "support/log_capture.hpp"

namespace dnp3 {
namespace {

using tavrin::test::hex;
using tavrin::test::LogCapture;

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // The factor 7 is odd, so the pattern repeats only after 256 octets. As a piece holds 249,
  // neighbouring pieces differ (octet 0 is 3, octet 249 is 210), and a swapped or repeated piece
  // shows up when the fragment is compared.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

TEST(SegmentAsduTest, CutsIntoPiecesOf249) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
    std::vector<std::uint8_t> headers;
  };
  // In the header octet 0x80 marks the first segment, 0x40 the final one, and the low six bits
  // hold the number. So 250 octets give 249 under 0x80 and 1 under 0x41 (final, number 1), a lone
  // segment has 0xC0, and an empty fragment gives no segment.
  const Case cases[] = {
      {0, {}, {}},
      {1, {1}, {0xC0}},
      {249, {249}, {0xC0}},
      {250, {249, 1}, {0x80, 0x41}},
      {498, {249, 249}, {0x80, 0x41}},
      {600, {249, 249, 102}, {0x80, 0x01, 0x42}},
  };
  for (const auto& c : cases) {
    const auto fragment = counting(c.size);
    const auto segments = segment_asdu(fragment);
    // Stops the test on a wrong count, because the loop below indexes pieces and headers by the
    // segment's position.
    ASSERT_EQ(segments.size(), c.pieces.size()) << c.size;
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].data.size(), c.pieces[i]) << c.size << " piece " << i;
      EXPECT_EQ(transport_header_octet(segments[i]), c.headers[i]) << c.size << " piece " << i;
      joined.insert(joined.end(), segments[i].data.begin(), segments[i].data.end());
    }
    EXPECT_EQ(joined, fragment) << c.size;
  }
}

TEST(SegmentAsduTest, SequenceWrapsAfter63) {
  // Sixty-six full pieces take the numbers 0 to 63, then 0 and 1. The last one is final with
  // number 1, hence 0x41.
  const auto segments = segment_asdu(counting(249 * 66));
  ASSERT_EQ(segments.size(), 66u);
  EXPECT_EQ(segments[63].seq, 63);
  EXPECT_EQ(segments[64].seq, 0);
  EXPECT_EQ(transport_header_octet(segments[65]), 0x41);
}

TEST(TransportHeaderTest, ReadsAndWritesTheHeaderOctet) {
  struct Case {
    TransportSegment segment;
    std::uint8_t octet;
  };
  const Case cases[] = {
      {{{}, true, true, 0}, 0xC0},
      {{{}, true, false, 5}, 0x85},
      {{{}, false, true, 63}, 0x7F},
      {{{}, false, false, 17}, 0x11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport_header_octet(c.segment), c.octet);
    std::vector<std::uint8_t> frame_data = {c.octet, 0xAB, 0xCD};
    auto expected = c.segment;
    // The case gives only the header fields; the two octets after the header octet are what
    // reading must return as data.
    expected.data = {0xAB, 0xCD};
    EXPECT_EQ(read_transport_segment(frame_data), expected) << int(c.octet);
    const auto view = view_transport_segment(frame_data);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(TransportSegment({view->data.begin(), view->data.end()}, view->fir, view->fin, view->seq),
              expected);
    // The view borrows: its data starts one octet into frame_data, past the header, so frame_data
    // must outlive it.
    EXPECT_EQ(view->data.data(), frame_data.data() + 1);
  }
  EXPECT_FALSE(view_transport_segment({}).has_value());
  // Only six bits of the sequence number reach the octet.
  EXPECT_EQ(transport_header_octet(TransportSegment{{}, false, false, 0x45}), 0x05);
  // A header octet with nothing behind it is a valid, empty segment, unlike empty input, which has
  // no header to read.
  EXPECT_EQ(read_transport_segment(hex("C0")), (TransportSegment{{}, true, true, 0}));
  EXPECT_EQ(read_transport_segment({}), std::nullopt);
}

// One step of a reassembly script: a segment in, and what comes out.
struct Step {
  bool fir;
  bool fin;
  std::uint8_t seq;
  const char* data;
  // An empty string here is not the same as nothing: it means a finished fragment of zero octets.
  std::optional<const char*> fragment;  // nothing when the step yields nothing
};

struct FeedCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> warnings;
};

TEST(TransportReassemblerTest, FeedSequences) {
  // In the gap case, 5 makes 6 the expected number, so 7 drops the fragment with a warning. The
  // final segment 8 then meets an idle reassembler and is dropped without a second one. A new
  // first segment is taken under whatever number it has, as 20 after 1 shows.
  const FeedCase cases[] = {
      {"single segment", {{true, true, 9, "01 02", "01 02"}}, {}},
      {"first, middle, final from seq 5",
       {{true, false, 5, "01", {}}, {false, false, 6, "02", {}}, {false, true, 7, "03", "01 02 03"}},
       {}},
      {"gap drops the fragment and its final",
       {{true, false, 5, "01", {}}, {false, false, 7, "02", {}}, {false, true, 8, "03", {}}},
       {"Transport sequence mismatch: expected 6, got 7"}},
      {"63 is followed by 0", {{true, false, 63, "AA", {}}, {false, true, 0, "BB", "AA BB"}}, {}},
      {"continuity holds across the wrap",
       {{true, false, 62, "01", {}}, {false, false, 63, "02", {}}, {false, true, 0, "03", "01 02 03"}},
       {}},
      {"continuation while idle is dropped silently",
       {{false, false, 0, "01", {}}, {false, true, 1, "02", {}}, {true, true, 0, "03", "03"}},
       {}},
      {"new first segment replaces the fragment in progress",
       {{true, false, 1, "01", {}}, {true, false, 20, "02", {}}, {false, true, 21, "03", "02 03"}},
       {}},
      {"a fragment after a mismatch starts afresh",
       {{true, false, 0, "01", {}}, {false, true, 0, "02", {}}, {true, true, 4, "05", "05"}},
       {"Transport sequence mismatch: expected 1, got 0"}},
      {"a finished fragment leaves the reassembler idle",
       {{true, true, 0, "01", "01"}, {false, true, 1, "02", {}}},
       {}},
      {"empty segments still count",
       {{true, false, 3, "", {}}, {false, false, 4, "", {}}, {false, true, 5, "", ""}},
       {}},
  };
  // Each script runs through both forms of process: owned segments in and fragments out, and views.
  for (const bool views : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (views ? " (views)" : ""));
      LogCapture log;
      TransportReassembler reassembler;
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const auto& step = c.steps[i];
        // Owns the octets for the whole step, which the view form needs because its view points
        // into this segment.
        TransportSegment segment{hex(step.data), step.fir, step.fin, step.seq};
        std::optional<std::vector<std::uint8_t>> out;
        if (views) {
          if (const auto fragment = reassembler.process(
                  TransportSegmentView{segment.data, segment.fir, segment.fin, segment.seq})) {
            // Copied into a vector so that both forms are judged by the same checks below.
            out.emplace(fragment->begin(), fragment->end());
          }
        } else {
          out = reassembler.process(std::move(segment));
        }
        if (step.fragment) {
          ASSERT_TRUE(out.has_value()) << "step " << i;
          EXPECT_EQ(*out, hex(*step.fragment)) << "step " << i;
        } else {
          EXPECT_FALSE(out.has_value()) << "step " << i;
        }
      }
      std::vector<LogCapture::Line> expected;
      for (const auto& w : c.warnings) expected.push_back({spdlog::level::warn, w});
      // Compares the whole log, so an extra warning fails the case just as a missing one does.
      EXPECT_EQ(log.lines(), expected);
    }
  }
}

TEST(TransportReassemblerTest, ReassemblesWhatSegmentAsduCut) {
  // The largest size is 17435 octets, cut into 71 segments, so the numbers wrap once on the way.
  for (const std::size_t size : {1u, 249u, 250u, 600u, 249u * 70 + 5}) {
    const auto fragment = counting(size);
    TransportReassembler reassembler;
    std::optional<std::vector<std::uint8_t>> out;
    for (auto& segment : segment_asdu(fragment)) {
      // Checked before each segment is fed: a fragment that came out ahead of the final segment
      // would fail here.
      ASSERT_FALSE(out.has_value());
      out = reassembler.process(std::move(segment));
    }
    ASSERT_TRUE(out.has_value()) << size;
    EXPECT_EQ(*out, fragment) << size;
    EXPECT_FALSE(reassembler.in_progress());
  }
}

TEST(TransportReassemblerTest, ViewsReuseOneBuffer) {
  // The second fragment is no longer than the first, so it lands in the same storage.
  TransportReassembler reassembler;
  const auto first = counting(600);
  std::optional<std::span<const std::uint8_t>> out;
  for (const auto& segment : segment_asdu(first)) {
    out = reassembler.process(TransportSegmentView{segment.data, segment.fir, segment.fin, segment.seq});
  }
  ASSERT_TRUE(out.has_value());
  // Must be compared before the second fragment is fed, since out points into the buffer that
  // fragment overwrites.
  EXPECT_TRUE(std::ranges::equal(*out, first));
  const auto* const storage = out->data();
  const auto second = counting(300);
  for (const auto& segment : segment_asdu(second)) {
    out = reassembler.process(TransportSegmentView{segment.data, segment.fir, segment.fin, segment.seq});
  }
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(std::ranges::equal(*out, second));
  EXPECT_EQ(out->data(), storage);
}

// Feeds a fragment's segments and says what came out, if anything.
std::optional<std::vector<std::uint8_t>> reassemble(TransportReassembler& reassembler,
                                                    std::span<const std::uint8_t> fragment) {
  std::optional<std::vector<std::uint8_t>> out;
  // Keeps only what the last segment yields; an earlier result would be overwritten by the next
  // call.
  for (auto& segment : segment_asdu(fragment)) out = reassembler.process(std::move(segment));
  return out;
}

TEST(TransportReassemblerTest, FragmentSizeIsCapped) {
  // A fragment of exactly the cap is whole; one octet more is dropped with a warning, the
  // reassembler goes idle (so the stream's further segments are dropped silently) and the next
  // fragment is collected as usual.
  LogCapture log;
  TransportReassembler reassembler;
  const auto at_cap = counting(kMaxFragmentSize);
  const auto whole = reassemble(reassembler, at_cap);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), kMaxFragmentSize);
  EXPECT_TRUE(log.lines().empty());

  const auto over = counting(kMaxFragmentSize + 1);
  auto segments = segment_asdu(over);
  const std::size_t last = segments.size() - 1;
  // Masked so that the number wraps as the sender's would. The extra segment below is thus the one
  // due next, and its rejection cannot be blamed on a mismatch.
  const std::uint8_t next_seq = (segments[last].seq + 1) & transport_header::kSeqMask;
  for (std::size_t i = 0; i < last; ++i)
    EXPECT_FALSE(reassembler.process(std::move(segments[i])).has_value());
  EXPECT_TRUE(reassembler.in_progress());
  // A final segment would end the fragment anyway. With the mark cleared, going idle can only come
  // from the cap.
  segments[last].fin = false;
  EXPECT_FALSE(reassembler.process(std::move(segments[last])).has_value());
  EXPECT_FALSE(reassembler.in_progress());
  EXPECT_FALSE(reassembler.process(TransportSegment{{0x01}, false, true, next_seq}).has_value());
  EXPECT_EQ(log.lines(),
            (std::vector<LogCapture::Line>{
                {spdlog::level::warn, "Transport fragment too large: more than 2097152 bytes"}}));

  const auto after = reassemble(reassembler, counting(600));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, counting(600));
}

TEST(TransportReassemblerTest, AdmitsTheLargestResponseOfOurOutstation) {
  OutstationState state(65535, 65535, 65535);
  const auto response = build_read_response(state, 0);
  // That is 2369 segments, so the numbers wrap 37 times, and the total stays well below the cap of
  // 2097152.
  EXPECT_EQ(response.size(), 589'840u);
  TransportReassembler reassembler;
  const auto out = reassemble(reassembler, response);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, response);
}

}  // namespace
}  // namespace dnp3
