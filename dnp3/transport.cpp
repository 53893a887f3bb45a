#include "dnp3/transport.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dnp3 {
namespace {

// Every line this layer writes to the logging facade.
void warn_sequence_mismatch(std::uint8_t expected, std::uint8_t got) {
  spdlog::warn("Transport sequence mismatch: expected {}, got {}", expected, got);
}

std::uint8_t next_seq(std::uint8_t seq) {
  return (seq + 1) & transport_header::kSeqMask;
}

}  // namespace

std::vector<TransportSegment> segment_asdu(std::span<const std::uint8_t> fragment) {
  std::vector<TransportSegment> segments;
  segments.reserve((fragment.size() + kMaxSegmentPayload - 1) / kMaxSegmentPayload);
  for (std::size_t offset = 0; offset < fragment.size(); offset += kMaxSegmentPayload) {
    const auto piece = fragment.subspan(offset, std::min(kMaxSegmentPayload, fragment.size() - offset));
    TransportSegment segment;
    segment.data.assign(piece.begin(), piece.end());
    segment.fir = offset == 0;
    segment.fin = offset + piece.size() == fragment.size();
    segment.seq = static_cast<std::uint8_t>(segments.size() & transport_header::kSeqMask);
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::uint8_t transport_header_octet(const TransportSegment& segment) {
  std::uint8_t octet = segment.seq & transport_header::kSeqMask;
  if (segment.fir) octet |= transport_header::kFir;
  if (segment.fin) octet |= transport_header::kFin;
  return octet;
}

std::optional<TransportSegment> read_transport_segment(std::span<const std::uint8_t> frame_data) {
  if (frame_data.empty()) return std::nullopt;
  const std::uint8_t header = frame_data.front();
  TransportSegment segment;
  segment.fir = (header & transport_header::kFir) != 0;
  segment.fin = (header & transport_header::kFin) != 0;
  segment.seq = header & transport_header::kSeqMask;
  segment.data.assign(frame_data.begin() + 1, frame_data.end());
  return segment;
}

std::optional<std::vector<std::uint8_t>> TransportReassembler::process(TransportSegment segment) {
  if (segment.fir) {
    // A new first segment replaces whatever fragment was in progress.
    buffer_.clear();
    in_progress_ = true;
    expected_seq_ = segment.seq & transport_header::kSeqMask;
  } else {
    if (!in_progress_) return std::nullopt;
    if (segment.seq != expected_seq_) {
      warn_sequence_mismatch(expected_seq_, segment.seq);
      buffer_.clear();
      in_progress_ = false;
      return std::nullopt;
    }
  }

  buffer_.insert(buffer_.end(), segment.data.begin(), segment.data.end());
  expected_seq_ = next_seq(expected_seq_);
  if (!segment.fin) return std::nullopt;

  in_progress_ = false;
  // Handing the buffer over leaves it empty and ready for the next fragment.
  std::vector<std::uint8_t> fragment = std::move(buffer_);
  buffer_.clear();
  return fragment;
}

}  // namespace dnp3
