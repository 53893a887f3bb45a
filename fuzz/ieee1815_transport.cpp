// A stream of standard (IEEE 1815) link frames through the transport reassembler, and any octets as a
// fragment cut into segments and put back together.
//
// The first input octet picks the shape. Raw: the remaining octets are the stream itself, read frame
// by frame from the headers' lengths. Built: the remaining octets are cut into (transport header,
// length, octets) pieces, each sent as a sound frame, so the fuzzer reaches the reassembler without
// forging checks. Fragment: the remaining octets are one fragment to segment and reassemble.

#include "dnp3/ieee1815_transport.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dnp3/ieee1815_link.hpp"
#include "fuzz/fuzz_support.hpp"

using tavrin::fuzz::InputReader;
using tavrin::fuzz::require;
namespace std1815 = dnp3::ieee1815;

namespace {

constexpr std::uint8_t kShapeMask = 0x03;
constexpr std::uint8_t kBuilt = 0x01;
constexpr std::uint8_t kFragment = 0x02;

std::vector<std::uint8_t> build_stream(InputReader& input) {
  std::vector<std::uint8_t> stream;
  while (!input.empty()) {
    const std::uint8_t header = input.octet();
    const std::size_t length = input.octet() % (std1815::kMaxSegmentPayload + 1);
    std::vector<std::uint8_t> data{header};
    const auto piece = input.octets(length);
    data.insert(data.end(), piece.begin(), piece.end());
    std1815::encode_frame_into(std1815::user_data_frame(false, 1, 10, data), stream);
  }
  return stream;
}

void segment_and_reassemble(std::span<const std::uint8_t> fragment, std::uint8_t first_seq) {
  std::uint8_t seq = first_seq & std1815::transport_header::kSeqMask;
  const auto segments = std1815::segment_fragment(fragment, seq);
  require(segments.size() == std::max<std::size_t>(1, (fragment.size() + 248) / 249),
          "249 octets per segment");
  dnp3::TransportReassembler reassembler;
  std::vector<std::uint8_t> whole;
  std::size_t completed = 0;
  for (const auto& segment : segments) {
    require(segment.size() <= std1815::kMaxUserData, "a segment fits one frame");
    const auto view = std1815::view_segment(segment);
    require(view.has_value(), "every segment has its header");
    if (const auto done = reassembler.process(*view)) {
      whole.assign(done->begin(), done->end());
      ++completed;
    }
  }
  require(completed == 1, "the segments of one fragment complete it once");
  require(std::ranges::equal(whole, fragment), "a fragment survives segmenting and reassembly");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(std::span<const std::uint8_t>(data, size));
  const std::uint8_t shape = input.octet();
  if ((shape & kShapeMask) == kFragment) {
    segment_and_reassemble(input.remaining(), static_cast<std::uint8_t>(shape >> 2));
    return 0;
  }
  std::vector<std::uint8_t> stream;
  if ((shape & kShapeMask) == kBuilt) {
    stream = build_stream(input);
  } else {
    const auto raw = input.remaining();
    stream.assign(raw.begin(), raw.end());
  }

  dnp3::TransportReassembler reassembler;
  std1815::LinkFrame frame;
  std::span<const std::uint8_t> rest(stream);
  while (!rest.empty()) {
    const auto frame_size = std1815::checked_frame_size(rest);
    if (!frame_size) {
      rest = rest.subspan(1);  // resynchronise an octet further on
      continue;
    }
    if (*frame_size > rest.size()) break;
    if (std1815::decode_frame_into(rest.first(*frame_size), frame)) {
      if (const auto segment = std1815::view_segment(frame.data)) {
        if (const auto fragment = reassembler.process(*segment)) {
          require(fragment->size() <= dnp3::kMaxFragmentSize, "a fragment stays within its bound");
        }
      }
    }
    rest = rest.subspan(*frame_size);
  }
  return 0;
}
