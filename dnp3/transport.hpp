#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dnp3 {

inline constexpr std::size_t kMaxSegmentPayload = 249;

// The largest fragment a reassembler collects. The largest our own outstation sends is a static
// response of 65535 points of each type with two-octet ranges: 4 header octets, three object headers
// of 7 and 1 + 4 + 4 octets per point, 589,840 in all; this leaves more than three times that, and
// bounds what a peer that never sends a final segment can make a connection hold.
inline constexpr std::size_t kMaxFragmentSize = 2 * 1024 * 1024;

// The dialect's transport header bits (its profile packs them; the tests name them).
namespace transport_header {
inline constexpr std::uint8_t kFir = 0x80;
inline constexpr std::uint8_t kFin = 0x40;
inline constexpr std::uint8_t kSeqMask = 0x3F;
}  // namespace transport_header

// One transport segment: a piece of an application fragment.
struct TransportSegment {
  std::vector<std::uint8_t> data;  // at most kMaxSegmentPayload octets
  bool fir = false;
  bool fin = false;
  std::uint8_t seq = 0;

  bool operator==(const TransportSegment&) const = default;
};

// Cuts a fragment into segments in sending order; sequence numbers restart at 0 for every
// fragment and an empty fragment gives no segments.
std::vector<TransportSegment> segment_asdu(std::span<const std::uint8_t> fragment);

// The header octet that precedes a segment's octets in a frame's data.
std::uint8_t transport_header_octet(const TransportSegment& segment);

// A frame's data (header octet plus segment octets) as a segment; nothing when the data is empty,
// since such a frame carries no segment.
std::optional<TransportSegment> read_transport_segment(std::span<const std::uint8_t> frame_data);

// A segment still inside its frame's data, read without copying it.
struct TransportSegmentView {
  std::span<const std::uint8_t> data;
  bool fir = false;
  bool fin = false;
  std::uint8_t seq = 0;
};

// As read_transport_segment, viewing the frame's data instead of copying it.
std::optional<TransportSegmentView> view_transport_segment(std::span<const std::uint8_t> frame_data);

// Receive state of one connection: collects segments until a fragment is complete.
class TransportReassembler {
 public:
  // The complete fragment when `segment` finishes one; nothing when the fragment is still
  // incomplete or the segment was discarded. A sequence break logs a warning and drops the
  // fragment in progress; so does a fragment that would grow beyond kMaxFragmentSize.
  std::optional<std::vector<std::uint8_t>> process(TransportSegment segment);
  // The same without copies: the segment is appended to a buffer the reassembler keeps, and the
  // complete fragment is a view of that buffer, valid until the next call. Once the buffer has
  // grown to the largest fragment seen, nothing is allocated.
  std::optional<std::span<const std::uint8_t>> process(const TransportSegmentView& segment);

  // What one segment did, for a reader that reports it rather than logs it.
  enum class Outcome : std::uint8_t {
    Complete,       // the fragment is whole: fragment()
    InProgress,     // the segment was added
    NoFirst,        // not a first segment, and no fragment in progress: discarded
    OutOfSequence,  // the fragment in progress was dropped; expected_seq() names what was due
    TooLarge,       // the fragment would exceed kMaxFragmentSize and was dropped
  };
  // As process, without logging. The fragment of a Complete outcome is fragment(), valid until the
  // next call.
  Outcome accept(const TransportSegmentView& segment);
  std::span<const std::uint8_t> fragment() const { return buffer_; }
  // Octets collected of the fragment in progress (or of the one just completed).
  std::size_t collected() const { return buffer_.size(); }
  std::uint8_t expected_seq() const { return expected_seq_; }

  bool in_progress() const { return in_progress_; }

 private:
  std::vector<std::uint8_t> buffer_;
  bool in_progress_ = false;
  std::uint8_t expected_seq_ = 0;
};

}  // namespace dnp3
