/*
 * Cuts an application fragment into transport segments and reads the header octet back off a
 * received one, both through the masks of the transport header.
 */
#include "dnp3/ieee1815_transport.hpp"

#include <algorithm>

namespace dnp3::ieee1815 {

std::optional<TransportSegmentView> view_segment(std::span<const std::uint8_t> frame_data) {
  if (frame_data.empty()) return std::nullopt;
  const std::uint8_t header = frame_data.front();
  // A lone header octet gives a segment with an empty payload, not nullopt.
  return TransportSegmentView{frame_data.subspan(1), (header & transport_header::kFir) != 0,
                              (header & transport_header::kFin) != 0,
                              static_cast<std::uint8_t>(header & transport_header::kSeqMask)};
}

std::vector<std::vector<std::uint8_t>> segment_fragment(std::span<const std::uint8_t> fragment,
                                                        std::uint8_t& seq) {
  std::vector<std::vector<std::uint8_t>> segments;
  std::size_t offset = 0;
  do {
    // A fragment of 600 octets is cut into 249, 249 and 102. An empty one gives size 0 at offset
    // 0, so its single header carries both FIR and FIN.
    const std::size_t size = std::min(kMaxSegmentPayload, fragment.size() - offset);
    std::vector<std::uint8_t> segment;
    segment.reserve(size + 1);
    segment.push_back(transport_header_octet(offset == 0, offset + size == fragment.size(), seq));
    segment.insert(segment.end(), fragment.begin() + static_cast<std::ptrdiff_t>(offset),
                   fragment.begin() + static_cast<std::ptrdiff_t>(offset + size));
    segments.push_back(std::move(segment));
    // Stepped after the last segment too, so the caller's number is ready for the next fragment;
    // 63 wraps to 0.
    seq = next_transport_seq(seq);
    offset += size;
  } while (offset < fragment.size());
  return segments;
}

}  // namespace dnp3::ieee1815
