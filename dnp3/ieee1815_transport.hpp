#pragma once
// The standard (IEEE 1815) transport function: one header octet in front of each piece of an
// application fragment, FIN in the high bit and FIR next to it, then a six-bit sequence that runs
// on from fragment to fragment.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dnp3/ieee1815_link.hpp"
#include "dnp3/transport.hpp"

namespace dnp3::ieee1815 {

inline constexpr std::size_t kMaxSegmentPayload = kMaxUserData - 1;  // 249

namespace transport_header {
inline constexpr std::uint8_t kFin = 0x80;
inline constexpr std::uint8_t kFir = 0x40;
inline constexpr std::uint8_t kSeqMask = 0x3F;
}  // namespace transport_header

constexpr std::uint8_t transport_header_octet(bool fir, bool fin, std::uint8_t seq) {
  return static_cast<std::uint8_t>((fin ? transport_header::kFin : 0) | (fir ? transport_header::kFir : 0) |
                                   (seq & transport_header::kSeqMask));
}

constexpr std::uint8_t next_transport_seq(std::uint8_t seq) {
  return (seq + 1) & transport_header::kSeqMask;
}

// A frame's user data read as a segment without copying; nothing for empty data, which carries no
// transport header. The segment is the kind the shared reassembler collects.
std::optional<TransportSegmentView> view_segment(std::span<const std::uint8_t> frame_data);

// Cuts a fragment into the user data of successive frames (header octet included), numbering them
// from `seq`; `seq` is left at the number the next fragment starts with. An empty fragment still
// makes one segment, so an empty message can be sent.
std::vector<std::vector<std::uint8_t>> segment_fragment(std::span<const std::uint8_t> fragment,
                                                        std::uint8_t& seq);

}  // namespace dnp3::ieee1815
