#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace dnp3 {

inline constexpr std::uint8_t kStartOctet1 = 0x05;
inline constexpr std::uint8_t kStartOctet2 = 0x64;
// Start octets and the length octet: the part of a frame that is read before its length is known.
inline constexpr std::size_t kFrameHeaderSize = 3;
// Control, destination and source: the octets the length counts before the user data.
inline constexpr std::size_t kLinkHeaderBodySize = 5;
inline constexpr std::size_t kCheckBlockSize = 16;
inline constexpr std::size_t kCheckSize = 2;
inline constexpr std::size_t kMaxFrameData = 250;
inline constexpr std::size_t kMinFrameSize = kFrameHeaderSize + kLinkHeaderBodySize + kCheckSize;  // 10

namespace control {
inline constexpr std::uint8_t kDir = 0x80;
inline constexpr std::uint8_t kPrimary = 0x40;  // always written equal to kDir, never read
inline constexpr std::uint8_t kFcb = 0x20;
inline constexpr std::uint8_t kFcv = 0x10;
inline constexpr std::uint8_t kFunctionMask = 0x0F;
}  // namespace control

// One link-layer frame.
struct Dnp3Frame {
  std::vector<std::uint8_t> data;  // one transport segment, at most kMaxFrameData octets
  std::uint16_t destination = 0;
  std::uint16_t source = 0;
  bool dir = false;
  bool fcb = false;
  bool fcv = false;
  std::uint8_t function = 0;
  // Whether the frame starts a link transaction. The dialect writes it equal to `dir` and never reads
  // it; the standard needs it to tell a reset (primary, function 0) from an ACK (secondary, 0). Last,
  // so the positional initialisers written before it keep their meaning.
  bool prm = false;

  bool operator==(const Dnp3Frame&) const = default;
};

struct FrameError {
  std::string message;
  bool operator==(const FrameError&) const = default;
};

inline constexpr std::uint16_t kCrcPolynomial = 0x1021;

// CRC-16/XMODEM table: kCrcTable[i] is the check of the single octet i, worked out by the compiler.
inline constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ kCrcPolynomial : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}();

// kCrcSlices[k][x] is the check of octet x followed by k zero octets, so the check of up to 16
// octets is one independent table look-up per octet rather than a chain of them.
inline constexpr std::size_t kCrcSliceCount = 16;
inline constexpr std::array<std::array<std::uint16_t, 256>, kCrcSliceCount> kCrcSlices = [] {
  std::array<std::array<std::uint16_t, 256>, kCrcSliceCount> slices{};
  slices[0] = kCrcTable;
  for (std::size_t k = 1; k < kCrcSliceCount; ++k) {
    for (std::size_t x = 0; x < 256; ++x) {
      const std::uint16_t previous = slices[k - 1][x];
      slices[k][x] = static_cast<std::uint16_t>((previous << 8) ^ kCrcTable[previous >> 8]);
    }
  }
  return slices;
}();

// CRC-16/XMODEM one octet at a time: the plain definition, kept as the reference the fast form is
// checked against.
constexpr std::uint16_t crc16_bytewise(std::span<const std::uint8_t> octets, std::uint16_t crc = 0) {
  for (const std::uint8_t octet : octets) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ octet) & 0xFF]);
  }
  return crc;
}

// The check of at most kCrcSliceCount octets, starting from 0.
constexpr std::uint16_t crc16_short(const std::uint8_t* octets, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) crc ^= kCrcSlices[n - 1 - i][octets[i]];
  return crc;
}

// CRC-16/XMODEM from a check so far, sixteen octets per step by the tables above: the portable
// form, and what the compiler uses when it works a check out itself.
constexpr std::uint16_t crc16_sliced(std::span<const std::uint8_t> octets, std::uint16_t crc = 0) {
  for (std::size_t p = 0; p < octets.size();) {
    const std::size_t rest = octets.size() - p;
    const std::size_t n = rest < kCrcSliceCount ? rest : kCrcSliceCount;
    if (n == 1) return crc16_bytewise(octets.subspan(p), crc);
    // The check so far enters the next n octets as an exclusive-or on their first two. A full
    // block's count is spelled out so the compiler unrolls its look-ups.
    const std::uint16_t rest_check = n == kCrcSliceCount
                                         ? crc16_short(octets.data() + p + 2, kCrcSliceCount - 2)
                                         : crc16_short(octets.data() + p + 2, n - 2);
    crc = static_cast<std::uint16_t>(kCrcSlices[n - 1][octets[p] ^ (crc >> 8)] ^
                                     kCrcSlices[n - 2][octets[p + 1] ^ (crc & 0xFF)] ^ rest_check);
    p += n;
  }
  return crc;
}

// Whether this processor multiplies without carries (x86-64 PCLMULQDQ), which computes a block's
// check in three multiplications instead of sixteen look-ups.
bool crc16_carryless_available();
// CRC-16/XMODEM by carry-less multiplication where available, by the sliced form elsewhere.
std::uint16_t crc16_carryless(std::span<const std::uint8_t> octets);
// The fastest form this processor has.
std::uint16_t crc16_runtime(std::span<const std::uint8_t> octets);

// CRC-16/XMODEM (initial value 0, no final exclusive-or) of one check block or of any run of octets.
constexpr std::uint16_t crc16(std::span<const std::uint8_t> octets) {
  if
    consteval {
      return crc16_sliced(octets);
    }
  else {
    return crc16_runtime(octets);
  }
}

// How many octets follow the 3-octet frame header for length octet L: L plus two check octets per
// started 16-octet block.
constexpr std::size_t frame_remainder_length(std::uint8_t length_octet) {
  return length_octet + kCheckSize * ((length_octet + kCheckBlockSize - 1) / kCheckBlockSize);
}

inline constexpr std::size_t kMaxFrameSize = kFrameHeaderSize + frame_remainder_length(255);  // 290

// The octets of one frame as sent on the stream. Never fails; the data must stay within
// kMaxFrameData octets for the length octet to be right.
std::vector<std::uint8_t> encode(const Dnp3Frame& frame);
// Appends the encoded frame to `out`, so a caller can reuse one buffer for every frame it sends.
void encode_into(const Dnp3Frame& frame, std::vector<std::uint8_t>& out);

// Decodes exactly one frame as it came off the wire, check octets included. The check blocks are
// found from the input's length, not from the length octet; one or two stray octets after the last
// check are ignored.
std::expected<Dnp3Frame, FrameError> decode(std::span<const std::uint8_t> octets);
// The same into a frame the caller keeps: its data's storage is reused, so a reader that decodes
// every frame into one Dnp3Frame allocates nothing once that storage has grown. On failure the
// frame's contents are unspecified.
std::expected<void, FrameError> decode_into(std::span<const std::uint8_t> octets, Dnp3Frame& frame);

// ---- Link services ------------------------------------------------------------------------------

// What a link frame is for, whatever octets a profile writes it with.
enum class LinkFunction : std::uint8_t {
  UserData,           // carries a transport segment
  ResetLinkStates,    // the master's link reset
  LinkStatus,         // the outstation's answer to a reset or a status request
  RequestLinkStatus,  // a keep-alive asking for the link status
  TestLink,
  Ack,
  Nack,
  NotSupported,
};

// ---- Framing seam -------------------------------------------------------------------------------

// Room for the largest frame of any wire profile (the standard's: 10 header octets, 250 of data,
// 16 block checks); every profile's frame_size stays within it.
inline constexpr std::size_t kLargestFrameSize = 292;
static_assert(kMaxFrameSize <= kLargestFrameSize);

// What reading and writing frames needs of a wire profile. Both profiles start every frame with the
// same two start octets and a length octet; what the length means, and the checks, are theirs.
class FrameCodec {
 public:
  virtual ~FrameCodec() = default;
  // Octets of the whole frame (kFrameHeaderSize included) whose length octet is `length_octet`.
  virtual std::size_t frame_size(std::uint8_t length_octet) const = 0;
  virtual std::expected<void, FrameError> decode_frame(std::span<const std::uint8_t> octets,
                                                       Dnp3Frame& frame) const = 0;
  virtual void encode_frame(const Dnp3Frame& frame, std::vector<std::uint8_t>& out) const = 0;
};

// ---- Frame reader ------------------------------------------------------------------------------

// How a frame reader finds its footing after octets that do not start a frame.
enum class Resync : std::uint8_t {
  // Drop octets up to the next start octets, as a stream parser does.
  NextStart,
  // Drop the three octets that should have been a frame header, as this system's master and
  // outstation always have.
  WholeHeader,
};

// Takes octets as they arrive from a stream and hands out whole frames. It never touches a socket:
// the caller puts what it read and takes frames until the reader wants more.
class FrameReader {
 public:
  enum class Status : std::uint8_t {
    Frame,     // `frame` and `octets` hold the next frame
    NeedMore,  // no whole frame yet
    BadStart,  // `octets` were dropped: they did not start a frame
    BadFrame,  // `octets` made a frame that did not decode; `error` says why; they were dropped
  };
  struct Result {
    Status status = Status::NeedMore;
    // The frame's octets, or the octets dropped; valid until the next put, prepare or next.
    std::span<const std::uint8_t> octets;
    const Dnp3Frame* frame = nullptr;  // Status::Frame only; kept by the reader
    FrameError error;                  // Status::BadFrame only
  };

  explicit FrameReader(const FrameCodec& codec, Resync resync = Resync::NextStart)
      : codec_(&codec), resync_(resync) {}

  // Appends received octets.
  void put(std::span<const std::uint8_t> octets);
  // Room for `n` more octets at the end of the buffer, for a read straight into it; `commit` says
  // how many were written.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);

  // The next frame, or what stands in its way.
  Result next();

  // Octets received and not yet handed out.
  std::size_t buffered() const { return end_ - begin_; }
  // Octets of the frame being collected that a read still has to bring (at least one while nothing
  // is buffered): what a socket read can ask for without reading into the next frame.
  std::size_t wanted() const;
  void clear() { begin_ = end_ = 0; }

 private:
  std::span<const std::uint8_t> take(std::size_t n);

  const FrameCodec* codec_;
  Resync resync_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Dnp3Frame frame_;
};

}  // namespace dnp3
