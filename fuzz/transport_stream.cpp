// A stream of link frames through the transport reassembler, read the way a connection reads its
// socket: start octets, length, the rest of that frame, then its segment.
//
// The first input octet picks the shape of the stream. Raw: the remaining octets are the stream
// itself. Built: the remaining octets are cut into (transport header, length, octets) pieces, each
// sent as a sound frame, so the fuzzer reaches the reassembler without having to forge checks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dnp3/datalink.hpp"
#include "dnp3/transport.hpp"
#include "fuzz/fuzz_support.hpp"

using tavrin::fuzz::InputReader;
using tavrin::fuzz::require;

namespace {

constexpr std::uint8_t kBuiltStream = 0x01;
constexpr std::uint16_t kOutstation = 10;
constexpr std::uint16_t kMaster = 1;

std::vector<std::uint8_t> build_stream(InputReader& input) {
  std::vector<std::uint8_t> stream;
  dnp3::Dnp3Frame frame;
  frame.destination = kOutstation;
  frame.source = kMaster;
  frame.dir = true;
  while (!input.empty()) {
    const std::uint8_t header = input.octet();
    const std::size_t length = input.octet() % (dnp3::kMaxSegmentPayload + 1);
    const auto piece = input.octets(length);
    frame.data.assign(1, header);
    frame.data.insert(frame.data.end(), piece.begin(), piece.end());
    dnp3::encode_into(frame, stream);
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(std::span<const std::uint8_t>(data, size));
  const std::uint8_t shape = input.octet();
  std::vector<std::uint8_t> stream;
  if ((shape & kBuiltStream) != 0) {
    stream = build_stream(input);
  } else {
    const auto raw = input.remaining();
    stream.assign(raw.begin(), raw.end());
  }

  // A connection reassembles either by copying each segment or by viewing it in its frame; both
  // must hand over the same fragments at the same moments.
  dnp3::TransportReassembler reassembler;
  dnp3::TransportReassembler viewing_reassembler;
  std::size_t segment_octets = 0;
  std::size_t fragment_octets = 0;
  std::size_t p = 0;
  while (stream.size() - p >= dnp3::kFrameHeaderSize) {
    if (stream[p] != dnp3::kStartOctet1 || stream[p + 1] != dnp3::kStartOctet2) {
      ++p;  // look for the next start
      continue;
    }
    const std::size_t end =
        std::min(stream.size(), p + dnp3::kFrameHeaderSize + dnp3::frame_remainder_length(stream[p + 2]));
    const auto frame = dnp3::decode(std::span(stream).subspan(p, end - p));
    p = end;
    if (!frame) continue;
    auto segment = dnp3::read_transport_segment(frame->data);
    const auto view = dnp3::view_transport_segment(frame->data);
    require(segment.has_value() == view.has_value(), "a segment reads the same copied or viewed");
    if (!segment) continue;
    segment_octets += segment->data.size();
    const auto fragment = reassembler.process(std::move(*segment));
    const auto viewed = viewing_reassembler.process(*view);
    require(fragment.has_value() == viewed.has_value() &&
                reassembler.in_progress() == viewing_reassembler.in_progress(),
            "copying and viewing reassemble in step");
    if (!fragment) continue;
    require(std::ranges::equal(*fragment, *viewed), "copying and viewing reassemble the same fragment");
    require(fragment->size() <= dnp3::kMaxFragmentSize, "no fragment exceeds the cap");
    require(!reassembler.in_progress(), "a finished fragment leaves nothing in progress");
    fragment_octets += fragment->size();
    // Every octet of a fragment came from exactly one segment.
    require(fragment_octets <= segment_octets, "fragments hold no more octets than their segments brought");
  }
  return 0;
}
