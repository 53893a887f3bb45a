/*
 * Cuts application fragments into transport segments and joins received segments back into
 * fragments. Going out, segment_asdu numbers the pieces and transport_header_octet packs a
 * segment's flags and number into one octet. Coming in, a frame's data is read as a segment view,
 * and accept checks it against the buffer, the in-progress flag and the due sequence number that
 * the reassembler keeps between calls. process runs on accept and adds the log lines. Segments
 * must be fed in the order they arrived.
 */
#include "dnp3/transport.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "dnp3/profile_dialect.hpp"

namespace dnp3 {
namespace {

// Every line this layer writes to the logging facade.
[[gnu::cold, gnu::noinline]] void warn_sequence_mismatch(std::uint8_t expected, std::uint8_t got) {
  spdlog::warn("Transport sequence mismatch: expected {}, got {}", expected, got);
}

[[gnu::cold, gnu::noinline]] void warn_fragment_too_large(std::size_t limit) {
  spdlog::warn("Transport fragment too large: more than {} bytes", limit);
}

std::uint8_t next_seq(std::uint8_t seq) {
  return (seq + 1) & transport_header::kSeqMask;
}

}  // namespace

std::vector<TransportSegment> segment_asdu(std::span<const std::uint8_t> fragment) {
  std::vector<TransportSegment> segments;
  // The division rounds up: 600 octets give (600 + 248) / 249 = 3 segments, of 249, 249 and 102
  // octets.
  segments.reserve((fragment.size() + kMaxSegmentPayload - 1) / kMaxSegmentPayload);
  for (std::size_t offset = 0; offset < fragment.size(); offset += kMaxSegmentPayload) {
    const auto piece = fragment.subspan(offset, std::min(kMaxSegmentPayload, fragment.size() - offset));
    TransportSegment segment;
    segment.data.assign(piece.begin(), piece.end());
    segment.fir = offset == 0;
    segment.fin = offset + piece.size() == fragment.size();
    // The count before the push is this segment's own index; the mask wraps it, so index 64 is
    // numbered 0 again.
    segment.seq = static_cast<std::uint8_t>(segments.size() & transport_header::kSeqMask);
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::uint8_t transport_header_octet(const TransportSegment& segment) {
  return dialect_profile().pack_transport({segment.fir, segment.fin, segment.seq});
}

std::optional<TransportSegmentView> view_transport_segment(std::span<const std::uint8_t> frame_data) {
  if (frame_data.empty()) return std::nullopt;
  const std::uint8_t header = frame_data.front();
  // A frame that holds only the header octet gives a segment with no octets, not nothing. The view
  // points into frame_data and must not outlive it.
  return TransportSegmentView{frame_data.subspan(1), (header & transport_header::kFir) != 0,
                              (header & transport_header::kFin) != 0,
                              static_cast<std::uint8_t>(header & transport_header::kSeqMask)};
}

std::optional<TransportSegment> read_transport_segment(std::span<const std::uint8_t> frame_data) {
  const auto view = view_transport_segment(frame_data);
  if (!view) return std::nullopt;
  return TransportSegment{{view->data.begin(), view->data.end()}, view->fir, view->fin, view->seq};
}

std::optional<std::vector<std::uint8_t>> TransportReassembler::process(TransportSegment segment) {
  const auto fragment = process(TransportSegmentView{segment.data, segment.fir, segment.fin, segment.seq});
  if (!fragment) return std::nullopt;
  // Copied out because the view is of buffer_, which the next segment may change.
  return std::vector<std::uint8_t>(fragment->begin(), fragment->end());
}

TransportReassembler::Outcome TransportReassembler::accept(const TransportSegmentView& segment) {
  if (segment.fir) {
    // A new first segment replaces whatever fragment was in progress.
    buffer_.clear();
    in_progress_ = true;
    // A fragment may start at any number: the advance after the insert moves on from it, so a
    // first segment numbered 63 makes 0 the next one due.
    expected_seq_ = segment.seq & transport_header::kSeqMask;
  } else {
    if (!in_progress_) return Outcome::NoFirst;
    // A repeated middle segment ends up here too, as its number is one behind. expected_seq_ is
    // left alone so that a caller can still report what was due.
    if (segment.seq != expected_seq_) {
      buffer_.clear();
      in_progress_ = false;
      return Outcome::OutOfSequence;
    }
  }

  // Subtracting from the limit cannot wrap below zero, because this check keeps buffer_ within it;
  // a fragment of exactly kMaxFragmentSize still fits.
  if (segment.data.size() > kMaxFragmentSize - buffer_.size()) {
    // The storage goes too: a peer that sent this much once should not keep it held.
    std::vector<std::uint8_t>().swap(buffer_);
    in_progress_ = false;
    return Outcome::TooLarge;
  }
  buffer_.insert(buffer_.end(), segment.data.begin(), segment.data.end());
  expected_seq_ = next_seq(expected_seq_);
  if (!segment.fin) return Outcome::InProgress;

  // The buffer keeps its octets and its storage until the next segment arrives.
  in_progress_ = false;
  return Outcome::Complete;
}

// Every segment received passes here: flattened, accept's body is not a call per segment (the
// warnings stay calls of their own).
[[gnu::flatten]] std::optional<std::span<const std::uint8_t>> TransportReassembler::process(
    const TransportSegmentView& segment) {
  const std::uint8_t expected = expected_seq_;
  switch (accept(segment)) {
    case Outcome::Complete:
      return fragment();
    case Outcome::OutOfSequence:
      warn_sequence_mismatch(expected, segment.seq);
      return std::nullopt;
    case Outcome::TooLarge:
      warn_fragment_too_large(kMaxFragmentSize);
      return std::nullopt;
    case Outcome::InProgress:
    case Outcome::NoFirst:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace dnp3
