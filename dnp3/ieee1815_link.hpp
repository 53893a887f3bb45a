#pragma once
// The standard (IEEE 1815) link layer: a 10-octet header with its own check, then the user data in
// blocks of up to 16 octets, each followed by its check. Pure functions over octets, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dnp3::ieee1815 {

inline constexpr std::uint8_t kStartOctet1 = 0x05;
inline constexpr std::uint8_t kStartOctet2 = 0x64;
// Start octets, length, control, destination and source: what the header's check covers.
inline constexpr std::size_t kHeaderCheckedSize = 8;
inline constexpr std::size_t kCheckSize = 2;
inline constexpr std::size_t kHeaderSize = kHeaderCheckedSize + kCheckSize;  // 10
// The length octet counts control, destination and source before the user data.
inline constexpr std::size_t kLengthBase = 5;
inline constexpr std::size_t kMinLength = kLengthBase;
inline constexpr std::size_t kDataBlockSize = 16;
inline constexpr std::size_t kMaxUserData = 250;
inline constexpr std::size_t kMaxLength = kLengthBase + kMaxUserData;  // 255

// Octets of a whole frame for length octet L (L >= 5): the header, the data and one check per
// started block of data.
constexpr std::size_t frame_size_for_length(std::uint8_t length_octet) {
  const std::size_t data = length_octet < kLengthBase ? 0 : length_octet - kLengthBase;
  return kHeaderSize + data + kCheckSize * ((data + kDataBlockSize - 1) / kDataBlockSize);
}
inline constexpr std::size_t kMaxFrameSize = frame_size_for_length(kMaxLength);  // 292

namespace control {
inline constexpr std::uint8_t kDir = 0x80;  // set on every frame a master sends
inline constexpr std::uint8_t kPrm = 0x40;  // set on frames that start a link transaction
inline constexpr std::uint8_t kFcb = 0x20;  // primary only: frame count bit
inline constexpr std::uint8_t kFcv = 0x10;  // primary only: frame count bit valid
inline constexpr std::uint8_t kDfc = 0x10;  // secondary only: data flow control (buffers full)
inline constexpr std::uint8_t kFunctionMask = 0x0F;
}  // namespace control

// Functions of frames sent by the initiating station (PRM set).
enum class PrimaryFunction : std::uint8_t {
  ResetLinkStates = 0,
  TestLinkStates = 2,
  ConfirmedUserData = 3,
  UnconfirmedUserData = 4,
  RequestLinkStatus = 9,
};

// Functions of frames that answer (PRM clear).
enum class SecondaryFunction : std::uint8_t {
  Ack = 0,
  Nack = 1,
  LinkStatus = 11,
  NotSupported = 15,
};

// Addresses from 0xFFFD up are broadcasts; 0xFFFC is reserved for self-address.
inline constexpr std::uint16_t kSelfAddress = 0xFFFC;
inline constexpr std::uint16_t kBroadcastLowest = 0xFFFD;
constexpr bool is_broadcast(std::uint16_t address) {
  return address >= kBroadcastLowest;
}

// One link frame with its control octet taken apart.
struct LinkFrame {
  bool dir = false;
  bool prm = false;
  bool fcb = false;
  bool fcv_dfc = false;  // FCV on a primary frame, DFC on a secondary one
  std::uint8_t function = 0;
  std::uint16_t destination = 0;
  std::uint16_t source = 0;
  std::vector<std::uint8_t> data;  // user data: a transport header and segment, at most kMaxUserData

  bool operator==(const LinkFrame&) const = default;

  std::uint8_t control() const {
    return static_cast<std::uint8_t>((dir ? control::kDir : 0) | (prm ? control::kPrm : 0) |
                                     (fcb ? control::kFcb : 0) | (fcv_dfc ? control::kFcv : 0) |
                                     (function & control::kFunctionMask));
  }
};

// What went wrong with a frame, for a caller that reacts to the cause.
enum class LinkErrorKind : std::uint8_t {
  TooShort,        // fewer octets than the header, or than the length octet promises
  BadStart,        // not 05 64
  BadLength,       // a length octet below 5
  HeaderCheck,     // the header's check failed
  DataCheck,       // a data block's check failed
  TrailingOctets,  // more octets than the length octet accounts for
};

struct LinkError {
  LinkErrorKind kind = LinkErrorKind::TooShort;
  std::string message;
  bool operator==(const LinkError&) const = default;
};

// ---- Check ------------------------------------------------------------------------------------
// CRC-16/DNP: the polynomial 0x3D65 taken bit-reversed (0xA6BC), shifted right, starting from 0,
// inverted at the end, sent low octet first.

inline constexpr std::uint16_t kCrcReflectedPolynomial = 0xA6BC;

// kCrcTable[i] is the (uninverted) check of the single octet i.
inline constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ kCrcReflectedPolynomial : crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}();

// kCrcSlices[k][x] is the check of octet x followed by k zero octets, so a block's check is one
// independent look-up per octet instead of a chain of dependent ones.
inline constexpr std::size_t kCrcSliceCount = kDataBlockSize;
inline constexpr std::array<std::array<std::uint16_t, 256>, kCrcSliceCount> kCrcSlices = [] {
  std::array<std::array<std::uint16_t, 256>, kCrcSliceCount> slices{};
  slices[0] = kCrcTable;
  for (std::size_t k = 1; k < kCrcSliceCount; ++k) {
    for (std::size_t x = 0; x < 256; ++x) {
      const std::uint16_t previous = slices[k - 1][x];
      slices[k][x] = static_cast<std::uint16_t>((previous >> 8) ^ kCrcTable[previous & 0xFF]);
    }
  }
  return slices;
}();

// The plain definition, one bit at a time: the reference every faster form is checked against.
constexpr std::uint16_t crc16_dnp_bitwise(std::span<const std::uint8_t> octets) {
  std::uint16_t crc = 0;
  for (const std::uint8_t octet : octets) {
    crc ^= octet;
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ kCrcReflectedPolynomial : crc >> 1);
    }
  }
  return static_cast<std::uint16_t>(~crc);
}

// One table look-up per octet, each waiting for the last.
constexpr std::uint16_t crc16_dnp_bytewise(std::span<const std::uint8_t> octets) {
  std::uint16_t crc = 0;
  for (const std::uint8_t octet : octets) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ octet) & 0xFF]);
  }
  return static_cast<std::uint16_t>(~crc);
}

// Up to sixteen octets per step through the slice tables; the check so far enters a step as an
// exclusive-or on its first two octets.
constexpr std::uint16_t crc16_dnp_sliced(std::span<const std::uint8_t> octets) {
  std::uint16_t crc = 0;
  for (std::size_t p = 0; p < octets.size();) {
    const std::size_t n = std::min(octets.size() - p, kCrcSliceCount);
    const std::uint8_t* const at = octets.data() + p;
    std::uint16_t next = kCrcSlices[n - 1][(at[0] ^ crc) & 0xFF];
    if (n >= 2) next ^= kCrcSlices[n - 2][(at[1] ^ (crc >> 8)) & 0xFF];
    // Fewer than two octets carry only part of the old check; the rest shifts on past them.
    if (n == 1) next ^= static_cast<std::uint16_t>(crc >> 8);
    for (std::size_t i = 2; i < n; ++i) next ^= kCrcSlices[n - 1 - i][at[i]];
    crc = next;
    p += n;
  }
  return static_cast<std::uint16_t>(~crc);
}

// The check used on the wire.
constexpr std::uint16_t crc16_dnp(std::span<const std::uint8_t> octets) {
  return crc16_dnp_sliced(octets);
}

// ---- Frames -----------------------------------------------------------------------------------

// Appends the frame's octets to `out`. The data must stay within kMaxUserData octets.
void encode_frame_into(const LinkFrame& frame, std::vector<std::uint8_t>& out);
// The same with `data` as the user data, whatever `frame.data` holds: a caller that has the data
// elsewhere copies it nowhere first.
void encode_frame_into(const LinkFrame& frame, std::span<const std::uint8_t> data,
                       std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode_frame(const LinkFrame& frame);

// Decodes exactly one whole frame: the octets must be as long as its length octet says.
std::expected<LinkFrame, LinkError> decode_frame(std::span<const std::uint8_t> octets);
// The same into a frame the caller keeps, reusing its data's storage.
std::expected<void, LinkError> decode_frame_into(std::span<const std::uint8_t> octets, LinkFrame& frame);

// Checks the 10-octet header alone and gives the whole frame's size, so a stream reader knows how
// much more to wait for.
std::expected<std::size_t, LinkError> checked_frame_size(std::span<const std::uint8_t> header);

// ---- Link services ----------------------------------------------------------------------------

// A frame without user data from `source` to `destination`: link services and their answers.
LinkFrame primary_frame(PrimaryFunction function, bool dir, std::uint16_t destination, std::uint16_t source,
                        bool fcb = false, bool fcv = false);
LinkFrame secondary_frame(SecondaryFunction function, bool dir, std::uint16_t destination,
                          std::uint16_t source, bool dfc = false);
// Unconfirmed user data carrying one transport segment (header octet included).
LinkFrame user_data_frame(bool dir, std::uint16_t destination, std::uint16_t source,
                          std::span<const std::uint8_t> data);

// What a received frame asks of the link.
enum class LinkService : std::uint8_t {
  UserData,           // confirmed or unconfirmed user data: hand the data to the transport
  ResetLinkStates,    // answer ACK
  TestLinkStates,     // answer ACK
  RequestLinkStatus,  // answer LINK STATUS
  Ack,
  Nack,
  LinkStatus,
  NotSupported,     // a secondary frame saying the function is not supported
  UnknownFunction,  // a function code the standard does not define: answer NOT SUPPORTED
};
LinkService classify(const LinkFrame& frame);

// The confirmed user data function needs an ACK from the receiver as well as the data.
constexpr bool needs_ack(const LinkFrame& frame) {
  return frame.prm && frame.function == static_cast<std::uint8_t>(PrimaryFunction::ConfirmedUserData);
}

std::string_view function_name(const LinkFrame& frame);

}  // namespace dnp3::ieee1815
